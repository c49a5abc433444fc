// Registered and hidden consoles: registration, the one auto-connect console, delete, unhide.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import org.brookmill.vexlinox
import "../../controls" as C

SettingsTab {
    id: tab
    firstControl: registerNew
    columns: 1

    function macText(mac) { return Vexlin.settings.streamerMode ? qsTr("hidden") : mac }

    C.Button {
        id: registerNew
        objectName: "registerNew"
        firstInFocusChain: true
        Layout.alignment: Qt.AlignHCenter
        font.pixelSize: 24
        text: qsTr("Register New")
        onClicked: root.showRegistDialog("255.255.255.255", true)
    }

    Label { text: qsTr("Registered Consoles"); font.bold: true; font.pixelSize: 20 }
    Repeater {
        model: Vexlin.settings.registeredHosts
        RowLayout {
            required property var modelData
            required property int index
            objectName: "registeredHost-" + index
            Layout.preferredHeight: 80
            Label {
                objectName: "registeredHostText-" + parent.index
                Layout.preferredWidth: 520
                text: qsTr("%1 (%2, %3)").arg(tab.macText(parent.modelData.mac))
                                         .arg(parent.modelData.gen5 ? "Gen5" : "Gen4").arg(parent.modelData.name)
            }
            C.CheckBox {
                objectName: "autoConnect-" + parent.index
                text: qsTr("Auto-Connect")
                checked: Vexlin.settings.autoConnectMac === parent.modelData.mac
                onToggled: {
                    Vexlin.settings.autoConnectMac = checked ? parent.modelData.mac : ""
                    checked = Qt.binding(() => Vexlin.settings.autoConnectMac === parent.modelData.mac)
                }
            }
            C.Button {
                objectName: "deleteHost-" + parent.index
                text: qsTr("Delete")
                onClicked: {
                    const at = parent.index
                    root.showConfirmDialog(qsTr("Delete Console"), qsTr("Are you sure you want to delete this console?"),
                                           () => Vexlin.settings.deleteRegisteredHost(at))
                }
            }
        }
    }

    Label { text: qsTr("Hidden Consoles"); font.bold: true; font.pixelSize: 20 }
    Repeater {
        model: Vexlin.hiddenHosts
        RowLayout {
            required property var modelData
            required property int index
            Label {
                Layout.preferredWidth: 520
                text: qsTr("%1 (%2)").arg(tab.macText(parent.modelData.mac)).arg(parent.modelData.name)
            }
            C.Button {
                objectName: "unhideHost-" + parent.index
                text: qsTr("Unhide")
                onClicked: {
                    const mac = parent.modelData.mac
                    root.showConfirmDialog(qsTr("Unhide Console"), qsTr("Are you sure you want to unhide this console?"),
                                           () => Vexlin.unhideHost(mac))
                }
            }
        }
    }
}
