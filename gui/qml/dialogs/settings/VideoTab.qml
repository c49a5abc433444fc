// Video and renderer: decoder, window type and custom size, vsync, render preset, queue depth,
// renderer back end and the pages of the custom renderer and display settings.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import org.brookmill.vexlinox
import "../../controls" as C

SettingsTab {
    id: tab
    firstControl: decoder

    // Called for a change that needs a new process (the renderer back end, vsync under OpenGL).
    property var restartApplication: () => Vexlin.settings.restartApplication()
    readonly property int presetCustom: 5
    // Read once: each read of the facade's list probes the decoding devices.
    readonly property var decoders: Vexlin.settings.availableDecoders

    // A size typed by hand: 0 to 9999 is taken, anything else stores 0 and empties the field.
    function takeSize(field, prop) {
        const text = field.text.trim()
        const value = /^[0-9]+$/.test(text) ? parseInt(text, 10) : -1
        if (value >= 0 && value <= 9999) {
            Vexlin.settings[prop] = value
        } else {
            Vexlin.settings[prop] = 0
            field.text = ""
        }
    }

    Label { Layout.alignment: Qt.AlignRight; text: qsTr("Hardware Decoder:") }
    RowLayout {
        C.ComboBox {
            id: decoder
            objectName: "decoder"
            firstInFocusChain: true
            Layout.preferredWidth: 240
            model: tab.decoders
            currentIndex: Math.max(0, model.indexOf(Vexlin.settings.decoder))
            onActivated: index => {
                Vexlin.settings.decoder = index === 0 ? "" : model[index]
                currentIndex = Qt.binding(() => Math.max(0, model.indexOf(Vexlin.settings.decoder)))
            }
        }
        BoundCheckBox {
            text: qsTr("Zero-Copy")
            prop: "useZeroCopy"
        }
    }
    Label { text: qsTr("(Auto / On)") }

    Label { Layout.alignment: Qt.AlignRight; text: qsTr("Window Type:") }
    BoundComboBox {
        Layout.preferredWidth: 400
        model: [qsTr("Stream Resolution"), qsTr("Custom Resolution"), qsTr("Adjust Resolution Manually"),
            qsTr("Fullscreen"), qsTr("Zoom [adjust zoom using slider in stream menu]"), qsTr("Stretch")]
        prop: "windowType"
    }
    Label { text: qsTr("(Fullscreen)") }

    Label { Layout.alignment: Qt.AlignRight; visible: Vexlin.settings.windowType === 1; text: qsTr("Custom Resolution Width") }
    C.TextField {
        id: customWidth
        objectName: "customResolutionWidth"
        visible: Vexlin.settings.windowType === 1
        text: Vexlin.settings.customResolutionWidth
        // Editing ends when the field turns read-only again (Return, Escape, focus lost).
        onReadOnlyChanged: if (readOnly) tab.takeSize(customWidth, "customResolutionWidth")
    }
    Label { visible: Vexlin.settings.windowType === 1; text: qsTr("(1920)") }

    Label { Layout.alignment: Qt.AlignRight; visible: Vexlin.settings.windowType === 1; text: qsTr("Custom Resolution Height") }
    C.TextField {
        id: customHeight
        objectName: "customResolutionHeight"
        visible: Vexlin.settings.windowType === 1
        text: Vexlin.settings.customResolutionHeight
        // Editing ends when the field turns read-only again (Return, Escape, focus lost).
        onReadOnlyChanged: if (readOnly) tab.takeSize(customHeight, "customResolutionHeight")
    }
    Label { visible: Vexlin.settings.windowType === 1; text: qsTr("(1080)") }

    Label { Layout.alignment: Qt.AlignRight; text: qsTr("Toggle Fullscreen on Double-click:") }
    BoundCheckBox {
        prop: "fullscreenDoubleClick"
    }
    Label { text: qsTr("(Unchecked)") }

    Label { Layout.alignment: Qt.AlignRight; text: qsTr("Hide Cursor during Stream") }
    BoundCheckBox {
        prop: "hideCursor"
    }
    Label { text: qsTr("(Checked)") }

    Label { Layout.alignment: Qt.AlignRight; text: qsTr("Vertical Sync:") }
    C.CheckBox {
        objectName: "vSyncEnabled"
        checked: Vexlin.settings.vSyncEnabled
        onToggled: {
            Vexlin.settings.vSyncEnabled = checked
            checked = Qt.binding(() => Vexlin.settings.vSyncEnabled)
            if (Vexlin.window.runtimeRendererBackend === 1)
                tab.restartApplication()
        }
    }
    Label { text: qsTr("(Checked)") }

    Label { Layout.alignment: Qt.AlignRight; text: qsTr("Render Preset:") }
    C.ComboBox {
        objectName: "videoPreset"
        Layout.preferredWidth: 400
        model: [qsTr("Fast"), qsTr("Default"), qsTr("High Quality"), qsTr("High Quality + Spatial Upscaling"),
            qsTr("High Quality + Advanced Spatial Upscaling"), qsTr("Custom")]
        currentIndex: Vexlin.settings.videoPreset
        onActivated: index => {
            Vexlin.settings.videoPreset = index
            currentIndex = Qt.binding(() => Vexlin.settings.videoPreset)
            // The window switches at once (its presets are in the order of this list).
            if (typeof Vexlin.window.setVideoPreset === "function")
                Vexlin.window.setVideoPreset(index)
            else
                Vexlin.window.videoPreset = index
        }
    }
    Label { text: qsTr("(High Quality)") }

    Label { Layout.alignment: Qt.AlignRight; text: qsTr("Placebo Queue Depth Limit") }
    RowLayout {
        C.Slider {
            id: queueDepth
            from: 2
            to: 5
            stepSize: 1
            value: Vexlin.settings.queueDepthLimit
            onMoved: Vexlin.settings.queueDepthLimit = value
        }
        Label { text: qsTr("%1 frames").arg(queueDepth.value) }
    }
    Label { text: qsTr("(2)") }

    Label { Layout.alignment: Qt.AlignRight; text: qsTr("Renderer Backend:") }
    C.ComboBox {
        objectName: "rendererBackend"
        Layout.preferredWidth: 400
        model: [qsTr("Vulkan"), qsTr("OpenGL")]
        currentIndex: Vexlin.settings.rendererBackend
        onActivated: index => {
            currentIndex = Qt.binding(() => Vexlin.settings.rendererBackend)
            if (index === Vexlin.settings.rendererBackend)
                return
            Vexlin.settings.rendererBackend = index
            tab.restartApplication()
        }
    }
    Label { text: qsTr("(Vulkan)") }

    Label {
        Layout.alignment: Qt.AlignRight
        visible: Vexlin.window.videoPreset === tab.presetCustom
        text: qsTr("Custom Renderer Settings")
    }
    C.Button {
        objectName: "openPlaceboSettings"
        visible: Vexlin.window.videoPreset === tab.presetCustom
        text: qsTr("Open")
        onClicked: root.showPlaceboSettingsDialog()
    }
    Item { width: 1; height: 1; visible: Vexlin.window.videoPreset === tab.presetCustom }

    Label { Layout.alignment: Qt.AlignRight; text: qsTr("Display Settings") }
    C.Button {
        objectName: "openDisplaySettings"
        lastInFocusChain: true
        text: qsTr("Open")
        onClicked: root.showDisplaySettingsDialog()
    }
    Item { width: 1; height: 1 }
}
