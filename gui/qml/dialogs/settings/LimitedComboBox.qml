// A choice whose entries optionEnabled may shut: shut entries show disabled and cannot be
// chosen by mouse or keys.
import QtQuick
import QtQuick.Controls
import "../../controls" as C

C.ComboBox {
    id: box
    delegate: ItemDelegate {
        required property int index
        required property var modelData
        width: ListView.view ? ListView.view.width : box.width
        text: modelData
        enabled: box.optionEnabled(index)
        highlighted: box.highlightedIndex === index
    }
}
