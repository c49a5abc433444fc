// Stream quality per console generation, local and remote: resolution, frame rate, bitrate and
// (Gen5) codec. While a stream runs, entries above its maxima cannot be chosen.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import org.brookmill.vexlinox
import "../../controls" as C

SettingsTab {
    id: tab
    firstControl: consoleChoice

    enum Console { Gen4 = 0, Gen5 = 1 }
    property int generation: StreamTab.Console.Gen5
    readonly property string gen: generation === StreamTab.Console.Gen5 ? "Gen5" : "Gen4"
    readonly property var heights: [360, 540, 720, 1080]
    readonly property var defaultBitrates: [2, 6, 10, 15]

    function resolutionNames(remote) {
        if (generation === StreamTab.Console.Gen4)
            return [qsTr("360p"), qsTr("540p"), qsTr("720p (Default)"), qsTr("1080p (Gen5 and Gen4 Pro)")]
        return remote ? [qsTr("360p"), qsTr("540p"), qsTr("720p (Default)"), qsTr("1080p")]
                      : [qsTr("360p"), qsTr("540p"), qsTr("720p"), qsTr("1080p (Default)")]
    }
    function prop(stem, remote) { return stem + (remote ? "Remote" : "Local") + gen }
    function heightAllowed(index) { return !Vexlin.session || heights[index] <= Vexlin.session.streamMaxHeight }
    function fpsAllowed(index) { return !Vexlin.session || (index + 1) * 30 <= Vexlin.session.streamMaxFps }
    function defaultBitrate(remote) {
        const r = Vexlin.settings[prop("resolution", remote)]
        return defaultBitrates[Math.max(0, Math.min(3, r - 1))]
    }
    function shownBitrate(remote) {
        const stored = Vexlin.settings[prop("bitrate", remote)]
        return stored === 0 ? defaultBitrate(remote) : stored / 1000
    }

    Label { Layout.alignment: Qt.AlignRight; text: qsTr("Settings for:") }
    C.ComboBox {
        id: consoleChoice
        objectName: "streamConsole"
        firstInFocusChain: true
        model: [qsTr("Gen4"), qsTr("Gen5")]
        currentIndex: tab.generation
        onActivated: index => { tab.generation = index; currentIndex = Qt.binding(() => tab.generation) }
    }
    Item { width: 1; height: 1 }

    Item { width: 1; height: 1 }
    Label { text: qsTr("Local"); font.bold: true }
    Label { text: qsTr("Remote"); font.bold: true }

    Label { Layout.alignment: Qt.AlignRight; text: qsTr("Resolution:") }
    Repeater {
        model: [false, true]
        LimitedComboBox {
            required property bool modelData
            objectName: tab.prop("resolution", modelData)
            Layout.preferredWidth: 260
            model: tab.resolutionNames(modelData)
            optionEnabled: index => tab.heightAllowed(index)
            currentIndex: Vexlin.settings[tab.prop("resolution", modelData)] - 1
            onActivated: index => {
                currentIndex = Qt.binding(() => Vexlin.settings[tab.prop("resolution", modelData)] - 1)
                if (!tab.heightAllowed(index))
                    return
                Vexlin.settings[tab.prop("resolution", modelData)] = index + 1
                Vexlin.settings[tab.prop("bitrate", modelData)] = 0
            }
        }
    }

    Label { Layout.alignment: Qt.AlignRight; text: qsTr("FPS:") }
    Repeater {
        model: [false, true]
        LimitedComboBox {
            required property bool modelData
            objectName: tab.prop("fps", modelData)
            Layout.preferredWidth: 260
            model: [qsTr("30 fps"), qsTr("60 fps (Default)")]
            optionEnabled: index => tab.fpsAllowed(index)
            currentIndex: Vexlin.settings[tab.prop("fps", modelData)] / 30 - 1
            onActivated: index => {
                currentIndex = Qt.binding(() => Vexlin.settings[tab.prop("fps", modelData)] / 30 - 1)
                if (tab.fpsAllowed(index))
                    Vexlin.settings[tab.prop("fps", modelData)] = (index + 1) * 30
            }
        }
    }

    Label { Layout.alignment: Qt.AlignRight; text: qsTr("Bitrate:") }
    Repeater {
        model: [false, true]
        RowLayout {
            id: bitrateCell
            required property bool modelData
            C.Slider {
                id: bitrate
                objectName: tab.prop("bitrate", bitrateCell.modelData)
                Layout.preferredWidth: 140
                from: 2
                to: 100
                stepSize: 1
                value: tab.shownBitrate(bitrateCell.modelData)
                onMoved: Vexlin.settings[tab.prop("bitrate", bitrateCell.modelData)] = value * 1000
            }
            Label {
                objectName: tab.prop("bitrate", bitrateCell.modelData) + "Text"
                text: bitrate.value + qsTr(" Mbps") + qsTr(" (%1 Mbps)").arg(tab.defaultBitrate(bitrateCell.modelData))
            }
        }
    }

    Label { Layout.alignment: Qt.AlignRight; visible: tab.generation === StreamTab.Console.Gen5; text: qsTr("Codec:") }
    Repeater {
        model: [false, true]
        C.ComboBox {
            required property bool modelData
            visible: tab.generation === StreamTab.Console.Gen5
            Layout.preferredWidth: 260
            lastInFocusChain: modelData
            model: [qsTr("H264"), qsTr("H265 (Default)"), qsTr("H265 HDR")]
            currentIndex: Vexlin.settings[modelData ? "codecRemoteGen5" : "codecLocalGen5"]
            onActivated: index => {
                const p = modelData ? "codecRemoteGen5" : "codecLocalGen5"
                Vexlin.settings[p] = index
                currentIndex = Qt.binding(() => Vexlin.settings[p])
            }
        }
    }
}
