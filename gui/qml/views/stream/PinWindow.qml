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
        pinWindow.dismiss()
        Vexlin.enterPin(pin)
    }

    property bool holdsGrab: false

    // Shows the window centred over the main window with a cleared field that has the focus.
    function open() {
        field.text = ""
        view.updateSeparateDialogGeometry(360, 220)
        x = view.separateDialogX
        y = view.separateDialogY
        show()
        requestActivate()
        if (!holdsGrab) {
            holdsGrab = true
            view.grabInput(field)
        }
    }

    function dismiss() {
        hide()
        if (holdsGrab) {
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
                Keys.onReturnPressed: if (pinAcceptable) pinWindow.ok()
                Keys.onEnterPressed: if (pinAcceptable) pinWindow.ok()
                Keys.onEscapePressed: pinWindow.dismiss()
            }
            Row {
                anchors.right: parent.right
                spacing: 16
                Button {
                    objectName: "pinCancel"
                    text: qsTr("Cancel")
                    Keys.onReturnPressed: clicked()
                    onClicked: { pinWindow.dismiss(); Vexlin.stopSession(false) }
                }
                Button {
                    objectName: "pinOk"
                    text: qsTr("OK")
                    enabled: field.pinAcceptable
                    Keys.onReturnPressed: clicked()
                    onClicked: pinWindow.ok()
                }
            }
        }
    }
}
