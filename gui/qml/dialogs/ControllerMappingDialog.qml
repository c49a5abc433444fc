// Rebinds the physical inputs of the controller being edited to the HapticPad elements: one row
// per element with its first two bindings, a capture pop-up per binding button, apply through the
// accept button (or the Menu key). The edit is begun by a capture dialog before this page opens;
// leaving the page any other way discards it.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls as QQC2
import QtQuick.Controls.Material
import QtQuick.Layouts
import org.brookmill.vexlinox
import ".."

DialogView {
    id: dialog
    objectName: "controllerMappingDialog"

    // The page is being destroyed and has quit the edit itself.
    property bool finalClosing: false
    // Closing the capture pop-up must disarm the controller.
    property bool quitButtonMapping: true
    // The page holds the window's input grab.
    property bool interfaceInputGrabbed: false

    title: Vexlin.currentControllerType
    buttonText: qsTr("Update Controller Mapping")
    buttonEnabled: Vexlin.controllerMappingAltered

    function grabInterfaceInput() {
        if (!Vexlin.session || interfaceInputGrabbed)
            return
        Vexlin.window.grabInput()
        interfaceInputGrabbed = true
    }
    function releaseInterfaceInput() {
        if (!interfaceInputGrabbed)
            return
        interfaceInputGrabbed = false
        Vexlin.window.releaseInput()
    }

    // The focus chain: the check box, then the two binding buttons of every row.
    function chainLength() { return 1 + 2 * rows.count }
    function chainItem(index) {
        if (index === 0)
            return analogBox
        const row = rows.itemAt((index - 1) >> 1)
        return row ? row.binding((index - 1) & 1) : null
    }
    function moveFocus(from, steps) {
        const to = from + steps
        if (to < 0 || to >= chainLength())
            return false
        const item = chainItem(to)
        if (!item)
            return false
        item.forceActiveFocus(Qt.TabFocusReason)
        return true
    }

    onAccepted: {
        Vexlin.controllerMappingApply()
        Vexlin.controllerMappingQuit()
    }

    Component.onCompleted: grabInterfaceInput()
    Component.onDestruction: {
        releaseInterfaceInput()
        if (Vexlin.controllerMappingInProgress) {
            finalClosing = true
            Vexlin.controllerMappingButtonQuit()
            Vexlin.controllerMappingQuit()
        }
    }

    Rectangle {
        color: "#202124"

        Connections {
            target: Vexlin
            function onControllerMappingInProgressChanged() {
                if (!Vexlin.controllerMappingInProgress && !dialog.finalClosing)
                    dialog.close()
            }
            function onControllerMappingButtonSelected(button) {
                Vexlin.updateButton(buttonDialog.buttonValue, button, buttonDialog.buttonIndex)
                dialog.quitButtonMapping = false
                buttonDialog.close()
            }
        }

        Grid {
            id: grid
            anchors { top: parent.top; topMargin: 20; horizontalCenter: parent.horizontalCenter }
            columns: 3
            rowSpacing: 10
            columnSpacing: 10

            CheckBox {
                id: analogBox
                objectName: "analogStickMapping"
                text: qsTr("Allow mapping analog sticks and L2/R2")
                checked: Vexlin.enableAnalogStickMapping
                onToggled: Vexlin.enableAnalogStickMapping = checked
                Keys.onPressed: event => {
                    if (event.key === Qt.Key_Down) {
                        dialog.moveFocus(0, 5)
                        event.accepted = true
                    } else if (event.key === Qt.Key_Right) {
                        dialog.moveFocus(0, 1)
                        event.accepted = true
                    } else if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
                        if (visualFocus) {
                            toggle()
                            toggled()
                        }
                        event.accepted = true
                    }
                }
            }

            Repeater {
                id: rows
                model: Vexlin.currentControllerMapping

                RowLayout {
                    id: row
                    required property int index
                    required property var modelData
                    objectName: "mappingRow" + index
                    spacing: 20

                    function binding(column) { return column === 0 ? first : second }

                    Label {
                        Layout.preferredWidth: 150
                        horizontalAlignment: Text.AlignRight
                        text: row.modelData.buttonName
                    }
                    MappingButton {
                        id: first
                        objectName: "binding" + row.index + "_0"
                        rowIndex: row.index
                        column: 0
                        text: row.modelData.physicalButton.length > 0 ? row.modelData.physicalButton[0] : ""
                    }
                    MappingButton {
                        id: second
                        objectName: "binding" + row.index + "_1"
                        rowIndex: row.index
                        column: 1
                        text: row.modelData.physicalButton.length > 1 ? row.modelData.physicalButton[1] : ""
                    }
                }
            }
        }

        Dialog {
            id: buttonDialog
            objectName: "buttonCapture"

            property int buttonValue: 0
            property int buttonIndex: 0
            property int mappingIndex: 0
            property bool resetFocus: true

            parent: Overlay.overlay
            anchors.centerIn: parent
            modal: true
            closePolicy: Popup.CloseOnPressOutside
            standardButtons: Dialog.Close
            title: qsTr("Button Capture")
            // The label's width, so that its wrapped text does not size the pop-up back.
            contentWidth: 400

            onOpened: {
                Vexlin.controllerMappingSelectButton()
                captureLabel.forceActiveFocus()
            }
            onClosed: {
                if (dialog.quitButtonMapping)
                    Vexlin.controllerMappingButtonQuit()
                else
                    dialog.quitButtonMapping = true
                if (resetFocus) {
                    const row = rows.itemAt(mappingIndex)
                    if (row)
                        row.binding(buttonIndex).forceActiveFocus(Qt.TabFocusReason)
                } else {
                    resetFocus = true
                }
                focus = false
            }

            Label {
                id: captureLabel
                objectName: "captureText"
                width: 400
                wrapMode: Text.Wrap
                text: qsTr("Press any ") + Vexlin.currentControllerType
                      + qsTr(" button to map to HapticPad controller button or click close")
            }
        }
    }

    // One binding button: its place in the chain and the navigation of the three-column grid.
    component MappingButton: QQC2.Button {
        id: button
        property int rowIndex
        property int column
        readonly property int chainIndex: 1 + 2 * rowIndex + column
        readonly property int rowCount: rows.count

        Layout.preferredHeight: 52
        Material.background: visualFocus ? Material.accent : undefined

        function moves(key) {
            const first = column === 0
            switch (key) {
            case Qt.Key_Left:
                return first && (rowIndex + 1) % 3 === 0 ? 0 : -1
            case Qt.Key_Right:
                if (!first && ((rowIndex - 1) % 3 === 0 || chainIndex === dialog.chainLength() - 1))
                    return 0
                return 1
            case Qt.Key_Up:
                if (rowIndex <= 1)
                    return 0
                return first && rowIndex === 2 ? -5 : -6
            case Qt.Key_Down:
                return rowIndex < rowCount - 3 ? 6 : 0
            }
            return 0
        }

        onClicked: {
            buttonDialog.buttonValue = rows.itemAt(rowIndex).modelData.buttonValue
            buttonDialog.buttonIndex = column
            buttonDialog.mappingIndex = rowIndex
            buttonDialog.open()
        }
        Keys.onPressed: event => {
            if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
                if (visualFocus)
                    clicked()
                event.accepted = true
                return
            }
            const steps = moves(event.key)
            if (steps !== 0 && dialog.moveFocus(chainIndex, steps))
                event.accepted = true
        }
        // The list is rebuilt after every change: the focus must not go with the button.
        Component.onDestruction: {
            if (!visualFocus)
                return
            const next = dialog.chainItem(chainIndex + 1)
            if (next && next !== button)
                next.forceActiveFocus(Qt.TabFocusReason)
        }
    }
}
