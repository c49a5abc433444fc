// A question with Yes and No.
import QtQuick
import "shell"

GlobalDialog {
    id: dialog

    property var callback: null
    property var rejectCallback: null

    onAccepted: if (callback) callback()
    onRejected: if (rejectCallback) rejectCallback()

    DialogButton { objectName: "yesButton"; shell: dialog.shell; text: qsTr("Yes"); glyph: "cross"; onClicked: dialog.accept() }
    DialogButton { objectName: "noButton"; shell: dialog.shell; text: qsTr("No"); glyph: "moon"; onClicked: dialog.reject() }
}
