// Audio devices (refreshed each time the tab shows), buffer, volume, microphone, speech
// processing and the network notices.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import org.brookmill.vexlinox
import "../../controls" as C

SettingsTab {
    id: tab
    firstControl: outDevice

    onVisibleChanged: if (visible) Vexlin.settings.refreshAudioDevices()

    component DeviceChoice: C.ComboBox {
        property string prop
        property var devices: []
        Layout.preferredWidth: 400
        model: [qsTr("Auto")].concat(devices)
        currentIndex: Math.max(0, devices.indexOf(Vexlin.settings[prop]) + 1)
        onActivated: index => {
            Vexlin.settings[prop] = index === 0 ? "" : model[index]
            currentIndex = Qt.binding(() => Math.max(0, devices.indexOf(Vexlin.settings[prop]) + 1))
        }
    }
    component ValueSlider: RowLayout {
        property string prop
        property alias from: slider.from
        property alias to: slider.to
        property alias stepSize: slider.stepSize
        property var format: v => v
        property var show: v => v
        property var store: v => v
        readonly property alias slider: slider
        C.Slider {
            id: slider
            objectName: parent.prop
            value: parent.show(Vexlin.settings[parent.prop])
            onMoved: Vexlin.settings[parent.prop] = parent.store(value)
        }
        Label { objectName: parent.prop + "Text"; text: parent.format(slider.value) }
    }

    Label { Layout.alignment: Qt.AlignRight; text: qsTr("Output Device:") }
    DeviceChoice { id: outDevice; objectName: "audioOutDevice"; firstInFocusChain: true; prop: "audioOutDevice"; devices: Vexlin.settings.availableAudioOutDevices }
    Label { text: qsTr("(Auto)") }

    Label { Layout.alignment: Qt.AlignRight; text: qsTr("Input Device:") }
    DeviceChoice { prop: "audioInDevice"; devices: Vexlin.settings.availableAudioInDevices }
    Label { text: qsTr("(Auto)") }

    Label { Layout.alignment: Qt.AlignRight; text: qsTr("Audio Buffer Size:") }
    ValueSlider {
        prop: "audioBufferSize"
        from: 1; to: 10; stepSize: 1
        show: v => v === 0 ? 5 : v / 1920
        store: v => v * 1920
        format: v => (v * 10) + qsTr(" ms")
    }
    Label { text: qsTr("(50 ms)") }

    Label { Layout.alignment: Qt.AlignRight; text: qsTr("Audio Volume:") }
    ValueSlider {
        prop: "audioVolume"
        from: 0; to: 128; stepSize: 1
        format: v => Math.round(v / 128 * 100) + qsTr("% volume")
    }
    Label { text: qsTr("(100%)") }

    Label { Layout.alignment: Qt.AlignRight; text: qsTr("Start Mic Unmuted:") }
    BoundCheckBox {
        prop: "startMicUnmuted"
    }
    Label { text: qsTr("(Unchecked)") }

    Label { Layout.alignment: Qt.AlignRight; text: qsTr("Speech Processing:") }
    BoundCheckBox {
        text: qsTr("Noise suppression + echo cancellation")
        prop: "speechProcessing"
    }
    Label { text: qsTr("(Unchecked)") }

    Label { Layout.alignment: Qt.AlignRight; visible: Vexlin.settings.speechProcessing; text: qsTr("Noise To Suppress:") }
    ValueSlider { visible: Vexlin.settings.speechProcessing; prop: "noiseSuppressLevel"; from: 0; to: 60; stepSize: 1; format: v => qsTr("%1 dB").arg(v) }
    Label { visible: Vexlin.settings.speechProcessing; text: qsTr("(6 dB)") }

    Label { Layout.alignment: Qt.AlignRight; visible: Vexlin.settings.speechProcessing; text: qsTr("Echo To Suppress:") }
    ValueSlider { visible: Vexlin.settings.speechProcessing; prop: "echoSuppressLevel"; from: 0; to: 60; stepSize: 1; format: v => qsTr("%1 dB").arg(v) }
    Label { visible: Vexlin.settings.speechProcessing; text: qsTr("(30 dB)") }

    Label { Layout.alignment: Qt.AlignRight; text: qsTr("Weak Wifi Notification:") }
    ValueSlider { prop: "wifiDroppedNotif"; from: 0; to: 100; stepSize: 1; format: v => qsTr(">= %1% dropped packets").arg(v) }
    Label { text: qsTr("(3%)") }

    Label { Layout.alignment: Qt.AlignRight; text: qsTr("Packet Loss Reported Max:") }
    ValueSlider { prop: "packetLossReportedMax"; from: 0; to: 100; stepSize: 1; format: v => qsTr("%1% packet loss").arg(v) }
    Label { text: qsTr("(5%)") }

    Label { Layout.alignment: Qt.AlignRight; text: qsTr("Request IDR Frame on FEC Failure") }
    BoundCheckBox {
        prop: "iDROnFECFailureEnabled"
    }
    Label { text: qsTr("(Unchecked)") }

    Label { Layout.alignment: Qt.AlignRight; text: qsTr("Show Stream Stats During Gameplay") }
    BoundCheckBox {
        lastInFocusChain: true
        prop: "showStreamStats"
    }
    Label { text: qsTr("(Unchecked)") }
}
