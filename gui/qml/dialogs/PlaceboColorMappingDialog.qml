// Gamut and tone mapping of the custom render parameters: five tabs of rows over the settings
// facade; which rows show follows the chosen mapping functions.
import QtQuick
import QtQuick.Controls
import org.brookmill.vexlinox
import ".."
import "placebo"

DialogView {
    id: dialog
    title: qsTr("Color Mapping Settings")
    header: qsTr("* Defaults in () to right of value or marked with (Default)")
    buttonVisible: false

    // In the order of the function lists below.
    enum GamutMappingFunction { Clip, Perceptual, SoftClip, Relative, Saturation, Absolute, Desaturate, Darken,
                                Highlight, Linear }
    enum ToneMappingFunction { Clip, Spline, St209440, St209410, Bt2390, Bt2446a, Reinhard, Mobius, Hable, Gamma,
                               Linear, LinearLight }

    readonly property alias currentTab: tabs.currentIndex

    function slider(label, prop, from, to, step, decimals, def, shown) {
        return { kind: "slider", label: label, prop: prop, from: from, to: to, step: step,
                 decimals: decimals, def: def, shown: shown }
    }
    function combo(label, prop, values, def) { return { kind: "combo", label: label, prop: prop, values: values, def: def } }
    function check(label, text, prop, def) { return { kind: "check", label: label, text: text, prop: prop, def: def } }

    Keys.onPressed: event => tabs.handleKey(event)

    PlaceboTabs {
        id: tabs
        anchors.fill: parent
        tabs: {
            const s = dialog
            const G = PlaceboColorMappingDialog.GamutMappingFunction
            const T = PlaceboColorMappingDialog.ToneMappingFunction
            const gamut = (...fs) => st => fs.indexOf(st.placeboGamutMappingFunction) >= 0
            const tone = (...fs) => st => fs.indexOf(st.placeboToneMappingFunction) >= 0
            const adaptation = tone(T.Spline, T.St209440, T.St209410)
            return [
                { title: qsTr("Gamut Mapping 1"), rows: [
                    s.combo(qsTr("Gamut Mapping Function:"), "placeboGamutMappingFunction",
                            [qsTr("Clip"), qsTr("Perceptual"), qsTr("Soft Clip"), qsTr("Relative"), qsTr("Saturation"),
                             qsTr("Absolute"), qsTr("Desaturate"), qsTr("Darken"), qsTr("Highlight"), qsTr("Linear")],
                            qsTr("(Perceptual)")),
                    s.slider(qsTr("Perceptual Deadzone:"), "placeboGamutMappingPerceptualDeadzone", 0, 1, 0.01, 2,
                             qsTr("(0.30)"), gamut(G.Perceptual)),
                    s.slider(qsTr("Perceptual Strength:"), "placeboGamutMappingPerceptualStrength", 0, 1, 0.01, 2,
                             qsTr("(0.80)"), gamut(G.Perceptual)),
                    s.slider(qsTr("Colorimetric Gamma:"), "placeboGamutMappingColorimetricGamma", 0, 10, 0.01, 2,
                             qsTr("(1.80)"), gamut(G.Relative, G.Absolute, G.Darken)),
                    s.slider(qsTr("Soft Clip Knee:"), "placeboGamutMappingSoftClipKnee", 0, 1, 0.01, 2, qsTr("(0.70)"),
                             gamut(G.Perceptual, G.SoftClip)),
                    s.slider(qsTr("Soft Clip Desaturation:"), "placeboGamutMappingSoftClipDesat", 0, 1, 0.01, 2,
                             qsTr("(0.35)"), gamut(G.SoftClip))] },
                { title: qsTr("Gamut Mapping 2"), rows: [
                    s.slider(qsTr("LUT 3D Size I:"), "placeboGamutMappingLut3dSizeI", 0, 1024, 1, 0, qsTr("(48)")),
                    s.slider(qsTr("LUT 3D Size C:"), "placeboGamutMappingLut3dSizeC", 0, 1024, 1, 0, qsTr("(32)")),
                    s.slider(qsTr("LUT 3D Size h:"), "placeboGamutMappingLut3dSizeH", 0, 1024, 1, 0, qsTr("(256)")),
                    s.check(qsTr("LUT 3D Tricubic Enabled:"), qsTr("Enable Tricubic Interpolation for 3DLUTs"),
                            "placeboGamutMappingLut3dTricubicEnabled", qsTr("(Unchecked)")),
                    s.check(qsTr("Gamut Expansion Enabled:"), qsTr("Enable Gamut Expansion"),
                            "placeboGamutMappingGamutExpansionEnabled", qsTr("(Unchecked)"))] },
                { title: qsTr("Tone-mapping 1"), rows: [
                    s.combo(qsTr("Tone-mapping Function:"), "placeboToneMappingFunction",
                            [qsTr("Clip"), qsTr("Spline"), qsTr("St2094-40"), qsTr("St-2094-10"), qsTr("Bt2390"),
                             qsTr("Bt2446a"), qsTr("Reinhard"), qsTr("Mobius"), qsTr("Hable"), qsTr("Gamma"),
                             qsTr("Linear"), qsTr("Linear Light")], qsTr("(Spline)")),
                    s.slider(qsTr("Knee Adaptation:"), "placeboToneMappingKneeAdaptation", 0, 1, 0.01, 2, qsTr("(0.40)"),
                             adaptation),
                    s.slider(qsTr("Knee Minimum:"), "placeboToneMappingKneeMinimum", 0, 0.5, 0.01, 2, qsTr("(0.10)"),
                             adaptation),
                    s.slider(qsTr("Knee Maximum:"), "placeboToneMappingKneeMaximum", 0.5, 1, 0.01, 2, qsTr("(0.80)"),
                             adaptation),
                    s.slider(qsTr("Knee Default:"), "placeboToneMappingKneeDefault", 0, 1, 0.01, 2, qsTr("(0.40)")),
                    s.slider(qsTr("Knee Offset:"), "placeboToneMappingKneeOffset", 0.5, 2, 0.01, 2, qsTr("(1.00)"),
                             tone(T.Bt2390))] },
                { title: qsTr("Tone-mapping 2"), rows: [
                    s.slider(qsTr("Slope Tuning:"), "placeboToneMappingSlopeTuning", 0, 10, 0.1, 1, qsTr("(1.5)"),
                             tone(T.Spline)),
                    s.slider(qsTr("Slope Offset:"), "placeboToneMappingSlopeOffset", 0, 1, 0.01, 2, qsTr("(0.20)"),
                             tone(T.Spline)),
                    s.slider(qsTr("Spline Contrast:"), "placeboToneMappingSplineContrast", 0, 1.5, 0.01, 2, qsTr("(0.50)"),
                             tone(T.Spline)),
                    s.slider(qsTr("Reinhard Contrast:"), "placeboToneMappingReinhardContrast", 0, 1, 0.01, 2,
                             qsTr("(0.50)"), tone(T.Reinhard)),
                    s.slider(qsTr("Linear Knee:"), "placeboToneMappingLinearKnee", 0, 1, 0.01, 2, qsTr("(0.3)"),
                             tone(T.Mobius, T.Gamma)),
                    s.slider(qsTr("Exposure:"), "placeboToneMappingExposure", 0, 10, 0.1, 1, qsTr("(1.0)"),
                             tone(T.Linear, T.LinearLight))] },
                { title: qsTr("Tone-mapping 3"), rows: [
                    s.check(qsTr("Inverse Tone-mapping Enabled:"), qsTr("Enable Inverse Tone-mapping"),
                            "placeboToneMappingInverseToneMappingEnabled", qsTr("(Unchecked)")),
                    s.combo(qsTr("Tone-mapping Metadata:"), "placeboToneMappingMetadata",
                            [qsTr("Any"), qsTr("None"), qsTr("HDR10"), qsTr("HDR10 Plus"), qsTr("Cie_y")], qsTr("(Any)")),
                    s.slider(qsTr("Tone LUT Size:"), "placeboToneMappingToneLutSize", 0, 4096, 1, 0, qsTr("(256)")),
                    s.slider(qsTr("Contrast Recovery:"), "placeboToneMappingContrastRecovery", 0, 2, 0.01, 2,
                             qsTr("(0.30)")),
                    s.slider(qsTr("Contrast Smoothness:"), "placeboToneMappingContrastSmoothness", 1, 32, 0.1, 1,
                             qsTr("(3.5)"))] }
            ]
        }
    }
}
