// The registration and console PIN pages as a user meets them: pushed by the shell, typed into
// with real keys, registering against the test's console through the real backend, and no QML
// warning on the way (also not from a result arriving after the page is gone).
import QtQuick
import QtQuick.Controls
import QtTest
import org.brookmill.vexlinox 1.0

Fixture {
    id: fx

    TestCase {
        name: "RegistDialog"
        when: windowShown && fx.ready

        readonly property string accountId: "AQIDBAUGBwg="  // 8 bytes

        function init() {
            Vexlin.settings.remoteStreamAsk = false
            Vexlin.settings.streamerMode = false
            Vexlin.settings.consoleNetAccountId = ""
            harness.clearConsoles()
            fx.shell.showMainView()
            tryCompare(fx.stack(), "busy", false)
            tryCompare(fx.stack(), "depth", 1)
            harness.takeWarnings()
        }
        function cleanup() {
            harness.stopConsole()
            compare(harness.takeWarnings(), [])
        }

        function open(host, gen5) {
            fx.shell.showRegistDialog(host, gen5)
            tryCompare(fx.stack(), "depth", 2)
            tryCompare(fx.stack(), "busy", false)
            return fx.current()
        }
        function field(page, name) { return fx.findNamed(page, name) }
        function typeInto(item, text) {
            item.forceActiveFocus()
            keyClick(Qt.Key_Return)  // the field starts editing
            for (const ch of text)
                keyClick(ch)
            keyClick(Qt.Key_Return)
            compare(item.text, text)
        }

        function test_gen4_preselection_and_online_id_row() {
            const page = open("127.0.0.30", false)
            compare(page.title, "Register Console")
            compare(field(page, "target1000").checked, true)
            compare(field(page, "target1000100").checked, false)
            verify(field(page, "accountIdField").visible)
            verify(!field(page, "onlineIdField").visible)
            typeInto(field(page, "accountIdField"), accountId)
            typeInto(field(page, "pinField"), "12345678")
            compare(page.buttonEnabled, true)
            mouseClick(field(page, "target800"))
            compare(field(page, "target800").checked, true)
            verify(field(page, "onlineIdField").visible)
            verify(!field(page, "accountIdField").visible)
            compare(page.buttonEnabled, false)  // needs the online id now
            typeInto(field(page, "onlineIdField"), "someone")
            compare(page.buttonEnabled, true)
            keyClick(Qt.Key_Escape)
            tryCompare(fx.stack(), "depth", 1)
        }

        function test_validators_data() {
            return [
                { tag: "8 digits", host: "127.0.0.31", pin: "12345678", cpin: "", ok: true },
                { tag: "7 digits", host: "127.0.0.31", pin: "1234567", cpin: "", ok: false },
                { tag: "9 digits", host: "127.0.0.31", pin: "123456789", cpin: "", ok: false },
                { tag: "letter", host: "127.0.0.31", pin: "1234567a", cpin: "", ok: false },
                { tag: "console pin 123", host: "127.0.0.31", pin: "12345678", cpin: "123", ok: false },
                { tag: "console pin 1234", host: "127.0.0.31", pin: "12345678", cpin: "1234", ok: true },
                { tag: "blank host", host: "   ", pin: "12345678", cpin: "", ok: false },
            ]
        }
        function test_validators(data) {
            const page = open("", true)
            field(page, "hostField").text = data.host
            field(page, "accountIdField").text = accountId
            field(page, "pinField").text = data.pin
            field(page, "consolePinField").text = data.cpin
            compare(page.buttonEnabled, data.ok)
            keyClick(Qt.Key_Menu)  // presses the accept button only when it is enabled
            if (data.ok) {
                tryCompare(page.logDialog, "opened", true)
                page.logDialog.close()  // the run goes on against nobody; its end reaches no page
            } else {
                compare(page.logDialog.visible, false)
                keyClick(Qt.Key_Escape)
            }
            tryCompare(fx.stack(), "depth", 1)
        }

        function test_stored_account_id_fills_and_hides_buttons() {
            Vexlin.settings.consoleNetAccountId = accountId
            const page = open("127.0.0.32", true)
            compare(field(page, "accountIdField").text, accountId)
            verify(!field(page, "loginButton").visible)
            verify(!field(page, "lookupButton").visible)
            keyClick(Qt.Key_Escape)
            tryCompare(fx.stack(), "depth", 1)
            Vexlin.settings.consoleNetAccountId = ""
            const again = open("127.0.0.32", true)
            verify(field(again, "loginButton").visible)
            verify(field(again, "lookupButton").visible)
            keyClick(Qt.Key_Escape)
        }

        function register(page, host) {
            typeInto(field(page, "hostField"), host)
            typeInto(field(page, "accountIdField"), accountId)
            typeInto(field(page, "pinField"), "24681357")
            compare(page.buttonEnabled, true)
            keyClick(Qt.Key_Menu)
            tryCompare(page.logDialog, "opened", true)
        }

        function test_run_fills_log_and_turns_cancel_into_close() {
            verify(harness.startConsole("", 24681357, true))
            const page = open("", true)
            register(page, harness.consoleHost())
            const log = page.logDialog
            tryCompare(log, "done", true, 10000)
            compare(log.standardButtons, Dialog.Close)
            verify(log.text.indexOf("Regist starting search") >= 0, log.text)
            compare(harness.registeredCount(), 1)
            verify(harness.consolePinOk())
            keyClick(Qt.Key_Down)  // scrolling keys are harmless
            keyClick(Qt.Key_Return)  // closes once Close shows
            tryCompare(log, "visible", false)
            tryCompare(fx.stack(), "depth", 1)
        }

        function test_return_does_not_close_before_done_and_cancel_leaves_page() {
            verify(harness.startConsole("", 24681357, true, false))  // no answer: the run ends after its wait
            const page = open("", true)
            register(page, harness.consoleHost())
            const log = page.logDialog
            compare(log.standardButtons, Dialog.Cancel)
            keyClick(Qt.Key_Return)
            compare(log.visible, true)  // Return closes only once Close shows
            keyClick(Qt.Key_Escape)
            tryCompare(fx.stack(), "depth", 1)
            tryCompare(fx.stack(), "busy", false)
            tryVerify(() => harness.consoleSearches() > 0, 3000)
            wait(4000)  // the run's failure arrives for the page that is gone
            compare(harness.registeredCount(), 0)
            compare(fx.stack().depth, 1)
        }

        function test_broadcast_registration() {
            if (!harness.privateNetwork()) {
                if (harness.ci())
                    fail("the broadcast registration needs a private network namespace (root)")
                skip("the broadcast registration needs a private network namespace (run as root)")
            }
            verify(harness.startConsole("0.0.0.0", 24681357, true))
            const page = open("255.255.255.255", true)  // as the settings page's "Register New" presets it
            field(page, "accountIdField").text = accountId
            typeInto(field(page, "pinField"), "24681357")
            keyClick(Qt.Key_Menu)
            tryCompare(page.logDialog, "opened", true)
            tryCompare(page.logDialog, "done", true, 10000)
            // Only a broadcast search may go to 255.255.255.255: the console heard it and registered.
            compare(harness.consoleSearches(), 1)
            verify(harness.consolePinOk())
            compare(harness.registeredCount(), 1)
            keyClick(Qt.Key_Escape)
            tryCompare(fx.stack(), "depth", 1)
        }

        function test_page_screenshot() {
            const page = open("127.0.0.33", true)
            field(page, "accountIdField").text = accountId
            field(page, "pinField").text = "12345678"
            wait(300)
            const path = harness.shotDir() + "/regist-page.png"
            grabImage(fx).save(path)
            const distance = harness.imageDistance(path, harness.expectedDir() + "/regist-page.png")
            verify(distance >= 0 && distance < 0.06, "registration page differs from its expected image: " + distance)
            keyClick(Qt.Key_Escape)
            tryCompare(fx.stack(), "depth", 1)
        }
    }
}
