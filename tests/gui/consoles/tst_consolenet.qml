// The remote-connection view and the account pages as a user meets them: the backend's connect
// states, real key events, the token page's log, the expired-credentials handler and the account
// lookup against a loopback service, with no QML warning.
import QtQuick
import QtQuick.Controls
import QtTest
import org.brookmill.vexlinox 1.0
import "qrc:/dialogs/consolenet/LookupService.js" as LookupService

Fixture {
    id: fx

    TestCase {
        name: "ConsoleNet"
        when: windowShown && fx.ready

        function init() {
            Vexlin.settings.remoteStreamAsk = false
            fx.shell.showMainView()
            tryCompare(fx.stack(), "busy", false)
            tryCompare(fx.stack(), "depth", 1)
            harness.takeWarnings()
        }
        function cleanup() {
            testClock.use(false)
            harness.stopLookup()
            compare(harness.takeWarnings(), [])
        }

        function showView() {
            Vexlin.showConsoleNetView()
            tryVerify(() => fx.current() && fx.current().objectName === "consoleNetView")
            return fx.current()
        }

        function test_escape_guarded_at_start_and_while_linking() {
            testClock.use(true)
            const view = showView()
            keyClick(Qt.Key_Escape)
            compare(view.cancelling, false)
            testClock.advance(1500)
            tryCompare(view, "allowClose", true, 1000)
            compare(view.label.visible, true)
            compare(fx.findNamed(view, "hintLabel").text, "Press escape or right-click to cancel remote connection via ConsoleNet")
            Vexlin.connectState = 3  // LinkingConsole
            compare(view.label.text, "Linking Vantro with console ...")
            keyClick(Qt.Key_Escape)
            compare(view.cancelling, false)
            Vexlin.connectState = 6  // DataConnectionStart
            compare(view.label.text, "Console Linked ... Establishing data connection with console over ConsoleNet ...")
            keyClick(Qt.Key_Escape)
            compare(view.cancelling, true)
            compare(view.label.text, "Cancelling connection with console over ConsoleNet ...")
            verify(!fx.findNamed(view, "hintLabel").visible)
            // A failure after the cancel keeps the cancel's text and returns after 2000 ms.
            Vexlin.connectState = 8  // ConnectFailed
            compare(view.label.text, "Cancelling connection with console over ConsoleNet ...")
            verify(view.failTimer.running)
            testClock.advance(1900)
            wait(20)
            verify(fx.current() === view)
            testClock.advance(100)
            tryVerify(() => fx.current().objectName === "consoleList", 2000)
            Vexlin.connectState = 0
        }

        function test_login_pin_dialog() {
            const view = showView()
            Vexlin.sessionPinDialogRequested()
            tryCompare(view.pinDialog, "opened", true)
            const field = fx.findNamed(view.pinDialog.contentItem, "loginPinField") || view.pinDialog.contentItem
            const ok = view.pinDialog.standardButton(Dialog.Ok)
            for (const [text, enabled] of [["123", false], ["12a4", false], ["12345", false], ["1234", true]]) {
                field.text = text
                compare(ok.enabled, enabled, text)
            }
            view.pinDialog.close()
            tryCompare(view.pinDialog, "visible", false)
            fx.shell.showMainView()
        }

        function test_token_dialog_foreign_url() {
            fx.shell.showConsoleNetTokenDialog("", false)
            tryVerify(() => fx.current().objectName === "consoleNetTokenDialog")
            tryCompare(fx.stack(), "busy", false)
            const page = fx.current()
            compare(page.title, "Setup Automatic ConsoleNet Remote Connection")
            compare(Vexlin.settings.remoteStreamAsk, true)
            verify(page.consoleneturl !== "")
            page.form.urlField.text = "https://elsewhere.invalid/page?code=1"
            keyClick(Qt.Key_Menu)
            tryCompare(page.logDialog, "opened", true)
            tryCompare(page.logDialog, "done", true)
            compare(page.logDialog.text, "[E] Invalid URL: Please make sure you have copy and pasted the URL correctly.\n")
            compare(page.logDialog.standardButtons, Dialog.Close)
            keyClick(Qt.Key_Return)
            tryVerify(() => fx.current().objectName === "consoleList")
            Vexlin.settings.remoteStreamAsk = false
        }

        function test_creds_expired_clears_stored_values() {
            const s = Vexlin.settings
            s.consoleNetRefreshToken = "refresh"
            s.consoleNetAuthToken = "auth"
            s.consoleNetAuthTokenExpiry = "2030-01-01"
            s.consoleNetAccountId = "AQIDBAUGBwg="
            harness.credsExpired()
            tryVerify(() => fx.current().objectName === "consoleNetTokenDialog")
            compare(fx.current().title, "Credentials Expired: Refresh ConsoleNet Remote Connection")
            // The plain values on disk; the tokens are stored sealed and read back through the store.
            for (const key of ["consolenet_auth_token_expiry", "consolenet_account_id"])
                verify(!harness.storedValue("settings/" + key), key + " still stored")
            compare(s.consoleNetAccountId, "")
            compare(s.consoleNetAuthToken, "")
            compare(s.consoleNetRefreshToken, "")
            compare(s.consoleNetAuthTokenExpiry, "")
            keyClick(Qt.Key_Escape)
            tryCompare(fx.stack(), "depth", 1)
            Vexlin.settings.remoteStreamAsk = false
        }

        function openLookup(origin) {
            LookupService.setOrigin(origin)
            let received = null
            fx.shell.pushPage("dialogs/ConsoleNetLoginDialog.qml", { login: false, callback: id => { received = id } })
            tryVerify(() => fx.current().objectName === "consoleNetLoginDialog")
            tryCompare(fx.stack(), "busy", false)
            return { page: fx.current(), received: () => received }
        }

        function test_lookup_fills_account_id() {
            const origin = harness.startLookup('{"encoded_id":"AQIDBAUGBwg="}')
            verify(origin !== "")
            const lookup = openLookup(origin)
            const field = fx.findNamed(lookup.page, "userField")
            field.forceActiveFocus()
            keyClick(Qt.Key_Space)  // a blank name sends nothing
            keyClick(Qt.Key_Return)
            wait(300)
            compare(harness.lookupQueries(), [])
            field.text = "me & you"
            keyClick(Qt.Key_Return)
            tryVerify(() => lookup.received() !== null, 5000)
            compare(lookup.received(), "AQIDBAUGBwg=")
            compare(harness.lookupQueries(), ["username=me%20%26%20you"])
            tryCompare(fx.stack(), "depth", 1)
        }

        function test_lookup_bad_answers_data() {
            return [
                { tag: "not json", body: "<html>", label: "Error: invalid answer!" },
                { tag: "error", body: '{"error":"not found"}', label: "Error: not found!" },
            ]
        }
        // Markup in the services' texts is shown as it is: nothing drawn, nothing fetched from
        // the address it names.
        function test_service_texts_are_plain_text() {
            const markup = '<img src="{origin}/pixel.png"><b>x</b>'
            const origin = harness.startLookup(JSON.stringify({ error: markup }))
            const shown = markup.replace("{origin}", origin)
            const lookup = openLookup(origin)
            fx.findNamed(lookup.page, "userField").text = "someone"
            mouseClick(fx.findNamed(lookup.page, "submitButton"))
            const label = fx.findNamed(lookup.page, "lookupLabel")
            tryCompare(label, "text", "Error: " + shown + "!", 5000)
            keyClick(Qt.Key_Escape)
            tryCompare(fx.stack(), "depth", 1)

            const view = showView()
            harness.sessionError(shown, shown)
            const title = fx.findNamed(view, "errorTitle")
            tryCompare(title, "visible", true)
            compare(fx.findNamed(view, "errorText").text, shown)
            wait(1000)  // time for a fetch to arrive, were one started
            compare(harness.lookupPaths(), ["/search.php"])
            keyClick(Qt.Key_Escape)
            tryVerify(() => fx.current().objectName === "consoleList", 3000)
        }

        function test_lookup_bad_answers(data) {
            const lookup = openLookup(harness.startLookup(data.body))
            fx.findNamed(lookup.page, "userField").text = "someone"
            const submit = fx.findNamed(lookup.page, "submitButton")
            mouseClick(submit)
            tryCompare(fx.findNamed(lookup.page, "lookupLabel"), "text", data.label, 5000)
            compare(submit.enabled, true)
            compare(lookup.received(), null)
            keyClick(Qt.Key_Escape)
            tryCompare(fx.stack(), "depth", 1)
        }
    }
}
