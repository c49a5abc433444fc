// A question that can be put off: Yes, No (never ask again) and Remind Me Later.
import QtQuick
import QtQuick.Controls
import org.brookmill.vexlinox 1.0
import "shell"

GlobalDialog {
    id: dialog

    property bool remoteStream: false
    property var callback: null
    property bool laterChosen: false

    onOpened: laterChosen = false
    onAccepted: {
        if (callback) {
            openedAnother = true
            callback()
        }
    }
    onRejected: {
        if (laterChosen)
            return
        if (remoteStream)
            Vexlin.settings.remoteStreamAsk = false
        else
            Vexlin.settings.addSteamShortcutAsk = false
    }
    onClosed: {
        if (openedAnother || remoteStream || !Vexlin.settings.remoteStreamAsk)
            return
        const s = Vexlin.settings
        if (!s.consoleNetRefreshToken || !s.consoleNetAuthToken || !s.consoleNetAuthTokenExpiry || !s.consoleNetAccountId) {
            const shell = dialog.shell
            Qt.callLater(() => shell.showRemindDialog(qsTr("Remote Stream via ConsoleNet"),
                qsTr("Would you like to connect to ConsoleNet?\nThis enables:\n- Automatic registration\n- Playing outside of your home network without port forwarding?") + "\n\n" +
                qsTr("(Note: If you select no now and want to do this later, go to the Config section of the settings.)"),
                true, () => shell.showConsoleNetTokenDialog("", false)))
        } else {
            s.remoteStreamAsk = false
        }
    }

    DialogButton { objectName: "yesButton"; shell: dialog.shell; text: qsTr("Yes"); glyph: "cross"; onClicked: dialog.accept() }
    DialogButton { objectName: "noButton"; shell: dialog.shell; text: qsTr("No"); glyph: "moon"; onClicked: dialog.reject() }
    DialogButton {
        objectName: "laterButton"; shell: dialog.shell; text: qsTr("Remind Me Later"); glyph: "pyramid"
        onClicked: { dialog.laterChosen = true; dialog.close() }
    }
}
