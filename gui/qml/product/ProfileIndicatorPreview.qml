// A scaled model of the window in which the input-profile card and the timer box are dragged,
// resized and moved with the keyboard. Lengths are reference pixels times pixelRatio.
import QtQuick
import QtQuick.Controls

Rectangle {
    id: preview
    objectName: "indicatorPreview"

    property int referenceWidth: 1280
    property int referenceHeight: 720
    property int scalePercent: 70
    property int positionX: 50
    property int positionY: 0
    property int timerX: 100
    property int timerY: 0
    property int selectedProfile: 0
    readonly property real pixelRatio: width / Math.max(1, referenceWidth)

    readonly property real cardWidth: Math.min(width, (580 * scalePercent / 100 + 6) * pixelRatio)
    readonly property real cardHeight: ((cardWidth / pixelRatio - 6) * 88 / 580 + 2) * pixelRatio
    readonly property real timerWidth: Math.min(width, 132 * pixelRatio)
    readonly property real timerHeight: Math.min(height, 44 * pixelRatio)
    readonly property alias card: card
    readonly property alias timer: timer

    function loadGeometry(prefs) {
        scalePercent = prefs.scale !== undefined ? prefs.scale : 70
        positionX = prefs.x !== undefined ? prefs.x : 50
        positionY = prefs.y !== undefined ? prefs.y : 0
        timerX = prefs.timerX !== undefined ? prefs.timerX : 100
        timerY = prefs.timerY !== undefined ? prefs.timerY : 0
    }
    function clamp(value, low, high) { return Math.max(low, Math.min(high, value)) }
    function percentOf(offset, free) { return free <= 0 ? 0 : Math.round(clamp(offset / free * 100, 0, 100)) }
    // A top-left corner of the card as percentages of the free range.
    function relocate(x, y) {
        positionX = percentOf(x, width - cardWidth)
        positionY = percentOf(y, height - cardHeight)
    }
    function resizeFrom(x, y, baseWidth, delta) {
        scalePercent = Math.round(clamp(((baseWidth + delta) / pixelRatio - 6) / 580 * 100, 50, 140))
        relocate(x, y)
    }
    function relocateTimer(x, y) {
        timerX = percentOf(x, width - timerWidth)
        timerY = percentOf(y, height - timerHeight)
    }

    gradient: Gradient {
        GradientStop { position: 0; color: "#20374a" }
        GradientStop { position: 0.6; color: "#142638" }
        GradientStop { position: 1; color: "#09111d" }
    }
    border.color: "#426784"
    Rectangle { anchors.centerIn: parent; width: parent.width; height: 1; color: "#405369" }
    Rectangle { anchors.centerIn: parent; width: 1; height: parent.height; color: "#405369" }

    Item {
        id: card
        objectName: "indicatorCard"
        width: preview.cardWidth
        height: preview.cardHeight
        x: (preview.width - width) * preview.positionX / 100
        y: (preview.height - height) * preview.positionY / 100
        activeFocusOnTab: true
        // A drag moves the card itself; once it ends the card is drawn where the stored
        // percentages put it again, and follows them (keys, resizing, a new open).
        function followStored() {
            x = Qt.binding(() => (preview.width - width) * preview.positionX / 100)
            y = Qt.binding(() => (preview.height - height) * preview.positionY / 100)
        }
        Accessible.name: qsTr("Indicador de perfil. Use as setas para mover ou + e − para redimensionar.")

        readonly property var longNames: [qsTr("A pé"), qsTr("Veículos"), qsTr("Aeronaves"), qsTr("Natação"), qsTr("Paraquedas")]
        readonly property var shortNames: [qsTr("A pé"), qsTr("Veíc."), qsTr("Aero."), qsTr("Nado"), qsTr("Para.")]

        Row {
            anchors.fill: parent
            spacing: preview.pixelRatio
            Repeater {
                model: 5
                Rectangle {
                    required property int index
                    readonly property bool selected: index === preview.selectedProfile
                    width: (card.width - 4 * preview.pixelRatio) / 5
                    height: card.height
                    radius: 0.24 * height
                    color: selected ? "#1b6590" : "#1c334c"
                    border.width: selected ? 1 : 0
                    border.color: "#f3f8ff"
                    Label {
                        anchors.centerIn: parent
                        text: (card.width < 190 ? card.shortNames : card.longNames)[parent.index]
                        color: "#e9f6ff"
                        font.pixelSize: Math.max(5, Math.min(12, 0.38 * parent.height))
                    }
                }
            }
        }

        Keys.onPressed: event => {
            const step = { [Qt.Key_Left]: [-2, 0], [Qt.Key_Right]: [2, 0], [Qt.Key_Up]: [0, -2], [Qt.Key_Down]: [0, 2] }[event.key]
            if (step) {
                preview.positionX = preview.clamp(preview.positionX + step[0], 0, 100)
                preview.positionY = preview.clamp(preview.positionY + step[1], 0, 100)
                event.accepted = true
            } else if (event.key === Qt.Key_Plus || event.key === Qt.Key_Equal || event.key === Qt.Key_Minus) {
                const sign = event.key === Qt.Key_Minus ? -1 : 1
                preview.scalePercent = preview.clamp(preview.scalePercent + sign * 5, 50, 140)
                event.accepted = true
            }
        }

        MouseArea {
            anchors.fill: parent
            drag.target: card
            drag.threshold: 0
            drag.minimumX: 0
            drag.maximumX: Math.max(0, preview.width - card.width)
            drag.minimumY: 0
            drag.maximumY: Math.max(0, preview.height - card.height)
            onPressed: card.forceActiveFocus(Qt.MouseFocusReason)
            onPositionChanged: if (drag.active) preview.relocate(card.x, card.y)
            onReleased: {
                preview.relocate(card.x, card.y)
                card.followStored()
            }
            onCanceled: card.followStored()
        }

        Rectangle {
            id: handle
            objectName: "indicatorResize"
            readonly property real side: preview.clamp(0.65 * card.height, 13, 23)
            width: side
            height: side
            anchors { right: parent.right; bottom: parent.bottom }
            color: "#71deff"
            Label { anchors.centerIn: parent; text: "↘"; color: "#061520"; font.pixelSize: handle.side * 0.7 }
            MouseArea {
                anchors.fill: parent
                property real pressX: 0
                property real startWidth: 0
                property real cornerX: 0
                property real cornerY: 0
                onPressed: mouse => {
                    card.forceActiveFocus(Qt.MouseFocusReason)
                    pressX = mapToItem(preview, mouse.x, mouse.y).x
                    startWidth = card.width
                    cornerX = card.x
                    cornerY = card.y
                }
                onPositionChanged: mouse => {
                    const delta = mapToItem(preview, mouse.x, mouse.y).x - pressX
                    preview.resizeFrom(cornerX, cornerY, startWidth, delta)
                }
            }
        }
    }

    Rectangle {
        id: timer
        objectName: "indicatorTimer"
        width: preview.timerWidth
        height: preview.timerHeight
        x: (preview.width - width) * preview.timerX / 100
        y: (preview.height - height) * preview.timerY / 100
        function followStored() {
            x = Qt.binding(() => (preview.width - width) * preview.timerX / 100)
            y = Qt.binding(() => (preview.height - height) * preview.timerY / 100)
        }
        color: "#cc111111"
        border.color: "#85b7d6"
        activeFocusOnTab: true
        Accessible.name: qsTr("Timer. Use as setas para mover.")
        Label {
            anchors.centerIn: parent
            text: "00:24:36"
            color: "white"
            font.bold: true
            font.pixelSize: Math.max(1, 22 * preview.pixelRatio)
        }
        Keys.onPressed: event => {
            const step = { [Qt.Key_Left]: [-2, 0], [Qt.Key_Right]: [2, 0], [Qt.Key_Up]: [0, -2], [Qt.Key_Down]: [0, 2] }[event.key]
            if (!step)
                return
            preview.timerX = preview.clamp(preview.timerX + step[0], 0, 100)
            preview.timerY = preview.clamp(preview.timerY + step[1], 0, 100)
            event.accepted = true
        }
        MouseArea {
            id: timerDrag
            anchors.fill: parent
            drag.target: timer
            drag.threshold: 0
            drag.minimumX: 0
            drag.maximumX: Math.max(0, preview.width - timer.width)
            drag.minimumY: 0
            drag.maximumY: Math.max(0, preview.height - timer.height)
            onPressed: timer.forceActiveFocus(Qt.MouseFocusReason)
            onPositionChanged: if (drag.active) preview.relocateTimer(timer.x, timer.y)
            onReleased: {
                preview.relocateTimer(timer.x, timer.y)
                timer.followStored()
            }
            onCanceled: timer.followStored()
        }
    }
}
