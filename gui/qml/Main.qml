// The root of the interface: the view stack, the stream settings panels, the global dialogs, the
// error toast and the functions every view and dialog reaches as "root.".
import QtQuick
import QtQuick.Window
import QtQuick.Controls
import QtQuick.Controls.Material
import org.brookmill.vexlinox 1.0
import "shell"
import "views"

Item {
    id: root

    anchors.fill: parent

    property var restoreFocusItems: []
    property bool initialAsk: false
    // The information dialog is drawn in this window, which the portal window covers: the home
    // view keeps the portal hidden while it is open.
    readonly property bool infoDialogOpen: infoDialog.visible
    readonly property bool preferSeparateStreamSettingsWindows:
        !!Vexlin.window && Vexlin.window.runtimeRendererBackend === 1 && !!Vexlin.session
    property bool useSeparateStreamSettingsWindows: false
    // A product stream being brought back: the home and stream views keep the portal hidden and
    // show this text in its place, and the views change without a fade.
    readonly property bool reconnecting: reconnect.active
    readonly property string reconnectText: reconnect.text

    // Pages of the optional views; a view that is not part of this build leaves its entry empty.
    readonly property url productHomeViewUrl: Qt.resolvedUrl("views/ProductHomeView.qml")
    readonly property url streamViewUrl: Qt.resolvedUrl("views/StreamView.qml")
    readonly property url consoleListViewUrl: Qt.resolvedUrl("views/MainView.qml")
    readonly property url autoConnectViewUrl: Qt.resolvedUrl("views/AutoConnectView.qml")
    readonly property url consoleNetViewUrl: Qt.resolvedUrl("views/ConsoleNetView.qml")

    Material.theme: Material.Dark
    Material.accent: "#00a7ff"

    function windowCall(name, ...args) {
        const w = Vexlin.window
        if (w && typeof w[name] === "function")
            return w[name](...args)
        return undefined
    }

    function productMode() { return !!Vexlin.productMode }

    function controllerButton(name) {
        let kind = "deck"
        const controllers = Vexlin.controllers || []
        for (let i = 0; i < controllers.length; ++i) {
            if (controllers[i] && controllers[i].consolePad) {
                kind = "pad"
                break
            }
        }
        return "image://svg/button-%1#%2".arg(kind).arg(name)
    }

    function grabInput(item) {
        windowCall("grabInput")
        restoreFocusItems.push(Window.activeFocusItem)
        if (item)
            item.forceActiveFocus(Qt.TabFocusReason)
    }

    // Every release pairs with an earlier grab: a surplus release leaves the window's count alone.
    function releaseInput() {
        if (restoreFocusItems.length === 0)
            return
        windowCall("releaseInput")
        const item = restoreFocusItems[restoreFocusItems.length - 1]
        restoreFocusItems.pop()
        if (item && item.visible)
            item.forceActiveFocus(Qt.TabFocusReason)
    }

    function autoRegister(auto, host, gen5) {
        if (auto)
            Vexlin.autoRegister()
        else
            showRegistDialog(host, gen5)
    }

    function openDisplaySettings() {
        if (preferSeparateStreamSettingsWindows)
            useSeparateStreamSettingsWindows = true
        panels.openPanel(panels.display)
    }

    function openPlaceboSettings() {
        if (!panels.anyOpen() && preferSeparateStreamSettingsWindows)
            useSeparateStreamSettingsWindows = true
        panels.openPanel(panels.placebo)
    }

    function showPlaceboColorMappingDialog() {
        if (panels.placebo.isOpen) {
            panels.closePanel(panels.placebo)
            panels.openPanel(panels.colorMapping)
        } else {
            pushPage("dialogs/PlaceboColorMappingDialog.qml")
        }
    }

    function closeDialog() {
        if (panels.display.isOpen) {
            panels.closePanel(panels.display)
        } else if (panels.placebo.isOpen) {
            panels.closePanel(panels.placebo)
        } else if (panels.colorMapping.isOpen) {
            panels.closePanel(panels.colorMapping)
            panels.openPanel(panels.placebo)
        } else if (stack.depth > 1) {
            stack.pop()
        }
    }

    function showMainView() {
        if (productMode()) {
            showProductHomeView()
            return
        }
        while (panels.anyOpen())
            closeDialog()
        if (stack.depth > 1)
            stack.pop(null)
        else
            stack.replace(stack.get(0), consoleListViewUrl)
    }

    function showStreamView() {
        if (reconnecting)
            stack.replace(null, streamViewUrl, {}, StackView.Immediate)
        else
            stack.replace(null, streamViewUrl)
    }
    function showProductHomeView() {
        if (reconnecting)
            stack.replace(null, productHomeViewUrl, {}, StackView.Immediate)
        else
            stack.replace(null, productHomeViewUrl)
    }
    // After a product stream's end, once the backend has chosen what follows it (a recovery
    // puts its launch loading on after the end is announced).
    function showHomeAfterStream() {
        if (!Vexlin.session)
            showProductHomeView()
    }
    function showConsoleNetView() { stack.replace(null, consoleNetViewUrl, {}, StackView.Immediate) }

    function pushPage(page, properties) {
        return stack.push(Qt.resolvedUrl(page), properties || {})
    }

    function showManualHostDialog() { pushPage("dialogs/ManualHostDialog.qml") }
    function showSettingsDialog() { pushPage("dialogs/SettingsDialog.qml") }
    function showDisplaySettingsDialog() { pushPage("dialogs/DisplaySettingsDialog.qml") }
    function showPlaceboSettingsDialog() { pushPage("dialogs/PlaceboSettingsDialog.qml") }
    function showProfileDialog() { pushPage("dialogs/ProfileDialog.qml") }
    function showRegistDialog(host, gen5) { pushPage("dialogs/RegistDialog.qml", { host: host, gen5: gen5 }) }
    function showConsolePinDialog(consoleIndex) { pushPage("dialogs/ConsolePinDialog.qml", { consoleIndex: consoleIndex }) }
    function showConsoleNetTokenDialog(consoleneturl, expired) {
        pushPage("dialogs/ConsoleNetTokenDialog.qml", { consoleneturl: consoleneturl, expired: expired })
    }

    function showControllerMappingDialog() {
        if (productMode())
            Vexlin.setProductPortalVisible(false)
        pushPage("dialogs/ControllerMappingDialog.qml")
    }

    function showKeyboardMappingDialog() {
        const top = stack.currentItem
        if (top && top.objectName === "productKeyboardMapping")
            return
        if (top && typeof top.closeProductSettings === "function")
            top.closeProductSettings()
        if (productMode())
            Vexlin.setProductPortalVisible(false)
        pushPage("dialogs/KeyboardMappingDialog.qml")
    }

    function captureControllerFromKeyboardMapping() {
        const under = stack.depth > 1 ? stack.get(stack.depth - 2) : null
        if (Vexlin.session && under && typeof under.openControllerMappingCapture === "function") {
            closeDialog()
            Qt.callLater(() => under.openControllerMappingCapture())
        } else {
            showControllerMappingDialog()
        }
    }

    function showConfirmDialog(title, text, callback, rejectCallback = null) {
        confirmDialog.title = title
        confirmDialog.text = text
        confirmDialog.callback = callback
        confirmDialog.rejectCallback = rejectCallback
        confirmDialog.restoreFocusItem = Window.activeFocusItem
        confirmDialog.open()
    }

    function showInfoDialog(title, text, reloadProductPortal) {
        infoDialog.title = title
        infoDialog.text = text
        infoDialog.reloadProductPortal = !!reloadProductPortal
        infoDialog.restoreFocusItem = Window.activeFocusItem
        infoDialog.open()
    }

    function showRemindDialog(title, text, remoteStream, callback) {
        remindDialog.title = title
        remindDialog.text = text
        remindDialog.remoteStream = remoteStream
        remindDialog.callback = callback
        remindDialog.restoreFocusItem = Window.activeFocusItem
        remindDialog.open()
    }

    function showRendererFallbackDialog(reason) {
        showInfoDialog(qsTr("Renderer Fallback"),
                       qsTr("Vulkan renderer initialization failed and Vantro switched to OpenGL.\n\nReason: %1").arg(reason),
                       false)
    }

    function showError(title, text) {
        errorTitle.text = title
        errorText.text = text
        errorHideTimer.restart()
    }

    function productSessionEnding() { return !!Vexlin.productSessionEnding }

    Component.onCompleted: {
        if (Vexlin.session)
            showStreamView()
        else if (stack.depth === 0 && productMode())
            showProductHomeView()
        else if (Vexlin.autoConnect && !productMode())
            stack.replace(stack.depth > 0 ? stack.get(0) : null, autoConnectViewUrl)
        else if (stack.depth === 0 && !productMode())
            stack.push(consoleListViewUrl, {}, StackView.Immediate)
    }

    // Behind the stack while there is no video to show.
    Pane {
        anchors.fill: parent
        visible: !(Vexlin.window && (Vexlin.window.hasVideo || Vexlin.window.keepVideo))
        background: Rectangle { color: root.productMode() ? "black" : root.Material.backgroundColor }
    }

    StackView {
        id: stack
        objectName: "stack"
        anchors.fill: parent
        hoverEnabled: false
        font.pixelSize: 20
        // Not through the root's url properties: those may not be set yet when the stack completes.
        initialItem: Qt.resolvedUrl(root.productMode() ? "views/ProductHomeView.qml" : "views/MainView.qml")

        replaceEnter: Transition { NumberAnimation { property: "opacity"; from: 0.01; to: 1.0; duration: 200 } }
        replaceExit: Transition { NumberAnimation { property: "opacity"; from: 1.0; to: 0.0; duration: 200 } }
    }

    ReconnectState {
        id: reconnect
    }

    StreamSettingsPanels {
        id: panels
        shell: root
    }

    GlobalDialog {
        id: infoDialog
        objectName: "infoDialog"
        shell: root

        property bool reloadProductPortal: false
        readonly property bool productStyle: root.productMode()

        accentColor: productStyle ? "#27b7ff" : root.Material.accent
        Material.accent: accentColor
        background: Rectangle {
            color: infoDialog.productStyle ? "#101e30" : "#424242"
            radius: infoDialog.productStyle ? 16 : 2
            border.width: infoDialog.productStyle ? 1 : 0
            border.color: "#30506d"
        }
        onRejected: close()
        onClosed: {
            if (reloadProductPortal) {
                reloadProductPortal = false
                Vexlin.retryProductPortal()
                Vexlin.setProductPortalVisible(true)
            }
        }

        DialogButton {
            objectName: "okButton"
            shell: root
            text: qsTr("OK")
            glyph: "cross"
            fill: infoDialog.accentColor
            onClicked: infoDialog.accept()
        }
    }

    ConfirmDialog {
        id: confirmDialog
        objectName: "confirmDialog"
        shell: root
    }

    RemindDialog {
        id: remindDialog
        objectName: "remindDialog"
        shell: root
    }

    Rectangle {
        id: errorToast
        objectName: "errorToast"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 30
        width: errorColumn.width + 40
        height: errorColumn.height + 20
        radius: 8
        color: root.Material.accent
        opacity: errorHideTimer.running ? 0.8 : 0.0
        visible: opacity > 0
        Behavior on opacity { NumberAnimation { duration: 500 } }

        Column {
            id: errorColumn
            anchors.centerIn: parent
            Label {
                id: errorTitle
                anchors.horizontalCenter: parent.horizontalCenter
                font.bold: true
                font.pixelSize: 24
            }
            Label {
                id: errorText
                anchors.horizontalCenter: parent.horizontalCenter
                font.pixelSize: 20
            }
        }

        ClockTimer {
            id: errorHideTimer
            interval: 2000
        }
    }

    Connections {
        target: Vexlin

        function onSessionChanged() {
            if (Vexlin.session) {
                if (root.productMode() && infoDialog.reloadProductPortal) {
                    infoDialog.reloadProductPortal = false
                    infoDialog.restoreFocusItem = null
                    infoDialog.close()
                }
                root.showStreamView()
            } else if (root.productMode() && !root.productSessionEnding()) {
                Qt.callLater(root.showHomeAfterStream)
            }
        }
        function onProductPortalRequested() { root.showProductHomeView() }
        function onSessionError(title, text) {
            if (!root.productMode() || Vexlin.session)
                return
            Vexlin.setProductPortalVisible(false)
            root.showInfoDialog(title, text, true)
        }
        function onShowConsoleNetView() { root.showConsoleNetView() }
        function onConsoleNetCredsExpired() {
            const s = Vexlin.settings
            s.consoleNetRefreshToken = ""
            s.consoleNetAuthToken = ""
            s.consoleNetAuthTokenExpiry = ""
            s.consoleNetAccountId = ""
            root.showConsoleNetTokenDialog("", true)
        }
        function onError(title, text) { root.showError(title, text) }
        function onRegistDialogRequested(host, gen5, duid) {
            if (!duid) {
                root.showRegistDialog(host, gen5)
                return
            }
            root.showConfirmDialog(qsTr("Registration Type"),
                gen5 ? qsTr("Would you like to use automatic registration?")
                     : qsTr("Would you like to use automatic registration (must be main Gen4 console registered to your ConsoleNet)?"),
                () => root.autoRegister(true, host, gen5),
                () => root.autoRegister(false, host, gen5))
        }
        function onWakeupStartInitiated() { stack.replace(null, root.autoConnectViewUrl, {}, StackView.Immediate) }
    }

    // The menu request that closed the keyboard-mapping page is sent again for the view under it
    // once the page's pop transition has ended: a view ignores the menu key while it activates.
    Connections {
        id: menuAfterPop
        target: stack
        property bool pending: false
        function resend() {
            Qt.callLater(() => {
                if (!pending || stack.busy)
                    return
                pending = false
                if (Vexlin.window)
                    Vexlin.window.menuRequested()
            })
        }
        function onBusyChanged() { if (!stack.busy) resend() }
    }

    Connections {
        target: Vexlin.window
        ignoreUnknownSignals: true

        function onMenuRequested() {
            const top = stack.currentItem
            if (top && top.objectName === "productKeyboardMapping") {
                root.closeDialog()
                menuAfterPop.pending = true
                menuAfterPop.resend()
            }
        }
        function onKeyboardMappingRequested() {
            if (root.productMode() && !root.productSessionEnding())
                root.showKeyboardMappingDialog()
        }
    }
}
