// A check box of the focus chain: Up and Down move the focus, Return toggles it while it shows
// visual focus.
import QtQuick
import QtQuick.Controls as QQC2
import "FocusChain.js" as FocusChain

QQC2.CheckBox {
    id: box

    property bool firstInFocusChain: false
    property bool lastInFocusChain: false
    property bool sendOutput: false

    Keys.onPressed: event => {
        if (event.key === Qt.Key_Up || event.key === Qt.Key_Down) {
            FocusChain.move(box, event.key === Qt.Key_Down)
            event.accepted = !sendOutput
        } else if (FocusChain.isReturn(event)) {
            if (visualFocus) {
                toggle()
                toggled()
            }
            event.accepted = true
        }
    }
}
