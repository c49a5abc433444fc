// The stream menu in its own frameless tool window over the main window (OpenGL rendering). The
// stream view sets its place; it slides and reports the end of its closing slide.
import QtQuick
import QtQuick.Window
import QtQuick.Controls
import QtQuick.Controls.Material

Window {
    id: menuWindow
    objectName: "streamMenuWindow"

    property bool open: false
    property bool closing: false
    readonly property alias content: menuContent

    signal closeRequested()
    signal displaySettingsRequested()
    signal placeboSettingsRequested()
    signal mainViewRequested()
    signal closeAnimationFinished()

    function focusInitialItem() {
        requestActivate()
        menuContent.initialFocusItem.forceActiveFocus(Qt.TabFocusReason)
    }

    flags: Qt.Tool | Qt.FramelessWindowHint
    modality: Qt.NonModal
    color: "transparent"
    visible: open || closing
    Material.theme: Material.Dark
    Material.accent: "#00a7ff"

    onVisibleChanged: if (visible) focusTimer.restart()
    onActiveChanged: if (active && visible) focusTimer.restart()

    // Where the stream view wants the window; every change starts a new 250 ms slide from where
    // the window is, and a slide that ends with the menu closed reports the end of the closing.
    property real targetY: 0
    onTargetYChanged: {
        slide.stop()
        slide.to = targetY
        slide.start()
    }
    NumberAnimation {
        id: slide
        target: menuWindow
        property: "y"
        duration: 250
        onFinished: if (!menuWindow.open && menuWindow.closing) menuWindow.closeAnimationFinished()
    }

    Timer {
        id: focusTimer
        interval: 0
        onTriggered: if (menuWindow.visible) menuWindow.focusInitialItem()
    }

    Shortcut {
        sequences: [StandardKey.Cancel, "Menu"]
        onActivated: menuWindow.closeRequested()
    }
    Shortcut {
        sequence: "Ctrl+O"
        enabled: menuWindow.open
        onActivated: menuWindow.closeRequested()
    }

    StreamMenuContent {
        id: menuContent
        anchors.fill: parent
        windowForm: true
        onCloseRequested: menuWindow.closeRequested()
        onDisplaySettingsRequested: menuWindow.displaySettingsRequested()
        onPlaceboSettingsRequested: menuWindow.placeboSettingsRequested()
        onMainViewRequested: menuWindow.mainViewRequested()
    }
}
