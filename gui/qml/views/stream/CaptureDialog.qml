// Asks for a button on the controller to be mapped, then hands the running edit to the mapping page.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import org.brookmill.vexlinox 1.0

Dialog {
    id: dialog

    property Item view
    property bool handoffToMapping: false
    property bool steamManaged: false

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(560, view.width - 48)
    modal: true
    closePolicy: Popup.CloseOnEscape
    standardButtons: Dialog.Close
    title: steamManaged ? qsTr("Controle gerenciado pela Steam") : qsTr("Selecionar controle")

    onOpened: {
        view.grabInput(label)
        Vexlin.beginControllerMapping(false)
    }
    onClosed: {
        if (!handoffToMapping)
            Vexlin.controllerMappingQuit()
        handoffToMapping = false
        view.releaseInput()
    }

    Label {
        id: label
        objectName: "captureText"
        width: parent.width
        wrapMode: Text.Wrap
        text: dialog.steamManaged
            ? qsTr("Este controle é gerenciado pela Steam. Configure-o pela Steam ou desative o Steam Input para poder mapeá-lo aqui.")
            : qsTr("Pressione qualquer botão no controle que deseja mapear.")
        Keys.onEscapePressed: dialog.close()
    }

    Timer {
        id: handoffTimer
        interval: 100
        onTriggered: {
            if (dialog.visible && Vexlin.controllerMappingInProgress) {
                dialog.handoffToMapping = true
                dialog.close()
                root.showControllerMappingDialog()
            }
        }
    }

    Connections {
        target: Vexlin
        function onControllerMappingInProgressChanged() {
            if (dialog.visible && Vexlin.controllerMappingInProgress)
                handoffTimer.restart()
        }
        function onControllerMappingSteamControllerSelected() {
            if (dialog.visible)
                dialog.steamManaged = true
        }
    }
}
