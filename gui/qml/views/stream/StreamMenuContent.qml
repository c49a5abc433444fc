// The stream menu bar: leaving the stream, volume, microphone, video placement, renderer preset,
// the settings panels and the connection status. Used inline (Vulkan) and by StreamMenuWindow.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import org.brookmill.vexlinox 1.0

Item {
    id: content

    property bool windowForm: false
    property bool active: true
    readonly property Item initialFocusItem: closeButton

    signal closeRequested()
    signal displaySettingsRequested()
    signal placeboSettingsRequested()
    signal mainViewRequested()

    readonly property var session: Vexlin.session
    readonly property var window: Vexlin.window
    readonly property int videoMode: window && window.videoMode !== undefined ? window.videoMode : 0
    readonly property int preset: window && window.videoPreset !== undefined ? window.videoPreset : 1
    readonly property bool zoomMode: videoMode === 2

    function volumeLabel(v) { return Math.round(v / 128 * 100) + qsTr("% Volume") }

    function zoomLabel(v) {
        if (v === -1)
            return qsTr("No Black Bars")
        return (v >= 0 ? v + 1 : v).toFixed(2) + " x"
    }

    function finite(v) { return (typeof v === "number" && isFinite(v)) ? v : 0 }

    function connectionText() {
        if (!session)
            return ""
        if (Vexlin.productMode)
            return session.connected ? qsTr("Conectado") : qsTr("Conectando…")
        const host = Vexlin.settings && Vexlin.settings.streamerMode ? qsTr("hidden") : session.host
        return (session.connected ? qsTr("Connected to <b>%1</b>") : qsTr("Connecting to <b>%1</b>")).arg(host)
    }

    function selectPreset(p) {
        window.videoPreset = p
        Vexlin.settings.videoPreset = p
    }

    function setMode(mode) { window.videoMode = videoMode === mode ? 0 : mode }

    function toggleMic() {
        if (session && session.connected)
            session.muted = !session.muted
    }

    function closeClicked() {
        if (session)
            window.close()
        else
            mainViewRequested()
    }

    function openDisplay(byReturn) {
        if (windowForm || byReturn)
            displaySettingsRequested()
        else
            root.openDisplaySettings()
    }

    function openPlacebo(byReturn) {
        if (windowForm || byReturn)
            placeboSettingsRequested()
        else
            root.openPlaceboSettings()
    }

    // Escape closes, Return acts, Left and Right walk the row; no neighbour keeps the focus.
    function handleKey(event, item, left, right, act) {
        if (event.key === Qt.Key_Escape) {
            closeRequested()
        } else if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            if (act)
                act()
        } else if (event.key === Qt.Key_Left) {
            if (left && left.visible && left.enabled)
                left.forceActiveFocus(Qt.TabFocusReason)
        } else if (event.key === Qt.Key_Right) {
            if (right && right.visible && right.enabled)
                right.forceActiveFocus(Qt.TabFocusReason)
        } else {
            return
        }
        event.accepted = true
    }

    // The row has no spacing: its gaps are the margins of its controls, and a separator's
    // negative margins draw it into the room its neighbours leave.
    component Separator: ToolSeparator {
        Layout.alignment: Qt.AlignVCenter
        Layout.leftMargin: -10
        Layout.rightMargin: -10
    }
    component MenuButton: ToolButton {
        padding: 10
        focusPolicy: Qt.StrongFocus
        Layout.alignment: Qt.AlignVCenter
        Material.background: activeFocus ? Material.accent : "transparent"
        onActiveFocusChanged: if (activeFocus) rowView.reveal(this)
    }

    Rectangle {
        anchors.fill: parent
        visible: !content.windowForm
        gradient: Gradient {
            GradientStop { position: 0.0; color: Qt.rgba(0, 0, 0, 0) }
            GradientStop { position: 0.7; color: Qt.rgba(0.5, 0.5, 0.5, 0.7) }
            GradientStop { position: 1.0; color: Qt.rgba(0.5, 0.5, 0.5, 0.9) }
        }
    }
    Rectangle {
        anchors.fill: parent
        visible: content.windowForm
        color: "#2b2b2b"
    }

    // The left edge of the status block: the row ends 20 pixels before it.
    readonly property real statusLeft: Math.min(connectionLabel.x, rateRow.visible ? rateRow.x : width,
                                                lossBlock.x)

    // The row is wider than narrow windows: it is clipped before the status block and scrolls
    // sideways: the keys bring the focused control into view, the wheel moves it. The view takes
    // no presses of its own, so that a click always reaches the control under the pointer.
    Flickable {
        id: rowView
        objectName: "menuRowView"
        anchors { left: parent.left; leftMargin: 30; bottom: parent.bottom; bottomMargin: 40 }
        width: Math.max(0, Math.min(row.width, content.statusLeft - 20 - 30))
        height: row.height
        contentWidth: row.width
        contentHeight: row.height
        interactive: false
        clip: contentWidth > width
        onWidthChanged: scrollTo(contentX)

        function scrollTo(x) { contentX = Math.max(0, Math.min(x, contentWidth - width)) }

        WheelHandler {
            onWheel: event => rowView.scrollTo(rowView.contentX - (event.angleDelta.y || event.angleDelta.x) / 2)
        }

        // Scrolls the least that shows all of item.
        function reveal(item) {
            const left = item.mapToItem(row, 0, 0).x
            const right = left + item.width
            let x = contentX
            if (right > x + width)
                x = right - width
            if (left < x)
                x = left
            scrollTo(x)
        }

        RowLayout {
            id: row
            objectName: "menuRow"
            spacing: 0

            MenuButton {
                id: closeButton
                objectName: "menuCloseButton"
                text: "×"
                font.pixelSize: 50
                focusPolicy: Qt.TabFocus | Qt.StrongFocus
                down: pressed || activeFocus
                onClicked: content.closeClicked()
                Layout.rightMargin: 20
                Keys.onPressed: event => content.handleKey(event, this, null, volumeSlider, content.closeClicked)
            }
            Separator { objectName: "menuSeparator0"; Layout.rightMargin: 10 }
            Column {
                objectName: "volumeColumn"
                Layout.alignment: Qt.AlignVCenter
                Layout.rightMargin: 20
                Slider {
                    id: volumeSlider
                    objectName: "volumeSlider"
                    anchors.horizontalCenter: parent.horizontalCenter
                    orientation: Qt.Vertical
                    from: 0; to: 128; stepSize: 1
                    height: 100
                    padding: 10
                    value: Vexlin.settings ? Vexlin.settings.audioVolume : 0
                    onMoved: Vexlin.settings.audioVolume = Math.round(value)
                    onActiveFocusChanged: if (activeFocus) rowView.reveal(this)
                    Keys.onPressed: event => content.handleKey(event, this, closeButton, micButton, null)
                }
                Label { objectName: "volumeLabel"; anchors.horizontalCenter: parent.horizontalCenter; text: content.volumeLabel(volumeSlider.value) }
            }
            Separator { objectName: "menuSeparator1" }
            MenuButton {
                id: micButton
                objectName: "micButton"
                text: qsTr("Mic")
                enabled: !!content.session && content.session.connected
                checked: !!content.session && !content.session.muted
                onClicked: content.toggleMic()
                Layout.rightMargin: 20
                Keys.onPressed: event => content.handleKey(event, this, volumeSlider, zoomButton, content.toggleMic)
            }
            MenuButton {
                id: zoomButton
                objectName: "zoomButton"
                text: qsTr("Zoom")
                checked: content.zoomMode
                onClicked: content.setMode(2)
                Keys.onPressed: event => content.handleKey(event, this, micButton,
                    content.zoomMode ? zoomSlider : stretchButton, () => content.setMode(2))
            }
            Column {
                objectName: "zoomColumn"
                Layout.alignment: Qt.AlignVCenter
                visible: content.zoomMode
                Slider {
                    id: zoomSlider
                    objectName: "zoomSlider"
                    anchors.horizontalCenter: parent.horizontalCenter
                    orientation: Qt.Vertical
                    from: -1; to: 4; stepSize: 0.01
                    height: 100
                    value: content.window ? content.window.ZoomFactor : 0
                    onActiveFocusChanged: if (activeFocus) rowView.reveal(this)
                    onMoved: {
                        content.window.ZoomFactor = value
                        Vexlin.settings.sZoomFactor = value
                    }
                    Keys.onPressed: event => content.handleKey(event, this, zoomButton, stretchButton, null)
                }
                Label { objectName: "zoomLabel"; anchors.horizontalCenter: parent.horizontalCenter; text: content.zoomLabel(zoomSlider.value) }
            }
            Separator { objectName: "menuSeparator2" }
            MenuButton {
                id: stretchButton
                objectName: "stretchButton"
                text: qsTr("Stretch")
                checked: content.videoMode === 1
                onClicked: content.setMode(1)
                Keys.onPressed: event => content.handleKey(event, this, content.zoomMode ? zoomSlider : zoomButton,
                    presetDefault, () => content.setMode(1))
                Layout.rightMargin: 50
            }
            MenuButton {
                id: presetDefault
                objectName: "presetDefault"
                text: qsTr("Default")
                checked: content.preset === 1
                onClicked: content.selectPreset(1)
                Keys.onPressed: event => content.handleKey(event, this, stretchButton, presetHigh, () => content.selectPreset(1))
            }
            Separator { objectName: "menuSeparator3" }
            MenuButton {
                id: presetHigh
                objectName: "presetHighQuality"
                text: qsTr("High Quality")
                checked: content.preset === 2
                onClicked: content.selectPreset(2)
                Keys.onPressed: event => content.handleKey(event, this, presetDefault, presetSpatial, () => content.selectPreset(2))
            }
            MenuButton {
                id: presetSpatial
                objectName: "presetSpatial"
                text: qsTr("HQ + Spatial")
                checked: content.preset === 3
                onClicked: content.selectPreset(3)
                Keys.onPressed: event => content.handleKey(event, this, presetHigh, presetAdvanced, () => content.selectPreset(3))
            }
            MenuButton {
                id: presetAdvanced
                objectName: "presetAdvancedSpatial"
                text: qsTr("HQ + Adv Spatial")
                checked: content.preset === 4
                onClicked: content.selectPreset(4)
                Keys.onPressed: event => content.handleKey(event, this, presetSpatial, presetCustom, () => content.selectPreset(4))
            }
            Separator { objectName: "menuSeparator4" }
            MenuButton {
                id: presetCustom
                objectName: "presetCustom"
                text: qsTr("Custom")
                checked: content.preset === 5
                onClicked: content.selectPreset(5)
                Keys.onPressed: event => content.handleKey(event, this, presetAdvanced, displayButton, () => content.selectPreset(5))
                Layout.rightMargin: 40
            }
            MenuButton {
                id: displayButton
                objectName: "displayButton"
                text: qsTr("Display")
                icon.source: "qrc:/icons/settings-20px.svg"
                onClicked: content.openDisplay(false)
                Keys.onPressed: event => content.handleKey(event, this, presetCustom,
                    content.preset === 5 ? placeboButton : displayButton, () => content.openDisplay(true))
            }
            MenuButton {
                id: placeboButton
                objectName: "placeboButton"
                text: qsTr("Placebo")
                icon.source: "qrc:/icons/settings-20px.svg"
                visible: content.preset === 5
                onClicked: content.openPlacebo(false)
                Keys.onPressed: event => content.handleKey(event, this, displayButton, null, () => content.openPlacebo(true))
            }
        }
    }

    // The status block on the right.
    Label {
        id: connectionLabel
        objectName: "connectionLabel"
        anchors { right: parent.right; rightMargin: 30; verticalCenter: parent.verticalCenter }
        horizontalAlignment: Text.AlignRight
        textFormat: Text.StyledText
        text: content.connectionText()
    }
    Row {
        id: rateRow
        anchors { right: connectionLabel.right; bottom: connectionLabel.top; bottomMargin: 5 }
        spacing: 5
        visible: !!content.session
        Label {
            objectName: "menuBitrate"
            anchors.baseline: mbpsCaption.baseline
            text: content.session ? content.finite(content.session.measuredBitrate).toFixed(1) : ""
            color: content.Material.accent
            font.bold: true
            font.pixelSize: 28
        }
        Label { id: mbpsCaption; text: qsTr("Mbps"); font.pixelSize: 18 }
    }
    Item {
        id: lossBlock
        anchors { right: connectionLabel.right; top: connectionLabel.bottom; topMargin: 12 }
        width: lossRow.width + droppedRow.width
        height: lossRow.height
        Row {
            id: lossRow
            spacing: 5
            opacity: content.session ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 250 } }
            Label {
                objectName: "menuPacketLoss"
                anchors.baseline: lossCaption.baseline
                textFormat: Text.RichText
                text: "%1<font size=\"1\">%</font>".arg((content.finite(content.session ? content.session.averagePacketLoss : 0) * 100).toFixed(1))
                color: "#ef9a9a"; font.bold: true; font.pixelSize: 18
            }
            Label { id: lossCaption; text: qsTr("packet loss"); font.pixelSize: 15 }
        }
        Row {
            id: droppedRow
            objectName: "menuDroppedFrames"
            anchors.left: lossRow.right
            anchors.leftMargin: 6
            spacing: 5
            readonly property int dropped: content.window ? content.finite(content.window.droppedFrames) : 0
            opacity: dropped !== 0 ? 1 : 0
            visible: opacity !== 0 || dropped !== 0
            Behavior on opacity { NumberAnimation { duration: 250 } }
            Label {
                id: droppedValue
                anchors.baseline: droppedCaption.baseline
                text: droppedRow.dropped
                color: "#ef9a9a"; font.bold: true; font.pixelSize: 18
            }
            Label { id: droppedCaption; text: qsTr("dropped frames"); font.pixelSize: 15 }
        }
    }
}
