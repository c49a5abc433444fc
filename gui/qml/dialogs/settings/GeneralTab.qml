// General behaviour: disconnect and suspend actions, audio/video, log folder, streamer mode and
// the stream menu chord.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import org.brookmill.vexlinox
import "../../controls" as C
import "ButtonList.js" as Buttons

SettingsTab {
    id: tab
    firstControl: disconnectAction

    // Settings objects that carry the handheld rows show them; this facade has neither.
    readonly property bool hasDeckRows: Vexlin.settings.steamDeckHaptics !== undefined
    property var openUrl: url => Qt.openUrlExternally(url)

    Label { Layout.alignment: Qt.AlignRight; text: qsTr("Action On Disconnect:") }
    BoundComboBox {
        id: disconnectAction
        firstInFocusChain: true
        Layout.preferredWidth: 400
        model: [qsTr("Do Nothing"), qsTr("Enter Sleep Mode"), qsTr("Ask")]
        prop: "disconnectAction"
    }
    Label { text: qsTr("(Ask)") }

    Label { Layout.alignment: Qt.AlignRight; text: qsTr("Action On Suspend:") }
    BoundComboBox {
        Layout.preferredWidth: 400
        model: [qsTr("Do Nothing"), qsTr("Enter Sleep Mode")]
        prop: "suspendAction"
    }
    Label { text: qsTr("(Do Nothing)") }

    Label { Layout.alignment: Qt.AlignRight; visible: tab.hasDeckRows; text: qsTr("Steam Deck Haptics:") }
    C.CheckBox {
        visible: tab.hasDeckRows
        text: qsTr("True haptics for SteamDeck, better quality but noisier")
        checked: !!Vexlin.settings.steamDeckHaptics
        onToggled: Vexlin.settings.steamDeckHaptics = checked
    }
    Label { visible: tab.hasDeckRows; text: qsTr("(Unchecked)") }

    Label { Layout.alignment: Qt.AlignRight; visible: tab.hasDeckRows; text: qsTr("Steam Deck Vertical:") }
    C.CheckBox {
        visible: tab.hasDeckRows
        text: qsTr("Use Steam Deck in vertical orientation (motion controls)")
        checked: !!Vexlin.settings.verticalDeck
        onToggled: Vexlin.settings.verticalDeck = checked
    }
    Label { visible: tab.hasDeckRows; text: qsTr("(Unchecked)") }

    Label { Layout.alignment: Qt.AlignRight; text: qsTr("Audio/Video:") }
    BoundComboBox {
        Layout.preferredWidth: 400
        model: [qsTr("Audio and Video Enabled"), qsTr("Audio Disabled"), qsTr("Video Disabled"),
            qsTr("Audio and Video Disabled")]
        prop: "audioVideoDisabled"
    }
    Label { text: qsTr("(Audio and Video Enabled)") }

    Label { Layout.alignment: Qt.AlignRight; text: qsTr("Log Directory:") }
    RowLayout {
        Label {
            objectName: "logDirectory"
            Layout.maximumWidth: 320
            elide: Text.ElideMiddle
            text: Vexlin.settings.logDirectory
        }
        C.Button {
            objectName: "openLogDirectory"
            text: qsTr("Open")
            // The path as a file URL, so that "#", "%" and "?" in folder names stay in the path.
            onClicked: tab.openUrl(Buttons.fileUrl(Vexlin.settings.logDirectory))
        }
    }
    Item { width: 1; height: 1 }

    Label { Layout.alignment: Qt.AlignRight; text: qsTr("Streamer Mode (Hides Info)") }
    BoundCheckBox {
        prop: "streamerMode"
    }
    Label { text: qsTr("(Unchecked)") }

    Label { Layout.alignment: Qt.AlignRight; text: qsTr("Stream Menu Shortcut Enabled") }
    BoundCheckBox {
        prop: "streamMenuEnabled"
    }
    Label { text: qsTr("(Checked)") }

    Label { Layout.alignment: Qt.AlignRight; visible: Vexlin.settings.streamMenuEnabled; text: qsTr("Stream Menu Combo:") }
    ChordSelectors {
        visible: Vexlin.settings.streamMenuEnabled
        properties: ["streamMenuShortcut1", "streamMenuShortcut2", "streamMenuShortcut3", "streamMenuShortcut4"]
    }
    Label { visible: Vexlin.settings.streamMenuEnabled; text: qsTr("(L1+R1+L3+R3)") }
}
