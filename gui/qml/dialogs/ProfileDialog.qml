// Switches, creates and deletes the settings profiles; the accept button carries the action, and
// the page pops itself after it.
import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import org.brookmill.vexlinox
import ".."
import "../controls" as C

DialogView {
    id: dialog

    readonly property string defaultName: "default"
    readonly property string createName: "create new profile"
    readonly property string current: Vexlin.settings.currentProfile
    readonly property string selected: profileBox.currentText
    readonly property bool creating: selected === createName
    readonly property string newName: nameField.text.trim()
    readonly property bool deleteShown: selected !== defaultName && !creating
                                        && selected !== current && selected !== ""
    readonly property bool deleting: deleteShown && deleteBox.checked

    // The list names two entries itself: a new profile may take neither name.
    readonly property bool newNameUsable: newName !== "" && newName !== defaultName && newName !== createName

    buttonText: deleting ? qsTr("Delete Profile") : creating ? qsTr("Create Profile") : qsTr("Switch Profile")
    buttonEnabled: deleting || (creating ? newNameUsable
                                         : selected !== (current === "" ? defaultName : current))
    onAccepted: {
        if (deleting)
            Vexlin.settings.deleteProfile(selected)
        else if (creating)
            Vexlin.settings.currentProfile = newName
        else
            Vexlin.settings.currentProfile = selected === defaultName ? "" : selected
        root.closeDialog()
    }

    Item {
        GridLayout {
            anchors { top: parent.top; horizontalCenter: parent.horizontalCenter; topMargin: 20 }
            columns: 2
            rowSpacing: 10
            columnSpacing: 20

            Label { Layout.alignment: Qt.AlignRight; text: qsTr("User Profile:") }
            C.ComboBox {
                id: profileBox
                objectName: "profileChoice"
                Layout.preferredWidth: 400
                firstInFocusChain: true
                lastInFocusChain: dialog.selected === dialog.defaultName || dialog.selected === dialog.current
                model: Vexlin.settings.profiles
                Component.onCompleted: {
                    const at = model.indexOf(dialog.current === "" ? dialog.defaultName : dialog.current)
                    currentIndex = at >= 0 ? at : 0
                    forceActiveFocus(Qt.TabFocusReason)
                }
            }

            Label { Layout.alignment: Qt.AlignRight; visible: dialog.creating; text: qsTr("New Profile Name") }
            C.TextField {
                id: nameField
                objectName: "newProfileName"
                Layout.preferredWidth: 400
                visible: dialog.creating
                lastInFocusChain: true
            }

            Label { Layout.alignment: Qt.AlignRight; visible: dialog.deleteShown; text: qsTr("Delete selected profile") }
            C.CheckBox {
                id: deleteBox
                objectName: "deleteProfile"
                visible: dialog.deleteShown
                lastInFocusChain: true
            }
        }
    }
}
