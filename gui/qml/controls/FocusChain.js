// Up and Down along the focus chain, shared by the focus-chain controls.
.pragma library

// Moves the focus from item to the previous (forward false) or next item of the focus chain,
// unless item is the first or last of its page in that direction. Returns whether it moved.
function move(item, forward) {
    if (forward ? item.lastInFocusChain : item.firstInFocusChain)
        return false
    const next = item.nextItemInFocusChain(forward)
    if (!next || next === item)
        return false
    next.forceActiveFocus(Qt.TabFocusReason)
    return true
}

function isReturn(event) {
    return event.key === Qt.Key_Return || event.key === Qt.Key_Enter
}
