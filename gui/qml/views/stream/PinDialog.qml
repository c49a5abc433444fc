// The console PIN asked inside the scene: OK sends the PIN, Cancel stops the stream; neither
// Escape nor a press outside closes it.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import org.brookmill.vexlinox 1.0

Dialog {
    id: dialog

    property Item view

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    closePolicy: Popup.NoAutoClose
    title: qsTr("Console Login PIN")
    standardButtons: Dialog.Ok | Dialog.Cancel

    function prepare() {
        const ok = standardButton(Dialog.Ok)
        if (ok)
            ok.enabled = Qt.binding(() => field.pinAcceptable)
        view.grabInput(field)
    }

    onAccepted: Vexlin.enterPin(field.text)
    onRejected: Vexlin.stopSession(false)
    onClosed: view.releaseInput()
    onOpened: field.forceActiveFocus(Qt.TabFocusReason)

    PinField {
        id: field
        width: 200
        Keys.onReturnPressed: if (pinAcceptable) dialog.accept()
        Keys.onEnterPressed: if (pinAcceptable) dialog.accept()
    }
}
