// The keyboard mapping page, its panel and the indicator editor over the real settings facade,
// driven by real key, mouse and wheel events; bindings read back from the store file.
import QtQuick
import QtTest
import org.brookmill.vexlinox
import "Pages.js" as Pages
import "../../../gui/qml/dialogs"
import "../../../gui/qml/product"

Item {
    id: root
    width: 1280
    height: 720

    property int closes: 0
    property int controllerCaptures: 0
    function closeDialog() { closes++ }
    function captureControllerFromKeyboardMapping() { controllerCaptures++ }

    // A window shortcut such as the chat's F12: a capture must take the key instead.
    property int chatOpens: 0
    Shortcut { sequence: "F12"; context: Qt.WindowShortcut; onActivated: root.chatOpens++ }

    readonly property int cross: 0x1
    readonly property int box: 0x4

    Component { id: mappingPage; KeyboardMappingDialog { anchors.fill: parent } }
    Component { id: barePanel; ProductKeyboardPanel { } }

    // Takes an input off whichever button holds it by default, so that a test can bind it.
    function freeInput(code) {
        for (const entry of Vexlin.settings.controllerMapping)
            for (const input of entry.inputs || [])
                if (input.input === code)
                    Vexlin.settings.editControllerInput(entry.buttonValue, code, true)
    }

    function openPage(test) {
        const page = test.createTemporaryObject(mappingPage, root)
        test.verify(page)
        test.waitForRendering(page)
        return page
    }

    TestCase {
        name: "KeyboardMappingPanel"
        when: windowShown

        function init() {
            Vexlin.settings.inputProfile = 0
            Vexlin.settings.clearKeyMapping()
            Vexlin.endSession()
            Vexlin.window.reset()
            Vexlin.controllers = []
            root.closes = 0
        }

        function listen(page, button) {
            const add = Pages.find(page.panel, "binding-" + button)
            verify(add, "binding-" + button)
            mouseClick(add)
            compare(page.panel.captureButton, button)
            verify(add.activeFocus)
            return add
        }

        function test_reserved_keys_refused_then_letters_and_escape_captured() {
            root.freeInput(Qt.Key_Escape)
            const page = openPage(this)
            const crossBase = Vexlin.storedInputs(root.cross)
            const boxBase = Vexlin.storedInputs(root.box)
            listen(page, root.cross)
            verify(Vexlin.window.productMappingCapture)
            for (const key of [Qt.Key_F7, Qt.Key_F4, Qt.Key_F11]) {
                keyClick(key)
                compare(page.panel.captureError, "F4 a F11 são reservadas aos atalhos do Vantro.")
                compare(page.panel.captureButton, root.cross)
            }
            compare(Vexlin.storedInputs(root.cross), crossBase)
            // Held down: the presses are swallowed, the release is the one capture.
            keyPress(Qt.Key_X)
            keyPress(Qt.Key_X)
            keyRelease(Qt.Key_X)
            compare(page.panel.captureButton, 0)
            compare(Vexlin.storedInputs(root.cross), crossBase.concat([Qt.Key_X]))
            verify(!Vexlin.window.productMappingCapture)

            listen(page, root.box)
            keyClick(Qt.Key_Escape)
            compare(root.closes, 0)
            compare(Vexlin.storedInputs(root.box), boxBase.concat([Qt.Key_Escape]))
        }

        function test_window_shortcut_keys_reach_the_capture() {
            root.freeInput(Qt.Key_F12)
            const page = openPage(this)
            const base = Vexlin.storedInputs(root.box)
            keyClick(Qt.Key_F12)
            compare(root.chatOpens, 1)
            listen(page, root.box)
            keyClick(Qt.Key_F12)
            compare(root.chatOpens, 1)
            compare(Vexlin.storedInputs(root.box), base.concat([Qt.Key_F12]))
            root.chatOpens = 0
        }

        function test_input_bound_elsewhere_keeps_listening() {
            const page = openPage(this)
            const boxBase = Vexlin.storedInputs(root.box)
            listen(page, root.cross)
            keyClick(Qt.Key_Q)
            listen(page, root.box)
            keyClick(Qt.Key_Q)
            compare(page.panel.captureError, "Essa entrada já está em outra ação. Remova-a de lá primeiro.")
            compare(page.panel.captureButton, root.box)
            compare(Pages.find(page.panel, "captureLine").text, page.panel.captureError)
            compare(Vexlin.storedInputs(root.box), boxBase)
            mouseClick(Pages.find(page.panel, "cancelCapture"))
            compare(page.panel.captureButton, 0)
        }

        function test_wheel_turns_become_bindings_with_their_chips() {
            root.freeInput(-1)
            root.freeInput(-2)
            const page = openPage(this)
            const crossBase = Vexlin.storedInputs(root.cross)
            const boxBase = Vexlin.storedInputs(root.box)
            listen(page, root.cross)
            mouseWheel(page.panel, 300, 300, 0, 0)
            compare(page.panel.captureButton, root.cross)
            mouseWheel(page.panel, 300, 300, 0, 120)
            listen(page, root.box)
            mouseWheel(page.panel, 300, 300, 0, -120)
            compare(Vexlin.storedInputs(root.cross), crossBase.concat([-1]))
            compare(Vexlin.storedInputs(root.box), boxBase.concat([-2]))
            tryCompare(Pages.find(page.panel, "chip-" + root.cross + "--1"), "text", "Roda ↑")
            compare(Pages.find(page.panel, "chip-" + root.box + "--2").text, "Roda ↓")
        }

        function test_remove_takes_exactly_one_input_and_restore_brings_defaults() {
            const page = openPage(this)
            const defaults = Vexlin.settings.controllerMapping
            const base = Vexlin.storedInputs(root.cross)
            for (const key of [Qt.Key_Z, Qt.Key_C]) {
                listen(page, root.cross)
                keyClick(key)
            }
            compare(Vexlin.storedInputs(root.cross), base.concat([Qt.Key_Z, Qt.Key_C]))
            // The chips of the rebuilt list are laid out before the click.
            waitForRendering(page.panel)
            wait(50)
            const unbind = Pages.find(page.panel, "unbind-" + root.cross + "-" + Qt.Key_Z)
            verify(unbind)
            verify(unbind.visible && unbind.width > 0)
            compare(unbind.Accessible.name.indexOf("Remover Z de "), 0)
            mouseClick(unbind)
            compare(Vexlin.storedInputs(root.cross), base.concat([Qt.Key_C]))
            mouseClick(Pages.find(page.panel, "restorePreset"))
            compare(Vexlin.storedInputs(root.cross), base)
            compare(JSON.stringify(Vexlin.settings.controllerMapping), JSON.stringify(defaults))
        }

        function test_profile_change_ends_the_capture() {
            const page = openPage(this)
            listen(page, root.cross)
            keyClick(Qt.Key_F5)
            verify(page.panel.captureError !== "")
            mouseClick(Pages.find(page.panel, "profileTab-2"))
            compare(Vexlin.settings.inputProfile, 2)
            compare(page.panel.captureButton, 0)
            compare(page.panel.captureError, "")
            compare(Pages.find(page.panel, "profileTab-3").Accessible.description, "F7")
        }

        function test_small_sizes() {
            const panel = createTemporaryObject(barePanel, root, { width: 600, height: 400,
                                                mappings: Vexlin.settings.controllerMapping, controllerCount: 1 })
            waitForRendering(panel)
            const scroll = Pages.find(panel, "diagramScroll")
            compare(scroll.contentWidth, 610)
            compare(scroll.contentHeight, 485)
            verify(scroll.width < 610 && scroll.height < 485)
            scroll.flick(0, -2000)
            tryVerify(() => !scroll.moving)
            verify(scroll.contentY > 0)
            compare(Pages.find(panel, "keyboardHeader").columns, 1)
            compare(Pages.find(panel, "sensitivityLabel").text, "Sens. 8")
            compare(Pages.find(panel, "controllerMapping").text, "Controle")
            verify(Pages.find(panel, "profileIcon-0").visible)
            panel.width = 570
            verify(!Pages.find(panel, "profileIcon-0").visible)
            panel.width = 1280
            compare(Pages.find(panel, "keyboardHeader").columns, 2)
            compare(Pages.find(panel, "controllerMapping").text, "Mapear controle")
        }

        function test_controller_button_follows_the_controllers() {
            const page = openPage(this)
            const button = Pages.find(page.panel, "controllerMapping")
            verify(!button.visible)
            Vexlin.controllers = [{ name: "virtual pad" }]
            verify(button.visible)
            compare(button.Accessible.description, "1 controle(s) conectado(s)")
            mouseClick(button)
            compare(root.controllerCaptures, 1)
        }

        function test_screenshot_matches_the_expected_picture() {
            Vexlin.productMode = true
            const page = openPage(this)
            // No hover highlight from an earlier test's pointer.
            mouseMove(page, 640, 700)
            wait(50)
            const shot = Vexlin.keepPath("keyboard-panel.png")
            grabImage(page).save(shot)
            Vexlin.productMode = false
            const expected = Vexlin.sourcePath("expected/keyboard-panel-1280x720.png")
            const distance = Vexlin.imageDistance(shot, expected)
            verify(distance >= 0 && distance < 0.06, "distance " + distance + " of " + shot)
        }
    }

    TestCase {
        name: "KeyboardMappingPage"
        when: windowShown

        function init() {
            Vexlin.settings.inputProfile = 0
            Vexlin.endSession()
            Vexlin.window.reset()
        }

        function test_grab_only_during_a_stream() {
            let page = openPage(this)
            compare(Vexlin.window.grabCount, 0)
            page.destroy()
            wait(0)
            Vexlin.startSession(1080, 60)
            page = openPage(this)
            compare(Vexlin.window.grabCount, 1)
            verify(page.interfaceInputGrabbed)
            page.destroy()
            wait(0)
            compare(Vexlin.window.grabCount, 0)
        }

        function test_indicators_end_the_capture_and_block_the_panel() {
            const page = openPage(this)
            mouseClick(Pages.find(page.panel, "binding-" + root.cross))
            verify(page.panel.captureButton !== 0)
            mouseClick(Pages.find(page.panel, "indicatorSettings"))
            compare(page.panel.captureButton, 0)
            verify(page.editor.visible)
            verify(Vexlin.window.productMappingCapture)
            verify(!page.panel.enabled)
            mouseClick(page.panel, 20, page.panel.height - 20)
            mouseClick(Pages.find(page.editor, "cancelIndicator"))
            verify(!page.editor.visible)
            verify(!Vexlin.window.productMappingCapture)
        }

        function test_closing_during_a_capture_clears_the_window_state() {
            const page = openPage(this)
            mouseClick(Pages.find(page.panel, "binding-" + root.cross))
            verify(Vexlin.window.productMappingCapture)
            page.destroy()
            wait(0)
            verify(!Vexlin.window.productMappingCapture)
        }
    }

    TestCase {
        name: "ProfileIndicatorEditor"
        when: windowShown

        function openEditor(prefs) {
            const page = openPage(this)
            page.editor.open(prefs || Vexlin.settings.profileIndicator)
            waitForRendering(page.editor)
            return page
        }

        function test_missing_timer_goes_top_right() {
            const page = openEditor({ scale: 80, x: 10, y: 20 })
            compare(page.editor.preview.timerX, 100)
            compare(page.editor.preview.timerY, 0)
            compare(Pages.find(page.editor, "indicatorSize").text, "Tamanho 80%")
            compare(Pages.find(page.editor, "indicatorPosition").text, "Posição 10% · 20%")
        }

        function test_drag_and_resize_are_clamped() {
            const page = openEditor({ scale: 70, x: 50, y: 50 })
            const preview = page.editor.preview
            const card = preview.card
            mouseDrag(card, 5, 5, -2000, -2000)
            compare(preview.positionX, 0)
            compare(preview.positionY, 0)
            mouseDrag(card, 5, 5, 3000, 3000)
            compare(preview.positionX, 100)
            compare(preview.positionY, 100)
            const handle = Pages.find(card, "indicatorResize")
            mouseDrag(handle, 2, 2, -2000, 0)
            compare(preview.scalePercent, 50)
            mouseDrag(Pages.find(card, "indicatorResize"), 2, 2, 3000, 0)
            compare(preview.scalePercent, 140)
            preview.scalePercent = 130
            card.forceActiveFocus(Qt.TabFocusReason)
            for (let i = 0; i < 5; i++)
                keyClick(Qt.Key_Plus)
            compare(preview.scalePercent, 140)
            keyClick(Qt.Key_Minus)
            compare(preview.scalePercent, 135)
            preview.positionX = 1
            keyClick(Qt.Key_Left)
            compare(preview.positionX, 0)
            compare(preview.relocate(0, 0), undefined)
        }

        // What the grabbed preview lacks of the card's selected cell and the timer's box
        // where the stored percentages put them; empty when both are drawn there.
        function missingFromDrawing(preview) {
            // The whole page, read at the preview's place in it.
            const shot = grabImage(root)
            const at = (x, y) => {
                const p = preview.mapToItem(root, x, 0)
                return shot.pixel(Math.round(p.x), Math.round(p.y) + y)
            }
            const cardX = (preview.width - preview.cardWidth) * preview.positionX / 100
            const cardY = (preview.height - preview.cardHeight) * preview.positionY / 100
            // The first cell, the selected profile's: "#1b6590", far from the background's colours.
            const cellWidth = (preview.cardWidth - 4 * preview.pixelRatio) / 5
            const cell = at(cardX + cellWidth / 2, Math.round(cardY + preview.cardHeight * 0.15))
            const cellOk = Math.abs(cell.r - 0x1b / 255) < 0.05 && Math.abs(cell.g - 0x65 / 255) < 0.05
                           && Math.abs(cell.b - 0x90 / 255) < 0.05
            const timerX = (preview.width - preview.timerWidth) * preview.timerX / 100
            const timerY = (preview.height - preview.timerHeight) * preview.timerY / 100
            // The timer's text fills its box: its border ("#85b7d6") along the top and bottom edges.
            let edge = 0, all = 0
            for (let x = timerX + 3; x < timerX + preview.timerWidth - 3; x += 2)
                for (const y of [timerY, timerY + preview.timerHeight - 1]) {
                    ++all
                    // A fractional edge lands on either neighbouring row.
                    if ([Math.floor(y), Math.ceil(y)].some(r => {
                        const c = at(x, r)
                        return Math.abs(c.r - 0x85 / 255) < 0.12 && Math.abs(c.g - 0xb7 / 255) < 0.12 && Math.abs(c.b - 0xd6 / 255) < 0.12
                    }))
                        ++edge
                }
            const timerOk = edge >= all / 2
            const box = edge + " of " + all + " border pixels"
            return (cellOk ? "" : "card cell " + cell + " at " + cardX + "," + cardY + "; ")
                 + (timerOk ? "" : "timer " + box + " at " + timerX + "," + timerY)
        }

        function expectDrawnWhereStored(preview, when) {
            let missing = missingFromDrawing(preview)
            for (let i = 0; missing !== "" && i < 40; ++i) {  // the next frame, bounded
                wait(50)
                missing = missingFromDrawing(preview)
            }
            compare(missing, "", when)
        }

        function test_dragged_card_and_timer_are_drawn_where_stored() {
            const page = openEditor({ scale: 70, x: 50, y: 50, timerX: 100, timerY: 0 })
            const preview = page.editor.preview
            const card = preview.card
            const timer = preview.timer
            expectDrawnWhereStored(preview, "before any drag")
            // Beyond the left and top edges: stored as 0 %, drawn at the edge, not outside.
            mouseDrag(card, 5, 5, -2000, -2000)
            compare(preview.positionX, 0)
            compare(preview.positionY, 0)
            expectDrawnWhereStored(preview, "card dragged past the top-left")
            verify(card.x >= 0 && card.y >= 0, "card at " + card.x + "," + card.y)
            // Beyond the bottom-right.
            mouseDrag(card, 5, 5, 3000, 3000)
            compare(preview.positionX, 100)
            expectDrawnWhereStored(preview, "card dragged past the bottom-right")
            verify(card.x + card.width <= preview.width + 0.5, "card ends at " + (card.x + card.width))
            // After a drag the keys still move what is drawn.
            card.forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Left)
            keyClick(Qt.Key_Up)
            compare(preview.positionX, 98)
            expectDrawnWhereStored(preview, "card moved with the keys after a drag")
            // The timer the same way.
            mouseDrag(timer, 5, 5, -3000, 3000)
            compare(preview.timerX, 0)
            compare(preview.timerY, 100)
            expectDrawnWhereStored(preview, "timer dragged past the bottom-left")
            verify(timer.x >= 0 && timer.y + timer.height <= preview.height + 0.5, "timer at " + timer.x + "," + timer.y)
            timer.forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Right)
            compare(preview.timerX, 2)
            expectDrawnWhereStored(preview, "timer moved with the keys after a drag")
            // Reopening loads the stored values into what is drawn.
            page.editor.open({ scale: 70, x: 30, y: 40, timerX: 60, timerY: 70 })
            expectDrawnWhereStored(preview, "after reopening")
        }

        function test_shortcut_capture() {
            const page = openEditor()
            const editor = page.editor
            const button = Pages.find(editor, "profileShortcut")
            const save = Pages.find(editor, "saveProfileIndicator")
            mouseClick(button)
            verify(editor.capturingShortcut)
            verify(!save.enabled)
            compare(button.text, "Pressione o atalho…")
            keyClick(Qt.Key_Shift)
            verify(editor.capturingShortcut)
            compare(editor.shortcutKey, 0)
            keyClick(Qt.Key_F6, Qt.ControlModifier)
            compare(editor.shortcutError, "Escolha outro atalho. F4 a F11 são reservadas.")
            verify(editor.capturingShortcut)
            const before = editor.shortcut
            keyClick(Qt.Key_Escape)
            verify(!editor.capturingShortcut)
            compare(editor.shortcut, before)
            verify(editor.visible)
            mouseClick(button)
            keyClick(Qt.Key_K, Qt.ShiftModifier)
            compare(editor.shortcutKey, Qt.Key_K)
            compare(editor.shortcutModifiers, Qt.ShiftModifier)
            verify(!editor.capturingShortcut)
            const stored = Vexlin.storeFileHash()
            keyClick(Qt.Key_Escape)
            verify(!editor.visible)
            compare(Vexlin.storeFileHash(), stored)
        }

        function test_save_without_capture_keeps_the_stored_shortcut() {
            Vexlin.settings.saveProfileIndicator(90, 20, 30, false, Qt.Key_J, Qt.ControlModifier, 100, 0)
            const storedKey = Vexlin.storeValue("profile_indicator/cycle_key")
            verify(storedKey !== "")
            const page = openEditor()
            const saves = []
            page.editor.saveRequested.connect((...args) => saves.push(args))
            page.editor.preview.positionX = 44
            mouseClick(Pages.find(page.editor, "saveProfileIndicator"))
            compare(saves.length, 1)
            compare(saves[0][4], 0)
            compare(saves[0][5], 0)
            verify(!page.editor.visible)
            compare(Vexlin.storeValue("profile_indicator/x"), "44")
            compare(Vexlin.storeValue("profile_indicator/cycle_key"), storedKey)
        }
    }
}
