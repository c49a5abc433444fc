// A radio button of the focus chain: Up and Down move the focus and are always consumed, Return
// toggles it while it shows visual focus.
import QtQuick
import QtQuick.Controls as QQC2
import "FocusChain.js" as FocusChain

QQC2.RadioButton {
    id: radio

    property bool firstInFocusChain: false
    property bool lastInFocusChain: false

    Keys.onPressed: event => {
        if (event.key === Qt.Key_Up || event.key === Qt.Key_Down) {
            FocusChain.move(radio, event.key === Qt.Key_Down)
            event.accepted = true
        } else if (FocusChain.isReturn(event)) {
            if (visualFocus) {
                toggle()
                toggled()
            }
            event.accepted = true
        }
    }
}
