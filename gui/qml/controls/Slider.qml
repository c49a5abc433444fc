// A slider of the focus chain: Up and Down move the focus; Left and Right keep moving the value.
import QtQuick
import QtQuick.Controls as QQC2
import "FocusChain.js" as FocusChain

QQC2.Slider {
    id: slider

    property bool firstInFocusChain: false
    property bool lastInFocusChain: false
    property bool sendOutput: false

    Keys.onUpPressed: event => {
        FocusChain.move(slider, false)
        event.accepted = !sendOutput
    }
    Keys.onDownPressed: event => {
        FocusChain.move(slider, true)
        event.accepted = !sendOutput
    }
}
