// The disconnect question in its own frameless window over the main window (OpenGL rendering).
import QtQuick
import QtQuick.Window
import QtQuick.Controls
import QtQuick.Controls.Material
import org.brookmill.vexlinox 1.0

Window {
    id: disconnectWindow

    property Item view
    property int closeAction: 0

    flags: Qt.Dialog | Qt.FramelessWindowHint
    modality: Qt.ApplicationModal
    width: 700
    height: 260
    color: "transparent"
    Material.theme: Material.Dark

    property bool holdsGrab: false

    // Shows the question centred over the main window with the focus on "Sleep".
    function open() {
        closeAction = 0
        view.updateSeparateDialogGeometry(700, 260)
        x = view.separateDialogX
        y = view.separateDialogY
        show()
        requestActivate()
        if (!holdsGrab) {
            holdsGrab = true
            view.grabInput(content.sleepButton)
        }
    }

    // Hides it; a choice made stops the stream after the input is returned.
    function dismiss() {
        hide()
        if (!holdsGrab)
            return
        holdsGrab = false
        view.releaseInput()
        if (closeAction !== 0)
            Vexlin.stopSession(closeAction === 1)
    }

    Rectangle {
        anchors.fill: parent
        radius: 12
        color: disconnectWindow.Material.backgroundColor
        border.width: 1
        border.color: "#666666"

        DisconnectContent {
            id: content
            anchors.centerIn: parent
            onChosen: action => { disconnectWindow.closeAction = action; disconnectWindow.dismiss() }
            onDismissed: disconnectWindow.dismiss()
        }
    }
}
