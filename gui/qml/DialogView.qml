// The frame of every page pushed on the view stack: a toolbar with back and accept buttons over
// the page's content.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

Item {
    id: view

    property string header
    property string title
    property string buttonText
    property bool buttonEnabled: true
    property bool buttonVisible: true
    property Item restoreFocusItem: null
    property bool vantroStyle: false
    property bool toolbarVisible: true
    default property Item mainItem

    signal accepted()
    signal rejected()

    function close() { root.closeDialog() }

    Keys.onEscapePressed: close()
    Keys.onMenuPressed: if (acceptButton.visible && acceptButton.enabled) acceptButton.clicked()

    ToolBar {
        id: toolbar
        anchors { left: parent.left; right: parent.right; top: parent.top }
        height: view.toolbarVisible ? 80 : 0
        visible: view.toolbarVisible
        background: Rectangle {
            color: view.vantroStyle ? "#0c1523" : view.Material.primaryColor
            Rectangle {
                visible: view.vantroStyle
                anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
                height: 1
                color: "#1d344c"
            }
        }

        ToolButton {
            objectName: "backButton"
            width: 100
            anchors { left: parent.left; top: parent.top; bottom: parent.bottom }
            flat: true
            text: view.vantroStyle ? qsTr("‹ Voltar") : "❮"
            Material.foreground: view.vantroStyle ? "#41c6ff" : undefined
            focusPolicy: Qt.NoFocus
            onClicked: { view.rejected(); view.close() }
        }

        Label {
            anchors.centerIn: parent
            text: view.title
            font.bold: true
            font.pixelSize: 26
            Label {
                anchors { left: parent.right; leftMargin: 10; verticalCenter: parent.verticalCenter }
                text: view.header
                font.bold: true
                font.pixelSize: 14
            }
        }

        Button {
            id: acceptButton
            objectName: "acceptButton"
            anchors { right: parent.right; top: parent.top; bottom: parent.bottom }
            flat: true
            padding: 30
            font.pixelSize: 25
            icon.source: "qrc:/icons/options.svg"
            icon.width: 50
            icon.height: 50
            text: view.buttonText
            enabled: view.buttonEnabled
            visible: view.buttonVisible
            focusPolicy: Qt.NoFocus
            onClicked: view.accepted()
        }
    }

    Item {
        id: content
        anchors { left: parent.left; right: parent.right; top: toolbar.bottom; bottom: parent.bottom }
    }

    onMainItemChanged: if (mainItem) { mainItem.parent = content; mainItem.anchors.fill = content }

    StackView.onActivated: {
        if (restoreFocusItem) {
            restoreFocusItem.forceActiveFocus(Qt.TabFocusReason)
            restoreFocusItem = null
        } else if (mainItem) {
            const next = mainItem.nextItemInFocusChain(true)
            if (next) next.forceActiveFocus(Qt.TabFocusReason)
        }
    }
    // A page pushed over this one takes the focus before this one is told it goes under, so the
    // item to come back to is the last one of this page that had the focus.
    readonly property Item windowFocusItem: Window.activeFocusItem
    property Item lastFocusItem: null
    function holds(item) {
        for (let p = item; p; p = p.parent)
            if (p === view)
                return true
        return false
    }
    onWindowFocusItemChanged: if (holds(windowFocusItem)) lastFocusItem = windowFocusItem
    StackView.onDeactivating: restoreFocusItem = holds(Window.activeFocusItem) ? Window.activeFocusItem : lastFocusItem
}
