// The custom render parameters of the Custom preset: seven tabs of rows over the settings
// facade, which writes through and announces placeboChanged for the window's next frame.
import QtQuick
import QtQuick.Controls
import org.brookmill.vexlinox
import ".."
import "placebo"

DialogView {
    id: dialog
    title: qsTr("Placebo Renderer Settings")
    header: qsTr("* Defaults in () to right of value or marked with (Default)")
    buttonVisible: false

    // The options page's address once opened; the re-copy row replaces the buttons from then on.
    property string options_url: ""
    readonly property alias currentTab: tabs.currentIndex

    function slider(label, prop, from, to, step, decimals, def, shown) {
        return { kind: "slider", label: label, prop: prop, from: from, to: to, step: step,
                 decimals: decimals, def: def, shown: shown }
    }
    function combo(label, prop, values, def, shown) {
        return { kind: "combo", label: label, prop: prop, values: values, def: def, shown: shown }
    }
    function check(label, text, prop, def, shown) {
        return { kind: "check", label: label, text: text, prop: prop, def: def, shown: shown }
    }
    function button(label, name, text, action, shown) {
        return { kind: "button", label: label, name: name, text: text, action: action, shown: shown }
    }
    function copyUrl() {
        urlField.selectAll()
        urlField.copy()
    }

    Keys.onPressed: event => tabs.handleKey(event)

    // A hidden field that holds the address for the clipboard.
    TextField {
        id: urlField
        visible: false
        text: dialog.options_url
        echoMode: Vexlin.settings.streamerMode ? TextInput.Password : TextInput.Normal
    }

    PlaceboTabs {
        id: tabs
        tabs: {
            const s = dialog
            const deband = st => st.placeboDebandEnabled
            const debandCustom = st => st.placeboDebandEnabled && st.placeboDebandPreset === 0
            const sigmoid = st => st.placeboSigmoidEnabled
            const sigmoidCustom = st => st.placeboSigmoidEnabled && st.placeboSigmoidPreset === 0
            const color = st => st.placeboColorAdjustmentEnabled
            const colorCustom = st => st.placeboColorAdjustmentEnabled && st.placeboColorAdjustmentPreset === 0
            const peak = st => st.placeboPeakDetectionEnabled
            const peakCustom = st => st.placeboPeakDetectionEnabled && st.placeboPeakDetectionPreset === 0
            const mapping = st => st.placeboColorMappingEnabled
            const mappingCustom = st => st.placeboColorMappingEnabled && st.placeboColorMappingPreset === 0
            const upscalers = ["Nearest", "Bilinear", "Oversample", "Bicubic", "Gaussian", "Catmull Rom", "Lanczos",
                               "EwaLanczos", "EwaLanczosSharp", "EwaLanczosSharpest"].map(n => qsTr(n))
            const downscalers = ["Box", "Hermite", "Bilinear", "Bicubic", "Gaussian", "Catmull Rom", "Mitchell",
                                 "Lanczos"].map(n => qsTr(n))
            return [
                { title: qsTr("Config"), columns: 2, rows: [
                    s.button(qsTr("Libplacebo Renderer Options Details"), "openDocumentation",
                             qsTr("Open Documentation"),
                             () => { dialog.options_url = Vexlin.openPlaceboOptionsLink() },
                             () => dialog.options_url === ""),
                    s.button(qsTr("Open Documentation in Web Browser with copied URL"), "recopyUrl",
                             qsTr("Click to Re-Copy URL"), () => dialog.copyUrl(), () => dialog.options_url !== ""),
                    s.button(qsTr("Export Render Settings to File"), "exportRender", qsTr("Export"),
                             () => Vexlin.settings.exportPlaceboSettings()),
                    s.button(qsTr("Import Render Settings from File"), "importRender", qsTr("Import"),
                             () => Vexlin.settings.importPlaceboSettings())] },
                { title: qsTr("Scaling"), rows: [
                    s.combo(qsTr("Upscaler:"), "placeboUpscaler",
                            [qsTr("Custom")].concat(upscalers, [qsTr("FSR"), qsTr("FSRCNNX x2 8-0-4-1"),
                                                                qsTr("FSRCNNX x2 16-0-4-1")]),
                            qsTr("(EwaLanczosSharp, FSR on modest upscale, or FSRCNNX with FSR fallback below 1.2x)")),
                    s.combo(qsTr("Plane Upscaler:"), "placeboPlaneUpscaler", [qsTr("Chosen Upscaler")].concat(upscalers),
                            qsTr("(Chosen Upscaler)")),
                    s.combo(qsTr("Downscaler:"), "placeboDownscaler", [qsTr("Custom")].concat(downscalers),
                            qsTr("(Hermite)")),
                    s.combo(qsTr("Plane Downscaler:"), "placeboPlaneDownscaler",
                            [qsTr("Chosen Downscaler")].concat(downscalers), qsTr("(Chosen Downscaler)")),
                    s.combo(qsTr("Frame Mixer:"), "placeboFrameMixer",
                            [qsTr("None"), qsTr("Oversample"), qsTr("Hermite"), qsTr("Linear"), qsTr("Cubic")],
                            qsTr("(Oversample)")),
                    s.slider(qsTr("Anti-ringing Strength:"), "placeboAntiringingStrength", 0, 1, 0.01, 2,
                             qsTr("(0.00)"))] },
                { title: qsTr("Debanding"), rows: [
                    s.check(qsTr("Deband Enabled:"), qsTr("Enable Debanding"), "placeboDebandEnabled", qsTr("(Checked)")),
                    s.combo(qsTr("Deband Preset:"), "placeboDebandPreset", [qsTr("Custom"), qsTr("Default")],
                            qsTr("(Custom)"), deband),
                    s.slider(qsTr("Deband Iterations:"), "placeboDebandIterations", 0, 16, 1, 0, qsTr("(1)"), debandCustom),
                    s.slider(qsTr("Deband Threshold:"), "placeboDebandThreshold", 0, 1000, 0.1, 1, qsTr("(3.0)"),
                             debandCustom),
                    s.slider(qsTr("Deband Radius:"), "placeboDebandRadius", 0, 1000, 0.1, 1, qsTr("(16.0)"), debandCustom),
                    s.slider(qsTr("Deband Grain:"), "placeboDebandGrain", 0, 1000, 0.1, 1, qsTr("(4.0)"), debandCustom)] },
                { title: qsTr("Sigmoidization"), rows: [
                    s.check(qsTr("Sigmoidization Enabled:"), qsTr("Enable Sigmoidization"), "placeboSigmoidEnabled",
                            qsTr("(Checked)")),
                    s.combo(qsTr("Sigmoid Preset:"), "placeboSigmoidPreset", [qsTr("Custom"), qsTr("Default")],
                            qsTr("(Custom)"), sigmoid),
                    s.slider(qsTr("Sigmoid Center:"), "placeboSigmoidCenter", 0, 1, 0.01, 2, qsTr("(0.75)"), sigmoidCustom),
                    s.slider(qsTr("Sigmoid Slope:"), "placeboSigmoidSlope", 1, 20, 0.1, 1, qsTr("(6.5)"), sigmoidCustom)] },
                { title: qsTr("Color"), rows: [
                    s.check(qsTr("Color Adjustment Enabled:"), qsTr("Enable Color Adjustment"),
                            "placeboColorAdjustmentEnabled", qsTr("(Checked)")),
                    s.combo(qsTr("Color Adjustment Preset:"), "placeboColorAdjustmentPreset",
                            [qsTr("Custom"), qsTr("Neutral")], qsTr("(Custom)"), color),
                    s.slider(qsTr("Brightness:"), "placeboColorAdjustmentBrightness", -1, 1, 0.01, 2, qsTr("(0.00)"),
                             colorCustom),
                    s.slider(qsTr("Contrast:"), "placeboColorAdjustmentContrast", 0, 100, 0.1, 1, qsTr("(1.0)"),
                             colorCustom),
                    s.slider(qsTr("Saturation:"), "placeboColorAdjustmentSaturation", 0, 100, 0.1, 1, qsTr("(1.0)"),
                             colorCustom),
                    s.slider(qsTr("Hue:"), "placeboColorAdjustmentHue", 0, 6.28, 0.01, 2, qsTr("(0.00)"), colorCustom),
                    s.slider(qsTr("Gamma:"), "placeboColorAdjustmentGamma", 0, 100, 0.1, 1, qsTr("(1.0)"), colorCustom),
                    s.slider(qsTr("Temperature:"), "placeboColorAdjustmentTemperature", -1.143, 5.286, 0.001, 3,
                             qsTr("(0.000)"), colorCustom)] },
                { title: qsTr("Peak Detection"), rows: [
                    s.check(qsTr("HDR Peak Detection Enabled:"), qsTr("Enable HDR Peak Detection"),
                            "placeboPeakDetectionEnabled", qsTr("(Checked)")),
                    s.combo(qsTr("Peak Detection Preset:"), "placeboPeakDetectionPreset",
                            [qsTr("Custom"), qsTr("Default"), qsTr("High Quality")], qsTr("(High Quality)"), peak),
                    s.slider(qsTr("Peak Smoothing Period:"), "placeboPeakDetectionPeakSmoothingPeriod", 0, 1000, 0.1, 1,
                             qsTr("(20.0)"), peakCustom),
                    s.slider(qsTr("Scene Threshold Low:"), "placeboPeakDetectionSceneThresholdLow", 0, 100, 0.1, 1,
                             qsTr("(1.0)"), peakCustom),
                    s.slider(qsTr("Scene Threshold High:"), "placeboPeakDetectionSceneThresholdHigh", 0, 100, 0.1, 1,
                             qsTr("(3.0)"), peakCustom),
                    s.slider(qsTr("Peak Percentile:"), "placeboPeakDetectionPeakPercentile", 0, 100, 0.001, 3,
                             qsTr("(99.995)"), peakCustom),
                    s.slider(qsTr("Black Cutoff:"), "placeboPeakDetectionBlackCutoff", 0, 100, 0.1, 1, qsTr("(1.0)"),
                             peakCustom),
                    s.check(qsTr("Allow Delayed Peak:"), qsTr("Enable 1-Frame Delayed Peak"),
                            "placeboPeakDetectionAllowDelayedPeak", qsTr("(Unchecked)"), peakCustom)] },
                { title: qsTr("Color Mapping"), rows: [
                    s.check(qsTr("Color Mapping Enabled:"), qsTr("Use Color Mapping Settings"),
                            "placeboColorMappingEnabled", qsTr("(Checked)")),
                    s.combo(qsTr("Color Mapping Preset:"), "placeboColorMappingPreset",
                            [qsTr("Custom"), qsTr("Default"), qsTr("High Quality")], qsTr("(High Quality)"), mapping),
                    s.button(qsTr("Color Mapping Settings:"), "openColorMapping", qsTr("Open"),
                             () => root.showPlaceboColorMappingDialog(), mappingCustom)] }
            ]
        }
        anchors.fill: parent
    }
}
