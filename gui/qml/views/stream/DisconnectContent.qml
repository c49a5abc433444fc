// The disconnect question shared by its in-scene and separate-window forms.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

Column {
    id: content

    readonly property alias sleepButton: sleepButton
    signal chosen(int action)
    signal dismissed()

    spacing: 0

    component ChoiceButton: Button {
        width: 200
        height: 80
        font.pixelSize: 24

        Material.background: activeFocus ? Material.accent : undefined
        Keys.onReturnPressed: clicked()
        Keys.onEscapePressed: content.dismissed()
    }

    Label {
        anchors.horizontalCenter: parent.horizontalCenter
        text: qsTr("Disconnect Session")
        font.bold: true
        font.pixelSize: 24
    }
    Item { width: 1; height: 10 }
    Label {
        anchors.horizontalCenter: parent.horizontalCenter
        text: qsTr("Do you want the Console to go into sleep mode?")
        font.pixelSize: 20
    }
    Item { width: 1; height: 30 }
    Row {
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 30
        ChoiceButton {
            id: sleepButton
            objectName: "sleepButton"
            text: qsTr("Sleep")
            KeyNavigation.right: noButton
            onClicked: content.chosen(1)
        }
        ChoiceButton {
            id: noButton
            objectName: "noSleepButton"
            text: qsTr("No")
            KeyNavigation.left: sleepButton
            onClicked: content.chosen(2)
        }
    }
}
