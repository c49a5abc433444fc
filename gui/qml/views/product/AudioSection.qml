// The audio section: output and input device, "Auto" for the automatic device. The lists open,
// move and choose with Return and the arrows, as a controller drives them.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import org.brookmill.vexlinox 1.0
import "../../controls" as C

Column {
    id: section

    readonly property alias outputList: outputList
    readonly property alias inputList: inputList

    spacing: 12

    component DeviceList: C.ComboBox {
        id: list
        property string stored
        property var devices: []
        width: parent.width
        model: [qsTr("Auto")].concat(devices)
        currentIndex: Math.max(0, devices.indexOf(stored) + (devices.indexOf(stored) >= 0 ? 1 : 0))
        popup.width: Math.max(360, width)
    }

    Label { text: qsTr("Áudio"); font.bold: true; font.pixelSize: 18 }

    Row {
        width: parent.width
        spacing: 16
        Column {
            width: (parent.width - parent.spacing) / 2
            Label { text: qsTr("Saída") }
            DeviceList {
                id: outputList
                objectName: "productAudioOutput"
                firstInFocusChain: true
                stored: Vexlin.settings ? Vexlin.settings.audioOutDevice : ""
                devices: Vexlin.settings ? Vexlin.settings.availableAudioOutDevices : []
                onActivated: index => Vexlin.settings.audioOutDevice = index === 0 ? "" : devices[index - 1]
                KeyNavigation.right: inputList
            }
        }
        Column {
            width: (parent.width - parent.spacing) / 2
            Label { text: qsTr("Entrada") }
            DeviceList {
                id: inputList
                objectName: "productAudioInput"
                lastInFocusChain: true
                stored: Vexlin.settings ? Vexlin.settings.audioInDevice : ""
                devices: Vexlin.settings ? Vexlin.settings.availableAudioInDevices : []
                onActivated: index => Vexlin.settings.audioInDevice = index === 0 ? "" : devices[index - 1]
                KeyNavigation.left: outputList
            }
        }
    }
}
