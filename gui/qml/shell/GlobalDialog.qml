// The frame shared by the information, confirmation and reminder dialogs: modal, centred over the
// window, a label that takes the focus, and the focus given back when it closes.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

Dialog {
    id: dialog

    property Item shell
    property string text
    property Item restoreFocusItem: null
    property bool openedAnother: false
    property color accentColor: Material.accent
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

    onOpened: {
        openedAnother = false
        messageLabel.forceActiveFocus(Qt.TabFocusReason)
    }
    onClosed: {
        if (!openedAnother && restoreFocusItem)
            restoreFocusItem.forceActiveFocus(Qt.TabFocusReason)
        restoreFocusItem = null
    }
}
