// The frame shared by the information, confirmation and reminder dialogs: modal, centred over the
// window, a label that takes the focus, and the focus given back when it closes. Over a stream it
// holds one window input grab while it is open, so its keys and clicks reach it and not the
// console.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import org.brookmill.vexlinox 1.0

Dialog {
    id: dialog

    property Item shell
    property string text
    property Item restoreFocusItem: null
    property bool openedAnother: false
    property color accentColor: Material.accent
    property bool interfaceInputGrabbed: false
    default property alias buttons: buttonRow.data
    readonly property alias label: messageLabel

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true

    // Titles and texts may be a service's words: shown as written, never as markup.
    header: Label {
        text: dialog.title
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        font.bold: true
        padding: 20
        bottomPadding: 0
        background: null
    }

    contentItem: Label {
        id: messageLabel
        objectName: "dialogText"
        text: dialog.text
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        focus: true
        Keys.onEscapePressed: dialog.reject()
        Keys.onReturnPressed: dialog.accept()
        Keys.onEnterPressed: dialog.accept()
    }

    footer: Row {
        id: buttonRow
        spacing: 12
        padding: 20
        layoutDirection: Qt.RightToLeft
    }

    function grabInterfaceInput() {
        if (interfaceInputGrabbed || !Vexlin.session || !Vexlin.window)
            return
        Vexlin.window.grabInput()
        interfaceInputGrabbed = true
    }
    function releaseInterfaceInput() {
        if (!interfaceInputGrabbed)
            return
        interfaceInputGrabbed = false
        if (Vexlin.window)
            Vexlin.window.releaseInput()
    }

    onAboutToShow: grabInterfaceInput()
    onOpened: {
        openedAnother = false
        messageLabel.forceActiveFocus(Qt.TabFocusReason)
    }
    onClosed: {
        releaseInterfaceInput()
        if (!openedAnother && restoreFocusItem)
            restoreFocusItem.forceActiveFocus(Qt.TabFocusReason)
        restoreFocusItem = null
    }
    Component.onDestruction: releaseInterfaceInput()

    // The window drops every interface grab when the stream session changes, in its own handler of
    // the change, which runs after this one: a dialog still open takes a new grab for the new
    // stream on the next turn, and keeps the focus from the stream view that replaces the stack.
    Connections {
        target: Vexlin
        function onSessionChanged() {
            dialog.interfaceInputGrabbed = false
            Qt.callLater(() => {
                if (!dialog.visible)
                    return
                dialog.grabInterfaceInput()
                messageLabel.forceActiveFocus(Qt.TabFocusReason)
            })
        }
    }
}
