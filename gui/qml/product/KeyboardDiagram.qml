// The diagram of the keyboard mapping panel: the controller drawing, the binding groups on the
// rails, on top and under the sticks, and the wires from each group to its place on the drawing.
import QtQuick
import QtQuick.Controls

Item {
    id: diagram

    required property Item panel
    readonly property real railWidth: Math.min(245, 0.234 * width)
    readonly property real topWidth: 137
    readonly property real rowStep: (height - 137) / 7
    readonly property real axisWidth: Math.min(80, 0.102 * width)
    readonly property var stickCentres: [0.335 * width, 0.665 * width]

    function railY(i) { return 50 + i * rowStep }
    function topX(i) { return (i === 0 ? 0.425 : 0.65) * width - topWidth / 2 }
    function axisX(stick, j) { return stickCentres[stick] + [0, -1, 0, 1][j] * axisWidth - axisWidth / 2 }
    function axisY(j) { return j === 0 ? height - 82 : height - 46 }
    function endPoint(slot) { return Qt.point(picture.x + picture.width * slot.x, picture.y + picture.height * slot.y) }

    Rectangle {
        anchors.fill: parent
        radius: 12
        gradient: Gradient {
            GradientStop { position: 0; color: "#091420" }
            GradientStop { position: 0.55; color: "#112a40" }
            GradientStop { position: 1; color: "#0a1421" }
        }
    }

    Image {
        id: picture
        objectName: "controllerPicture"
        source: "qrc:/images/vantro-controller-map.png"
        smooth: true
        width: Math.min(0.56 * diagram.width, (diagram.height - 82) * 1.75)
        height: width * 941 / 1672
        x: (diagram.width - width) / 2
        y: Math.max(56, (diagram.height - 48 - height) / 2)
    }

    Canvas {
        id: wires
        anchors.fill: parent
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            ctx.lineWidth = 1.1
            ctx.strokeStyle = "#58cce5"
            ctx.fillStyle = "#a5efff"
            const line = (sx, sy, end, horizontalFirst) => {
                ctx.beginPath()
                ctx.moveTo(sx, sy)
                if (horizontalFirst) {
                    ctx.lineTo(sx + (end.x - sx) * 0.64, sy)
                } else {
                    ctx.lineTo(sx, (sy + end.y) / 2)
                }
                ctx.lineTo(end.x, end.y)
                ctx.stroke()
                ctx.beginPath()
                ctx.arc(end.x, end.y, 3, 0, 2 * Math.PI)
                ctx.fill()
            }
            const p = diagram.panel
            p.leftSlots.forEach((s, i) => line(diagram.railWidth + 15, diagram.railY(i) + 33, diagram.endPoint(s), true))
            p.rightSlots.forEach((s, i) => line(diagram.width - diagram.railWidth - 15, diagram.railY(i) + 33,
                                                diagram.endPoint(s), true))
            p.topSlots.forEach((s, i) => line(diagram.topX(i) + diagram.topWidth / 2, 55, diagram.endPoint(s), false))
            line(diagram.stickCentres[0], diagram.height - 107, diagram.endPoint({ x: 0.349, y: 0.62 }), false)
            line(diagram.stickCentres[1], diagram.height - 107, diagram.endPoint({ x: 0.630, y: 0.62 }), false)
        }
        Connections {
            target: diagram
            function onWidthChanged() { wires.requestPaint() }
            function onHeightChanged() { wires.requestPaint() }
        }
        Connections {
            target: picture
            function onWidthChanged() { wires.requestPaint() }
            function onYChanged() { wires.requestPaint() }
        }
    }

    Repeater {
        model: diagram.panel.leftSlots
        KeyboardBindingGroup {
            required property var modelData
            required property int index
            panel: diagram.panel
            buttonValue: modelData.value
            alignment: Qt.AlignRight
            x: 10
            y: diagram.railY(index)
            width: diagram.railWidth
        }
    }
    Repeater {
        model: diagram.panel.rightSlots
        KeyboardBindingGroup {
            required property var modelData
            required property int index
            panel: diagram.panel
            buttonValue: modelData.value
            alignment: Qt.AlignLeft
            x: diagram.width - diagram.railWidth - 10
            y: diagram.railY(index)
            width: diagram.railWidth
        }
    }
    Repeater {
        model: diagram.panel.topSlots
        KeyboardBindingGroup {
            required property var modelData
            required property int index
            panel: diagram.panel
            buttonValue: modelData.value
            alignment: Qt.AlignHCenter
            x: diagram.topX(index)
            y: 6
            width: diagram.topWidth
        }
    }
    Repeater {
        model: 2
        Item {
            id: stick
            required property int index
            Label {
                x: diagram.stickCentres[stick.index] - 1.5 * diagram.axisWidth
                y: diagram.height - 104
                width: 3 * diagram.axisWidth
                horizontalAlignment: Text.AlignHCenter
                color: "#e6f1ff"
                font.pixelSize: 12
                font.weight: Font.DemiBold
                text: {
                    const up = diagram.panel.bindingsByButton[diagram.panel.axisSlots[stick.index][0].value]
                    return up && up.actionGroupName ? up.actionGroupName : ""
                }
            }
            Repeater {
                model: diagram.panel.axisSlots[stick.index]
                KeyboardBindingGroup {
                    required property var modelData
                    required property int index
                    panel: diagram.panel
                    buttonValue: modelData.value
                    alignment: Qt.AlignHCenter
                    compact: true
                    x: diagram.axisX(stick.index, index)
                    y: diagram.axisY(index)
                    width: diagram.axisWidth - 5
                }
            }
        }
    }
}
