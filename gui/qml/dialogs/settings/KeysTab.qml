// Keyboard keys of the controller buttons: reset, keyboard and mouse switches, and a grid of
// buttons that capture the next released key.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import org.brookmill.vexlinox
import "../../controls" as C

SettingsTab {
    id: tab
    firstControl: resetKeys
    columns: 1

    C.Button {
        id: resetKeys
        objectName: "resetKeys"
        firstInFocusChain: true
        text: "Reset All Keys"
        onClicked: Vexlin.settings.clearKeyMapping()
    }
    C.CheckBox {
        text: qsTr("Keyboard as controller")
        checked: Vexlin.settings.keyboardEnabled
        onToggled: { Vexlin.settings.keyboardEnabled = checked; checked = Qt.binding(() => Vexlin.settings.keyboardEnabled) }
    }
    C.CheckBox {
        text: qsTr("Enable Mouse Touchpad")
        checked: Vexlin.settings.mouseTouchEnabled
        onToggled: { Vexlin.settings.mouseTouchEnabled = checked; checked = Qt.binding(() => Vexlin.settings.mouseTouchEnabled) }
    }

    GridLayout {
        columns: 6
        columnSpacing: 10
        Repeater {
            model: Vexlin.settings.controllerMapping
            delegate: RowLayout {
                required property var modelData
                Layout.columnSpan: 2
                Label { Layout.preferredWidth: 160; text: parent.modelData.buttonName; horizontalAlignment: Text.AlignRight }
                C.Button {
                    objectName: "key-" + parent.modelData.buttonValue
                    Layout.preferredWidth: 120
                    text: parent.modelData.keyName
                    onClicked: keyCapture.openFor(this, parent.modelData.buttonValue)
                }
            }
        }
    }

    Popup {
        id: keyCapture
        objectName: "keyCapture"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
        property Item button: null
        property int buttonValue: 0
        function openFor(item, value) {
            button = item
            buttonValue = value
            open()
            captureItem.forceActiveFocus()
        }
        onClosed: if (button) button.forceActiveFocus(Qt.TabFocusReason)
        ColumnLayout {
            Label { text: qsTr("Key Capture"); font.bold: true; font.pixelSize: 20 }
            Label { text: qsTr("Press any key to configure button or click close") }
            C.Button { text: qsTr("Close"); focusPolicy: Qt.NoFocus; onClicked: keyCapture.close() }
            Item {
                id: captureItem
                focus: true
                Keys.onPressed: event => event.accepted = true
                Keys.onReleased: event => {
                    event.accepted = true
                    if (event.isAutoRepeat || !keyCapture.opened)
                        return
                    keyCapture.button.text = Vexlin.settings.changeControllerKey(keyCapture.buttonValue, event.key)
                    keyCapture.close()
                }
            }
        }
    }
}
