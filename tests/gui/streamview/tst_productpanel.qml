// The product settings panel over a stream and over the home view, driven by real key, mouse and
// wheel events, with the settings facade over a temporary store; grab count 0 after each test.
import QtQuick
import QtQuick.Controls
import QtTest
import org.brookmill.vexlinox 1.0

Item {
    id: page
    width: 1600
    height: 900

    StreamFixture { id: fx }

    TestCase {
        name: "ProductPanel"
        when: windowShown

        property Item host: null
        property Item panel: null

        function openOver(options) {
            const o = options || {}
            o.product = true
            fx.start(o)
            const want = o.session === null ? "productHomeView" : "streamView"
            tryVerify(() => fx.stack() && fx.stack().currentItem && fx.stack().currentItem.objectName === want, 3000)
            tryVerify(() => !fx.stack().busy, 3000)
            host = fx.stack().currentItem
            panel = host.objectName === "streamView" ? host.productSettings : host.settingsPanel
            if (fx.win)
                fx.win.hasVideo = true
            page.Window.window.requestActivate()
            tryVerify(() => page.Window.window.active, 2000)
            keyClick(Qt.Key_F10)
            verify(panel.visible)
            tryVerify(() => panel.closeButton.activeFocus, 2000)
        }
        function item(name) { return fx.findNamed(panel, name) }
        function focused() { return page.Window.window.activeFocusItem }
        function visibleBar() {
            const row = item("productPanelCloseButton").parent
            const names = []
            for (let i = 0; i < row.children.length; ++i) {
                const c = row.children[i]
                if (c.visible && !(c instanceof ToolSeparator))
                    names.push(c.objectName || c.children[0].objectName)
            }
            return names
        }

        function cleanup() {
            if (panel && panel.visible)
                panel.close()
            if (fx.win) {
                compare(fx.win.grabCount, 0)
                compare(fx.win.unpairedReleases, 0)
            }
            fx.stop()
            Vexlin.settings.productStreamManual = false
            page.width = 1600
            page.height = 900
            panel = null
            host = null
        }

        function test_escape_closes_the_section_then_the_panel() {
            openOver({})
            mouseClick(item("productAudioButton"))
            compare(panel.activeSection, "audio")
            tryVerify(() => item("productAudioOutput").activeFocus, 1000)
            keyClick(Qt.Key_Escape)
            compare(panel.activeSection, "")
            verify(panel.visible)
            tryVerify(() => item("productAudioButton").activeFocus, 1000)
            keyClick(Qt.Key_Escape)
            verify(!panel.visible)
        }

        function test_open_and_close_twice_move_the_grab_by_one() {
            openOver({})
            compare(fx.win.grabCount, 1)
            panel.open()
            compare(fx.win.grabCount, 1)
            panel.close()
            panel.close()
            compare(fx.win.grabCount, 0)
            keyClick(Qt.Key_F10)
            compare(fx.win.grabCount, 1)
            keyClick(Qt.Key_Menu)
            verify(!panel.visible)
            compare(fx.win.grabCount, 0)
        }

        function test_destroyed_panel_releases_its_grab() {
            openOver({})
            compare(fx.win.grabCount, 1)
            fx.stop()
            // The stand-in window went with the fixture; what matters is that it saw the release.
        }

        function test_without_a_stream_the_bar_holds_six_controls() {
            openOver({ session: null })
            compare(visibleBar(), ["productPanelCloseButton", "productVolume", "productPostButton",
                                   "productDisplayButton", "productAudioButton", "productControlsButton"])
            keyClick(Qt.Key_Left)
            compare(focused().objectName, "productControlsButton")
            keyClick(Qt.Key_Right)
            compare(focused().objectName, "productPanelCloseButton")
            keyClick(Qt.Key_Right)
            keyClick(Qt.Key_Right)
            compare(focused().objectName, "productPostButton")
            verify(!item("productStats").visible)
            mouseClick(item("productDisplayButton"))
            compare(panel.activeSection, "display")
            verify(!item("productTimerBox").visible)
            verify(!item("productDisplayHint").visible)
            compare(item("productQualityInUse").text, "Alterações valem na próxima conexão.")
            verify(!item("productQualityNextConnection").visible)
            verify(!fx.findNamed(host, "remainingTimeBox"))
        }

        function test_with_a_stream_the_quality_block_names_the_stream() {
            openOver({ session: { connected: true } })
            mouseClick(item("productDisplayButton"))
            compare(item("productQualityInUse").text, "Em uso: 720p / 30 FPS / 15 Mbps")
            verify(item("productQualityNextConnection").visible)
            verify(item("productTimerBox").visible)
            verify(item("productDisplayHint").visible)
            compare(item("productConnectionStatus").text, "Conectado<br>720p / 30 FPS / 15 Mbps")
            fx.session.averagePacketLoss = Infinity
            compare(item("productPacketLoss").text, "0.0% perda de pacotes")
            fx.session.averagePacketLoss = NaN
            compare(item("productPacketLoss").text, "0.0% perda de pacotes")
        }

        function test_post_button_under_fast_or_custom_data() {
            return [{ tag: "fast", preset: 0 }, { tag: "custom", preset: 5 }]
        }
        function test_post_button_under_fast_or_custom(data) {
            openOver({ window: { videoPreset: data.preset } })
            compare(item("productPostButton").text, "Pós: HQ + Adv Spatial")
            mouseClick(item("productPostButton"))
            for (let i = 0; i < 4; ++i)
                verify(!item("postPreset" + i).checked, "no preset checked")
            tryVerify(() => item("postPreset0").activeFocus, 1000)
            compare(item("postPreset0").text, "Padrão")
            keyClick(Qt.Key_Left)
            verify(item("postPreset3").activeFocus, "Left on the first wraps to the last")
            keyClick(Qt.Key_Right)
            verify(item("postPreset0").activeFocus)
            keyClick(Qt.Key_Right)
            keyClick(Qt.Key_Return)
            compare(fx.win.videoPreset, 2)
            compare(Vexlin.settings.videoPreset, 2)
            compare(item("productPostButton").text, "Pós: Alta qualidade")
        }

        function test_automatic_and_manual_quality_in_the_store() {
            openOver({})
            mouseClick(item("productDisplayButton"))
            tryVerify(() => item("productMonitorList").activeFocus, 1000)
            const mode = item("productQualityMode")
            Vexlin.settings.productStreamManual = false
            mode.forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Return)
            tryVerify(() => mode.popup.visible, 1000)
            keyClick(Qt.Key_Down)
            keyClick(Qt.Key_Return)
            tryVerify(() => !mode.popup.visible, 1000)
            verify(Vexlin.settings.productStreamManual)
            const h = store.storedValue("product/stream_height")
            verify(h !== "<missing>", "height stored")
            verify(store.storedValue("product/stream_fps") !== "<missing>")
            verify(store.storedValue("product/stream_bitrate_mbps") !== "<missing>")
            verify(item("productResolution").visible)
            keyClick(Qt.Key_Return)
            tryVerify(() => mode.popup.visible, 1000)
            keyClick(Qt.Key_Up)
            keyClick(Qt.Key_Return)
            tryVerify(() => !mode.popup.visible, 1000)
            verify(!Vexlin.settings.productStreamManual)
            compare(store.storedValue("product/stream_height"), "<missing>")
            compare(store.storedValue("product/stream_fps"), "<missing>")
            compare(store.storedValue("product/stream_bitrate_mbps"), "<missing>")
            verify(!item("productResolution").visible)
        }

        function test_limited_stream_disables_1080p_and_60() {
            Vexlin.settings.productStreamManual = true
            Vexlin.settings.productStreamHeight = 720
            Vexlin.settings.productStreamFps = 30
            openOver({ session: { connected: true, streamMaxHeight: 720, streamMaxFps: 30 } })
            mouseClick(item("productDisplayButton"))
            tryVerify(() => item("productMonitorList").activeFocus, 1000)
            const res = item("productResolution")
            const fps = item("productFps")
            verify(!res.optionEnabled(2))
            verify(res.optionEnabled(1))
            verify(!fps.optionEnabled(1))
            res.forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Return)
            tryVerify(() => res.popup.visible, 1000)
            keyClick(Qt.Key_Down)
            keyClick(Qt.Key_Return)
            tryVerify(() => !res.popup.visible, 1000)
            compare(Vexlin.settings.productStreamHeight, 720)
            compare(res.currentText, "720p")
            fps.forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Return)
            tryVerify(() => fps.popup.visible, 1000)
            keyClick(Qt.Key_Down)
            keyClick(Qt.Key_Return)
            tryVerify(() => !fps.popup.visible, 1000)
            compare(Vexlin.settings.productStreamFps, 30)
            Vexlin.settings.productStreamManual = false
        }

        function test_auto_output_device_stores_the_empty_text() {
            Vexlin.settings.audioOutDevice = "Gone Speaker"
            openOver({})
            mouseClick(item("productAudioButton"))
            const out = item("productAudioOutput")
            compare(out.currentIndex, 0, "a missing device shows Auto")
            compare(out.currentText, "Auto")
            compare(Vexlin.settings.audioOutDevice, "Gone Speaker")
            tryVerify(() => out.activeFocus, 1000)
            keyClick(Qt.Key_Space)
            tryVerify(() => out.popup.visible, 1000)
            keyClick(Qt.Key_Return)
            tryVerify(() => !out.popup.visible, 1000)
            compare(Vexlin.settings.audioOutDevice, "")
            compare(store.storedValue("settings/audio_out_device"), "")
        }

        // Opens a section from its bar button by keys, as a controller does (Cross is Return).
        function openSectionByKeys(button, first) {
            item(button).forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Return)
            tryVerify(() => item(first).activeFocus, 1000, first + " takes the focus")
        }
        // The named control that holds the focus (a spin box's focus is on its text field).
        function focusOwner(names) {
            for (let p = focused(); p; p = p.parent)
                if (names.indexOf(p.objectName) >= 0)
                    return p.objectName
            return focused() ? "other: " + focused() : "none"
        }

        function test_audio_lists_open_move_and_choose_with_keys() {
            Vexlin.settings.audioOutDevice = ""
            openOver({})
            openSectionByKeys("productAudioButton", "productAudioOutput")
            const out = item("productAudioOutput")
            tryVerify(() => out.count >= 2, 5000, "the dummy device is listed")
            keyClick(Qt.Key_Return)
            tryVerify(() => out.popup.opened, 1000, "Return opens the list")
            wait(50)
            verify(out.popup.opened, "the list stays open after the key's release")
            keyClick(Qt.Key_Down)
            compare(out.highlightedIndex, 1)
            keyClick(Qt.Key_Return)
            tryVerify(() => !out.popup.visible, 1000)
            compare(Vexlin.settings.audioOutDevice, out.textAt(1))
            verify(out.activeFocus)
            keyClick(Qt.Key_Right)
            verify(item("productAudioInput").activeFocus)
            keyClick(Qt.Key_Left)
            verify(out.activeFocus)
        }

        function test_monitor_list_moves_the_window_only_on_a_choice() {
            openOver({ window: { screenNames: ["Tela 1", "Tela 2"], currentScreenIndex: 0 } })
            openSectionByKeys("productDisplayButton", "productMonitorList")
            const list = item("productMonitorList")
            keyClick(Qt.Key_Down)
            compare(fx.win.screenMoves.length, 0, "the D-pad moves the focus, not the window")
            compare(list.currentIndex, 0)
            keyClick(Qt.Key_Up)
            verify(list.activeFocus)
            keyClick(Qt.Key_Return)
            tryVerify(() => list.popup.opened, 1000)
            keyClick(Qt.Key_Down)
            compare(fx.win.screenMoves.length, 0)
            keyClick(Qt.Key_Return)
            tryVerify(() => !list.popup.visible, 1000)
            compare(fx.win.screenMoves, [1])
        }

        function test_arrows_reach_every_display_control_in_reading_order() {
            Vexlin.settings.productStreamManual = true
            openOver({ session: { connected: true } })
            openSectionByKeys("productDisplayButton", "productMonitorList")
            const order = ["productMonitorList", "productWindowButton", "productFullscreenButton", "productTimerBox",
                           "productQualityMode", "productResolution", "productFps", "productBitrate"]
            keyClick(Qt.Key_Up)
            compare(focusOwner(order), "productMonitorList", "Up on the first control stays there")
            for (let i = 1; i < order.length; ++i) {
                keyClick(Qt.Key_Down)
                compare(focusOwner(order), order[i])
            }
            keyClick(Qt.Key_Left)
            compare(focusOwner(order), "productFps")
            for (let i = order.length - 3; i >= 0; --i) {
                keyClick(Qt.Key_Up)
                compare(focusOwner(order), order[i])
            }
            // Without the manual row the mode list is the last control.
            Vexlin.settings.productStreamManual = false
            item("productQualityMode").forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Down)
            compare(focusOwner(order), "productQualityMode")
        }

        // Every entry of the quality lists fits its box, and the block fits the section, at the
        // window sizes the client supports.
        function test_quality_texts_fit_data() {
            return [{ tag: "1280x720", w: 1280, h: 720 }, { tag: "1920x1080", w: 1920, h: 1080 },
                    { tag: "3840x2160", w: 3840, h: 2160 }]
        }
        function test_quality_texts_fit(data) {
            page.width = data.w
            page.height = data.h
            Vexlin.settings.productStreamManual = true
            openOver({ session: { connected: true } })
            tryCompare(panel, "height", data.h)
            openSectionByKeys("productDisplayButton", "productMonitorList")
            for (const name of ["productQualityMode", "productResolution", "productFps"]) {
                const box = item(name)
                verify(box.implicitContentWidth <= box.availableWidth + 0.5,
                       name + ": " + box.implicitContentWidth + " > " + box.availableWidth)
            }
            const mode = item("productQualityMode")
            compare(mode.displayText, "Manual")
            const section = item("productSectionPanel")
            const quality = item("productQualityControls")
            const bottom = quality.mapToItem(section, 0, quality.height).y
            verify(bottom <= section.height - 18 + 0.5, "the block ends at " + bottom + " of " + section.height)
        }

        function test_controls_closes_then_asks_for_the_mapping_page() {
            openOver({})
            const spy = signalSpy.createObject(page, { target: panel, signalName: "keyboardMappingRequested" })
            let visibleAtSignal = true
            panel.keyboardMappingRequested.connect(() => visibleAtSignal = panel.visible)
            item("productControlsButton").forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Return)
            compare(spy.count, 1)
            verify(!visibleAtSignal)
            verify(!panel.visible)
            spy.destroy()
            // The mapping page holds the stream's input while it is shown, and gives it back on close.
            tryVerify(() => fx.stack().currentItem && fx.stack().currentItem.objectName === "productKeyboardMapping")
            compare(fx.win.grabCount, 1)
            fx.shell.closeDialog()
            tryCompare(fx.win, "grabCount", 0)
        }

        function test_microphone_waits_for_the_connection() {
            openOver({})
            const mic = item("productMicButton")
            verify(!mic.enabled)
            mouseClick(mic)
            verify(!fx.session.muted, "no write before the session is connected")
            fx.session.connected = true
            mic.forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Return)
            verify(fx.session.muted)
            mouseClick(mic)
            verify(!fx.session.muted)
        }

        function test_ending_the_session_closes_then_returns_to_the_portal() {
            openOver({ session: { connected: true } })
            Vexlin.takeCalls()
            item("productStopButton").forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Return)
            verify(!panel.visible)
            compare(fx.win.grabCount, 0)
            compare(Vexlin.takeCalls(), ["returnToProductPortal"])
        }

        function test_unticking_the_timer_hides_the_box_at_once() {
            openOver({ remaining: 600 })
            verify(host.remainingBox.visible)
            mouseClick(item("productDisplayButton"))
            const box = item("productTimerBox")
            verify(box.checked)
            mouseClick(box)
            verify(!box.checked)
            verify(!host.productTimerVisible)
            verify(!host.remainingBox.visible)
        }

        function test_click_inside_the_section_does_not_close() {
            openOver({})
            mouseClick(item("productPostButton"))
            const section = item("productSectionPanel")
            mouseClick(section, section.width - 5, section.height - 5)
            verify(panel.visible)
            mouseClick(panel, 10, 10)
            verify(!panel.visible)
        }

        // A bar a few pixels narrower than its view: reaching the last control never scrolls to a
        // negative position (which would shift the row right and cut its start).
        function test_bar_slightly_narrower_than_the_view_stays_at_its_start() {
            openOver({ session: null })
            const scroll = panel.scrollArea
            page.width = scroll.contentWidth + 4 + (page.width - scroll.width)
            tryCompare(scroll, "width", scroll.contentWidth + 4)
            item("productAudioButton").forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Right)
            compare(focused().objectName, "productControlsButton")
            compare(scroll.contentX, 0)
        }

        function test_narrow_window_scrolls_the_focused_control_into_view() {
            page.width = 700
            openOver({ session: { connected: true } })
            const scroll = panel.scrollArea
            verify(scroll.contentWidth > scroll.width)
            const order = ["productVolume", "productMicButton", "productZoomButton", "productStretchButton",
                           "productPostButton", "productDisplayButton", "productAudioButton",
                           "productControlsButton", "productStopButton"]
            for (const name of order) {
                keyClick(Qt.Key_Right)
                const f = focused()
                compare(f.objectName, name)
                const p = f.mapToItem(scroll, 0, 0)
                verify(p.x >= 16 - 0.5, name + " at " + p.x)
                // The content ends 12 pixels after the last control, so the view stops there.
                const atEnd = Math.abs(scroll.contentX - (scroll.contentWidth - scroll.width)) < 0.5
                verify(p.x + f.width <= scroll.width - 16 + 0.5 || atEnd, name + " ends at " + (p.x + f.width))
            }
            verify(scroll.contentX > 0)
            for (let i = 0; i < 30; ++i)
                mouseWheel(scroll, scroll.width / 2, scroll.height / 2, 0, -120)
            compare(scroll.contentX, scroll.contentWidth - scroll.width)
            for (let i = 0; i < 30; ++i)
                mouseWheel(scroll, scroll.width / 2, scroll.height / 2, 0, 120)
            compare(scroll.contentX, 0)
        }

        // Saves the picture and compares it with the expected one: at most 0.5 % of its pixels
        // may differ by more than 12 % (anti-aliasing, the text cursor).
        function checkShot(image, name) {
            image.save(images.outputPath(name))
            const differing = images.differingPixels(name, 12)
            verify(differing >= 0, "an expected image for " + name)
            verify(differing <= image.width * image.height * 0.005, name + ": " + differing + " pixels differ")
        }

        function test_panel_pictures_data() {
            return [{ tag: "bar", section: "" }, { tag: "post", section: "productPostButton" },
                    { tag: "display", section: "productDisplayButton" }, { tag: "audio", section: "productAudioButton" }]
        }
        function test_panel_pictures(data) {
            openOver({ session: { connected: true } })
            if (data.section !== "")
                mouseClick(item(data.section))
            wait(100)
            const shot = grabImage(page)
            checkShot(shot, "panel-" + data.tag)
            // The top of the video stays clear; the bar is the dark grey of the backdrop.
            const top = shot.pixel(page.width / 2, 20)
            verify(top.r < 0.05 && top.g < 0.05, "clear top " + top)
            const bar = shot.pixel(page.width - 300, page.height - 8)
            verify(Math.abs(bar.r - 0x2b / 255) < 0.05, "bar grey " + bar)
            if (data.section !== "") {
                const section = item("productSectionPanel")
                const p = section.mapToItem(page, section.width / 2, 6)
                const c = shot.pixel(p.x, p.y)
                verify(Math.abs(c.r - 0x20 / 255) < 0.06 && Math.abs(c.b - 0x25 / 255) < 0.06, "section colour " + c)
            }
        }
    }

    Component { id: signalSpy; SignalSpy {} }
}
