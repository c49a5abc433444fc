// The stream view as a user meets it: the shell from the resources over a stand-in session,
// real key events; every test ends with the window's grab count at 0.
import QtQuick
import QtQuick.Controls
import QtTest
import org.brookmill.vexlinox 1.0

Item {
    id: page
    width: 1280
    height: 720

    StreamFixture { id: fx }
    Component { id: glyphImage; Image { sourceSize: Qt.size(28, 28) } }
    Component { id: sessionComponent; StandInSession {} }
    Component { id: plainText; Text { textFormat: Text.PlainText } }
    // Whether the menu's closing slide began, also when a busy machine has ended it before the
    // test looks.
    SignalSpy { id: closingSpy; signalName: "closingChanged" }

    TestCase {
        id: tc
        name: "StreamView"
        when: windowShown

        property Item view: null

        function open(options) {
            fx.start(options)
            tryVerify(() => fx.stack() && fx.stack().currentItem && fx.stack().currentItem.objectName === "streamView", 3000)
            tryVerify(() => !fx.stack().busy, 3000)
            view = fx.stack().currentItem
            // A separate window of an earlier test may have kept the keyboard focus.
            page.Window.window.requestActivate()
            tryVerify(() => page.Window.window.active, 2000)
            return view
        }
        function playing(options) {
            open(options)
            fx.win.hasVideo = true
            verify(!view.sessionLoading)
            return view
        }
        function named(name) { return fx.findNamed(view, name) }

        function cleanup() {
            if (fx.win) {
                compare(fx.win.grabCount, 0, "grabs left at the end")
                compare(fx.win.unpairedReleases, 0)
            }
            fx.stop()
            view = null
        }

        function menuKey() { keyClick(Qt.Key_O, Qt.ControlModifier) }

        function test_menu_key_within_200_ms_is_ignored() {
            playing({})
            const menu = view.menuController
            menuKey()
            verify(menu.open)
            compare(fx.win.grabCount, 1)
            tryVerify(() => named("menuCloseButton").activeFocus, 1000)
            // The guard counts from the accepted toggle; a busy machine may take longer than
            // 200 ms to move the focus or to deliver a press, so the guard's time is set before
            // each press: ahead of the clock for a press at once, 210 ms back for one after it.
            menu.lastToggleTime = Date.now() + 60000
            menuKey()
            verify(menu.open, "a second press at once is ignored")
            menu.lastToggleTime = Date.now() - 210
            closingSpy.target = menu
            closingSpy.clear()
            menuKey()
            verify(!menu.open)
            verify(closingSpy.count >= 1, "the close slides the menu out")
            compare(fx.win.grabCount, 0)
            tryVerify(() => !menu.closing, 1000)
            verify(!view.menuArea.visible)
        }

        // The toggle guard counts from the last accepted toggle; moving that time back stands for
        // the 220 ms a user waits after a close, while the 250 ms closing slide still runs.
        function test_reopening_during_the_closing_slide_keeps_grabs_paired() {
            playing({})
            const menu = view.menuController
            menuKey()
            tryCompare(view.menuArea, "y", view.height - 200, 1000)
            menu.lastToggleTime -= 210
            menuKey()
            verify(menu.closing)
            compare(fx.win.grabCount, 0)
            menu.lastToggleTime -= 220
            menuKey()
            verify(menu.open)
            verify(!menu.closing)
            verify(view.menuArea.visible)
            compare(fx.win.grabCount, 1)
            wait(300)
            verify(menu.open, "the end of the slide leaves the re-opened menu alone")
            verify(view.menuArea.visible)
            tryCompare(view.menuArea, "y", view.height - 200, 1000)
            menu.lastToggleTime -= 210
            menuKey()
            verify(!menu.open)
            compare(fx.win.grabCount, 0)
            tryVerify(() => !menu.closing && !view.menuArea.visible, 1000)
        }

        function test_format_remaining_data() {
            return [{ tag: "hours", s: 3725, text: "01:02:05" }, { tag: "negative", s: -5, text: "00:00:00" },
                    { tag: "hundred hours", s: 360000, text: "100:00:00" }, { tag: "zero", s: 0, text: "00:00:00" }]
        }
        function test_format_remaining(data) {
            open({})
            compare(view.formatRemaining(data.s), data.text)
        }

        function test_remaining_box_hidden_without_deadline() {
            playing({ product: true, remaining: -1 })
            const box = view.remainingBox
            verify(!box.visible)
            Vexlin.productRemainingSeconds = 0
            verify(box.visible)
            compare(named("remainingTimeText").text, "00:00:00")
            Vexlin.productRemainingSeconds = 3725
            compare(named("remainingTimeText").text, "01:02:05")
        }

        function test_remaining_box_corners_data() {
            return [{ tag: "top right", tx: 100, ty: 0 }, { tag: "bottom left", tx: 0, ty: 100 },
                    { tag: "bottom right", tx: 100, ty: 100 }]
        }
        function test_remaining_box_corners(data) {
            const s = Vexlin.settings
            const p = s.profileIndicator
            verify(s.saveProfileIndicator(p.scale || 100, p.x || 0, p.y || 0, !!p.visible, p.key || 0, p.modifiers || 0, data.tx, data.ty))
            playing({ product: true, remaining: 90 })
            const box = view.remainingBox
            verify(box.visible)
            compare(box.x, data.tx === 100 ? Math.round(view.width - box.width) : 0)
            compare(box.y, data.ty === 100 ? Math.round(view.height - box.height) : 0)
            verify(box.x >= 0 && box.y >= 0 && box.x + box.width <= view.width && box.y + box.height <= view.height)
        }

        function test_weak_network_icon_follows_the_loss() {
            Vexlin.settings.wifiDroppedNotif = 3
            playing({})
            const icon = view.weakNetworkIcon
            fx.session.averagePacketLoss = 0.02
            wait(50)
            verify(!icon.visible)
            fx.session.averagePacketLoss = 0.031
            verify(icon.visible)
            for (let i = 0; i < 12; ++i) {
                wait(60)
                fx.session.averagePacketLoss = 0.032 + (i % 2) * 0.001
                verify(icon.visible, "stays while the loss stays high")
            }
            // Settled at 0.7: re-arming the timer must not start the fade-in over each time.
            verify(icon.opacity > 0.65, "opacity " + icon.opacity)
            const last = Date.now()
            tryVerify(() => icon.opacity < 0.6, 1000)
            verify(Date.now() - last >= 350, "fades only 400 ms after the last update")
            tryVerify(() => !icon.visible, 1500)
        }

        function test_audio_and_video_disabled_keep_the_screen_opaque() {
            Vexlin.settings.audioVideoDisabled = 3
            Vexlin.settings.showStreamStats = true
            open({})
            const layer = named("streamLoadingLayer")
            verify(named("streamBusyIndicator").visible)
            fx.session.connected = true
            verify(!view.sessionLoading)
            verify(!named("streamBusyIndicator").visible)
            compare(layer.opacity, 1)
            verify(named("videoDisabledTitle").visible)
            compare(named("videoDisabledTitle").text, "Audio and Video Disabled")
            verify(named("videoDisabledText").text.startsWith("You have disabled audio and video in your settings."))
            verify(!view.streamStatsVisible)
            verify(!named("inlineStats").visible)
            Vexlin.settings.audioVideoDisabled = 2
            compare(named("videoDisabledTitle").text, "Video Disabled")
            Vexlin.settings.audioVideoDisabled = 0
            Vexlin.settings.showStreamStats = false
        }

        function test_loading_hints_data() {
            return [{ tag: "keyboard", controllers: 0, disabled: 0 }, { tag: "controller", controllers: 1, disabled: 0 },
                    { tag: "audio disabled", controllers: 0, disabled: 1 }]
        }
        function test_loading_hints(data) {
            Vexlin.settings.audioVideoDisabled = data.disabled
            open({})
            Vexlin.controllers = data.controllers ? [fx] : []
            const text = named("streamStatusText").text
            const shortcut = data.controllers ? Vexlin.settings.stringForStreamMenuShortcut() : "Ctrl+O"
            verify(text.indexOf("Press " + shortcut + " to open stream menu") >= 0, text)
            compare(text.startsWith("Audio Disabled in settings\n"), data.disabled === 1)
            Vexlin.settings.audioVideoDisabled = 0
        }

        function typeInto(target, keys) {
            for (const k of keys) {
                const code = k >= "0" && k <= "9" ? Qt.Key_0 + (k.charCodeAt(0) - 48) : Qt.Key_A + (k.charCodeAt(0) - 97)
                if (target)
                    store.keyClickIn(target, code, 0, k)
                else
                    keyClick(code, Qt.NoModifier)
            }
        }
        function clearField(target, field) {
            while (field.text.length > 0) {
                if (target)
                    store.keyClickIn(target, Qt.Key_Backspace)
                else
                    keyClick(Qt.Key_Backspace)
            }
        }

        function test_pin_dialog_accepts_only_four_digits() {
            playing({})
            Vexlin.sessionPinDialogRequested()
            const dlg = view.pinDialog
            tryVerify(() => dlg.opened, 2000)
            compare(fx.win.grabCount, 1)
            const field = fx.findNamed(dlg.contentItem, "pinField")
            verify(field.activeFocus)
            const ok = dlg.standardButton(Dialog.Ok)
            for (const text of ["123", "12345", "12ab"]) {
                clearField(null, field)
                typeInto(null, text)
                verify(!ok.enabled, text)
                keyClick(Qt.Key_Return)
                verify(dlg.visible, "Return with " + text + " does nothing")
            }
            Vexlin.sessionPinDialogRequested()
            verify(dlg.visible)
            clearField(null, field)
            typeInto(null, "4321")
            verify(ok.enabled)
            checkShot(() => grabImage(page), "pin-dialog-inline")
            keyClick(Qt.Key_Return)
            tryVerify(() => !dlg.visible, 2000)
            compare(Vexlin.takeCalls(), ["enterPin(4321)"])
            compare(fx.win.grabCount, 0)
        }

        function test_pin_window_accepts_only_four_digits() {
            playing({ window: { runtimeRendererBackend: 1 } })
            Vexlin.sessionPinDialogRequested()
            const w = view.pinWindow
            tryVerify(() => w.visible && w.active, 3000)
            compare(fx.win.grabCount, 1)
            const field = fx.findNamed(w.contentItem, "pinField")
            const ok = fx.findNamed(w.contentItem, "pinOk")
            tryVerify(() => field.activeFocus, 2000)
            for (const text of ["123", "12345", "12ab"]) {
                clearField(w, field)
                typeInto(w, text)
                verify(!ok.enabled, text)
            }
            Vexlin.sessionPinDialogRequested()
            clearField(w, field)
            typeInto(w, "1234")
            tryVerify(() => ok.enabled, 10000)
            checkShot(() => grabImage(w.contentItem), "pin-dialog-window")
            store.keyClickIn(w, Qt.Key_Return)
            tryVerify(() => !w.visible, 2000)
            compare(Vexlin.takeCalls(), ["enterPin(1234)"])
            compare(fx.win.grabCount, 0)
        }

        function test_capture_dialog_closed_early_ends_the_wait() {
            playing({ product: true })
            view.openControllerMappingCapture()
            const dlg = view.controllerMappingCaptureDialog
            tryVerify(() => dlg.opened, 2000)
            compare(fx.win.grabCount, 1)
            compare(Vexlin.takeCalls(), ["beginControllerMapping(false)"])
            keyClick(Qt.Key_F10)
            verify(!view.productSettings.visible, "the menu key does nothing while the dialog is open")
            keyClick(Qt.Key_Escape)
            tryVerify(() => !dlg.visible, 2000)
            compare(Vexlin.takeCalls(), ["controllerMappingQuit"])
            compare(fx.win.grabCount, 0)
        }

        function test_capture_hand_off_keeps_the_edit_running() {
            playing({ product: true })
            view.openControllerMappingCapture()
            const dlg = view.controllerMappingCaptureDialog
            tryVerify(() => dlg.opened, 2000)
            Vexlin.controllerMappingSteamControllerSelected()
            compare(dlg.title, "Controle gerenciado pela Steam")
            Vexlin.controllerMappingInProgress = true
            tryVerify(() => !dlg.visible, 2000)
            Vexlin.controllerMappingInProgress = false
            verify(Vexlin.takeCalls().indexOf("controllerMappingQuit") < 0)
            // The mapping page that took over holds the grab until it is gone.
            tryVerify(() => fx.win.grabCount === 0, 2000, "the mapping page let the grab go")
        }

        function test_console_pad_glyphs_use_the_pad_set() {
            open({})
            Vexlin.controllers = [{ consolePad: false }, { consolePad: true }]
            compare(fx.shell.controllerButton("cross"), "image://svg/button-pad#cross")
            const glyph = createTemporaryObject(glyphImage, page, { source: fx.shell.controllerButton("cross") })
            tryCompare(glyph, "status", Image.Ready, 2000)
            verify(glyph.implicitWidth > 0 && glyph.implicitHeight > 0, "a drawn glyph")
            Vexlin.controllers = [{ consolePad: false }]
            compare(fx.shell.controllerButton("moon"), "image://svg/button-deck#moon")
            Vexlin.controllers = []
            compare(fx.shell.controllerButton("cross"), "image://svg/button-deck#cross")
        }

        function infoDialog() {
            for (let i = 0; i < fx.shell.data.length; ++i)
                if (fx.shell.data[i].objectName === "infoDialog")
                    return fx.shell.data[i]
            return null
        }

        function test_session_error_during_a_stream_leaves_the_shell_quiet() {
            playing({ product: true })
            Vexlin.sessionError("Falha", "texto")
            wait(100)
            verify(!infoDialog().visible)
            Vexlin.session = null
        }

        function test_stream_starting_over_the_error_dialog_closes_it_without_a_reload() {
            fx.start({ product: true, session: null })
            tryVerify(() => fx.stack() && fx.stack().currentItem && fx.stack().currentItem.objectName === "productHomeView", 3000)
            Vexlin.sessionError("Falha", "A sessao falhou")
            const dlg = infoDialog()
            tryVerify(() => dlg.opened, 2000)
            verify(Vexlin.takeCalls().indexOf("setProductPortalVisible(false)") >= 0)
            fx.session = sessionComponent.createObject(page)
            Vexlin.session = fx.session
            tryVerify(() => !dlg.visible, 2000)
            tryVerify(() => fx.stack().currentItem.objectName === "streamView", 3000)
            verify(Vexlin.takeCalls().indexOf("retryProductPortal") < 0, "no reload")
            view = fx.stack().currentItem
            Vexlin.session = null
        }

        // The portal window as the portal controller shows it over the main window.
        Component {
            id: portalWindow
            Window {
                flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowDoesNotAcceptFocus
                color: "#1e965a"
                visible: Vexlin.portalShown
            }
        }

        // A product stream that ends badly, as the backend announces it: the stream's end, the
        // portal home asked for, the error. After a failed recovery the stream went first, while the
        // launch loaded again. Each time the error is drawn and nothing covers it once the home
        // view has become active (when the portal used to come back over it); its OK brings the
        // portal back.
        function test_error_after_a_bad_ending_stays_above_the_portal_until_closed() {
            const endings = [
                { name: "the console shut down", recovery: false,
                  title: "Conexao encerrada", text: "A conexao com o console foi encerrada." },
                { name: "the console is stuck", recovery: false,
                  title: "Session has quit", text: "Streaming session ended:\nThe console stopped responding" },
                { name: "a recovery failed", recovery: true,
                  title: "Falha ao recuperar a conexão", text: "O console nao respondeu a tempo." }]
            const host = page.Window.window
            const portal = createTemporaryObject(portalWindow, page, { transientParent: host })
            const home = () => fx.stack().currentItem
            const homeActive = () => !fx.stack().busy && home() && home().objectName === "productHomeView"
                                     && home().StackView.status === StackView.Active
            for (const e of endings) {
                playing({ product: true })
                portal.x = host.x
                portal.y = host.y
                portal.width = host.width
                portal.height = host.height
                verify(!portal.visible, e.name + ": no portal over the stream")
                if (e.recovery) {
                    Vexlin.productLaunchLoading = true
                    Vexlin.session = null
                    tryVerify(homeActive, 5000, e.name + ": the home view while reconnecting")
                    Vexlin.productLaunchLoading = false
                } else {
                    Vexlin.session = null
                }
                Vexlin.productPortalRequested()
                Vexlin.sessionError(e.title, e.text)
                const dlg = infoDialog()
                tryVerify(() => dlg.opened, 2000, e.name)
                // Until the home view is active the portal could still come back over the error.
                tryVerify(homeActive, 5000, e.name + ": the home view")
                waitForRendering(page)
                verify(dlg.visible, e.name + ": the error is still open")
                verify(!portal.visible, e.name + ": the portal window covers the error")
                compare(dlg.title, e.title)
                compare(dlg.label.text, e.text)
                // The dialog's own background fills most of its frame in the window's picture.
                const shot = grabImage(page)
                const frame = dlg.background.mapToItem(page, 0, 0)
                let own = 0, all = 0
                for (let y = frame.y + 4; y < frame.y + dlg.background.height - 4; y += 4)
                    for (let x = frame.x + 4; x < frame.x + dlg.background.width - 4; x += 4) {
                        const c = shot.pixel(Math.round(x), Math.round(y))
                        ++all
                        if (Math.abs(c.r - 0x10 / 255) < 0.04 && Math.abs(c.g - 0x1e / 255) < 0.04 && Math.abs(c.b - 0x30 / 255) < 0.04)
                            ++own
                    }
                verify(all > 0 && own > all / 2, e.name + ": the error is drawn (" + own + " of " + all + ")")
                Vexlin.takeCalls()
                mouseClick(fx.findNamed(dlg.footer, "okButton"))
                tryVerify(() => !dlg.visible, 2000, e.name)
                tryVerify(() => portal.visible, 2000, e.name + ": the portal returns after OK")
                verify(Vexlin.takeCalls().indexOf("retryProductPortal") >= 0, e.name + ": the portal reloads")
            }
        }

        function test_stop_request_in_product_mode_stops_without_a_question() {
            playing({ product: true })
            Vexlin.sessionStopDialogRequested()
            compare(Vexlin.takeCalls(), ["stopSession(false)"])
            verify(!view.disconnectPopup.visible && !view.disconnectWindow.visible)
        }

        function test_disconnect_question_and_menu_key_while_open() {
            playing({})
            Vexlin.sessionStopDialogRequested()
            const popup = view.disconnectPopup
            tryVerify(() => popup.opened, 2000)
            compare(fx.win.grabCount, 1)
            Vexlin.sessionStopDialogRequested()
            menuKey()
            verify(!view.menuController.open, "the menu key is ignored while the question is open")
            keyClick(Qt.Key_Right)
            keyClick(Qt.Key_Left)
            keyClick(Qt.Key_Return)
            tryVerify(() => !popup.visible, 2000)
            compare(Vexlin.takeCalls(), ["stopSession(true)"])
            compare(fx.win.grabCount, 0)
        }

        function test_menu_key_ignored_while_the_product_session_ends() {
            playing({ product: true })
            Vexlin.productSessionEnding = true
            keyClick(Qt.Key_F10)
            verify(!view.productSettings.visible)
            compare(named("streamStatusText").text, "Encerrando sessão...")
            Vexlin.productSessionEnding = false
            keyClick(Qt.Key_F10)
            verify(view.productSettings.visible)
            compare(fx.win.grabCount, 1)
            keyClick(Qt.Key_F10)
            keyClick(Qt.Key_Escape)
            verify(!view.productSettings.visible)
        }

        function test_product_error_returns_to_the_portal() {
            playing({ product: true })
            Vexlin.sessionError("Falha", "A transmissão caiu")
            verify(view.sessionError)
            compare(named("streamErrorTitle").text, "Falha")
            verify(named("streamErrorClose").visible)
            compare(Vexlin.takeCalls(), ["setProductPortalVisible(false)"])
            tryVerify(() => named("streamErrorTitle").activeFocus, 1000)
            keyClick(Qt.Key_Return)
            compare(Vexlin.takeCalls(), ["returnToProductPortal"])
            mouseClick(named("streamErrorClose"))
            compare(Vexlin.takeCalls(), ["retryProductPortal", "setProductPortalVisible(true)", "returnToProductPortal"])
            // The window clears the error's grab when the session ends.
            Vexlin.session = null
        }

        // The service's texts show as they are, markup included, in the stream view and in the
        // error dialog over the home view: each label as wide as the same text drawn plain.
        function test_service_texts_show_as_plain_text() {
            const markup = "<b>Falha</b> <img src=\"http://127.0.0.1:9/x.png\" width=\"300\">"
            const plainWidth = item => {
                const ref = createTemporaryObject(plainText, page,
                                                  { text: item.text, font: item.font, width: item.width, wrapMode: item.wrapMode })
                return ref.contentWidth
            }
            playing({ product: true })
            Vexlin.sessionError(markup, markup)
            for (const name of ["streamErrorTitle", "streamErrorText"]) {
                const label = named(name)
                compare(label.text, markup)
                tryVerify(() => label.contentWidth > 0, 1000)
                compare(label.contentWidth, plainWidth(label), name)
            }
            Vexlin.takeCalls()
            Vexlin.session = null

            fx.start({ product: true, session: null })
            tryVerify(() => fx.stack() && fx.stack().currentItem && fx.stack().currentItem.objectName === "productHomeView", 3000)
            Vexlin.sessionError(markup, markup)
            const dlg = infoDialog()
            tryVerify(() => dlg.opened, 2000)
            for (const label of [dlg.header, dlg.label]) {
                tryVerify(() => label.contentWidth > 0, 1000)
                compare(label.contentWidth, plainWidth(label))
            }
            dlg.close()
            tryVerify(() => !dlg.visible, 2000)
            Vexlin.takeCalls()
        }

        function test_separate_windows_follow_the_main_window() {
            Vexlin.settings.showStreamStats = true
            playing({ window: { runtimeRendererBackend: 1 } })
            const host = page.Window.window
            const stats = view.statsWindow
            tryVerify(() => stats.visible, 2000)
            host.requestActivate()
            tryVerify(() => host.active, 2000)
            menuKey()
            const menu = view.menuWindow
            tryVerify(() => menu.visible, 2000)
            compare(fx.win.grabCount, 1)
            tryVerify(() => menu.content.initialFocusItem.activeFocus, 2000)
            const startX = host.x
            host.x = startX + 40
            host.y = host.y + 30
            tryVerify(() => view.separateMenuX === Math.round(view.mapToGlobal(0, 0).x), 2000)
            tryCompare(menu, "x", view.separateMenuX, 2000)
            tryCompare(menu, "y", view.separateMenuY, 2000)
            compare(view.separateStatsX, view.separateMenuX)
            tryCompare(stats, "x", view.separateStatsX, 2000)
            tryCompare(stats, "y", view.separateStatsY, 2000)
            store.keyClickIn(menu, Qt.Key_O, Qt.ControlModifier)
            tryVerify(() => !view.menuController.open, 10000)
            compare(fx.win.grabCount, 0)
            tryVerify(() => !menu.visible && !view.menuController.closing, 10000)
            tryVerify(() => host.active, 10000)
            host.x = startX
            Vexlin.settings.showStreamStats = false
        }

        // Grabs the picture until it matches the expected one or 10 s have passed (fades and
        // polish run late on a busy machine), saves it and compares: at most 0.5 % of its pixels
        // may differ by more than 12 % (anti-aliasing, the text cursor). Returns the last grab.
        function checkShot(grab, name) {
            const deadline = Date.now() + 10000
            let image, differing
            for (;;) {
                image = grab()
                image.save(images.outputPath(name))
                differing = images.differingPixels(name, 12)
                if ((differing >= 0 && differing <= image.width * image.height * 0.005) || Date.now() > deadline)
                    break
                wait(50)
            }
            verify(differing >= 0, "an expected image for " + name)
            verify(differing <= image.width * image.height * 0.005, name + ": " + differing + " pixels differ")
            return image
        }
    }
}
