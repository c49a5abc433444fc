// A text field of the focus chain: read-only until Return (or a click after it took the focus),
// read-only again on Return, on Escape (which also ends the editing) and when it loses the focus.
import QtQuick
import QtQuick.Controls as QQC2
import "FocusChain.js" as FocusChain

QQC2.TextField {
    id: field

    property bool firstInFocusChain: false
    property bool lastInFocusChain: false
    property bool sendOutput: false

    function startEditing() {
        readOnly = false
        Qt.inputMethod.show()
    }

    readOnly: true
    onActiveFocusChanged: if (!activeFocus) readOnly = true
    onReleased: if (activeFocus && readOnly) startEditing()

    Keys.onPressed: event => {
        if (readOnly) {
            if (event.key === Qt.Key_Up || event.key === Qt.Key_Down) {
                FocusChain.move(field, event.key === Qt.Key_Down)
                event.accepted = !sendOutput
            } else if (FocusChain.isReturn(event)) {
                startEditing()
                event.accepted = true
            }
        } else if (FocusChain.isReturn(event)) {
            readOnly = true
            event.accepted = true
        } else if (event.key === Qt.Key_Escape) {
            readOnly = true
            editingFinished()
            event.accepted = true
        }
    }
}
