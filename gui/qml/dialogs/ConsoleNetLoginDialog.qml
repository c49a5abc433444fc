// Obtains the account id for a registration: by the browser login, or by looking the account up
// by its public user name.
import QtQuick
import QtQuick.Controls
import org.brookmill.vexlinox 1.0
import ".."
import "../controls" as C
import "consolenet"
import "consolenet/LookupService.js" as LookupService

DialogView {
    id: dialog

    property bool login: true
    property var callback: null
    property bool submitting: false
    property string consoleneturl
    readonly property alias form: form

    objectName: "consoleNetLoginDialog"
    title: qsTr("ConsoleNet Login")
    buttonText: qsTr("Get Account ID")
    buttonVisible: false
    buttonEnabled: !submitting && form.urlField.text.trim() !== ""

    function deliver(id) {
        if (typeof callback === "function")
            callback(id)
    }

    StackView.onActivated: {
        if (!login) {
            userField.forceActiveFocus(Qt.TabFocusReason)
            return
        }
        buttonVisible = true
        form.show()
        consoleneturl = form.consoleneturl
    }

    onAccepted: {
        submitting = true
        Vexlin.handleConsoleNetLoginRedirect(form.urlField.text.trim())
    }

    function submitLookup() {
        const name = userField.text.trim()
        if (name === "")
            return
        submitButton.enabled = false
        const page = dialog
        LookupService.lookUp(name, (id, error) => {
            if (!page)
                return
            if (id !== null) {
                page.deliver(id)
                page.close()
            } else {
                submitButton.enabled = true
                lookupLabel.text = qsTr("Error: %1!").arg(error)
            }
        })
    }

    Item {
        Connections {
            target: Vexlin
            enabled: dialog.login
            function onConsoleNetLoginAccountIdDone(accountId) {
                dialog.deliver(accountId)
                dialog.submitting = false
                dialog.close()
            }
            function onConsoleNetLoginAccountIdError(error) {
                errorText.text = error
                errorLines.visible = true
                dialog.submitting = false
            }
        }

        Column {
            anchors { horizontalCenter: parent.horizontalCenter; top: parent.top; topMargin: 20 }
            spacing: 20

            BrowserForm {
                id: form
                visible: dialog.login
            }
            Column {
                id: errorLines
                objectName: "errorLines"
                visible: false
                Label { text: qsTr("Retrieving ConsoleNet account ID failed with error") }
                Label { id: errorText; objectName: "errorText" }
            }

            Column {
                visible: !dialog.login
                spacing: 10
                Label {
                    id: lookupLabel
                    objectName: "lookupLabel"
                    textFormat: Text.PlainText  // holds the lookup service's error text
                    text: qsTr("This requires your ConsoleNet privacy settings to allow anyone to find you in your search")
                }
                Row {
                    spacing: 10
                    TextField {
                        id: userField
                        objectName: "userField"
                        width: 400
                        placeholderText: qsTr("Username")
                        onAccepted: dialog.submitLookup()
                    }
                    C.Button {
                        id: submitButton
                        objectName: "submitButton"
                        text: qsTr("Submit")
                        lastInFocusChain: true
                        onClicked: dialog.submitLookup()
                    }
                }
            }
        }
    }
}
