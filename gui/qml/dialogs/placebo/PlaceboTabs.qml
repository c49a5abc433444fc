// The frame shared by the renderer settings dialogs: a tab bar over one PlaceboPage per tab.
// Page Up / Page Down without a modifier select the previous / next tab (staying put at the
// ends) and move the focus into the new page.
import QtQuick
import QtQuick.Layouts
import QtQuick.Controls

Item {
    id: frame

    property var tabs: []      // [{ title, rows, columns }]
    property alias currentIndex: bar.currentIndex

    function select(index) {
        if (index < 0 || index >= tabs.length)
            return
        bar.currentIndex = index
        Qt.callLater(focusPage)
    }
    function focusPage() {
        const page = pages.itemAt(bar.currentIndex)
        if (!page)
            return
        const next = page.nextItemInFocusChain(true)
        if (next)
            next.forceActiveFocus(Qt.TabFocusReason)
    }
    function handleKey(event) {
        if (event.modifiers !== Qt.NoModifier)
            return
        if (event.key === Qt.Key_PageUp)
            select(bar.currentIndex - 1)
        else if (event.key === Qt.Key_PageDown)
            select(bar.currentIndex + 1)
        else
            return
        event.accepted = true
    }

    TabBar {
        id: bar
        objectName: "placeboTabs"
        anchors { left: parent.left; right: parent.right; top: parent.top }
        focusPolicy: Qt.NoFocus
        Repeater {
            model: frame.tabs
            TabButton {
                required property var modelData
                text: modelData.title
                focusPolicy: Qt.NoFocus
            }
        }
        onCurrentIndexChanged: Qt.callLater(frame.focusPage)
    }

    StackLayout {
        anchors { left: parent.left; right: parent.right; top: bar.bottom; bottom: parent.bottom; margins: 10 }
        currentIndex: bar.currentIndex
        Repeater {
            id: pages
            model: frame.tabs
            PlaceboPage {
                required property var modelData
                rows: modelData.rows
                columns: modelData.columns || 3
            }
        }
    }
}
