// The console list, the manual-host page and the waiting screen as a user meets them: the real
// backend's list fed by discovery reports and the store, real key events, the settings file read
// back from disk, and no QML warning.
import QtQuick
import QtQuick.Controls
import QtTest
import org.brookmill.vexlinox 1.0

Fixture {
    id: fx

    TestCase {
        id: tc
        name: "ConsoleList"
        when: windowShown && fx.ready

        function init() {
            Vexlin.settings.remoteStreamAsk = false
            Vexlin.settings.streamerMode = false
            Vexlin.settings.consoleNetAuthToken = ""
            harness.clearConsoles()
            fx.shell.showMainView()
            tryCompare(fx.stack(), "busy", false)
            tryCompare(fx.stack(), "depth", 1)
            harness.takeWarnings()
        }
        function cleanup() {
            testClock.use(false)
            compare(harness.takeWarnings(), [])
        }

        function list() { return fx.findNamed(fx.current(), "hostList") }
        function entry(i) { return fx.findNamed(list(), "host" + i) }
        function entryText(i) { return fx.findNamed(entry(i), "hostText").text }
        function confirmDialogOf() {
            // The global dialogs are children of the shell's item by their ids.
            for (let i = 0; i < fx.shell.data.length; ++i)
                if (fx.shell.data[i].objectName === "confirmDialog")
                    return fx.shell.data[i]
            return null
        }

        readonly property var threeHidden: [
            { name: "Alpha", address: "127.0.0.11", mac: "0a0000000001", gen5: true, state: "ready" },
            { name: "Bravo", address: "127.0.0.12", mac: "0a0000000002", gen5: true, state: "ready" },
            { name: "Charlie", address: "127.0.0.13", mac: "0a0000000003", gen5: false, state: "standby", app: "Game", titleId: "CUSA00001" },
            { name: "Delta", address: "127.0.0.14", mac: "0a0000000004", gen5: true, state: "standby" }
        ]

        function test_hidden_first_entries_and_wrap() {
            Vexlin.hideHost("0a0000000001", "Alpha")
            Vexlin.hideHost("0a0000000002", "Bravo")
            harness.report(threeHidden)
            tryCompare(list(), "count", 4)
            compare(Vexlin.hosts[0].display, false)
            compare(Vexlin.hosts[1].display, false)
            tryCompare(list(), "currentIndex", 2)
            compare(entry(0).height, 0)
            compare(entry(0).visible, false)
            compare(entry(2).height, 180)
            keyClick(Qt.Key_Down)
            compare(list().currentIndex, 3)
            keyClick(Qt.Key_Down)
            compare(list().currentIndex, 2)  // wraps over the hidden ones
            keyClick(Qt.Key_Up)
            compare(list().currentIndex, 3)  // Up from the first visible goes to the last visible
            verify(entryText(2).indexOf("Address: 127.0.0.13") >= 0)
            verify(entryText(2).indexOf("ID: 0a0000000003 (unregistered)") >= 0)
            verify(entryText(2).indexOf("discovered") >= 0)
            const state = fx.findNamed(entry(2), "stateText").text
            compare(state, "State: standby\nApp: Game\nTitle ID: CUSA00001")
        }

        // The row drawn highlighted: the entry whose band in a grab of the list is the brightest.
        function drawnHighlight(count) {
            const shot = grabImage(list())
            let best = -1, bestSum = -1
            for (let i = 0; i < count; ++i) {
                const top = entry(i).y - list().contentY
                let sum = 0
                for (let y = Math.max(0, top + 10); y < Math.min(shot.height, top + 170); y += 8)
                    for (let x = 2; x < 30; x += 4) {
                        const c = shot.pixel(x, y)
                        sum += c.r + c.g + c.b
                    }
                if (sum > bestSum) {
                    bestSum = sum
                    best = i
                }
            }
            return best
        }

        function test_refresh_keeps_selection_unless_count_changes() {
            const three = threeHidden.slice(0, 3)
            harness.report(three)
            tryCompare(list(), "count", 3)
            tryCompare(list(), "currentIndex", 0)
            keyClick(Qt.Key_Down)
            keyClick(Qt.Key_Down)
            compare(list().currentIndex, 2)
            tryVerify(() => drawnHighlight(3) === 2)
            // The same consoles again with one state changed: a refresh of the same length.
            const refreshed = three.map(h => Object.assign({}, h))
            refreshed[0].state = "standby"
            harness.report(refreshed)
            tryVerify(() => Vexlin.hosts[0].state === "standby")
            tryVerify(() => entry(0) && fx.findNamed(entry(0), "stateText").text.indexOf("standby") >= 0)
            compare(list().currentIndex, 2)
            compare(drawnHighlight(3), 2)
            keyClick(Qt.Key_Up)
            compare(list().currentIndex, 1)  // the keys go on from the kept entry
            // One console more: some visible entry is current and drawn so.
            harness.report(threeHidden)
            tryCompare(list(), "count", 4)
            tryVerify(() => list().currentIndex >= 0 && Vexlin.hosts[list().currentIndex].display)
            tryVerify(() => drawnHighlight(4) === list().currentIndex)
        }

        function test_streamer_mode_hides_address_and_id() {
            harness.report([threeHidden[3]])
            tryCompare(list(), "count", 1)
            Vexlin.settings.streamerMode = true
            tryVerify(() => entryText(0).indexOf("Address: hidden") >= 0)
            verify(entryText(0).indexOf("ID: hidden (unregistered)") >= 0)
            verify(entryText(0).indexOf("127.0.0.14") < 0)
            verify(entryText(0).indexOf("0a0000000004") < 0)
        }

        function test_no_on_discovered_unregistered_hides_it_in_the_store() {
            harness.report([threeHidden[1]])
            tryCompare(list(), "count", 1)
            tryCompare(list(), "currentIndex", 0)
            compare(fx.findNamed(entry(0), "deleteButton").text, "Hide")
            keyClick(Qt.Key_No)
            const dialog = confirmDialogOf()
            tryCompare(dialog, "opened", true)
            compare(dialog.title, "Hide Console")
            compare(dialog.text, "Are you sure you want to hide this console?\n\nNote: You can unhide from the Consoles section of the Settings under Hidden Consoles")
            keyClick(Qt.Key_Return)
            tryCompare(dialog, "visible", false)
            tryCompare(Vexlin.hosts[0], "display", false)
            const keys = harness.storedKeys("hidden_hosts")
            verify(keys.length > 0, "no hidden host stored")
            verify(JSON.stringify(keys.map(k => String(harness.storedValue("hidden_hosts/" + k)))).indexOf("Bravo") >= 0,
                   JSON.stringify(keys))
        }

        function test_page_up_opens_pin_page_and_refresh_needs_token() {
            harness.addRegistered("Echo", "0a0000000005", true)
            harness.report([{ name: "Echo", address: "127.0.0.15", mac: "0a0000000005", gen5: true, state: "ready" }])
            tryCompare(list(), "count", 1)
            const refresh = fx.findNamed(fx.current(), "refreshButton")
            compare(refresh.text, "")
            compare(refresh.enabled, false)
            verify(fx.findNamed(entry(0), "pinButton").visible)
            verify(!fx.findNamed(entry(0), "wakeButton").visible)
            keyClick(Qt.Key_PageUp)
            tryCompare(fx.stack(), "depth", 2)
            tryCompare(fx.stack(), "busy", false)
            compare(fx.current().title, "Set console pin")
            compare(fx.current().consoleIndex, 0)
            const field = fx.findNamed(fx.current(), "consolePinField")
            const table = [["12345", false], ["", false], ["123", false], ["12a4", false], ["1234", true]]
            for (const [text, ok] of table) {
                field.text = text
                compare(fx.current().buttonEnabled, ok, text)
            }
            keyClick(Qt.Key_Escape)
            tryCompare(fx.stack(), "depth", 1)
            Vexlin.settings.consoleNetAuthToken = "token"
            tryCompare(refresh, "text", "Refresh ConsoleNet Hosts")
        }

        function test_manual_host_without_registered_console() {
            keyClick(Qt.Key_F2)
            tryCompare(fx.stack(), "depth", 2)
            tryCompare(fx.stack(), "busy", false)
            const page = fx.current()
            compare(page.title, "Add Manual Console")
            const combo = fx.findNamed(page, "consoleCombo")
            compare(combo.count, 1)
            compare(combo.currentText, "Register on first Connection")
            compare(page.buttonEnabled, false)
            const field = fx.findNamed(page, "hostField")
            field.forceActiveFocus()
            keyClick(Qt.Key_Return)  // starts editing
            keyClick(Qt.Key_Space)
            keyClick(Qt.Key_Space)
            compare(page.buttonEnabled, false)  // "  " trims to nothing
            field.text = ""
            for (const ch of "127.0.0.20")
                keyClick(ch)
            compare(field.text, "127.0.0.20")
            compare(page.buttonEnabled, true)
            keyClick(Qt.Key_Menu)
            tryCompare(fx.stack(), "depth", 1)
            compare(harness.manualCount(), 1)
            const keys = harness.storedKeys("manual_hosts")
            const values = keys.map(k => String(harness.storedValue("manual_hosts/" + k)))
            verify(values.indexOf("127.0.0.20") >= 0, JSON.stringify(keys) + JSON.stringify(values))
            tryVerify(() => Vexlin.hosts.length === 1 && Vexlin.hosts[0].manual && !Vexlin.hosts[0].registered)
            tryVerify(() => entryText(0).indexOf("manual") >= 0)
            compare(fx.findNamed(entry(0), "deleteButton").text, "Delete")
        }

        function test_manual_host_select_an_option_blocks_add() {
            harness.addRegistered("Foxtrot", "0a0000000006", false)
            fx.shell.showManualHostDialog()
            tryCompare(fx.stack(), "busy", false)
            const page = fx.current()
            const combo = fx.findNamed(page, "consoleCombo")
            compare(combo.count, 3)
            compare(combo.currentText, "Select an Option")
            compare(combo.textAt(1), "0a0000000006 (Foxtrot)")
            compare(combo.textAt(2), "Register on first Connection")
            fx.findNamed(page, "hostField").text = "127.0.0.21"
            compare(page.buttonEnabled, false)
            combo.currentIndex = 1
            compare(page.buttonEnabled, true)
            keyClick(Qt.Key_Escape)
            tryCompare(fx.stack(), "depth", 1)
        }

        function remindDialog() {
            for (let i = 0; i < fx.shell.data.length; ++i)
                if (fx.shell.data[i].objectName === "remindDialog")
                    return fx.shell.data[i]
            return null
        }

        function test_first_start_question_once_per_run() {
            const s = Vexlin.settings
            s.consoleNetAccountId = ""
            s.remoteStreamAsk = true
            fx.shell.initialAsk = false
            fx.shell.showMainView()  // the list comes up again as on a start
            const dialog = remindDialog()
            tryCompare(dialog, "opened", true)
            compare(dialog.title, "Remote Stream via ConsoleNet")
            verify(fx.shell.initialAsk)
            dialog.close()
            tryCompare(dialog, "visible", false)
            fx.shell.showMainView()  // asked already in this run: not again
            tryCompare(fx.stack(), "busy", false)
            wait(100)
            compare(dialog.visible, false)
            s.remoteStreamAsk = false
        }

        function test_gen5_standby_picture() {
            harness.report([threeHidden[3]])
            tryCompare(list(), "count", 1)
            const image = fx.findNamed(entry(0), "consoleImage")
            compare(String(image.source), "image://svg/console-gen5#light_standby")
            tryCompare(image, "status", Image.Ready)
            verify(image.implicitWidth > 0 && image.implicitHeight > 0)
            const shot = grabImage(image)
            let drawn = 0
            for (let y = 0; y < shot.height; y += 4)
                for (let x = 0; x < shot.width; x += 4) {
                    const c = shot.pixel(x, y)
                    if (c.a > 0.5 && (c.r + c.g + c.b) > 0.3)
                        drawn++
                }
            verify(drawn > 20, "the console picture is empty")
        }

        function test_list_screenshot() {
            harness.addRegistered("Golf", "0a0000000007", true)
            harness.report([threeHidden[2], { name: "Golf", address: "127.0.0.17", mac: "0a0000000007", gen5: true, state: "ready" }])
            tryCompare(list(), "count", 2)
            wait(1200)  // the logo's fade
            const shot = grabImage(fx)
            const path = harness.shotDir() + "/console-list.png"
            shot.save(path)
            const distance = harness.imageDistance(path, harness.expectedDir() + "/console-list.png")
            verify(distance >= 0 && distance < 0.06, "console list differs from its expected image: " + distance)
        }
    }

    TestCase {
        name: "AutoConnect"
        when: windowShown && fx.ready

        function showWaiting() {
            fx.shell.showMainView()
            tryCompare(fx.stack(), "busy", false)
            Vexlin.wakeupStartInitiated()
            tryVerify(() => fx.current() && fx.current().objectName === "autoConnectView")
            harness.takeWarnings()
            return fx.current()
        }

        function test_escape_ignored_for_1500_ms_then_cancels() {
            testClock.use(true)
            const view = showWaiting()
            keyClick(Qt.Key_Escape)
            compare(view.allowClose, false)
            compare(fx.findNamed(view, "statusLabel").text, "Waiting for console...")
            verify(fx.stack().currentItem === view)
            testClock.advance(1400)
            wait(20)
            compare(view.allowClose, false)
            testClock.advance(100)
            tryCompare(view, "allowClose", true, 1000)
            compare(fx.findNamed(view, "hintLabel").text, "Press escape or right-click to cancel connection")
            verify(fx.findNamed(view, "hintLabel").visible)
            keyClick(Qt.Key_Escape)
            compare(fx.findNamed(view, "statusLabel").text, "Cancelling connection...")
            verify(!fx.findNamed(view, "hintLabel").visible)
            testClock.advance(1900)
            wait(20)
            verify(fx.current() === view)
            testClock.advance(100)
            tryVerify(() => fx.current() !== view && fx.current().objectName === "consoleList", 2000)
            compare(harness.takeWarnings(), [])
        }

        function test_timeout_after_cancel_restarts_stop_timer() {
            testClock.use(true)
            const view = showWaiting()
            testClock.advance(1500)
            tryCompare(view, "allowClose", true, 1000)
            keyClick(Qt.Key_Escape)
            const timer = view.stopTimer
            verify(timer.running)
            testClock.advance(1200)
            wait(20)
            harness.wakeupStartFailed()
            compare(fx.findNamed(view, "statusLabel").text, "Timed out waiting for console. Exiting...")
            testClock.advance(1200)  // 2400 ms after the cancel: the first timer would have stopped by now
            wait(20)
            verify(fx.current() === view, "the stop timer was not restarted")
            testClock.advance(800)
            tryVerify(() => fx.current() !== view, 2000)
            compare(harness.takeWarnings(), [])
        }
    }
}
