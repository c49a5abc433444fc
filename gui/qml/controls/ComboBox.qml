// A combo box of the focus chain: with the popup closed Up and Down move the focus and Return
// opens the popup; with it open Return takes the highlighted entry, if optionEnabled allows it,
// and closes it. The release of Return never reaches the page.
import QtQuick
import QtQuick.Controls as QQC2
import "FocusChain.js" as FocusChain

QQC2.ComboBox {
    id: box

    property bool firstInFocusChain: false
    property bool lastInFocusChain: false
    // Whether the entry at an index may be chosen.
    property var optionEnabled: function (index) { return true }

    implicitContentWidthPolicy: QQC2.ComboBox.WidestText

    Keys.onPressed: event => {
        if (popup.visible) {
            if (FocusChain.isReturn(event)) {
                const index = highlightedIndex
                if (index >= 0 && optionEnabled(index)) {
                    currentIndex = index
                    activated(index)
                }
                popup.close()
                event.accepted = true
            }
            return
        }
        if (event.key === Qt.Key_Up || event.key === Qt.Key_Down) {
            FocusChain.move(box, event.key === Qt.Key_Down)
            event.accepted = true
        } else if (FocusChain.isReturn(event)) {
            popup.open()
            event.accepted = true
        }
    }
    Keys.onReleased: event => {
        if (FocusChain.isReturn(event))
            event.accepted = true
    }
}
