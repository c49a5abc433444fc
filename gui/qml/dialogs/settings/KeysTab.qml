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
    BoundCheckBox {
        text: qsTr("Keyboard as controller")
        prop: "keyboardEnabled"
    }
    BoundCheckBox {
        text: qsTr("Enable Mouse Touchpad")
        prop: "mouseTouchEnabled"
    }

    // Three key buttons per row: the arrows move to the neighbouring row or column, the chain
    // goes on above the first row and below the last.
    GridLayout {
        columns: 6
        columnSpacing: 10
        Repeater {
            id: keyButtons
            model: Vexlin.settings.controllerMapping
            delegate: RowLayout {
                id: keyCell
                required property var modelData
                required property int index
                readonly property alias button: keyButton
                Layout.columnSpan: 2
                Label { Layout.preferredWidth: 160; text: keyCell.modelData.buttonName; horizontalAlignment: Text.AlignRight }
                Button {
                    id: keyButton
                    objectName: "key-" + keyCell.modelData.buttonValue
                    Layout.preferredWidth: 120
                    text: keyCell.modelData.keyName
                    onClicked: keyCapture.openFor(keyButton, keyCell.modelData.buttonValue)
                    Keys.onPressed: event => {
                        const step = { [Qt.Key_Left]: -1, [Qt.Key_Right]: 1, [Qt.Key_Up]: -3, [Qt.Key_Down]: 3 }[event.key]
                        if (step !== undefined) {
                            const target = keyButtons.itemAt(keyCell.index + step)
                            if (target) {
                                target.button.forceActiveFocus(Qt.TabFocusReason)
                            } else if (event.key === Qt.Key_Up || event.key === Qt.Key_Down) {
                                const next = keyButton.nextItemInFocusChain(event.key === Qt.Key_Down)
                                if (next) next.forceActiveFocus(Qt.TabFocusReason)
                            }
                            event.accepted = true
                        } else if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
                            keyButton.clicked()
                            event.accepted = true
                        }
                    }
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
        focus: true
        closePolicy: Popup.CloseOnPressOutside
        property Item button: null
        property int buttonValue: 0
        function openFor(item, value) {
            button = item
            buttonValue = value
            captureItem.pressedKey = 0
            open()
            captureItem.forceActiveFocus()
        }
        // The list is rebuilt after a change: the focus goes to the new button of that entry.
        onClosed: {
            for (let i = 0; i < keyButtons.count; i++) {
                const cell = keyButtons.itemAt(i)
                if (cell && cell.modelData.buttonValue === buttonValue) {
                    cell.button.forceActiveFocus(Qt.TabFocusReason)
                    return
                }
            }
        }
        ColumnLayout {
            Label { text: qsTr("Key Capture"); font.bold: true; font.pixelSize: 20 }
            Label { text: qsTr("Press any key to configure button or click close") }
            C.Button { text: qsTr("Close"); focusPolicy: Qt.NoFocus; onClicked: keyCapture.close() }
            Item {
                id: captureItem
                focus: true
                // The release of the key that opened the pop-up (Return on the key button) is not a
                // capture: only a key pressed while it is open counts.
                property int pressedKey: 0
                Keys.onPressed: event => {
                    event.accepted = true
                    if (!event.isAutoRepeat)
                        pressedKey = event.key
                }
                Keys.onReleased: event => {
                    event.accepted = true
                    if (event.isAutoRepeat || !keyCapture.visible || event.key !== pressedKey)
                        return
                    pressedKey = 0
                    const name = Vexlin.settings.changeControllerKey(keyCapture.buttonValue, event.key)
                    if (keyCapture.button)
                        keyCapture.button.text = name
                    keyCapture.close()
                }
            }
        }
    }
}
