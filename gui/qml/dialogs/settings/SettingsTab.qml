// One page of the settings dialog: a vertically scrolling grid (label, control, default) with
// the item its tab focuses first, the least scroll that shows a focused item, and a fling.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Flickable {
    id: tab

    property Item firstControl: null
    default property alias rows: grid.data
    property alias columns: grid.columns

    clip: true
    contentWidth: width
    contentHeight: grid.implicitHeight + 40
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar { policy: tab.contentHeight > tab.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded }

    // The least scroll that makes item fully visible (a list that holds it counts as the item).
    function ensureVisible(item) {
        let target = item
        for (let p = item; p && p !== tab; p = p.parent)
            if (p instanceof ListView || p instanceof GridView)
                target = p
        if (!target || !tab.contentItem)
            return
        let inside = false
        for (let p = target; p; p = p.parent)
            if (p === tab.contentItem)
                inside = true
        if (!inside)
            return
        const top = target.mapToItem(tab.contentItem, 0, 0).y
        const bottom = top + target.height
        if (top < contentY)
            contentY = Math.max(0, top)
        else if (bottom > contentY + height)
            contentY = Math.min(Math.max(0, contentHeight - height), bottom - height)
    }
    // Up (-1) or down (1) at 500 px/s, only while the page can scroll that way.
    function flingBy(direction) {
        if (direction < 0 ? atYBeginning : atYEnd)
            return false
        flick(0, -direction * 500)
        return true
    }

    GridLayout {
        id: grid
        x: Math.max(0, (tab.width - width) / 2)
        y: 20
        width: Math.min(tab.width - 40, implicitWidth)
        columns: 3
        rowSpacing: 8
        columnSpacing: 20
    }
}
