// The settings dialog over the real settings facade, driven by real key and mouse events, each
// write read back from the store file.
import QtQuick
import QtTest
import org.brookmill.vexlinox
import "Pages.js" as Pages
import "../../../gui/qml/dialogs"

Item {
    id: root
    width: 1280
    height: 800

    property var opened: []
    property int restarts: 0
    function closeDialog() {}
    function showProfileDialog() { opened.push("profile") }
    function showRegistDialog(host, gen5) { opened.push("regist:" + host + ":" + gen5) }
    function showConsoleNetTokenDialog() { opened.push("token") }
    function showPlaceboSettingsDialog() { opened.push("placebo") }
    function showDisplaySettingsDialog() { opened.push("display") }
    function showControllerMappingDialog() { opened.push("mapping") }
    function showConfirmDialog(title, text, callback) { opened.push(title); callback() }

    Component {
        id: settingsPage
        SettingsDialog { anchors.fill: parent; restartApplication: () => root.restarts++ }
    }

    Component {
        id: shortPage
        SettingsDialog { width: 1280; height: 360; restartApplication: () => root.restarts++ }
    }

    TestCase {
        name: "SettingsDialog"
        when: windowShown

        function init() {
            root.opened = []
            root.restarts = 0
            Vexlin.endSession()
            Vexlin.window.reset()
            Vexlin.clearCalls()
        }

        function open(tab) {
            const page = createTemporaryObject(settingsPage, root)
            verify(page)
            waitForRendering(page)
            tryVerify(() => page.currentPage.firstControl.activeFocus)
            for (let i = 0; i < tab; i++)
                keyClick(Qt.Key_PageDown)
            compare(page.currentTab, tab)
            tryVerify(() => page.currentPage.firstControl.activeFocus)
            return page
        }

        function test_page_keys_focus_each_tabs_first_control() {
            const page = open(0)
            const firsts = ["disconnectAction", "decoder", "streamConsole", "audioOutDevice", "registerNew", "resetKeys",
                            "changeControllerMapping", "consoleNetLogin", "manageProfiles"]
            for (let i = 1; i < firsts.length; i++) {
                keyClick(Qt.Key_PageDown)
                compare(page.currentTab, i)
                tryVerify(() => page.Window.activeFocusItem && page.Window.activeFocusItem.objectName === firsts[i],
                          5000, firsts[i])
            }
            keyClick(Qt.Key_PageDown)
            compare(page.currentTab, 8)
            for (let i = 7; i >= 0; i--) {
                keyClick(Qt.Key_PageUp)
                tryVerify(() => page.Window.activeFocusItem.objectName === firsts[i], 5000, firsts[i])
            }
        }

        function test_bitrate_defaults_follow_the_resolution() {
            for (const [res, mbps] of [[1, 2], [2, 6], [3, 10], [4, 15]]) {
                Vexlin.settings.resolutionLocalGen5 = res
                Vexlin.settings.bitrateLocalGen5 = 0
                const page = open(2)
                compare(Pages.find(page, "bitrateLocalGen5").value, mbps, "resolution " + res)
                page.destroy()
            }
            Vexlin.settings.bitrateLocalGen5 = 30000
            const page = open(2)
            const slider = Pages.find(page, "bitrateLocalGen5")
            compare(slider.value, 30)
            Pages.choose(this, Pages.find(page, "resolutionLocalGen5"), 1)
            compare(Vexlin.settings.resolutionLocalGen5, 2)
            compare(Vexlin.storeValue("settings/resolution_local_gen5"), "540p")
            compare(Vexlin.storeValue("settings/bitrate_local_gen5"), "0")
            compare(slider.value, 6)
            slider.forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Right)
            compare(Vexlin.storeValue("settings/bitrate_local_gen5"), "7000")
        }

        function test_stream_maxima_shut_entries() {
            Vexlin.settings.resolutionLocalGen5 = 3
            Vexlin.settings.fpsLocalGen5 = 30
            Vexlin.startSession(720, 30)
            const page = open(2)
            const before = Vexlin.storeFileHash()
            Pages.choose(this, Pages.find(page, "resolutionLocalGen5"), 3)
            Pages.choose(this, Pages.find(page, "fpsLocalGen5"), 1)
            compare(Vexlin.storeFileHash(), before)
            compare(Pages.find(page, "resolutionLocalGen5").currentIndex, 2)
            Vexlin.endSession()
            Pages.choose(this, Pages.find(page, "fpsLocalGen5"), 1)
            compare(Vexlin.storeValue("settings/fps_local_gen5"), "60")
        }

        function test_audio_buffer_steps() {
            Vexlin.settings.audioBufferSize = 0
            const page = open(3)
            const slider = Pages.find(page, "audioBufferSize")
            compare(slider.value, 5)
            compare(Pages.find(page, "audioBufferSizeText").text, "50 ms")
            slider.forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Left)
            keyClick(Qt.Key_Left)
            compare(Vexlin.storeValue("settings/audio_buffer_size"), "5760")
            compare(Pages.find(page, "audioBufferSizeText").text, "30 ms")
        }

        function test_restart_only_when_the_renderer_needs_it() {
            const page = open(1)
            const backend = Pages.find(page, "rendererBackend")
            Pages.choose(this, backend, Vexlin.settings.rendererBackend)
            compare(root.restarts, 0)
            const vsync = Pages.find(page, "vSyncEnabled")
            mouseClick(vsync)
            compare(root.restarts, 0)
            Vexlin.window.runtimeRendererBackend = 1
            mouseClick(vsync)
            compare(root.restarts, 1)
            const stored = Vexlin.settings.rendererBackend
            Pages.choose(this, backend, 1 - stored)
            compare(root.restarts, 2)
            compare(Vexlin.settings.rendererBackend, 1 - stored)
            Vexlin.settings.rendererBackend = stored
        }

        function test_custom_sizes_and_decoders() {
            Vexlin.settings.windowType = 1
            Vexlin.settings.decoder = "no-such-decoder"
            const page = open(1)
            const decoder = Pages.find(page, "decoder")
            compare(decoder.currentText, "none")
            Pages.choose(this, decoder, 0)
            compare(Vexlin.storeValue("settings/hw_decoder"), "")
            const field = Pages.find(page, "customResolutionWidth")
            for (const [typed, stored, shown] of [["12000", "0", ""], ["abc", "0", ""], ["-1", "0", ""],
                                                  ["0", "0", "0"], ["9999", "9999", "9999"]]) {
                field.forceActiveFocus(Qt.TabFocusReason)
                keyClick(Qt.Key_Return)
                field.selectAll()
                keyClick(Qt.Key_Delete)
                keyClick(Qt.Key_Escape)
                field.forceActiveFocus(Qt.TabFocusReason)
                keyClick(Qt.Key_Return)
                for (const ch of typed)
                    keyClick(ch)
                keyClick(Qt.Key_Return)
                compare(Vexlin.settings.customResolutionWidth, Number(stored), typed)
                compare(field.text, shown, typed)
            }
            Vexlin.settings.windowType = 3
        }

        function test_preset_custom_shows_renderer_row_and_sets_the_window() {
            const page = open(1)
            verify(!Pages.shown(Pages.find(page, "openPlaceboSettings")))
            Pages.choose(this, Pages.find(page, "videoPreset"), 5)
            compare(Vexlin.window.videoPreset, 5)
            compare(Vexlin.settings.videoPreset, 5)
            verify(Pages.shown(Pages.find(page, "openPlaceboSettings")))
            mouseClick(Pages.find(page, "openPlaceboSettings"))
            compare(root.opened, ["placebo"])
            Pages.choose(this, Pages.find(page, "videoPreset"), 2)
        }

        function test_one_auto_connect_console_and_streamer_mode() {
            Vexlin.addRegisteredHost("001122aabbcc", "Sala", true)
            Vexlin.addRegisteredHost("00112233dd01", "Quarto", false)
            Vexlin.settings.autoConnectMac = ""
            const page = open(4)
            const first = Pages.find(page, "autoConnect-0")
            const second = Pages.find(page, "autoConnect-1")
            mouseClick(first)
            verify(first.checked && !second.checked)
            mouseClick(second)
            verify(!first.checked && second.checked)
            compare(Vexlin.settings.autoConnectMac, Vexlin.settings.registeredHosts[1].mac)
            mouseClick(second)
            compare(Vexlin.settings.autoConnectMac, "000000000000")
            verify(Pages.find(page, "registeredHostText-0").text.indexOf(Vexlin.settings.registeredHosts[0].mac) >= 0)
            Vexlin.settings.streamerMode = true
            verify(Pages.find(page, "registeredHostText-0").text.indexOf("hidden") === 0)
            Vexlin.settings.streamerMode = false
            mouseClick(Pages.find(page, "registerNew"))
            compare(root.opened, ["regist:255.255.255.255:true"])
        }

        function test_clear_token_empties_the_four_keys() {
            Vexlin.settings.consoleNetRefreshToken = "r"
            Vexlin.settings.consoleNetAuthToken = "a"
            Vexlin.settings.consoleNetAuthTokenExpiry = "e"
            Vexlin.settings.consoleNetAccountId = "i"
            const page = open(7)
            const clear = Pages.find(page, "consoleNetClear")
            verify(clear.activeFocus)
            verify(!Pages.shown(Pages.find(page, "consoleNetLogin")))
            mouseClick(clear)
            for (const p of ["consoleNetRefreshToken", "consoleNetAuthToken", "consoleNetAuthTokenExpiry",
                             "consoleNetAccountId"])
                compare(Vexlin.settings[p], "", p)
            tryVerify(() => Pages.find(page, "consoleNetLogin").activeFocus)
        }

        function test_log_folder_opens_as_that_folder() {
            const page = open(0)
            const dir = Vexlin.settings.logDirectory
            verify(dir.indexOf("a#b") >= 0, dir)
            mouseClick(Pages.find(page, "openLogDirectory"))
            compare(Vexlin.openedUrls.length, 1)
            compare(Vexlin.openedUrls[0].indexOf("%23"), Vexlin.openedUrls[0].indexOf("a%23b") + 1)
            compare(decodeURIComponent(Vexlin.openedUrls[0].replace("file://", "")), dir)
        }

        function test_config_shows_the_default_profile() {
            Vexlin.settings.currentProfile = ""
            const page = open(8)
            compare(Pages.find(page, "currentProfile").text, "Current Profile: default")
            keyClick(Qt.Key_Return)
            compare(root.opened, ["profile"])
        }

        function test_controller_capture_hand_over_and_steam_controller() {
            const page = open(6)
            mouseClick(Pages.find(page, "changeControllerMapping"))
            compare(Vexlin.calls, ["beginControllerMapping:false"])
            Vexlin.reportMappingInProgress(true, false)
            tryCompare(root, "opened", ["mapping"])
            compare(Vexlin.calls, ["beginControllerMapping:false"])
            Vexlin.reportMappingInProgress(false, false)
            Vexlin.clearCalls()
            // The capture pop-up's closing transition ends first.
            wait(400)
            mouseClick(Pages.find(page, "resetControllerMapping"))
            compare(Vexlin.calls, ["beginControllerMapping:true"])
            Vexlin.reportSteamController()
            tryCompare(Vexlin, "calls", ["beginControllerMapping:true"])
            keyClick(Qt.Key_Return)
            tryVerify(() => Pages.find(page, "resetControllerMapping").activeFocus)
        }
    
        function test_key_capture_and_the_key_grid() {
            const page = open(5)
            const entries = Vexlin.settings.controllerMapping
            const first = Pages.find(page, "key-" + entries[0].buttonValue)
            first.forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Right)
            verify(Pages.find(page, "key-" + entries[1].buttonValue).activeFocus)
            keyClick(Qt.Key_Down)
            verify(Pages.find(page, "key-" + entries[4].buttonValue).activeFocus)
            keyClick(Qt.Key_Return)
            keyPress(Qt.Key_G)
            keyRelease(Qt.Key_G)
            tryVerify(() => Pages.find(page, "key-" + entries[4].buttonValue).activeFocus)
            compare(Pages.find(page, "key-" + entries[4].buttonValue).text, "G")
            const stored = Vexlin.settings.controllerMapping.find(e => e.buttonValue === entries[4].buttonValue)
            compare(stored.keyName, "G")
            Vexlin.settings.clearKeyMapping()
        }

        function test_focus_scrolls_into_view_and_arrows_fling() {
            const page = createTemporaryObject(shortPage, root)
            waitForRendering(page)
            for (let i = 0; i < 3; i++)
                keyClick(Qt.Key_PageDown)
            compare(page.currentTab, 3)
            const tab = page.currentPage
            verify(tab.contentHeight > tab.height)
            compare(tab.contentY, 0)
            // The last check box of the page, far below: focusing it scrolls the least amount.
            const stats = tab.contentItem.children[0].children[tab.contentItem.children[0].children.length - 2]
            stats.forceActiveFocus(Qt.TabFocusReason)
            tryVerify(() => tab.contentY > 0)
            compare(tab.contentY, Math.min(tab.contentHeight - tab.height,
                                           stats.mapToItem(tab.contentItem, 0, 0).y + stats.height - tab.height))
            // An Up no control takes flings the page up while it can scroll up.
            page.forceActiveFocus()
            const before = tab.contentY
            keyClick(Qt.Key_Up)
            tryVerify(() => tab.contentY < before)
            tryVerify(() => !tab.moving)
            tab.contentY = 0
            keyClick(Qt.Key_Up)
            wait(50)
            compare(tab.contentY, 0)
        }
    }
}
