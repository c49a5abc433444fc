// The product settings overlay: a scrollable bar of everyday controls at the bottom and one open
// section above it (post-processing, display, audio). It holds at most one window input grab.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import org.brookmill.vexlinox 1.0
import "product"

FocusScope {
    id: panel

    property bool streamActive: false
    property bool timerVisible: true
    property bool interfaceInputGrabbed: false
    property string activeSection: ""

    signal timerVisibilityChanged(bool visible)
    signal keyboardMappingRequested()
    signal stopSessionRequested()

    readonly property var session: Vexlin.session
    readonly property var window: Vexlin.window
    readonly property int preset: window && window.videoPreset !== undefined ? window.videoPreset : 1
    readonly property int videoMode: window && window.videoMode !== undefined ? window.videoMode : 0
    readonly property alias scrollArea: scroll
    readonly property alias closeButton: closeButton

    anchors.fill: parent
    visible: false
    z: 1000

    Material.theme: Material.Dark
    Material.accent: "#00a7ff"

    function windowCall(name) {
        const w = Vexlin.window
        if (w && typeof w[name] === "function")
            w[name]()
    }

    function grabInterfaceInput() {
        if (interfaceInputGrabbed)
            return
        windowCall("grabInput")
        interfaceInputGrabbed = true
    }

    function releaseInterfaceInput() {
        if (!interfaceInputGrabbed)
            return
        interfaceInputGrabbed = false
        windowCall("releaseInput")
    }

    function open() {
        if (visible)
            return
        grabInterfaceInput()
        activeSection = ""
        visible = true
        if (Vexlin.settings && typeof Vexlin.settings.refreshAudioDevices === "function")
            Vexlin.settings.refreshAudioDevices()
        forceActiveFocus(Qt.PopupFocusReason)
        Qt.callLater(() => { if (panel.visible) closeButton.forceActiveFocus(Qt.TabFocusReason) })
    }

    function close() {
        if (!visible)
            return
        activeSection = ""
        visible = false
        releaseInterfaceInput()
    }

    function toggle() {
        if (visible)
            close()
        else
            open()
    }

    function dismissOneLevel() {
        if (activeSection === "") {
            close()
            return
        }
        const button = activeSection === "post" ? postButton
            : activeSection === "display" ? displayButton
            : activeSection === "audio" ? audioButton : controlsButton
        activeSection = ""
        Qt.callLater(() => button.forceActiveFocus(Qt.TabFocusReason))
    }

    function openSection(section, initialItem) {
        if (activeSection === section) {
            activeSection = ""
            return
        }
        activeSection = section
        Qt.callLater(() => {
            const item = typeof initialItem === "function" ? initialItem() : initialItem
            if (item && item.visible && item.enabled)
                item.forceActiveFocus(Qt.TabFocusReason)
        })
    }

    function selectPostPreset(p) {
        window.videoPreset = p
        Vexlin.settings.videoPreset = p
    }

    function postPresetLabel() {
        switch (preset) {
        case 1: return qsTr("Padrão")
        case 2: return qsTr("Alta qualidade")
        case 3: return qsTr("HQ + Spatial")
        default: return qsTr("HQ + Adv Spatial")
        }
    }

    function connectionStatusText() {
        if (!streamActive || !session)
            return ""
        return (session.connected ? qsTr("Conectado") : qsTr("Conectando…")) + "<br>" + session.effectiveQuality
    }

    function ensurePrimaryVisible(item) {
        if (!scroll.visible || !item)
            return
        const p = item.mapToItem(scroll.contentItem, 0, 0)
        const left = p.x - 16
        const right = p.x + item.width + 16
        if (left < scroll.contentX)
            scroll.contentX = Math.max(0, left)
        else if (right > scroll.contentX + scroll.width)
            scroll.contentX = Math.max(0, Math.min(scroll.contentWidth - scroll.width, right - scroll.width))
    }

    function finite(v) { return (typeof v === "number" && isFinite(v)) ? v : 0 }

    // Return clicks, Left and Right walk the bar; a missing neighbour keeps the focus.
    function barKey(event, left, right, act) {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            if (act) act()
        } else if (event.key === Qt.Key_Left) {
            if (left && left.visible && left.enabled) left.forceActiveFocus(Qt.TabFocusReason)
        } else if (event.key === Qt.Key_Right) {
            if (right && right.visible && right.enabled) right.forceActiveFocus(Qt.TabFocusReason)
        } else {
            return
        }
        event.accepted = true
    }

    Keys.priority: Keys.BeforeItem
    Keys.onPressed: event => {
        if (event.key === Qt.Key_Escape) {
            dismissOneLevel()
            event.accepted = true
        } else if (event.key === Qt.Key_Menu) {
            close()
            event.accepted = true
        }
    }

    Component.onDestruction: releaseInterfaceInput()

    Rectangle {
        objectName: "panelBackdrop"
        anchors.fill: parent
        gradient: Gradient {
            GradientStop { position: 0.0; color: "#00000000" }
            GradientStop { position: 0.48; color: "#18000000" }
            GradientStop { position: 0.72; color: "#a02b2b2b" }
            GradientStop { position: 1.0; color: "#f22b2b2b" }
        }
        MouseArea { anchors.fill: parent; onClicked: panel.close() }
    }

    component BarButton: Button {
        flat: true
        focusPolicy: Qt.StrongFocus
        anchors.verticalCenter: parent ? parent.verticalCenter : undefined
        Material.background: activeFocus || (checkable && checked) ? Material.accent : "transparent"
        onActiveFocusChanged: if (activeFocus) panel.ensurePrimaryVisible(this)
    }
    component BarSeparator: ToolSeparator { anchors.verticalCenter: parent ? parent.verticalCenter : undefined }

    Item {
        id: bar
        objectName: "productBar"
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
        height: 190

        Flickable {
            id: scroll
            objectName: "productBarScroll"
            anchors { left: parent.left; leftMargin: 20; bottom: parent.bottom; bottomMargin: 28 }
            anchors.right: statsBlock.visible ? statsBlock.left : parent.right
            anchors.rightMargin: 16
            height: 132
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            flickableDirection: Flickable.HorizontalFlick
            contentWidth: barRow.width + 12
            contentHeight: height
            interactive: true

            WheelHandler {
                acceptedDevices: PointerDevice.Mouse | PointerDevice.TouchPad
                onWheel: event => {
                    const step = event.pixelDelta.y !== 0 ? event.pixelDelta.y : event.angleDelta.y / 120 * 72
                    scroll.contentX = Math.max(0, Math.min(Math.max(0, scroll.contentWidth - scroll.width), scroll.contentX - step))
                    event.accepted = true
                }
            }

            Row {
                id: barRow
                height: parent.height
                spacing: 4

                BarButton {
                    id: closeButton
                    objectName: "productPanelCloseButton"
                    width: 64
                    text: "×"
                    font.pixelSize: 46
                    focusPolicy: Qt.TabFocus | Qt.StrongFocus
                    onClicked: panel.close()
                    Keys.onPressed: event => panel.barKey(event, panel.streamActive ? stopButton : controlsButton, volumeSlider, panel.close)
                }
                BarSeparator {}
                Column {
                    anchors.verticalCenter: parent.verticalCenter
                    Slider {
                        id: volumeSlider
                        objectName: "productVolume"
                        width: 86
                        height: 88
                        orientation: Qt.Vertical
                        from: 0; to: 128; stepSize: 1
                        value: Vexlin.settings ? Vexlin.settings.audioVolume : 0
                        onMoved: Vexlin.settings.audioVolume = Math.round(value)
                        onActiveFocusChanged: if (activeFocus) panel.ensurePrimaryVisible(this)
                        Keys.onPressed: event => panel.barKey(event, closeButton, panel.streamActive ? micButton : postButton, null)
                    }
                    Label {
                        objectName: "productVolumeLabel"
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: Math.round(volumeSlider.value / 128 * 100) + "%"
                    }
                }
                BarSeparator {}
                BarButton {
                    id: micButton
                    objectName: "productMicButton"
                    visible: panel.streamActive
                    text: qsTr("Microfone")
                    checkable: false
                    enabled: !!panel.session && panel.session.connected
                    checked: !!panel.session && !panel.session.muted
                    Material.background: activeFocus || checked ? Material.accent : "transparent"
                    onClicked: if (panel.session && panel.session.connected) panel.session.muted = !panel.session.muted
                    Keys.onPressed: event => panel.barKey(event, volumeSlider, zoomButton, () => micButton.clicked())
                }
                BarButton {
                    id: zoomButton
                    objectName: "productZoomButton"
                    visible: panel.streamActive
                    text: qsTr("Zoom")
                    checked: panel.videoMode === 2
                    Material.background: activeFocus || checked ? Material.accent : "transparent"
                    onClicked: panel.window.videoMode = panel.videoMode === 2 ? 0 : 2
                    Keys.onPressed: event => panel.barKey(event, micButton, stretchButton, () => zoomButton.clicked())
                }
                BarButton {
                    id: stretchButton
                    objectName: "productStretchButton"
                    visible: panel.streamActive
                    text: qsTr("Esticar")
                    checked: panel.videoMode === 1
                    Material.background: activeFocus || checked ? Material.accent : "transparent"
                    onClicked: panel.window.videoMode = panel.videoMode === 1 ? 0 : 1
                    Keys.onPressed: event => panel.barKey(event, zoomButton, postButton, () => stretchButton.clicked())
                }
                BarSeparator { visible: panel.streamActive }
                BarButton {
                    id: postButton
                    objectName: "productPostButton"
                    text: qsTr("Pós: %1").arg(panel.postPresetLabel())
                    checked: panel.activeSection === "post"
                    Material.background: activeFocus || checked ? Material.accent : "transparent"
                    onClicked: panel.openSection("post", () => postSection.buttonForPreset(panel.preset))
                    Keys.onPressed: event => panel.barKey(event, panel.streamActive ? stretchButton : volumeSlider, displayButton, () => postButton.clicked())
                }
                BarButton {
                    id: displayButton
                    objectName: "productDisplayButton"
                    text: qsTr("Tela")
                    icon.source: "qrc:/icons/settings-20px.svg"
                    checked: panel.activeSection === "display"
                    Material.background: activeFocus || checked ? Material.accent : "transparent"
                    onClicked: panel.openSection("display", () => displaySection.monitorList)
                    Keys.onPressed: event => panel.barKey(event, postButton, audioButton, () => displayButton.clicked())
                }
                BarButton {
                    id: audioButton
                    objectName: "productAudioButton"
                    text: qsTr("Áudio")
                    checked: panel.activeSection === "audio"
                    Material.background: activeFocus || checked ? Material.accent : "transparent"
                    onClicked: panel.openSection("audio", () => audioSection.outputList)
                    Keys.onPressed: event => panel.barKey(event, displayButton, controlsButton, () => audioButton.clicked())
                }
                BarButton {
                    id: controlsButton
                    objectName: "productControlsButton"
                    text: qsTr("Controles")
                    onClicked: { panel.close(); panel.keyboardMappingRequested() }
                    Keys.onPressed: event => panel.barKey(event, audioButton, panel.streamActive ? stopButton : closeButton, () => controlsButton.clicked())
                }
                BarSeparator { visible: panel.streamActive }
                BarButton {
                    id: stopButton
                    objectName: "productStopButton"
                    visible: panel.streamActive
                    text: qsTr("Encerrar sessão")
                    Material.background: activeFocus ? "#b3261e" : "#71302c"
                    onClicked: { panel.close(); panel.stopSessionRequested() }
                    Keys.onPressed: event => panel.barKey(event, controlsButton, closeButton, () => stopButton.clicked())
                }
            }
        }

        Column {
            id: statsBlock
            objectName: "productStats"
            visible: panel.streamActive && !!panel.session
            width: 236
            anchors { right: parent.right; rightMargin: 24; verticalCenter: scroll.verticalCenter }
            spacing: 4
            Label {
                anchors.right: parent.right
                text: qsTr("%1 Mbps").arg(panel.finite(panel.session ? panel.session.measuredBitrate : 0).toFixed(1))
                color: panel.Material.accent; font.bold: true; font.pixelSize: 26
            }
            Label {
                objectName: "productConnectionStatus"
                anchors.right: parent.right
                horizontalAlignment: Text.AlignRight
                textFormat: Text.RichText
                text: panel.connectionStatusText()
            }
            Label {
                objectName: "productPacketLoss"
                anchors.right: parent.right
                text: qsTr("%1% perda de pacotes").arg((panel.finite(panel.session ? panel.session.averagePacketLoss : 0) * 100).toFixed(1))
                color: "#ef9a9a"; font.pixelSize: 14
            }
            Label {
                readonly property int dropped: panel.window ? panel.finite(panel.window.droppedFrames) : 0
                anchors.right: parent.right
                text: qsTr("%1 quadros descartados").arg(dropped)
                color: dropped !== 0 ? "#ef9a9a" : "#c8cad0"; font.pixelSize: 14
            }
        }
    }

    Rectangle {
        id: sectionPanel
        objectName: "productSectionPanel"
        anchors { horizontalCenter: parent.horizontalCenter; bottom: bar.top; bottomMargin: 4 }
        width: Math.min(980, Math.max(320, panel.width - 32))
        height: panel.activeSection === "audio" ? 190
            : panel.activeSection === "display" ? Math.min(380, Math.max(300, panel.height - 190 - 32)) : 126
        visible: panel.activeSection !== ""
        color: "#ee202125"
        radius: 10
        border.width: 1
        border.color: "#665f636b"
        clip: true

        MouseArea { anchors.fill: parent; acceptedButtons: Qt.LeftButton }

        PostSection {
            id: postSection
            anchors { fill: parent; margins: 18 }
            visible: panel.activeSection === "post"
            preset: panel.preset
            onPresetChosen: p => panel.selectPostPreset(p)
        }
        DisplaySection {
            id: displaySection
            anchors { fill: parent; margins: 18 }
            visible: panel.activeSection === "display"
            streamActive: panel.streamActive
            timerVisible: panel.timerVisible
            onTimerToggled: shown => {
                panel.timerVisible = shown
                panel.timerVisibilityChanged(shown)
            }
        }
        AudioSection {
            id: audioSection
            anchors { fill: parent; margins: 18 }
            visible: panel.activeSection === "audio"
        }
    }
}
