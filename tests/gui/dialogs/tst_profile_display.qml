// The display-target and profile pages over the real settings facade, each write read back
// from the store file.
import QtQuick
import QtTest
import org.brookmill.vexlinox
import "Pages.js" as Pages
import "../../../gui/qml/dialogs"

Item {
    id: root
    width: 1280
    height: 800

    property int closes: 0
    function closeDialog() { closes++ }

    Component { id: displayPage; DisplaySettingsDialog { anchors.fill: parent } }
    Component { id: profilePage; ProfileDialog { anchors.fill: parent } }

    TestCase {
        name: "DisplaySettingsDialog"
        when: windowShown

        function open() {
            const page = createTemporaryObject(displayPage, root)
            verify(page)
            waitForRendering(page)
            return page
        }

        function test_peak_modes() {
            Vexlin.settings.displayTargetPeak = 400
            const page = open()
            const mode = Pages.find(page, "displayTargetPeakMode")
            const slider = Pages.find(page, "displayTargetPeak")
            compare(mode.currentText, "Numeric Value")
            verify(Pages.shown(slider))
            compare(slider.value, 400)
            Pages.choose(this, mode, 1)
            compare(Vexlin.storeValue("settings/display_target_peak"), "1000")
            compare(slider.value, 1000)
            slider.forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Right)
            compare(Vexlin.storeValue("settings/display_target_peak"), "1010")
            Pages.choose(this, mode, 0)
            compare(Vexlin.storeValue("settings/display_target_peak"), "0")
            verify(!Pages.shown(slider))
        }

        function test_contrast_modes_and_chain_end() {
            Vexlin.settings.displayTargetContrast = -1
            const page = open()
            const mode = Pages.find(page, "displayTargetContrastMode")
            const slider = Pages.find(page, "displayTargetContrast")
            compare(mode.currentText, "Infinity")
            verify(!Pages.shown(slider))
            verify(mode.lastInFocusChain)
            Pages.choose(this, mode, 2)
            compare(Vexlin.storeValue("settings/display_target_contrast"), "1000")
            verify(Pages.shown(slider))
            verify(!mode.lastInFocusChain)
            Pages.choose(this, mode, 0)
            compare(Vexlin.storeValue("settings/display_target_contrast"), "0")
        }

        function test_lists_start_on_primaries() {
            const page = open()
            const prim = Pages.find(page, "displayTargetPrim")
            compare(prim.count, 18)
            compare(Pages.find(page, "displayTargetTrc").count, 17)
            tryVerify(() => prim.activeFocus)
            Pages.choose(this, prim, 6)
            compare(Vexlin.storeValue("settings/display_target_prim"), "6")
            verify(page.gridHeight > 0)
        }
    }

    TestCase {
        name: "ProfileDialog"
        when: windowShown

        function init() { root.closes = 0 }

        function open() {
            const page = createTemporaryObject(profilePage, root)
            verify(page)
            waitForRendering(page)
            return page
        }

        function test_accept_table() {
            Vexlin.settings.currentProfile = ""
            let page = open()
            const box = Pages.find(page, "profileChoice")
            // The default profile current and selected: nothing to switch to, no delete box.
            compare(box.currentText, "default")
            compare(page.buttonText, "Switch Profile")
            verify(!page.buttonEnabled)
            verify(!Pages.shown(Pages.find(page, "deleteProfile")))

            // Blank and reserved names keep the create button disabled.
            Pages.choose(this, box, box.count - 1)
            compare(page.buttonText, "Create Profile")
            const field = Pages.find(page, "newProfileName")
            for (const name of ["   ", "default", " create new profile "]) {
                field.text = name
                verify(!page.buttonEnabled, name)
            }
            field.text = "  work  "
            verify(page.buttonEnabled)
            keyClick(Qt.Key_Menu)
            compare(Vexlin.storeValue("settings/current_profile"), "work")
            compare(root.closes, 1)
        }

        function test_switch_and_delete() {
            Vexlin.settings.currentProfile = "work"
            Vexlin.settings.currentProfile = "play"
            let page = open()
            const box = Pages.find(page, "profileChoice")
            compare(box.currentText, "play")
            verify(!page.buttonEnabled)
            verify(!Pages.shown(Pages.find(page, "deleteProfile")))

            Pages.choose(this, box, 0)
            compare(page.buttonText, "Switch Profile")
            verify(page.buttonEnabled)
            verify(!Pages.shown(Pages.find(page, "deleteProfile")))

            Pages.choose(this, box, box.model.indexOf("work"))
            const del = Pages.find(page, "deleteProfile")
            verify(Pages.shown(del))
            del.forceActiveFocus(Qt.TabFocusReason)
            mouseClick(del)
            compare(page.buttonText, "Delete Profile")
            keyClick(Qt.Key_Menu)
            compare(root.closes, 1)
            verify(Vexlin.settings.profiles.indexOf("work") < 0)
            compare(Vexlin.storeValue("settings/current_profile"), "play")

            page = open()
            Pages.choose(this, Pages.find(page, "profileChoice"), 0)
            keyClick(Qt.Key_Menu)
            compare(Vexlin.storeValue("settings/current_profile"), "")
        }
    }
}
