// The stream menu outside product mode, inline (Vulkan) and as its own window (OpenGL), driven by
// real key and mouse events over a stand-in session; grab count 0 after each test.
import QtQuick
import QtQuick.Controls
import QtTest
import org.brookmill.vexlinox 1.0

Item {
    id: page
    width: 1600
    height: 800

    StreamFixture { id: fx }

    TestCase {
        name: "StreamMenu"
        when: windowShown

        property Item view: null

        function openMenu(options) {
            fx.start(options)
            tryVerify(() => fx.stack() && fx.stack().currentItem && fx.stack().currentItem.objectName === "streamView", 3000)
            tryVerify(() => !fx.stack().busy, 3000)
            view = fx.stack().currentItem
            fx.win.hasVideo = true
            // A separate window of an earlier test may have kept the keyboard focus.
            page.Window.window.requestActivate()
            tryVerify(() => page.Window.window.active, 2000)
            keyClick(Qt.Key_O, Qt.ControlModifier)
            verify(view.menuController.open)
            const close = menuItem("menuCloseButton")
            tryVerify(() => close.activeFocus, 2000)
        }
        function content() {
            if (view.useSeparateMenuWindow)
                return view.menuWindow.content
            let c = fx.findNamed(view.menuArea, "menuCloseButton")
            while (c && c.initialFocusItem === undefined)
                c = c.parent
            return c
        }
        function menuItem(name) {
            return fx.findNamed(view.useSeparateMenuWindow ? view.menuWindow.contentItem : view.menuArea, name)
        }
        function focused() { return (view.useSeparateMenuWindow ? view.menuWindow : page.Window.window).activeFocusItem }

        function cleanup() {
            if (view && view.menuController.open)
                keyClick(Qt.Key_Escape)
            if (fx.win) {
                compare(fx.win.grabCount, 0)
                compare(fx.win.unpairedReleases, 0)
            }
            fx.stop()
            view = null
            Vexlin.settings.streamerMode = false
            Vexlin.settings.audioVolume = 128  // the store's default, which the pictures show
        }

        function walk(keys, names) {
            for (let i = 0; i < keys.length; ++i) {
                keyClick(keys[i])
                compare(focused().objectName, names[i], "step " + i)
            }
        }

        function test_neighbours_outside_zoom_mode() {
            openMenu({ session: { connected: true } })
            walk([Qt.Key_Left, Qt.Key_Right, Qt.Key_Right, Qt.Key_Right, Qt.Key_Right, Qt.Key_Right],
                 ["menuCloseButton", "volumeSlider", "micButton", "zoomButton", "stretchButton", "presetDefault"])
            walk([Qt.Key_Left, Qt.Key_Left], ["stretchButton", "zoomButton"])
            verify(!menuItem("zoomSlider").visible)
        }

        function test_neighbours_in_zoom_mode() {
            openMenu({ window: { videoMode: 2 }, session: { connected: true } })
            walk([Qt.Key_Right, Qt.Key_Right, Qt.Key_Right, Qt.Key_Right, Qt.Key_Right, Qt.Key_Left, Qt.Key_Left],
                 ["volumeSlider", "micButton", "zoomButton", "zoomSlider", "stretchButton", "zoomSlider", "zoomButton"])
        }

        function test_right_on_display_stays_unless_custom() {
            openMenu({ window: { videoPreset: 4 } })
            const display = menuItem("displayButton")
            display.forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Right)
            compare(focused().objectName, "displayButton")
            verify(!menuItem("placeboButton").visible)
            keyClick(Qt.Key_Left)
            compare(focused().objectName, "presetCustom")
            keyClick(Qt.Key_Return)
            compare(fx.win.videoPreset, 5)
            compare(Vexlin.settings.videoPreset, 5)
            compare(store.storedValue("settings/placebo_preset"), "custom")
            verify(menuItem("placeboButton").visible)
            walk([Qt.Key_Right, Qt.Key_Right, Qt.Key_Right], ["displayButton", "placeboButton", "placeboButton"])
            mouseClick(menuItem("presetDefault"))
            compare(fx.win.videoPreset, 1)
            compare(store.storedValue("settings/placebo_preset"), "default")
            verify(!menuItem("placeboButton").visible)
        }

        // Each gap is the right margin of one control plus the left margin of the next; the
        // separators' negative margins reach into their neighbours' room.
        function test_row_gaps_come_from_the_margins() {
            openMenu({ window: { videoMode: 2, videoPreset: 5 } })
            const gaps = [
                ["menuCloseButton", "menuSeparator0", 10], ["menuSeparator0", "volumeColumn", 10],
                ["volumeColumn", "menuSeparator1", 10], ["menuSeparator1", "micButton", -10],
                ["micButton", "zoomButton", 20], ["zoomButton", "zoomColumn", 0],
                ["zoomColumn", "menuSeparator2", -10], ["menuSeparator2", "stretchButton", -10],
                ["stretchButton", "presetDefault", 50], ["presetDefault", "menuSeparator3", -10],
                ["menuSeparator3", "presetHighQuality", -10], ["presetHighQuality", "presetSpatial", 0],
                ["presetSpatial", "presetAdvancedSpatial", 0], ["presetAdvancedSpatial", "menuSeparator4", -10],
                ["menuSeparator4", "presetCustom", -10], ["presetCustom", "displayButton", 40],
                ["displayButton", "placeboButton", 0]]
            for (const [left, right, gap] of gaps) {
                const a = menuItem(left), b = menuItem(right)
                verify(a && b && a.visible && b.visible, left + " / " + right)
                compare(b.x - (a.x + a.width), gap, left + " / " + right)
            }
            compare(menuItem("menuCloseButton").x, 0)
            compare(menuItem("menuRow").mapToItem(content(), 0, 0).x, 30)
            // Without the zoom slider, the separator follows the zoom button directly.
            fx.win.videoMode = 0
            tryVerify(() => !menuItem("zoomColumn").visible)
            const zoom = menuItem("zoomButton")
            tryCompare(menuItem("menuSeparator2"), "x", zoom.x + zoom.width - 10)
        }

        // The status block's pieces as rectangles of the bar's content.
        function statusRects(c) {
            const items = [menuItem("connectionLabel"), menuItem("menuBitrate").parent, menuItem("menuPacketLoss").parent.parent]
            return items.filter(i => i.visible).map(i => {
                const p = i.mapToItem(c, 0, 0)
                return { x: p.x, y: p.y, width: i.width, height: i.height }
            })
        }
        // Pixels of the row's band, right of left, that are not the bar's own background (the pixel
        // at x 5 of the same line) and lie outside the status block: controls drawn where they
        // run into the status text or off the bar.
        function strayPixels(shot, c, left) {
            const row = menuItem("menuRow")
            const top = Math.max(0, Math.floor(row.mapToItem(c, 0, 0).y))
            const bottom = Math.min(shot.height, Math.ceil(top + row.height))
            const rects = statusRects(c)
            let stray = 0
            for (let y = top; y < bottom; y += 2) {
                const ref = shot.pixel(5, y)
                for (let x = Math.max(0, Math.floor(left)); x < shot.width; x += 2) {
                    // Glyphs reach a little past their labels' boxes.
                    if (rects.some(r => x >= r.x - 6 && x <= r.x + r.width + 6 && y >= r.y - 6 && y <= r.y + r.height + 6))
                        continue
                    const p = shot.pixel(x, y)
                    if (Math.abs(p.r - ref.r) + Math.abs(p.g - ref.g) + Math.abs(p.b - ref.b) > 0.06)
                        ++stray
                }
            }
            return stray
        }

        // At every width the window may have, in both forms, the row stays clear of the status
        // block and of the bar's edge, and walking it with the keys brings each control into view.
        function test_row_fits_or_scrolls_at_every_width() {
            const host = page.Window.window
            const before = host.width
            const pageBefore = page.width
            try {
                for (const form of [0, 1]) {
                    for (const w of [640, 1280, 1600, 1920, 2560]) {
                        const label = (form ? "window" : "inline") + " form at " + w
                        host.width = w
                        page.width = w
                        tryCompare(host, "width", w, 2000, label)
                        openMenu({ window: { runtimeRendererBackend: form, videoMode: 2, videoPreset: 5 }, session: { connected: true } })
                        if (!form)
                            tryCompare(view.menuArea, "y", view.height - 200, 1000)
                        const c = content()
                        const bar = form ? view.menuWindow.contentItem : view.menuArea
                        tryCompare(c, "width", w, 2000, label)
                        const statusLeft = Math.min(...statusRects(c).map(r => r.x))
                        verify(statusLeft > 30, label + ": status block at " + statusLeft)
                        waitForRendering(bar)
                        wait(300)  // the focus colours' fade
                        let stray = strayPixels(grabImage(bar), c, statusLeft - 10)
                        compare(stray, 0, label + ": controls drawn over the status block or past the bar")
                        const names = ["volumeSlider", "micButton", "zoomButton", "zoomSlider", "stretchButton", "presetDefault",
                                       "presetHighQuality", "presetSpatial", "presetAdvancedSpatial", "presetCustom",
                                       "displayButton", "placeboButton"]
                        for (const name of names) {
                            if (form)
                                store.keyClickIn(view.menuWindow, Qt.Key_Right)
                            else
                                keyClick(Qt.Key_Right)
                            const f = focused()
                            compare(f.objectName, name, label)
                            const p = f.mapToItem(c, 0, 0)
                            verify(p.x >= 0 && p.x + f.width <= statusLeft - 10,
                                   label + ": " + name + " drawn at " + p.x + ".." + (p.x + f.width) + ", status at " + statusLeft)
                        }
                        waitForRendering(bar)
                        wait(300)
                        stray = strayPixels(grabImage(bar), c, statusLeft - 10)
                        compare(stray, 0, label + ": after walking to the last control")
                        for (let i = 0; i < names.length; ++i) {
                            if (form)
                                store.keyClickIn(view.menuWindow, Qt.Key_Left)
                            else
                                keyClick(Qt.Key_Left)
                        }
                        const close = menuItem("menuCloseButton")
                        compare(focused(), close, label)
                        compare(close.mapToItem(c, 0, 0).x, 30, label + ": the row scrolled back to its start")
                        // The wheel moves a row that does not fit.
                        const rowView = menuItem("menuRowView")
                        if (rowView.contentWidth > rowView.width) {
                            mouseWheel(rowView, 10, 10, 0, -240)
                            tryVerify(() => close.mapToItem(c, 0, 0).x < 30, 2000, label + ": the wheel scrolls the row")
                        }
                        if (form)
                            store.keyClickIn(view.menuWindow, Qt.Key_Escape)
                        else
                            keyClick(Qt.Key_Escape)
                        tryVerify(() => !view.menuController.open && !view.menuController.closing, 2000, label)
                    }
                }
            } finally {
                host.width = before
                page.width = pageBefore
            }
        }

        function test_volume_and_zoom_labels() {
            openMenu({ window: { videoMode: 2 } })
            const c = content()
            const volume = [[64, "50% Volume"], [128, "100% Volume"], [1, "1% Volume"], [0, "0% Volume"]]
            for (const [v, text] of volume) {
                Vexlin.settings.audioVolume = v
                compare(menuItem("volumeLabel").text, text)
            }
            const zoom = [[-1, "No Black Bars"], [0, "1.00 x"], [3, "4.00 x"], [-0.5, "-0.50 x"]]
            for (const [v, text] of zoom) {
                fx.win.ZoomFactor = v
                compare(menuItem("zoomLabel").text, text)
            }
            menuItem("zoomSlider").forceActiveFocus(Qt.TabFocusReason)
            fx.win.ZoomFactor = 0
            keyClick(Qt.Key_Up)
            compare(fx.win.ZoomFactor.toFixed(2), "0.01")
            compare(Vexlin.settings.sZoomFactor.toFixed(2), "0.01")
        }

        function test_mic_toggles_only_on_a_connected_session() {
            openMenu({})
            const mic = menuItem("micButton")
            verify(!mic.enabled)
            mouseClick(mic)
            verify(!fx.session.muted, "no write before the session is connected")
            fx.session.connected = true
            verify(mic.enabled)
            verify(mic.checked)
            mic.forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Return)
            verify(fx.session.muted)
            verify(!mic.checked)
            mouseClick(mic)
            verify(!fx.session.muted)
            verify(mic.checked)
        }

        function test_status_block() {
            Vexlin.settings.streamerMode = true
            openMenu({ session: { connected: true } })
            compare(menuItem("connectionLabel").text, "Connected to <b>hidden</b>")
            Vexlin.settings.streamerMode = false
            compare(menuItem("connectionLabel").text, "Connected to <b>192.168.1.20</b>")
            fx.session.connected = false
            compare(menuItem("connectionLabel").text, "Connecting to <b>192.168.1.20</b>")
            compare(menuItem("menuBitrate").text, "12.3")
            fx.session.averagePacketLoss = NaN
            compare(menuItem("menuPacketLoss").text, "0.0<font size=\"1\">%</font>")
            fx.session.averagePacketLoss = 0.0456
            compare(menuItem("menuPacketLoss").text, "4.6<font size=\"1\">%</font>")
            const dropped = menuItem("menuDroppedFrames")
            verify(!dropped.visible)
            fx.win.droppedFrames = 1
            verify(dropped.visible)
            verify(dropped.opacity < 1, "fades in")
            tryCompare(dropped, "opacity", 1, 1000)
        }

        function test_close_button_closes_the_stream_window() {
            openMenu({})
            keyClick(Qt.Key_Return)
            compare(fx.win.closeCalls, 1)
            keyClick(Qt.Key_Escape)
            verify(!view.menuController.open)
        }

        function test_window_form_focus_and_close() {
            openMenu({ window: { runtimeRendererBackend: 1 } })
            const menu = view.menuWindow
            const host = page.Window.window
            verify(menu.visible)
            const close = menu.content.initialFocusItem
            tryVerify(() => close.activeFocus && menu.active, 10000, "focus on the close button")
            // On a loaded machine the window system can hand the new window its activation after
            // the first key: Right again until the focus has moved (any later Right is harmless,
            // the focus is taken back below).
            store.keyClickIn(menu, Qt.Key_Right)
            tryVerify(() => {
                if (close.activeFocus) store.keyClickIn(menu, Qt.Key_Right)
                return !close.activeFocus
            }, 10000, "Right moves the focus on")
            mouseClick(page, 10, 10)
            host.requestActivate()
            tryVerify(() => host.active, 2000)
            menu.requestActivate()
            tryVerify(() => menu.active, 2000)
            tryVerify(() => close.activeFocus, 2000, "focus back on the close button")
            // The buttons' focus colours fade; the row is laid out at the next polish.
            checkShot(() => grabImage(menu.contentItem), "menu-window")
            store.keyClickIn(menu, Qt.Key_O, Qt.ControlModifier)
            tryVerify(() => !view.menuController.open, 10000)
            verify(view.menuController.closing)
            compare(fx.win.grabCount, 0)
            tryVerify(() => !view.menuController.closing && !menu.visible, 10000)
            tryVerify(() => host.active, 10000)
        }

        function test_inline_bar_picture() {
            openMenu({ session: { connected: true } })
            tryCompare(view.menuArea, "y", view.height - 200, 1000)
            const shot = checkShot(() => grabImage(view.menuArea), "menu-inline")
            // The bar's bottom is the grey of its gradient, its top still the black video.
            const bottom = shot.pixel(shot.width - 5, shot.height - 3)
            const top = shot.pixel(shot.width - 5, 2)
            verify(bottom.r > 0.3 && Math.abs(bottom.r - bottom.g) < 0.05, "grey bottom " + bottom)
            verify(top.r < 0.1, "dark top " + top)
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
