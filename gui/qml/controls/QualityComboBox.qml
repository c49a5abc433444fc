// The combo box of the quality choices: entries as wide as the box, disabled where optionEnabled
// says so, highlighted with the box.
import QtQuick
import QtQuick.Controls as QQC2

ComboBox {
    id: box

    delegate: QQC2.ItemDelegate {
        required property int index
        required property var modelData
        width: box.width
        text: box.textRole ? modelData[box.textRole] : modelData
        enabled: box.optionEnabled(index)
        highlighted: box.highlightedIndex === index
    }
}
