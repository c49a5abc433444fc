// One tab of the renderer settings: a scrolling grid of rows built from a table, each row a
// right-aligned label, its control bound to a facade property, and the default in parentheses.
// Row fields: kind ("combo", "slider", "check", "button"), label, prop, values (combo), from, to,
// step, decimals (slider), text (check box and button), action (button), def, shown (a function
// of the facade, absent: always). Controls write only on user input and follow their property.
import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import org.brookmill.vexlinox
import "../../controls" as C

ScrollView {
    id: page

    property var rows: []
    property int columns: 3

    clip: true
    contentWidth: availableWidth

    function settingValue(prop) { return Vexlin.settings[prop] }
    function rowShown(row) { return row.shown ? !!row.shown(Vexlin.settings) : true }

    GridLayout {
        id: grid
        width: page.availableWidth
        columns: page.columns
        rowSpacing: 8
        columnSpacing: 20

        Repeater {
            model: page.rows
            delegate: Label {
                required property var modelData
                Layout.row: index
                Layout.column: 0
                Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignRight
                visible: page.rowShown(modelData)
                text: modelData.label
                required property int index
            }
        }
        Repeater {
            model: page.rows
            delegate: Loader {
                id: cell
                required property var modelData
                required property int index
                Layout.row: index
                Layout.column: 1
                visible: page.rowShown(modelData)
                sourceComponent: ({ combo: comboCell, slider: sliderCell, check: checkCell,
                                    button: buttonCell })[modelData.kind]
                readonly property var row: modelData
            }
        }
        Repeater {
            model: page.columns > 2 ? page.rows : []
            delegate: Label {
                required property var modelData
                required property int index
                Layout.row: index
                Layout.column: 2
                Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignRight
                visible: page.rowShown(modelData)
                text: modelData.def || ""
            }
        }
    }

    Component {
        id: comboCell
        C.ComboBox {
            readonly property var row: parent && parent.row ? parent.row : ({})
            objectName: row.prop || ""
            implicitWidth: 420
            model: row.values || []
            currentIndex: row.prop ? page.settingValue(row.prop) : -1
            onActivated: index => {
                Vexlin.settings[row.prop] = index
                currentIndex = Qt.binding(() => page.settingValue(row.prop))
            }
        }
    }
    Component {
        id: sliderCell
        RowLayout {
            readonly property var row: parent && parent.row ? parent.row : ({})
            objectName: (row.prop || "") + "Row"
            C.Slider {
                id: slider
                objectName: row.prop || ""
                Layout.preferredWidth: 360
                from: row.from || 0
                to: row.to || 1
                stepSize: row.step || 1
                // Read after the range, so that a stored value is clamped to the row's own range.
                value: { from; to; return row.prop ? page.settingValue(row.prop) : 0 }
                onMoved: Vexlin.settings[row.prop] = value
            }
            Label {
                objectName: (row.prop || "") + "Value"
                Layout.preferredWidth: 80
                text: slider.value.toFixed(row.decimals || 0)
            }
        }
    }
    Component {
        id: checkCell
        C.CheckBox {
            readonly property var row: parent && parent.row ? parent.row : ({})
            objectName: row.prop || ""
            text: row.text || ""
            checked: row.prop ? !!page.settingValue(row.prop) : false
            onToggled: {
                Vexlin.settings[row.prop] = checked
                checked = Qt.binding(() => !!page.settingValue(row.prop))
            }
        }
    }
    Component {
        id: buttonCell
        C.Button {
            readonly property var row: parent && parent.row ? parent.row : ({})
            objectName: row.name || ""
            text: row.text || ""
            onClicked: row.action()
        }
    }
}
