// Adds a console by its address, bound to a registered console or registered on first connection.
import QtQuick
import QtQuick.Controls
import org.brookmill.vexlinox 1.0
import ".."
import "../controls" as C

DialogView {
    id: dialog

    title: qsTr("Add Manual Console")
    buttonText: qsTr("Add")
    buttonEnabled: hostField.text.trim() !== "" && consoleCombo.currentIndex >= 0 &&
                   consoleCombo.model[consoleCombo.currentIndex].index !== -1

    // "Select an Option" first when there is a registered console; the entries carry the index
    // that addManualHost receives.
    readonly property var consoles: {
        const registered = Vexlin.settings.registeredHosts || []
        const streamer = !!Vexlin.settings.streamerMode
        const list = []
        if (registered.length > 0)
            list.push({ text: qsTr("Select an Option"), index: -1 })
        for (let i = 0; i < registered.length; ++i)
            list.push({ text: "%1 (%2)".arg(streamer ? qsTr("hidden") : registered[i].mac).arg(registered[i].name), index: i })
        list.push({ text: qsTr("Register on first Connection"), index: registered.length })
        return list
    }

    onAccepted: {
        Vexlin.addManualHost(consoleCombo.model[consoleCombo.currentIndex].index, hostField.text.trim())
        close()
    }

    Item {
        Grid {
            anchors { horizontalCenter: parent.horizontalCenter; top: parent.top; topMargin: 20 }
            columns: 2
            rowSpacing: 20
            columnSpacing: 20
            verticalItemAlignment: Grid.AlignVCenter

            Label { text: qsTr("Host:") }
            C.TextField {
                id: hostField
                objectName: "hostField"
                width: 400
                firstInFocusChain: true
                echoMode: Vexlin.settings.streamerMode ? TextInput.Password : TextInput.Normal
            }

            Label { text: qsTr("Registered Consoles:") }
            C.ComboBox {
                id: consoleCombo
                objectName: "consoleCombo"
                width: 400
                lastInFocusChain: true
                model: dialog.consoles
                textRole: "text"
                currentIndex: 0
            }
        }
    }
}
