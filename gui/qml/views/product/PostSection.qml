// The post-processing section: four presets, Left and Right wrap around.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

Column {
    id: section

    property int preset: 1
    signal presetChosen(int preset)

    readonly property var presets: [1, 2, 3, 4]

    function buttonForPreset(p) {
        const i = presets.indexOf(p)
        return buttons.itemAt(i >= 0 ? i : 0)
    }

    spacing: 12

    Label { text: qsTr("Pós-processamento"); font.bold: true; font.pixelSize: 18 }

    Row {
        id: row
        width: parent.width
        spacing: 10
        Repeater {
            id: buttons
            model: [qsTr("Padrão"), qsTr("Alta qualidade"), qsTr("HQ + Spatial"), qsTr("HQ + Adv Spatial")]
            delegate: Button {
                required property int index
                required property string modelData
                objectName: "postPreset" + index
                width: (row.width - 3 * row.spacing) / 4
                text: modelData
                checkable: false
                checked: section.preset === section.presets[index]
                focusPolicy: Qt.StrongFocus
                Material.background: activeFocus || checked ? Material.accent : undefined
                contentItem: Label {
                    text: parent.text
                    color: "white"
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                }
                onClicked: section.presetChosen(section.presets[index])
                Keys.onPressed: event => {
                    if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter)
                        clicked()
                    else if (event.key === Qt.Key_Left)
                        buttons.itemAt((index + 3) % 4).forceActiveFocus(Qt.TabFocusReason)
                    else if (event.key === Qt.Key_Right)
                        buttons.itemAt((index + 1) % 4).forceActiveFocus(Qt.TabFocusReason)
                    else
                        return
                    event.accepted = true
                }
            }
        }
    }
}
