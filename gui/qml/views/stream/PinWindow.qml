// The console PIN in its own frameless window over the main window (OpenGL rendering).
import QtQuick
import QtQuick.Window
import QtQuick.Controls
import QtQuick.Controls.Material
import org.brookmill.vexlinox 1.0

Window {
    id: pinWindow

    property Item view

    flags: Qt.Dialog | Qt.FramelessWindowHint
    modality: Qt.ApplicationModal
    width: 360
    height: 220
    color: "transparent"
    Material.theme: Material.Dark

    function ok() {
        const pin = field.text
        pinWindow.hide()
        Vexlin.enterPin(pin)
    }

    property bool holdsGrab: false

    onVisibleChanged: {
        if (visible && !holdsGrab) {
            field.text = ""
            view.updateSeparateDialogGeometry(360, 220)
            x = view.separateDialogX
            y = view.separateDialogY
            requestActivate()
            holdsGrab = true
            view.grabInput(field)
        } else if (!visible && holdsGrab) {
            holdsGrab = false
            view.releaseInput()
        }
    }

    Rectangle {
        anchors.fill: parent
        radius: 12
        color: pinWindow.Material.backgroundColor
        border.width: 1
        border.color: "#666666"

        Column {
            anchors { fill: parent; margins: 24 }
            spacing: 20
            Label { text: qsTr("Console Login PIN"); font.bold: true; font.pixelSize: 24 }
            PinField {
                id: field
                width: parent.width
                Keys.onReturnPressed: if (acceptableInput) pinWindow.ok()
                Keys.onEnterPressed: if (acceptableInput) pinWindow.ok()
                Keys.onEscapePressed: pinWindow.hide()
            }
            Row {
                anchors.right: parent.right
                spacing: 16
                Button {
                    objectName: "pinCancel"
                    text: qsTr("Cancel")
                    Keys.onReturnPressed: clicked()
                    onClicked: { pinWindow.hide(); Vexlin.stopSession(false) }
                }
                Button {
                    objectName: "pinOk"
                    text: qsTr("OK")
                    enabled: field.acceptableInput
                    Keys.onReturnPressed: clicked()
                    onClicked: pinWindow.ok()
                }
            }
        }
    }
}
