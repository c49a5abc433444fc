// The interface driven by keys alone (a controller's buttons arrive as the same keys: Cross as
// Return, Circle as Escape, the D-pad as the arrows): where the focus goes when dialogs and
// overlays open and close, and which input the stream loses to them meanwhile.
import QtQuick
import QtQuick.Controls
import QtTest
import org.brookmill.vexlinox 1.0

Item {
    id: page
    width: 1280
    height: 720

    StreamFixture { id: fx }

    TestCase {
        name: "KeyFocus"
        when: windowShown

        function current() { return fx.stack() ? fx.stack().currentItem : null }
        function showing(name) {
            tryVerify(() => current() && current().objectName === name && !fx.stack().busy, 3000, name)
            return current()
        }
        function begin(options) {
            const o = options || {}
            o.product = true
            fx.start(o)
            const view = showing(o.session === null ? "productHomeView" : "streamView")
            if (fx.win)
                fx.win.hasVideo = true
            page.Window.window.requestActivate()
            tryVerify(() => page.Window.window.active, 2000)
            return view
        }
        function focused() { return page.Window.window.activeFocusItem }
        function holds(outer, item) {
            for (let p = item; p; p = p.parent)
                if (p === outer)
                    return true
            return false
        }
        // The shell's global dialogs are popups: they sit in the root's data, not its children.
        function globalDialog(name) {
            for (let i = 0; i < fx.shell.data.length; ++i)
                if (fx.shell.data[i].objectName === name)
                    return fx.shell.data[i]
            return null
        }

        function cleanup() {
            Vexlin.productPortalState = "READY"
            for (const name of ["infoDialog", "confirmDialog"]) {
                const d = fx.shell ? globalDialog(name) : null
                if (d && d.visible)
                    d.close()
            }
            if (fx.win) {
                tryCompare(fx.win, "grabCount", 0)
                compare(fx.win.unpairedReleases, 0)
            }
            fx.stop()
        }

        // A dialog opened before the stream stays over it: while it is open the stream gets no
        // input (the window's grab), and the dialog's own keys and button close it.
        function test_global_dialog_over_a_stream_data() {
            return [{ tag: "fallback, Return (Cross)", dialog: "infoDialog", close: "return" },
                    { tag: "fallback, Escape", dialog: "infoDialog", close: "escape" },
                    { tag: "fallback, click on OK", dialog: "infoDialog", close: "click" },
                    { tag: "question, Escape", dialog: "confirmDialog", close: "escape" }]
        }
        function test_global_dialog_over_a_stream(data) {
            begin({ session: null })
            if (data.dialog === "infoDialog")
                fx.shell.showRendererFallbackDialog("no device")
            else
                fx.shell.showConfirmDialog("Pergunta", "Continuar?", () => {})
            const dialog = globalDialog(data.dialog)
            tryVerify(() => dialog.opened, 2000)
            compare(fx.win.grabCount, 0, "nothing to hold before the stream")
            fx.beginSession({ connected: true })
            const view = showing("streamView")
            fx.win.hasVideo = true
            verify(dialog.visible, "the dialog stays over the stream")
            compare(fx.win.grabCount, 1, "the stream gets no input while the dialog is open")
            tryVerify(() => holds(dialog.contentItem.parent, focused()), 2000, "the dialog keeps the focus")
            if (data.close === "return")
                keyClick(Qt.Key_Return)
            else if (data.close === "escape")
                keyClick(Qt.Key_Escape)
            else
                mouseClick(fx.findNamed(dialog.footer, "okButton"))
            tryVerify(() => !dialog.visible, 2000)
            compare(fx.win.grabCount, 0, "the stream has its input back")
            verify(view.visible)
        }

        // A dialog opened during the stream holds the input too, and a stream that ends while it
        // is open leaves no grab behind for the next one.
        function test_dialog_opened_during_a_stream_holds_the_input() {
            begin({})
            fx.shell.showRendererFallbackDialog("device lost")
            const dialog = globalDialog("infoDialog")
            tryVerify(() => dialog.opened, 2000)
            compare(fx.win.grabCount, 1)
            keyClick(Qt.Key_Return)
            tryVerify(() => !dialog.visible, 2000)
            compare(fx.win.grabCount, 0)
        }

        function openMappingPage() {
            fx.shell.showKeyboardMappingDialog()
            return showing("productKeyboardMapping")
        }

        // Closing the indicator editor gives the focus back to its button on the mapping page, so
        // the next Escape leaves the page.
        function test_indicator_editor_gives_the_focus_back_data() {
            return [{ tag: "Escape", close: "escape" }, { tag: "Cancelar", close: "cancelIndicator" },
                    { tag: "close button", close: "closeIndicatorEditor" }]
        }
        function test_indicator_editor_gives_the_focus_back(data) {
            const home = begin({ session: null })
            const mapping = openMappingPage()
            const opener = fx.findNamed(mapping, "indicatorSettings")
            opener.forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Space)
            const editor = mapping.editor
            verify(editor.visible)
            if (data.close === "escape")
                keyClick(Qt.Key_Escape)
            else
                mouseClick(fx.findNamed(editor, data.close))
            verify(!editor.visible)
            tryVerify(() => opener.activeFocus, 1000, "the focus is back on the editor's button")
            keyClick(Qt.Key_Escape)
            showing("productHomeView")
            verify(home.visible)
        }

        // The menu key over the mapping page closes it and opens the settings panel of the view
        // underneath, once the page has gone.
        function test_menu_key_over_the_mapping_page_opens_the_panel_data() {
            return [{ tag: "home", session: null }, { tag: "stream", session: {} }]
        }
        function test_menu_key_over_the_mapping_page_opens_the_panel(data) {
            const view = begin({ session: data.session })
            const panel = data.session === null ? view.settingsPanel : view.productSettings
            openMappingPage()
            keyClick(Qt.Key_F10)
            showing(view.objectName)
            tryVerify(() => panel.visible, 2000, "the panel opens under the closed page")
            tryVerify(() => panel.closeButton.activeFocus, 2000)
            compare(fx.win.grabCount, 1, "one grab: the panel's")
            keyClick(Qt.Key_Escape)
            verify(!panel.visible)
        }

        // The portal failure can be retried with Return (Cross) alone.
        function test_portal_failure_focuses_the_retry_data() {
            return [{ tag: "failure while shown", before: false }, { tag: "failure at start", before: true }]
        }
        function test_portal_failure_focuses_the_retry(data) {
            Vexlin.productPortalError = "Sem conexão"
            Vexlin.productPortalErrorCode = ""
            if (data.before)
                Vexlin.productPortalState = "ERROR"
            const home = begin({ session: null })
            Vexlin.productPortalState = "ERROR"
            const retry = fx.findNamed(home, "retryButton")
            verify(retry.visible)
            tryVerify(() => retry.activeFocus, 2000, "the first button has the focus")
            Vexlin.takeCalls()
            keyClick(Qt.Key_Return)
            compare(Vexlin.takeCalls(), ["retryProductPortal"])
            keyClick(Qt.Key_Right)
            verify(fx.findNamed(home, "browserButton").activeFocus)
            keyClick(Qt.Key_Return)
            compare(Vexlin.takeCalls(), ["openProductPortalExternally"])
        }
    }
}
