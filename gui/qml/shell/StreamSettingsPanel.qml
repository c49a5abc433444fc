// One stream settings panel: its page is loaded once and shown at the top centre of the window,
// or in a frameless dialog window transient for the main window when separate windows are in use.
import QtQuick
import QtQuick.Window
import QtQuick.Controls

Item {
    id: panel

    property Item shell
    property url page
    property int panelWidth: 1200
    property int panelHeight: 500
    // Height of the separate window form.
    property int windowHeight: panelHeight
    property Item restoreFocusItem: null

    readonly property bool isOpen: opacity !== 0
    readonly property Item item: loader.item
    readonly property bool separate: shell && shell.useSeparateStreamSettingsWindows

    opacity: 0
    visible: false

    // A page that is not part of this build stands in as an empty focus scope.
    Component { id: emptyPage; FocusScope { property Item mainItem: null } }

    Item {
        id: inWindow
        parent: panel.shell
        width: Math.min(panel.panelWidth, parent ? parent.width : panel.panelWidth)
        height: Math.min(panel.panelHeight, parent ? parent.height : panel.panelHeight)
        anchors.top: parent ? parent.top : undefined
        anchors.horizontalCenter: parent ? parent.horizontalCenter : undefined
        opacity: panel.opacity
        visible: panel.opacity !== 0 && !panel.separate
        z: 10
    }

    Window {
        id: separateWindow
        flags: Qt.Dialog | Qt.FramelessWindowHint
        modality: Qt.NonModal
        transientParent: panel.shell ? panel.shell.Window.window : null
        x: transientParent ? transientParent.x : 0
        y: transientParent ? transientParent.y : 0
        width: panel.shell ? panel.shell.width : panel.panelWidth
        height: panel.shell ? Math.min(panel.shell.height, panel.windowHeight) : panel.windowHeight
        color: "#2b2b2b"
        visible: panel.opacity !== 0 && panel.separate
        onVisibleChanged: if (visible) requestActivate()

        Item { id: windowContent; anchors.fill: parent }
        Shortcut {
            sequences: ["Ctrl+O", StandardKey.Cancel]
            enabled: separateWindow.visible
            onActivated: panel.shell.closeDialog()
        }
    }

    Loader {
        id: loader
        objectName: "panelLoader"
        parent: panel.separate ? windowContent : inWindow
        anchors.fill: parent
        active: false
        focus: true
        source: panel.page
        onStatusChanged: if (status === Loader.Error) sourceComponent = emptyPage
    }

    readonly property Item grabTarget: loader

    function load() { loader.active = true }

    function focusPage() {
        const page = loader.item
        if (!page)
            return
        if (page.restoreFocusItem) {
            page.restoreFocusItem.forceActiveFocus(Qt.TabFocusReason)
            page.restoreFocusItem = null
            return
        }
        const start = page.mainItem || page
        const next = start.nextItemInFocusChain ? start.nextItemInFocusChain(true) : null
        if (next && next !== start)
            next.forceActiveFocus(Qt.TabFocusReason)
        else
            page.forceActiveFocus(Qt.TabFocusReason)
    }

    function saveFocus() {
        const page = loader.item
        const focused = panel.shell.Window.activeFocusItem
        if (page && focused && "restoreFocusItem" in page)
            page.restoreFocusItem = focused
    }
}
