// The log of a long-running account operation: Cancel until it is done, then Close; Escape
// closes at any time, Return once Close shows; Up and Down scroll.
import QtQuick
import QtQuick.Controls

Dialog {
    id: logDialog

    property string text
    property bool done: false

    objectName: "logDialog"
    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    closePolicy: Popup.NoAutoClose
    standardButtons: done ? Dialog.Close : Dialog.Cancel

    onOpened: logText.forceActiveFocus(Qt.TabFocusReason)

    Flickable {
        id: logFlick
        implicitWidth: 600
        implicitHeight: 400
        clip: true
        contentHeight: logText.height
        flickableDirection: Flickable.VerticalFlick
        ScrollBar.vertical: ScrollBar {
            id: logBar
            policy: ScrollBar.AlwaysOn
            visible: logText.height > logFlick.height
        }

        Label {
            id: logText
            objectName: "logText"
            width: logFlick.width
            wrapMode: Text.WordWrap
            text: logDialog.text
            focus: true
            Keys.onReturnPressed: if (logDialog.done) logDialog.close()
            Keys.onEnterPressed: if (logDialog.done) logDialog.close()
            Keys.onEscapePressed: logDialog.close()
            Keys.onUpPressed: if (logBar.position > 0.001) logFlick.flick(0, 500)
            Keys.onDownPressed: if (logBar.position < 1.0 - logBar.size - 0.001) logFlick.flick(0, -500)
        }
    }
}
