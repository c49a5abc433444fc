// Helpers of the page tests: real key events through the focus-chain controls.
.pragma library

// Chooses entry `index` of a focus-chain combo box the way a keyboard user does: Return opens
// the list, Up/Down walk it, Return takes the entry.
function choose(test, combo, index) {
    combo.forceActiveFocus(Qt.TabFocusReason)
    test.keyClick(Qt.Key_Return)
    test.tryVerify(() => combo.popup.opened)
    let at = combo.highlightedIndex
    while (at < index) { test.keyClick(Qt.Key_Down); at++ }
    while (at > index) { test.keyClick(Qt.Key_Up); at-- }
    test.keyClick(Qt.Key_Return)
    test.tryVerify(() => !combo.popup.visible)
}

// The first visible descendant of item whose objectName is name.
function find(item, name) {
    if (!item)
        return null
    const kids = []
    const children = item.children || []
    for (let i = 0; i < children.length; i++)
        kids.push(children[i])
    if (item.contentItem && item.contentItem !== item && kids.indexOf(item.contentItem) < 0)
        kids.push(item.contentItem)
    for (const kid of kids) {
        if (kid.objectName === name)
            return kid
        const found = find(kid, name)
        if (found)
            return found
    }
    return null
}

// Whether item and all its ancestors are visible.
function shown(item) {
    for (let i = item; i; i = i.parent)
        if (!i.visible)
            return false
    return true
}
