// The renderer settings dialogs over the real settings facade, each write read back from the
// render store file.
import QtQuick
import QtTest
import org.brookmill.vexlinox
import "Pages.js" as Pages
import "../../../gui/qml/dialogs"

Item {
    id: root
    width: 1280
    height: 800

    property int colorMappingOpens: 0
    property int unhandledPageKeys: 0
    function closeDialog() {}
    function showPlaceboColorMappingDialog() { colorMappingOpens++ }

    Keys.onPressed: event => {
        if (event.key === Qt.Key_PageUp || event.key === Qt.Key_PageDown)
            unhandledPageKeys++
    }

    Component { id: settingsPage; PlaceboSettingsDialog { anchors.fill: parent } }
    Component { id: mappingPage; PlaceboColorMappingDialog { anchors.fill: parent } }

    TestCase {
        name: "PlaceboDialogs"
        when: windowShown

        function init() {
            root.colorMappingOpens = 0
            root.unhandledPageKeys = 0
            Vexlin.clearCalls()
        }

        function open(component, tab) {
            const page = createTemporaryObject(component, root)
            verify(page)
            page.forceActiveFocus()
            for (let i = 0; i < tab; i++)
                keyClick(Qt.Key_PageDown)
            compare(page.currentTab, tab)
            waitForRendering(page)
            return page
        }

        function shownRows(page, props) {
            return props.filter(p => Pages.shown(Pages.find(page, p)))
        }

        function test_presets_and_enable_boxes_hide_their_rows_data() {
            return [
                { tag: "deband", tab: 2, enable: "placeboDebandEnabled", preset: "placeboDebandPreset",
                  presetDefault: 1, rest: ["placeboDebandIterations", "placeboDebandThreshold"] },
                { tag: "sigmoid", tab: 3, enable: "placeboSigmoidEnabled", preset: "placeboSigmoidPreset",
                  presetDefault: 1, rest: ["placeboSigmoidCenter", "placeboSigmoidSlope"] },
                { tag: "peak", tab: 5, enable: "placeboPeakDetectionEnabled", preset: "placeboPeakDetectionPreset",
                  presetDefault: 1, rest: ["placeboPeakDetectionPeakPercentile", "placeboPeakDetectionAllowDelayedPeak"] },
                { tag: "mapping", tab: 6, enable: "placeboColorMappingEnabled", preset: "placeboColorMappingPreset",
                  presetDefault: 1, rest: ["openColorMapping"] },
            ]
        }
        function test_presets_and_enable_boxes_hide_their_rows(data) {
            Vexlin.settings[data.enable] = true
            Vexlin.settings[data.preset] = 0
            const page = open(settingsPage, data.tab)
            compare(shownRows(page, [data.enable, data.preset].concat(data.rest)).length, 2 + data.rest.length)
            Pages.choose(this, Pages.find(page, data.preset), data.presetDefault)
            compare(shownRows(page, [data.enable, data.preset].concat(data.rest)), [data.enable, data.preset])
            const box = Pages.find(page, data.enable)
            mouseClick(box)
            compare(shownRows(page, [data.enable, data.preset].concat(data.rest)), [data.enable])
            verify(!Vexlin.settings[data.enable])
            // The other way round: the property changes, the box follows.
            Vexlin.settings[data.enable] = true
            verify(box.checked)
        }

        function test_mapping_functions_choose_their_rows_data() {
            const gamut = ["placeboGamutMappingPerceptualDeadzone", "placeboGamutMappingPerceptualStrength",
                           "placeboGamutMappingColorimetricGamma", "placeboGamutMappingSoftClipKnee",
                           "placeboGamutMappingSoftClipDesat"]
            const tone1 = ["placeboToneMappingKneeAdaptation", "placeboToneMappingKneeMinimum",
                           "placeboToneMappingKneeMaximum", "placeboToneMappingKneeDefault",
                           "placeboToneMappingKneeOffset"]
            const tone2 = ["placeboToneMappingSlopeTuning", "placeboToneMappingSlopeOffset",
                           "placeboToneMappingSplineContrast", "placeboToneMappingReinhardContrast",
                           "placeboToneMappingLinearKnee", "placeboToneMappingExposure"]
            return [
                { tag: "Perceptual", tab: 0, combo: "placeboGamutMappingFunction", index: 1, rows: gamut,
                  shown: ["placeboGamutMappingPerceptualDeadzone", "placeboGamutMappingPerceptualStrength",
                          "placeboGamutMappingSoftClipKnee"] },
                { tag: "SoftClip", tab: 0, combo: "placeboGamutMappingFunction", index: 2, rows: gamut,
                  shown: ["placeboGamutMappingSoftClipKnee", "placeboGamutMappingSoftClipDesat"] },
                { tag: "Relative", tab: 0, combo: "placeboGamutMappingFunction", index: 3, rows: gamut,
                  shown: ["placeboGamutMappingColorimetricGamma"] },
                { tag: "Spline 1", tab: 2, combo: "placeboToneMappingFunction", index: 1, rows: tone1,
                  shown: ["placeboToneMappingKneeAdaptation", "placeboToneMappingKneeMinimum",
                          "placeboToneMappingKneeMaximum", "placeboToneMappingKneeDefault"] },
                { tag: "Bt2390", tab: 2, combo: "placeboToneMappingFunction", index: 4, rows: tone1,
                  shown: ["placeboToneMappingKneeDefault", "placeboToneMappingKneeOffset"] },
                { tag: "Spline 2", tab: 3, preset: 1, rows: tone2,
                  shown: ["placeboToneMappingSlopeTuning", "placeboToneMappingSlopeOffset",
                          "placeboToneMappingSplineContrast"] },
                { tag: "Mobius", tab: 3, preset: 7, rows: tone2, shown: ["placeboToneMappingLinearKnee"] },
            ]
        }
        function test_mapping_functions_choose_their_rows(data) {
            if (data.preset !== undefined)
                Vexlin.settings.placeboToneMappingFunction = data.preset
            const page = open(mappingPage, data.tab)
            if (data.combo) {
                Pages.choose(this, Pages.find(page, data.combo), data.index)
                const key = data.combo === "placeboGamutMappingFunction" ? "gamut_mapping" : "tone_mapping"
                verify(Vexlin.renderStoreValue("placebo_settings/" + key) !== "")
            }
            compare(shownRows(page, data.rows), data.shown)
        }

        function test_scaler_names_in_the_render_store() {
            const page = open(settingsPage, 1)
            const up = Pages.find(page, "placeboUpscaler")
            Pages.choose(this, up, 0)
            compare(Vexlin.renderStoreValue("placebo_settings/upscaler"), "none")
            Pages.choose(this, up, 11)
            compare(Vexlin.renderStoreValue("placebo_settings/upscaler"), "fsr")
            compare(up.currentText, "FSR")
        }

        function test_stored_values_out_of_range_are_shown_and_not_written() {
            Vexlin.settings.placeboDebandEnabled = true
            Vexlin.settings.placeboDebandPreset = 0
            Vexlin.writeRenderStoreFile("placebo_settings/deband_threshold", 5000)
            Vexlin.writeRenderStoreFile("placebo_settings/upscaler", "no_such_scaler")
            const before = Vexlin.renderStoreFileHash()
            let page = open(settingsPage, 2)
            const threshold = Pages.find(page, "placeboDebandThreshold")
            compare(threshold.value, 1000)
            page.destroy()
            page = open(settingsPage, 1)
            compare(Pages.find(page, "placeboUpscaler").currentIndex, Vexlin.settings.placeboUpscaler)
            compare(Vexlin.renderStoreFileHash(), before)
            page.destroy()
            page = open(settingsPage, 2)
            const slider = Pages.find(page, "placeboDebandThreshold")
            slider.forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Left)
            compare(Number(Vexlin.renderStoreValue("placebo_settings/deband_threshold")), 999.9)
        }

        function test_page_keys_stay_at_the_ends_and_leave_modifiers() {
            const page = open(settingsPage, 0)
            keyClick(Qt.Key_PageUp)
            compare(page.currentTab, 0)
            for (let i = 0; i < 8; i++)
                keyClick(Qt.Key_PageDown)
            compare(page.currentTab, 6)
            compare(root.unhandledPageKeys, 0)
            keyClick(Qt.Key_PageUp, Qt.ControlModifier)
            keyClick(Qt.Key_PageDown, Qt.ShiftModifier)
            compare(page.currentTab, 6)
            compare(root.unhandledPageKeys, 2)
            // The focus is inside the new page.
            keyClick(Qt.Key_PageUp)
            tryVerify(() => Pages.find(page, "placeboPeakDetectionEnabled").activeFocus)
        }

        function test_documentation_link_then_recopy_row() {
            const page = open(settingsPage, 0)
            const docs = Pages.find(page, "openDocumentation")
            verify(Pages.shown(docs))
            verify(!Pages.shown(Pages.find(page, "recopyUrl")))
            mouseClick(docs)
            compare(Vexlin.openedUrls, ["https://options.invalid/renderer-options"])
            compare(page.options_url, "https://options.invalid/renderer-options")
            verify(!Pages.shown(Pages.find(page, "openDocumentation")))
            verify(Pages.shown(Pages.find(page, "recopyUrl")))
        }

        function test_color_mapping_open_only_for_custom() {
            Vexlin.settings.placeboColorMappingEnabled = true
            Vexlin.settings.placeboColorMappingPreset = 0
            const page = open(settingsPage, 6)
            mouseClick(Pages.find(page, "openColorMapping"))
            compare(root.colorMappingOpens, 1)
        }

        function test_export_then_import_restores_a_value() {
            Vexlin.settings.placeboSigmoidSlope = 7.5
            const file = Vexlin.tempPath("render-export.ini")
            const page = open(settingsPage, 0)
            Vexlin.pickNextFile(file)
            mouseClick(Pages.find(page, "exportRender"))
            Vexlin.settings.placeboSigmoidSlope = 2.5
            compare(Number(Vexlin.renderStoreValue("placebo_settings/sigmoid_slope")), 2.5)
            Vexlin.pickNextFile(file)
            mouseClick(Pages.find(page, "importRender"))
            compare(Number(Vexlin.renderStoreValue("placebo_settings/sigmoid_slope")), 7.5)
            fuzzyCompare(Vexlin.settings.placeboSigmoidSlope, 7.5, 0.001)
        }
    }
}
