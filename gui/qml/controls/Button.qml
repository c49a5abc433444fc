// A button of the focus chain: Up and Down move the focus, Return clicks while it shows visual
// focus, and its background takes the accent colour while it does.
import QtQuick
import QtQuick.Controls as QQC2
import QtQuick.Controls.Material
import "FocusChain.js" as FocusChain

QQC2.Button {
    id: button

    property bool firstInFocusChain: false
    property bool lastInFocusChain: false
    property bool sendOutput: false

    Material.background: visualFocus ? Material.accent : undefined

    Keys.onPressed: event => {
        if (event.key === Qt.Key_Up || event.key === Qt.Key_Down) {
            FocusChain.move(button, event.key === Qt.Key_Down)
            event.accepted = !sendOutput
        } else if (FocusChain.isReturn(event)) {
            if (visualFocus) {
                clicked()
            }
            event.accepted = true
        }
    }

    // The focus must not be lost with the button: the next control of the chain takes it.
    Component.onDestruction: {
        if (!visualFocus)
            return
        const next = nextItemInFocusChain(true)
        if (next && next !== button)
            next.forceActiveFocus(Qt.TabFocusReason)
    }
}
