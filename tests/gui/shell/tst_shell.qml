// The shell and the product home view as a user meets them: the real backend in product mode,
// the interface loaded from the resources, real key events.
import QtQuick
import QtQuick.Controls
import QtTest
import org.brookmill.vexlinox 1.0

Item {
    id: page
    width: 1280
    height: 720

    Loader {
        id: shellLoader
        anchors.fill: parent
        source: "qrc:/Main.qml"
    }

    Loader {
        id: zeroSized
        width: 0
        height: 0
        active: false
        source: "qrc:/views/ProductAmbientLoading.qml"
    }

    Component { id: glyphImage; Image { sourceSize: Qt.size(28, 28) } }

    TestCase {
        id: tc
        name: "Shell"
        when: windowShown && shellLoader.status === Loader.Ready

        readonly property Item shell: shellLoader.item

        function findNamed(item, name) {
            if (!item)
                return null
            if (item.objectName === name)
                return item
            const kids = item.children || []
            for (let i = 0; i < kids.length; ++i) {
                const found = findNamed(kids[i], name)
                if (found)
                    return found
            }
            return null
        }
        function stack() { return findNamed(shell, "stack") }
        function home() { return stack().currentItem }

        function init() {
            harness.portalReady()
            harness.launchLoading(false)
            shell.showMainView()
            tryCompare(stack(), "busy", false)
            compare(harness.grabCount(), 0)
        }
        function cleanup() {
            testClock.use(false)
            while (shell.restoreFocusItems.length > 0)
                shell.releaseInput()
            const s = home()
            if (s && s.settingsPanel)
                s.settingsPanel.close()
            compare(harness.grabCount(), 0)
            compare(harness.unpairedReleases(), 0)
        }

        // Saves the picture and compares it with the expected one: at most 0.5 % of its pixels
        // may differ by more than 12 % (anti-aliasing, the text cursor).
        function checkShot(image, name) {
            image.save(images.outputPath(name))
            const differing = images.differingPixels(name, 12)
            verify(differing >= 0, "an expected image for " + name)
            verify(differing <= image.width * image.height * 0.005, name + ": " + differing + " pixels differ")
        }

        // Counts pixels of the image that are neither the given background nor near white.
        function countDrawn(image, bg, step) {
            let drawn = 0, white = 0, total = 0
            for (let y = 0; y < image.height; y += step) {
                for (let x = 0; x < image.width; x += step) {
                    const c = image.pixel(x, y)
                    total++
                    if (c.r > 0.9 && c.g > 0.9 && c.b > 0.9)
                        white++
                    else if (Math.abs(c.r - bg.r) + Math.abs(c.g - bg.g) + Math.abs(c.b - bg.b) > 0.01)
                        drawn++
                }
            }
            return { drawn: drawn, white: white, total: total }
        }

        function test_product_mode_rests_on_the_home_view() {
            compare(home().objectName, "productHomeView")
            shell.showMainView()
            tryCompare(stack(), "busy", false)
            compare(stack().depth, 1)
            compare(home().objectName, "productHomeView")
            verify(harness.lastPortalVisible())
        }

        // The failure's picture once its retry button has the focus and shows it (the focus
        // highlight fades in).
        function failureShot() {
            const retry = findNamed(home(), "retryButton")
            tryVerify(() => retry.activeFocus, 2000, "the retry button has the focus")
            let shot = null
            tryVerify(() => {
                const p = retry.mapToItem(shell, retry.width - 10, retry.height / 2)
                shot = grabImage(shell)
                return shot.pixel(p.x, p.y).r > 24 / 255
            }, 3000, "the focus highlight is drawn")
            return shot
        }

        function test_failure_shows_texts_and_the_code_line_only_with_a_code() {
            harness.portalFailure("Falha de rede", "X_Y")
            const failure = findNamed(home(), "portalFailure")
            verify(failure.visible)
            verify(!findNamed(home(), "ambientLoading").visible)
            const code = findNamed(home(), "portalErrorCode")
            verify(code.visible)
            compare(code.text, "Codigo tecnico: X_Y")
            compare(findNamed(home(), "portalErrorMessage").text, "Falha de rede")
            compare(findNamed(home(), "retryButton").text, "Tentar novamente")
            compare(findNamed(home(), "browserButton").text, "Abrir no navegador")
            compare(findNamed(home(), "versionLabel").text, "v1.2.3")
            verify(findNamed(home(), "versionLabel").visible)
            let shot = failureShot()
            checkShot(shot, "home-error-code")
            // Light text on black in the middle of the view, nothing drawn near the top.
            verify(countDrawn(shot, Qt.rgba(0, 0, 0, 1), 4).drawn > 100)

            harness.portalFailure("Falha de rede", "")
            verify(!code.visible)
            verify(failure.visible)
            shot = failureShot()
            checkShot(shot, "home-error-nocode")

            harness.launchLoading(true)
            verify(!failure.visible)
            harness.portalLoading()
            verify(!findNamed(home(), "ambientLoading").visible)
        }

        function test_loading_animation_draws_neither_blank_nor_white() {
            harness.portalLoading()
            const ambient = findNamed(home(), "ambientLoading")
            verify(ambient.visible)
            compare(findNamed(ambient, "loadingMessage").text, "Carregando...")
            const canvas = ambient.canvas
            const before = canvas.paints
            tryVerify(() => canvas.paints > before + 30, 20000, "the scene keeps moving")
            // Under the sanitizers a paint of the full scene is slow; the picture may lag the requests.
            let counts = null
            tryVerify(() => {
                counts = countDrawn(grabImage(canvas), Qt.color("#040406"), 3)
                return counts.drawn > counts.total / 50
            }, 10000, "the scene shows ribbons and particles")
            grabImage(shell).save(images.outputPath("home-loading"))
            verify(counts.white < counts.total / 20, "white " + counts.white + " of " + counts.total)
        }

        function test_zero_sized_scene_paints_nothing() {
            zeroSized.active = true
            tryCompare(zeroSized, "status", Loader.Ready)
            wait(300)
            compare(zeroSized.item.canvas.paints, 0)
            compare(zeroSized.item.canvas.particles.length, 0)
            zeroSized.width = 300
            zeroSized.height = 200
            compare(zeroSized.item.canvas.particles.length, 36, "particles are seeded once there is room")
            zeroSized.active = false
        }

        function test_ribbon_steps_follow_the_width_data() {
            return [{ w: 700, steps: 60 }, { w: 1400, steps: 100 }, { w: 2000, steps: 120 },
                    { w: 100, steps: 60 }, { w: 5000, steps: 120 }]
        }
        function test_ribbon_steps_follow_the_width(data) {
            harness.portalLoading()
            compare(findNamed(home(), "ambientLoading").ribbonSteps(data.w), data.steps)
        }

        function test_menu_key_toggles_the_panel_and_the_portal() {
            const panel = home().settingsPanel
            harness.menuRequested()
            verify(panel.visible)
            compare(harness.grabCount(), 1)
            verify(!harness.lastPortalVisible())
            keyClick(Qt.Key_Escape)
            verify(!panel.visible)
            compare(harness.grabCount(), 0)
            verify(harness.lastPortalVisible())
        }

        function test_display_panel_over_renderer_panel_holds_one_grab() {
            shell.openPlaceboSettings()
            compare(harness.grabCount(), 1)
            shell.openDisplaySettings()
            compare(harness.grabCount(), 1)
            verify(findNamed(shell, "displaySettingsPanel").isOpen)
            verify(!findNamed(shell, "placeboSettingsPanel").isOpen)
            shell.closeDialog()
            compare(harness.grabCount(), 0)
        }

        function test_closing_colour_mapping_reopens_the_renderer_panel() {
            shell.openPlaceboSettings()
            shell.showPlaceboColorMappingDialog()
            verify(findNamed(shell, "colorMappingPanel").isOpen)
            verify(!findNamed(shell, "placeboSettingsPanel").isOpen)
            compare(harness.grabCount(), 1)
            shell.closeDialog()
            verify(!findNamed(shell, "colorMappingPanel").isOpen)
            verify(findNamed(shell, "placeboSettingsPanel").isOpen)
            compare(harness.grabCount(), 1)
            shell.closeDialog()
            compare(harness.grabCount(), 0)
        }

        function test_surplus_release_leaves_the_window_count_alone() {
            shell.grabInput(null)
            shell.releaseInput()
            shell.releaseInput()
            shell.releaseInput()
            compare(harness.grabCount(), 0)
            compare(harness.unpairedReleases(), 0)
        }

        function test_session_error_hides_the_portal_and_reloads_on_close() {
            harness.sessionError("Erro", "A sessao falhou")
            verify(!harness.lastPortalVisible())
            tryVerify(() => infoOpen(), 2000)
            keyClick(Qt.Key_Escape)
            tryVerify(() => !infoOpen(), 2000)
            verify(harness.lastPortalVisible())
        }

        function infoOpen() {
            const dlg = findInfo()
            return dlg && dlg.visible
        }
        function findInfo() {
            for (let i = 0; i < shell.data.length; ++i)
                if (shell.data[i].objectName === "infoDialog")
                    return shell.data[i]
            return null
        }

        function test_two_errors_within_two_seconds_keep_the_toast_up() {
            const toast = findNamed(shell, "errorToast")
            testClock.use(true)
            harness.error("First", "one")
            tryCompare(toast, "opacity", 0.8, 1000)
            testClock.advance(1200)
            wait(20)
            harness.error("Second", "two")
            // 3.1 s after the first error, 1.9 s after the second: still up.
            testClock.advance(1900)
            wait(50)
            compare(toast.opacity, 0.8)
            testClock.advance(150)
            tryVerify(() => toast.opacity < 0.8, 1000)
            tryCompare(toast, "visible", false, 1500)
        }

        function test_glyphs_use_the_deck_set_without_a_console_pad() {
            compare(shell.controllerButton("cross"), "image://svg/button-deck#cross")
            compare(shell.controllerButton("moon"), "image://svg/button-deck#moon")
        }

        // A HapticPad model plugged in through SDL reaches Vexlin.controllers as a console pad:
        // its glyphs come from the pad set until it is taken away again.
        function test_hapticpad_glyphs_through_the_backend() {
            if (!harness.plugPad(0x054c, 0x0ce6))
                skip("SDL game controllers unavailable")
            const pads = () => (Vexlin.controllers || []).filter(c => c && c.consolePad)
            tryVerify(() => pads().length === 1, 3000)
            verify(pads()[0].hapticPad)
            compare(shell.controllerButton("cross"), "image://svg/button-pad#cross")
            const glyph = createTemporaryObject(glyphImage, page, { source: shell.controllerButton("cross") })
            tryCompare(glyph, "status", Image.Ready, 2000)
            verify(glyph.implicitWidth > 0 && glyph.implicitHeight > 0, "a drawn glyph")
            harness.unplugPad()
            tryVerify(() => pads().length === 0, 3000)
            compare(shell.controllerButton("cross"), "image://svg/button-deck#cross")
        }

        // The mapping page offers "Mapear controle" only while a controller is connected: a
        // virtual pad in the real controller manager brings the button, unplugging takes it away.
        function test_virtual_pad_shows_the_mapping_button() {
            shell.showKeyboardMappingDialog()
            tryCompare(stack(), "busy", false)
            const mappingPage = stack().currentItem
            compare(mappingPage.objectName, "productKeyboardMapping")
            const button = findNamed(mappingPage, "controllerMapping")
            verify(button)
            verify(!button.visible)
            if (!harness.plugPad(0x054c, 0x0ce6))
                skip("SDL game controllers unavailable")
            tryVerify(() => button.visible, 3000)
            compare(button.Accessible.description, "1 controle(s) conectado(s)")
            harness.unplugPad()
            tryVerify(() => !button.visible, 3000)
        }

        function test_renderer_fallback_dialog() {
            shell.showRendererFallbackDialog("forced")
            tryVerify(() => findInfo().opened, 2000)
            const dlg = findInfo()
            compare(dlg.title, "Renderer Fallback")
            compare(dlg.text, "Vulkan renderer initialization failed and Vantro switched to OpenGL.\n\nReason: forced")
            wait(300)
            checkShot(grabImage(page.Window.contentItem), "renderer-fallback")
            keyClick(Qt.Key_Return)
            tryVerify(() => !dlg.visible, 2000)
        }
    }
}
