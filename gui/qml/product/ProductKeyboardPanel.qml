// The keyboard and mouse bindings of the five input profiles on a controller drawing: each
// controller input with its action, its bound keys and wheel directions, and a wire to its place
// on the drawing. A pure view: the page binds the properties and answers the signals.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import QtQuick.Shapes

Rectangle {
    id: panel

    property var mappings: []
    property int inputProfile: 0
    property int controllerCount: 0
    property int sensitivity: 8
    property int captureButton: 0
    property string captureError: ""

    readonly property var profiles: [qsTr("A pé"), qsTr("Veículos"), qsTr("Aeronaves"), qsTr("Natação"), qsTr("Paraquedas")]
    // 24 x 24 line icons: a walking figure, a car, an aeroplane, a swimmer over waves, a parachute.
    readonly property var profileIcons: [
        "M13 3.5a1.5 1.5 0 1 0 0.01 0 M11.5 7.5l-3 3.5 M11.5 7.5l2.5 2.5 2.5 1.5 M11.5 7.5l-1 6 3 2.5 1 5.5 M10.5 13.5l-3 7",
        "M3 16.5v-3.5l2-5h14l2 5v3.5z M5.5 16.5v2.5 M18.5 16.5v2.5 M6.5 13h2 M15.5 13h2",
        "M12 2.5v19 M3.5 12.5l8.5-3.5 8.5 3.5 M8.5 20.5l3.5-1.5 3.5 1.5",
        "M16 4.5a1.5 1.5 0 1 0 0.01 0 M4 13l5-3 3 2 4-3 M2 18q2.5-2 5 0t5 0t5 0t5 0",
        "M3 11a9 7 0 0 1 18 0z M3 11l9 8 M21 11l-9 8 M12 11v8 M10.5 19h3v3h-3z"]
    readonly property var bindingsByButton: {
        const byButton = {}
        for (const entry of mappings || [])
            byButton[entry.buttonValue] = entry
        return byButton
    }
    readonly property var leftSlots: [
        { value: 0x10000, x: 0.213, y: 0.060 }, { value: 0x100, x: 0.180, y: 0.133 },
        { value: 0x40, x: 0.214, y: 0.271 }, { value: 0x10, x: 0.161, y: 0.364 },
        { value: 0x20, x: 0.283, y: 0.364 }, { value: 0x80, x: 0.214, y: 0.454 },
        { value: 0x400, x: 0.349, y: 0.567 }]
    readonly property var rightSlots: [
        { value: 0x20000, x: 0.772, y: 0.060 }, { value: 0x200, x: 0.808, y: 0.133 },
        { value: 0x8, x: 0.776, y: 0.249 }, { value: 0x4, x: 0.723, y: 0.364 },
        { value: 0x2, x: 0.850, y: 0.382 }, { value: 0x1, x: 0.776, y: 0.470 },
        { value: 0x800, x: 0.630, y: 0.567 }]
    readonly property var topSlots: [{ value: 0x4000, x: 0.496, y: 0.205 }, { value: 0x1000, x: 0.701, y: 0.205 }]
    // Per stick: up, left, down, right.
    readonly property var axisSlots: [
        [{ value: 0x100000, x: 0.325, y: 0.513 }, { value: 0x80000, x: 0.303, y: 0.571 },
         { value: 0x200000, x: 0.349, y: 0.639 }, { value: 0x40000, x: 0.395, y: 0.597 }],
        [{ value: 0x1000000, x: 0.604, y: 0.513 }, { value: 0x800000, x: 0.586, y: 0.571 },
         { value: 0x2000000, x: 0.630, y: 0.639 }, { value: 0x400000, x: 0.675, y: 0.597 }]]

    signal profileSelected(int profile)
    signal sensitivityMoved(int value)
    signal restoreRequested()
    signal keyCaptured(int buttonValue, int key)
    signal wheelCaptured(int buttonValue, int delta)
    signal removeRequested(int buttonValue, int input)
    signal indicatorRequested()
    signal controllerMappingRequested()
    signal backRequested()

    function stopCapture() {
        captureButton = 0
        captureError = ""
    }
    // The host's answer to a captured input: a reason keeps listening, none ends the capture.
    function finishCapture(error) {
        if (error)
            captureError = error
        else
            stopCapture()
    }
    function keyLabel(name) {
        if (!name)
            return ""
        const labels = { "Space": "Espaço", "Return": "Enter", "Control": "Ctrl", "Up": "↑", "Down": "↓",
                         "Left": "←", "Right": "→", "Scroll Up": "Roda ↑", "Scroll Down": "Roda ↓" }
        return labels[name] !== undefined ? labels[name] : name
    }

    onInputProfileChanged: stopCapture()

    color: "#08111e"
    Material.theme: Material.Dark
    Material.accent: "#27b7ff"

    ColumnLayout {
        id: pageColumn
        readonly property int margin: panel.width < 920 ? 10 : 22
        anchors { top: parent.top; bottom: parent.bottom; horizontalCenter: parent.horizontalCenter
                  topMargin: margin; bottomMargin: margin }
        width: Math.min(1740, panel.width - 2 * margin)
        spacing: 8

        GridLayout {
            objectName: "keyboardHeader"
            Layout.fillWidth: true
            columns: panel.width >= 710 ? 2 : 1
            columnSpacing: 18
            rowSpacing: 4

            Label {
                text: qsTr("Mouse e teclado")
                color: "#f1f7ff"
                font.pixelSize: 22
                font.bold: true
            }
            RowLayout {
                Layout.alignment: Qt.AlignRight
                spacing: panel.width < 760 ? 4 : 12
                Label {
                    objectName: "sensitivityLabel"
                    text: (panel.width < 750 ? qsTr("Sens.") : qsTr("Sensibilidade")) + " " + panel.sensitivity
                    color: "#d9e8f8"
                }
                Slider {
                    objectName: "mouseSensitivity"
                    Layout.preferredWidth: Math.max(50, Math.min(132, panel.width * 0.1))
                    from: 1
                    to: 20
                    stepSize: 1
                    value: panel.sensitivity
                    Accessible.name: qsTr("Sensibilidade do mouse")
                    onMoved: panel.sensitivityMoved(Math.round(value))
                }
                ToolButton {
                    objectName: "controllerMapping"
                    visible: panel.controllerCount > 0
                    text: panel.width < 750 ? qsTr("Controle") : qsTr("Mapear controle")
                    hoverEnabled: true
                    Accessible.description: qsTr("%1 controle(s) conectado(s)").arg(panel.controllerCount)
                    ToolTip.visible: hovered
                    ToolTip.text: Accessible.description
                    onClicked: panel.controllerMappingRequested()
                }
                Button {
                    objectName: "indicatorSettings"
                    text: qsTr("Indicadores")
                    onClicked: panel.indicatorRequested()
                }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 42
            color: "#0d1b2b"
            border.color: "#254156"
            radius: 9
            Row {
                anchors { fill: parent; margins: 2 }
                spacing: 2
                Repeater {
                    model: panel.profiles.length
                    delegate: AbstractButton {
                        id: tab
                        required property int index
                        readonly property bool selected: panel.inputProfile === index
                        objectName: "profileTab-" + index
                        width: (parent.width - 8) / 5
                        height: parent.height
                        hoverEnabled: true
                        Accessible.name: panel.profiles[index]
                        Accessible.description: "F" + (4 + index)
                        background: Rectangle {
                            radius: 6
                            color: tab.selected ? "#33c7f2" : tab.hovered ? "#173349" : "transparent"
                        }
                        contentItem: Item {
                            Row {
                                anchors.centerIn: parent
                                spacing: panel.width < 740 ? 3 : 8
                                Shape {
                                    objectName: "profileIcon-" + tab.index
                                    visible: panel.width >= 580
                                    width: 24
                                    height: 24
                                    anchors.verticalCenter: parent.verticalCenter
                                    ShapePath {
                                        strokeColor: tab.selected ? "#061520" : "#b9e9ff"
                                        strokeWidth: 1.4
                                        fillColor: "transparent"
                                        capStyle: ShapePath.RoundCap
                                        joinStyle: ShapePath.RoundJoin
                                        PathSvg { path: panel.profileIcons[tab.index] }
                                    }
                                }
                                Label {
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: panel.profiles[tab.index]
                                    color: tab.selected ? "#061520" : "#d9e8f8"
                                    font.bold: tab.selected
                                }
                            }
                        }
                        onClicked: panel.profileSelected(index)
                    }
                }
            }
        }

        Flickable {
            id: scroller
            objectName: "diagramScroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            contentWidth: diagram.width
            contentHeight: diagram.height
            ScrollBar.horizontal: ScrollBar { policy: ScrollBar.AsNeeded }
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

            KeyboardDiagram {
                id: diagram
                panel: panel
                width: Math.max(610, scroller.width)
                height: Math.max(485, scroller.height)
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Button {
                flat: true
                text: qsTr("‹ Voltar")
                onClicked: panel.backRequested()
            }
            Label {
                objectName: "captureLine"
                Layout.fillWidth: true
                visible: panel.captureButton !== 0
                horizontalAlignment: Text.AlignHCenter
                elide: Text.ElideRight
                text: panel.captureError !== "" ? panel.captureError : qsTr("Pressione uma tecla ou role o mouse.")
                color: panel.captureError !== "" ? "#ffbd96" : "#99def3"
            }
            Button {
                objectName: "cancelCapture"
                visible: panel.captureButton !== 0
                flat: true
                text: qsTr("Cancelar")
                onClicked: panel.stopCapture()
            }
            Item { Layout.fillWidth: true; visible: panel.captureButton === 0 }
            Button {
                objectName: "restorePreset"
                flat: true
                text: qsTr("Restaurar perfil")
                onClicked: panel.restoreRequested()
            }
        }
    }

    // While a capture runs a wheel turn anywhere on the panel is the captured input.
    MouseArea {
        anchors.fill: parent
        z: 10
        enabled: panel.captureButton !== 0
        acceptedButtons: Qt.NoButton
        onWheel: wheel => {
            const delta = wheel.angleDelta.y !== 0 ? wheel.angleDelta.y : wheel.pixelDelta.y
            if (delta !== 0)
                panel.wheelCaptured(panel.captureButton, delta)
            wheel.accepted = true
        }
    }
}
