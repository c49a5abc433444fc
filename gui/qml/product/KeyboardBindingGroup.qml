// One controller input of the keyboard mapping diagram: its action's name, the chips of the keys
// and wheel directions bound to it (each removable), a fixed mouse chip, and the add button
// that listens for a new key or wheel turn while the panel's capture runs for this input.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Item {
    id: group

    required property Item panel
    property int buttonValue: 0
    property int alignment: Qt.AlignLeft
    property bool compact: false

    readonly property var entry: panel.bindingsByButton[buttonValue] || null
    readonly property string groupLabel: entry && entry.buttonName ? entry.buttonName : qsTr("Entrada do controle")
    readonly property bool listening: panel.captureButton === buttonValue && buttonValue !== 0
    readonly property real rowWidth: Math.min(width, chips.contentWidth + 5 + addButton.width)

    height: compact ? 32 : 49
    visible: entry !== null
    Accessible.name: groupLabel

    Label {
        visible: !group.compact
        anchors { left: parent.left; right: parent.right; top: parent.top }
        height: 17
        text: group.entry ? group.entry.buttonName : ""
        color: "#e6f1ff"
        font.weight: Font.DemiBold
        font.pixelSize: group.panel.width < 800 ? 11 : 13
        elide: Text.ElideRight
        horizontalAlignment: group.alignment === Qt.AlignRight ? Text.AlignRight
                             : group.alignment === Qt.AlignHCenter ? Text.AlignHCenter : Text.AlignLeft
    }

    Item {
        id: bottomRow
        anchors.bottom: parent.bottom
        height: 32
        width: group.rowWidth
        x: group.alignment === Qt.AlignRight ? group.width - width
           : group.alignment === Qt.AlignHCenter ? (group.width - width) / 2 : 0

        Flickable {
            id: chips
            anchors { left: parent.left; top: parent.top; bottom: parent.bottom }
            width: Math.max(0, parent.width - addButton.width - 5)
            contentWidth: chipRow.implicitWidth
            contentHeight: height
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            flickableDirection: Flickable.HorizontalFlick
            ScrollBar.horizontal: ScrollBar { policy: ScrollBar.AsNeeded }

            WheelHandler {
                enabled: group.panel.captureButton === 0
                acceptedDevices: PointerDevice.Mouse | PointerDevice.TouchPad
                onWheel: event => {
                    const d = [event.pixelDelta.x, event.pixelDelta.y, event.angleDelta.x, event.angleDelta.y]
                    const step = d.find(v => v !== 0) || 0
                    chips.contentX = Math.max(0, Math.min(chips.contentWidth - chips.width, chips.contentX - step / 2))
                }
            }

            Row {
                id: chipRow
                spacing: 5
                anchors.verticalCenter: parent.verticalCenter

                Rectangle {
                    visible: !!(group.entry && group.entry.mouseName)
                    height: 30
                    width: mouseText.implicitWidth + 14
                    radius: 6
                    color: "#142a3e"
                    border.color: "#35516d"
                    Label {
                        id: mouseText
                        anchors.centerIn: parent
                        text: group.entry ? group.entry.mouseName || "" : ""
                        color: "#cae8fa"
                        font.pixelSize: 12
                    }
                }

                Repeater {
                    model: group.entry ? group.entry.inputs || [] : []
                    delegate: Rectangle {
                        id: chip
                        required property var modelData
                        readonly property string chipText: group.panel.keyLabel(modelData.label)
                        height: 30
                        width: Math.max(group.compact ? 29 : 36, chipLabel.implicitWidth + 21)
                        radius: 6
                        color: "#142739"
                        border.color: removeButton.hovered || removeButton.activeFocus ? "#64d7ff" : "#536f89"
                        Label {
                            id: chipLabel
                            objectName: "chip-" + group.buttonValue + "-" + chip.modelData.input
                            anchors { left: parent.left; leftMargin: 6; verticalCenter: parent.verticalCenter }
                            text: chip.chipText
                            font.bold: true
                            font.pixelSize: 12
                            color: "#f4faff"
                        }
                        AbstractButton {
                            id: removeButton
                            objectName: "unbind-" + group.buttonValue + "-" + chip.modelData.input
                            anchors { right: parent.right; top: parent.top }
                            width: 18
                            height: 18
                            hoverEnabled: true
                            Accessible.name: qsTr("Remover %1 de %2").arg(chip.chipText).arg(group.groupLabel)
                            ToolTip.visible: hovered
                            ToolTip.text: Accessible.name
                            background: Rectangle { radius: 4; color: removeButton.hovered ? "#653549" : "transparent" }
                            contentItem: Label {
                                text: "×"
                                color: "#f4faff"
                                font.pixelSize: 12
                                horizontalAlignment: Text.AlignHCenter
                                verticalAlignment: Text.AlignVCenter
                            }
                            onClicked: group.panel.removeRequested(group.buttonValue, chip.modelData.input)
                        }
                    }
                }
            }
        }

        AbstractButton {
            id: addButton
            objectName: "binding-" + group.buttonValue
            anchors { right: parent.right; verticalCenter: parent.verticalCenter }
            width: group.compact ? 25 : 31
            height: 32
            hoverEnabled: true
            focusPolicy: Qt.StrongFocus
            Accessible.name: group.listening ? qsTr("Aguardando entrada para %1").arg(group.groupLabel)
                                             : qsTr("Adicionar entrada a %1").arg(group.groupLabel)

            background: Rectangle {
                id: addBackground
                radius: 6
                color: group.listening ? "#206387" : (addButton.hovered || addButton.activeFocus) ? "#124966" : "#102338"
                border.width: group.listening ? 2 : 1
                border.color: group.listening || addButton.hovered || addButton.activeFocus ? "#62dfff" : "#355773"
                SequentialAnimation on opacity {
                    running: group.listening
                    loops: Animation.Infinite
                    NumberAnimation { to: 0.36; duration: 430 }
                    NumberAnimation { to: 1; duration: 430 }
                    onRunningChanged: if (!running) addBackground.opacity = 1
                }
            }
            contentItem: Label {
                text: group.listening ? "" : "+"
                color: "#8ee8ff"
                font.pixelSize: 19
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }

            onClicked: {
                if (group.listening) {
                    group.panel.stopCapture()
                    return
                }
                group.panel.captureError = ""
                group.panel.captureButton = group.buttonValue
                forceActiveFocus(Qt.MouseFocusReason)
            }
            onActiveFocusChanged: if (!activeFocus && group.listening) group.panel.stopCapture()

            // While listening every key is ours: presses are swallowed, releases captured.
            Keys.priority: Keys.BeforeItem
            Keys.onPressed: event => { if (group.listening) event.accepted = true }
            Keys.onReleased: event => {
                if (!group.listening)
                    return
                event.accepted = true
                if (event.isAutoRepeat)
                    return
                if (event.key >= Qt.Key_F4 && event.key <= Qt.Key_F11) {
                    group.panel.captureError = qsTr("F4 a F11 são reservadas aos atalhos do Vantro.")
                    return
                }
                group.panel.keyCaptured(group.buttonValue, event.key)
            }
            Keys.onShortcutOverride: event => { if (group.listening) event.accepted = true }
        }
    }
}
