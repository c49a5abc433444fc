// The external-browser form of the account pages: the login page opens in the system browser,
// its address is on the clipboard, and the user pastes the address the browser was sent back to.
import QtQuick
import QtQuick.Controls
import org.brookmill.vexlinox 1.0
import "../../controls" as C

Grid {
    id: form

    property string consoleneturl
    readonly property alias urlField: urlField
    readonly property alias pasteButton: pasteButton

    columns: 2
    rowSpacing: 10
    columnSpacing: 20
    verticalItemAlignment: Grid.AlignVCenter

    function copy(text) {
        clipboardHelper.text = text
        clipboardHelper.selectAll()
        clipboardHelper.copy()
    }
    function show() {
        consoleneturl = Vexlin.openConsoleNetLink()
        copy(consoleneturl)
        pasteButton.forceActiveFocus(Qt.TabFocusReason)
    }

    TextEdit { id: clipboardHelper; visible: false }

    Label { text: qsTr("Open Web Browser with copied URL"); visible: form.consoleneturl !== "" }
    C.Button {
        objectName: "recopyButton"
        text: qsTr("Click to Re-Copy URL")
        visible: form.consoleneturl !== ""
        firstInFocusChain: true
        onClicked: form.copy(form.consoleneturl)
    }
    Label { text: qsTr("Redirect URL from Web Browser") }
    Row {
        spacing: 10
        C.TextField {
            id: urlField
            objectName: "redirectUrlField"
            width: 400
            echoMode: Vexlin.settings.streamerMode ? TextInput.Password : TextInput.Normal
        }
        C.Button {
            id: pasteButton
            objectName: "pasteButton"
            text: qsTr("Click to Paste URL")
            lastInFocusChain: true
            onClicked: {
                urlField.text = ""
                urlField.paste()
            }
        }
    }
}
