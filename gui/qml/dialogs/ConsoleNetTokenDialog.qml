// Links the account for remote connections: the browser login, then the tokens made from the
// redirect address, followed in a log.
import QtQuick
import QtQuick.Controls
import org.brookmill.vexlinox 1.0
import ".."
import "consolenet"

DialogView {
    id: dialog

    property bool expired: false
    property string consoleneturl
    readonly property alias form: form
    readonly property alias logDialog: logDialog

    objectName: "consoleNetTokenDialog"
    title: expired ? qsTr("Credentials Expired: Refresh ConsoleNet Remote Connection")
                   : qsTr("Setup Automatic ConsoleNet Remote Connection")
    buttonText: qsTr("Setup")
    buttonVisible: false
    buttonEnabled: form.urlField.text.trim() !== ""

    StackView.onActivated: {
        Vexlin.settings.remoteStreamAsk = true
        buttonVisible = true
        form.show()
        consoleneturl = form.consoleneturl
    }

    onAccepted: {
        const log = logDialog
        log.text = ""
        log.done = false
        log.open()
        Vexlin.initConsoleNetAuth(form.urlField.text.trim(), (message, ok, done) => {
            if (ok)
                Vexlin.settings.remoteStreamAsk = false
            if (!log)
                return
            log.text += message + "\n"
            if (done)
                log.done = true
        })
    }

    Item {
        LogDialog {
            id: logDialog
            title: qsTr("Create ConsoleNet Automatic Remote Connection Token")
            onClosed: root.showMainView()
        }

        BrowserForm {
            id: form
            anchors { horizontalCenter: parent.horizontalCenter; top: parent.top; topMargin: 20 }
        }
    }

}
