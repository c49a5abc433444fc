// The view over a running stream: loading and error screen, remaining time, notices, the stream
// menu or the product settings panel, statistics and the session's dialogs. Every input grab it
// takes is paired with one release.
import QtQuick
import QtQuick.Window
import QtQuick.Controls
import QtQuick.Controls.Material
import org.brookmill.vexlinox 1.0
import "stream"

Item {
    id: view
    objectName: "streamView"

    readonly property var hostWindow: Window.window
    property bool sessionError: false
    property bool sessionLoading: true
    property bool productTimerVisible: true
    property var restoreFocusItems: []
    readonly property bool useSeparateMenuWindow: !!Vexlin.window && Vexlin.window.runtimeRendererBackend === 1
    readonly property int streamMenuHeight: 200
    readonly property int audioVideoDisabled: Vexlin.settings ? Vexlin.settings.audioVideoDisabled : 0
    readonly property bool streamStatsVisible: !!Vexlin.settings && Vexlin.settings.showStreamStats
        && !menuController.open && !menuController.closing && !productSettings.visible
        && !sessionLoading && !sessionError && (audioVideoDisabled & 0x02) === 0
    property int separateMenuX: 0
    property int separateMenuY: 0
    property int separateMenuWidth: 0
    property int separateStatsX: 0
    property int separateStatsY: 0
    property int separateStatsWidth: 0
    property int separateStatsHeight: 0
    property int separateDialogX: 0
    property int separateDialogY: 0

    readonly property QtObject menuController: QtObject {
        property bool closing: false
        property bool open: false
        property real lastToggleTime: 0
    }
    readonly property alias controllerMappingCaptureDialog: captureDialog
    readonly property alias productSettings: productSettings
    readonly property alias remainingBox: remainingBox
    readonly property alias weakNetworkIcon: weakNetwork
    readonly property alias menuArea: menuArea
    readonly property alias menuWindow: menuWindow
    readonly property alias pinDialog: pinDialog
    readonly property alias pinWindow: pinWindow
    readonly property alias disconnectPopup: disconnectPopup
    readonly property alias disconnectWindow: disconnectWindow
    readonly property alias statsWindow: statsWindow

    function productMode() { return !!Vexlin.productMode }

    function grabInput(item) {
        Vexlin.window.grabInput()
        restoreFocusItems.push(hostWindow ? hostWindow.activeFocusItem : null)
        if (item)
            item.forceActiveFocus(Qt.TabFocusReason)
    }

    function releaseInput() {
        Vexlin.window.releaseInput()
        const item = restoreFocusItems.pop()
        if (item && item.visible)
            item.forceActiveFocus(Qt.TabFocusReason)
    }

    function updateSeparateMenuGeometry() {
        if (!hostWindow)
            return
        const corner = view.mapToGlobal(0, 0)
        if (!useSeparateMenuWindow)
            return
        separateMenuX = Math.round(corner.x)
        separateMenuY = Math.round(corner.y + view.height - streamMenuHeight)
        separateMenuWidth = Math.round(view.width)
        separateStatsX = Math.round(corner.x)
        separateStatsY = Math.round(corner.y)
        separateStatsWidth = Math.round(view.width)
        separateStatsHeight = Math.round(view.height)
    }

    function updateSeparateDialogGeometry(width, height) {
        if (!useSeparateMenuWindow || !hostWindow)
            return
        separateDialogX = Math.round(hostWindow.x + (hostWindow.width - width) / 2)
        separateDialogY = Math.round(hostWindow.y + (hostWindow.height - height) / 2)
    }

    function formatRemaining(seconds) {
        const s = Math.max(0, Math.floor(seconds))
        const pad = v => (v < 10 ? "0" : "") + v
        return "%1:%2:%3".arg(pad(Math.floor(s / 3600))).arg(pad(Math.floor(s / 60) % 60)).arg(pad(s % 60))
    }

    function openControllerMappingCapture() {
        captureDialog.handoffToMapping = false
        captureDialog.steamManaged = false
        captureDialog.open()
    }

    function closeProductSettings() { productSettings.close() }

    // The stream menu: open, closing (sliding out) and closed. A toggle while the closing slide
    // runs opens it again and takes a new grab; the close already released the earlier one.
    function toggleStreamMenu() {
        const now = Date.now()
        if (now - menuController.lastToggleTime < 200)
            return
        menuController.lastToggleTime = now
        if (menuController.open) {
            closeStreamMenu()
            return
        }
        if (useSeparateMenuWindow) {
            updateSeparateMenuGeometry()
            grabInput(null)
        } else if (menuArea.visible) {
            grabInput(menuContent.initialFocusItem)
        }
        menuController.open = true
        menuController.closing = false
    }

    function closeStreamMenu() {
        if (!menuController.open || menuController.closing)
            return
        menuController.closing = true
        menuController.open = false
        releaseInput()
    }

    function anySessionFormOpen() {
        return pinDialog.visible || pinWindow.visible || disconnectPopup.visible || disconnectWindow.visible
    }

    function returnToPortalOrMain() {
        if (productMode())
            Vexlin.returnToProductPortal()
        else
            root.showMainView()
    }

    // The stack's activation signals are not delivered to every replaced item; its status is.
    readonly property int stackStatus: StackView.status
    onStackStatusChanged: {
        if (!Vexlin.window)
            return
        if (stackStatus === StackView.Activating || stackStatus === StackView.Active)
            Vexlin.window.keepVideo = true
        else if (stackStatus === StackView.Inactive)
            Vexlin.window.keepVideo = false
    }

    Component.onCompleted: updateSeparateMenuGeometry()
    onWidthChanged: updateSeparateMenuGeometry()
    onHeightChanged: updateSeparateMenuGeometry()
    onUseSeparateMenuWindowChanged: updateSeparateMenuGeometry()

    Connections {
        target: view.hostWindow
        function onXChanged() { view.updateSeparateMenuGeometry() }
        function onYChanged() { view.updateSeparateMenuGeometry() }
        function onWidthChanged() { view.updateSeparateMenuGeometry() }
        function onHeightChanged() { view.updateSeparateMenuGeometry() }
        function onVisibleChanged() { view.updateSeparateMenuGeometry() }
    }

    LoadingLayer {
        id: loadingLayer
        objectName: "streamLoadingLayer"
        anchors.fill: parent
        view: view
        onErrorAcknowledged: view.returnToPortalOrMain()
        onCloseClicked: {
            Vexlin.retryProductPortal()
            Vexlin.setProductPortalVisible(true)
            Vexlin.returnToProductPortal()
        }
    }

    Rectangle {
        id: remainingBox
        objectName: "remainingTimeBox"
        readonly property var indicator: Vexlin.settings ? Vexlin.settings.profileIndicator : ({})
        readonly property real timerX: indicator && indicator.timerX !== undefined ? indicator.timerX : 0
        readonly property real timerY: indicator && indicator.timerY !== undefined ? indicator.timerY : 0
        radius: 6
        color: "#cc111111"
        border.width: 1
        border.color: "#66ffffff"
        height: 44
        width: Math.ceil(Math.max(132, remainingText.implicitWidth + 28))
        x: Math.round(Math.max(0, view.width - width) * timerX / 100)
        y: Math.round(Math.max(0, view.height - height) * timerY / 100)
        z: 2
        visible: view.productMode() && view.productTimerVisible && !!Vexlin.session
            && !view.sessionLoading && !view.sessionError && Vexlin.productRemainingSeconds >= 0
        Label {
            id: remainingText
            objectName: "remainingTimeText"
            anchors.centerIn: parent
            color: "white"
            font.bold: true
            font.pixelSize: 22
            text: view.formatRemaining(Vexlin.productRemainingSeconds)
        }
    }

    Column {
        id: cantDisplay
        objectName: "cantDisplayNotice"
        anchors.centerIn: parent
        spacing: 30
        z: 3
        opacity: Vexlin.window && Vexlin.window.hasVideo && Vexlin.session && Vexlin.session.cantDisplay ? 1 : 0
        visible: opacity !== 0
        Behavior on opacity { NumberAnimation { duration: 250 } }
        property bool holdsGrab: false
        onVisibleChanged: {
            if (visible && !holdsGrab) {
                view.closeStreamMenu()
                holdsGrab = true
                view.grabInput(goHomeButton)
            } else if (!visible && holdsGrab) {
                holdsGrab = false
                view.releaseInput()
            }
        }
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTr("The screen contains content that can't be displayed using Remote Stream.")
        }
        Button {
            id: goHomeButton
            anchors.horizontalCenter: parent.horizontalCenter
            height: 60
            text: qsTr("Go to Home Screen")

            Material.background: activeFocus ? Material.accent : undefined
            onClicked: Vexlin.sessionGoHome()
            Keys.onReturnPressed: Vexlin.sessionGoHome()
            Keys.onEscapePressed: Vexlin.sessionGoHome()
        }
    }

    RoundButton {
        id: weakNetwork
        objectName: "weakNetworkIcon"
        readonly property bool lossHigh: !!Vexlin.session && !!Vexlin.settings
            && Vexlin.session.averagePacketLoss > Vexlin.settings.wifiDroppedNotif * 0.01
        anchors { top: parent.top; right: parent.right; margins: 40 }
        padding: 20
        icon.source: "qrc:/icons/discover-off-24px.svg"
        icon.width: 50
        icon.height: 50
        checkable: true
        checked: true
        focusPolicy: Qt.NoFocus
        Material.background: Material.accent
        // Whether the timer runs, without the moment of "stopped" inside each re-arm: restart()
        // stops and starts the timer, and a binding to `running` would start the opacity
        // animation over at every loss update, so the icon would never settle at 0.7.
        property bool shown: false
        function followTimer() { shown = weakTimer.running }
        opacity: shown ? 0.7 : 0
        visible: opacity !== 0 || shown
        z: 3
        Behavior on opacity { NumberAnimation { duration: 400 } }
        Timer {
            id: weakTimer
            interval: 400
            running: weakNetwork.lossHigh
            onRunningChanged: {
                if (running)
                    weakNetwork.shown = true
                else
                    Qt.callLater(weakNetwork.followTimer)
            }
        }
        Connections {
            target: Vexlin.session
            ignoreUnknownSignals: true
            function onAveragePacketLossChanged() { if (weakNetwork.lossHigh) weakTimer.restart() }
        }
    }

    Item {
        objectName: "inlineStats"
        anchors.fill: parent
        z: 4
        visible: view.streamStatsVisible && !view.useSeparateMenuWindow
        Loader { anchors.fill: parent; active: parent.visible; sourceComponent: StatsContent {} }
    }

    Window {
        id: statsWindow
        objectName: "statsWindow"
        flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowTransparentForInput
        modality: Qt.NonModal
        color: "transparent"
        transientParent: view.hostWindow
        x: view.separateStatsX
        y: view.separateStatsY
        width: Math.max(1, view.separateStatsWidth)
        height: Math.max(1, view.separateStatsHeight)
        visible: view.streamStatsVisible && view.useSeparateMenuWindow
        Material.theme: Material.Dark
        Loader { anchors.fill: parent; active: statsWindow.visible; sourceComponent: StatsContent {} }
    }

    // The inline stream menu (Vulkan): slides up from the bottom edge.
    Item {
        id: menuArea
        objectName: "streamMenuArea"
        readonly property real targetY: view.menuController.open ? view.height - view.streamMenuHeight : view.height
        width: parent.width
        height: view.streamMenuHeight
        y: view.height
        z: 5
        visible: !view.useSeparateMenuWindow && (view.menuController.open || view.menuController.closing)
        enabled: view.menuController.open
        // Every change of direction starts a new slide from where the bar is; only a slide that
        // ends with the menu closed ends the closing state.
        onTargetYChanged: {
            menuSlide.stop()
            menuSlide.to = targetY
            menuSlide.start()
        }
        NumberAnimation {
            id: menuSlide
            target: menuArea
            property: "y"
            duration: 250
            onFinished: if (!view.menuController.open) view.menuController.closing = false
        }
        onVisibleChanged: if (visible) view.grabInput(menuContent.initialFocusItem)

        StreamMenuContent {
            id: menuContent
            anchors.fill: parent
            active: !view.useSeparateMenuWindow
            onCloseRequested: view.closeStreamMenu()
            onDisplaySettingsRequested: { view.closeStreamMenu(); root.openDisplaySettings() }
            onPlaceboSettingsRequested: { view.closeStreamMenu(); root.openPlaceboSettings() }
            onMainViewRequested: root.showMainView()
        }
    }

    StreamMenuWindow {
        id: menuWindow
        transientParent: view.hostWindow
        x: view.separateMenuX
        targetY: view.menuController.open ? view.separateMenuY : view.separateMenuY + 200
        width: view.separateMenuWidth > 0 ? view.separateMenuWidth : Math.max(1, view.width)
        height: 200
        open: view.useSeparateMenuWindow && view.menuController.open
        closing: view.useSeparateMenuWindow && view.menuController.closing
        onCloseRequested: view.closeStreamMenu()
        onDisplaySettingsRequested: { view.closeStreamMenu(); root.openDisplaySettings() }
        onPlaceboSettingsRequested: { view.closeStreamMenu(); root.openPlaceboSettings() }
        onMainViewRequested: root.showMainView()
        onCloseAnimationFinished: {
            if (view.hostWindow)
                view.hostWindow.requestActivate()
            view.menuController.closing = false
        }
    }

    CaptureDialog { id: captureDialog; objectName: "captureDialog"; view: view }
    PinDialog { id: pinDialog; objectName: "pinDialog"; view: view }
    PinWindow { id: pinWindow; objectName: "pinWindow"; view: view; transientParent: view.hostWindow }
    DisconnectWindow { id: disconnectWindow; objectName: "disconnectWindow"; view: view; transientParent: view.hostWindow }

    Popup {
        id: disconnectPopup
        objectName: "disconnectPopup"
        property int closeAction: 0
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        padding: 30
        onAboutToShow: closeAction = 0
        onOpened: view.grabInput(disconnectContent.sleepButton)
        onClosed: {
            view.releaseInput()
            if (closeAction !== 0)
                Vexlin.stopSession(closeAction === 1)
        }
        DisconnectContent {
            id: disconnectContent
            onChosen: action => { disconnectPopup.closeAction = action; disconnectPopup.close() }
            onDismissed: disconnectPopup.close()
        }
    }

    ProductSettingsPanel {
        id: productSettings
        objectName: "productSettingsPanel"
        streamActive: true
        timerVisible: view.productTimerVisible
        onTimerVisibilityChanged: shown => view.productTimerVisible = shown
        onKeyboardMappingRequested: root.showKeyboardMappingDialog()
        onStopSessionRequested: Vexlin.returnToProductPortal()
    }

    ClockTimer {
        id: closeTimer
        interval: 2000
        onTriggered: view.returnToPortalOrMain()
    }

    Connections {
        target: Vexlin
        function onSessionChanged() {
            if (Vexlin.session || view.productMode())
                return
            if (loadingLayer.errorTitle !== "")
                closeTimer.start()
            else
                root.showMainView()
        }
        function onSessionError(title, text) {
            if (view.productMode())
                Vexlin.setProductPortalVisible(false)
            view.sessionError = true
            view.sessionLoading = false
            loadingLayer.errorTitle = title
            loadingLayer.errorText = text
            if (!view.productMode())
                closeTimer.start()
        }
        function onSessionPinDialogRequested() {
            if (pinDialog.visible || pinWindow.visible)
                return
            view.closeStreamMenu()
            if (view.useSeparateMenuWindow) {
                pinWindow.open()
            } else {
                pinDialog.prepare()
                pinDialog.open()
            }
        }
        function onSessionStopDialogRequested() {
            if (view.productMode()) {
                Vexlin.stopSession(false)
                return
            }
            if (disconnectPopup.visible || disconnectWindow.visible)
                return
            view.closeStreamMenu()
            if (view.useSeparateMenuWindow)
                disconnectWindow.open()
            else
                disconnectPopup.open()
        }
    }

    Connections {
        target: Vexlin.window
        ignoreUnknownSignals: true
        function onHasVideoChanged() {
            if (Vexlin.window.hasVideo)
                view.sessionLoading = false
        }
        function onMenuRequested() {
            if (view.productMode()) {
                if (view.StackView.status !== StackView.Active || Vexlin.productSessionEnding)
                    return
                if (captureDialog.visible || view.anySessionFormOpen())
                    return
                productSettings.toggle()
                return
            }
            if (view.anySessionFormOpen())
                return
            view.toggleStreamMenu()
        }
    }

    Connections {
        target: Vexlin.session
        ignoreUnknownSignals: true
        function onConnectedChanged() {
            if ((view.audioVideoDisabled & 0x02) !== 0)
                view.sessionLoading = false
        }
    }
}
