// Profiles, export and import of the settings, the About pop-up and the two log switches.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import org.brookmill.vexlinox
import "../../controls" as C

SettingsTab {
    id: tab
    firstControl: manageProfiles
    columns: 1

    Label {
        objectName: "currentProfile"
        text: qsTr("Current Profile: ") + (Vexlin.settings.currentProfile === "" ? "default" : Vexlin.settings.currentProfile)
    }
    C.Button {
        id: manageProfiles
        objectName: "manageProfiles"
        firstInFocusChain: true
        text: qsTr("Manage Profiles")
        onClicked: root.showProfileDialog()
    }
    C.Button { text: qsTr("Export settings to file"); onClicked: Vexlin.settings.exportSettings() }
    C.Button { text: qsTr("Import settings from file"); onClicked: Vexlin.settings.importSettings() }
    C.Button {
        id: aboutButton
        objectName: "about"
        text: qsTr("About %1-ng").arg(Qt.application.name)
        onClicked: { about.open(); aboutOk.forceActiveFocus() }
    }
    BoundCheckBox {
        text: qsTr("Sanitize Logs (checked)")
        prop: "logSanitize"
    }
    BoundCheckBox {
        lastInFocusChain: true
        text: qsTr("Verbose Logging (unchecked)")
        prop: "logVerbose"
    }

    Popup {
        id: about
        objectName: "aboutPopup"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        closePolicy: Popup.NoAutoClose
        onClosed: aboutButton.forceActiveFocus(Qt.TabFocusReason)
        ColumnLayout {
            Label { text: qsTr("About Vantro"); font.bold: true; font.pixelSize: 20 }
            RowLayout {
                Image { source: "qrc:/icons/vantro-logo.png"; sourceSize.width: 96; sourceSize.height: 96 }
                ColumnLayout {
                    Label { text: Qt.application.name; font.bold: true; font.pixelSize: 18 }
                    Label { text: Qt.application.organization }
                    Label { text: qsTr("version %1").arg(Qt.application.version) }
                    Label { text: qsTr("Desktop client for controlled remote gaming sessions.") }
                    Label { text: qsTr("Software notices are in the file NOTICES delivered with the application.") }
                }
            }
            C.Button {
                id: aboutOk
                text: qsTr("OK")
                onClicked: about.close()
                Keys.onReturnPressed: about.close()
                Keys.onEscapePressed: about.close()
            }
        }
    }
}
