// Stores the 4-digit console PIN of a registered console of the list.
import QtQuick
import QtQuick.Controls
import org.brookmill.vexlinox 1.0
import ".."

DialogView {
    id: dialog

    property int consoleIndex: -1

    title: qsTr("Set console pin")
    buttonText: qsTr("Set")
    buttonEnabled: pinField.acceptableInput

    onAccepted: {
        Vexlin.setConsolePin(consoleIndex, pinField.text.trim())
        close()
    }

    Item {
        Grid {
            anchors { horizontalCenter: parent.horizontalCenter; top: parent.top; topMargin: 20 }
            columns: 2
            rowSpacing: 10
            columnSpacing: 20
            verticalItemAlignment: Grid.AlignVCenter

            Label { text: qsTr("Remote Stream PIN (4 digits):") }
            TextField {
                id: pinField
                objectName: "consolePinField"
                width: 400
                validator: RegularExpressionValidator { regularExpression: /[0-9]{4}/ }
                echoMode: Vexlin.settings.streamerMode ? TextInput.Password : TextInput.Normal
            }
        }
    }
}
