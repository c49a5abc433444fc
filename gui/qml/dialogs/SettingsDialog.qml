// The preferences of the current profile on nine tabs, every control written through to the
// settings facade at once. Page Up / Page Down (L1 / R1 on a controller) change the tab, which
// focuses its first control; the page keeps the focused item in view.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import org.brookmill.vexlinox
import ".."
import "settings"

DialogView {
    id: dialog
    title: qsTr("Settings")
    header: qsTr("* Defaults in () to right of value or marked with (Default)")
    buttonVisible: false

    // Seam for a change that needs a new process.
    property var restartApplication: () => Vexlin.settings.restartApplication()
    readonly property alias currentTab: bar.currentIndex
    readonly property var tabTitles: [qsTr("General"), qsTr("Video"), qsTr("Stream"), qsTr("Audio/Wifi"),
        qsTr("Consoles"), qsTr("Keys"), qsTr("Controllers"), qsTr("Remote"), qsTr("Config")]
    readonly property var tabs: [general, video, stream, audio, consoles, keys, controllers, remote, config]
    readonly property Item currentPage: tabs[Math.max(0, bar.currentIndex)] || null

    function selectTab(index) {
        if (index < 0 || index >= tabs.length)
            return
        bar.currentIndex = index
    }
    function focusFirst() {
        const page = currentPage
        if (!page)
            return
        const first = page.firstControl
        if (first)
            first.forceActiveFocus(Qt.TabFocusReason)
        Qt.callLater(() => { if (Window.activeFocusItem) page.ensureVisible(Window.activeFocusItem) })
    }

    Keys.onPressed: event => {
        if (event.key === Qt.Key_PageUp) {
            selectTab(bar.currentIndex - 1)
            event.accepted = true
        } else if (event.key === Qt.Key_PageDown) {
            selectTab(bar.currentIndex + 1)
            event.accepted = true
        } else if ((event.key === Qt.Key_Up || event.key === Qt.Key_Down) && event.modifiers === Qt.NoModifier) {
            if (currentPage && currentPage.flingBy(event.key === Qt.Key_Down ? 1 : -1))
                event.accepted = true
        }
    }

    Item {
        Connections {
            target: dialog.Window.window
            function onActiveFocusItemChanged() {
                const item = dialog.Window.activeFocusItem
                if (item && dialog.currentPage)
                    dialog.currentPage.ensureVisible(item)
            }
        }

        TabBar {
            id: bar
            objectName: "settingsTabs"
            anchors { left: parent.left; right: parent.right; top: parent.top }
            focusPolicy: Qt.NoFocus
            onCurrentIndexChanged: Qt.callLater(dialog.focusFirst)
            Repeater {
                model: dialog.tabTitles
                TabButton {
                    required property int index
                    required property string modelData
                    text: modelData
                    focusPolicy: Qt.NoFocus
                    Image {
                        visible: parent.index === bar.currentIndex - 1
                        source: "qrc:/icons/l1.svg"
                        sourceSize.height: 24
                        anchors { right: parent.right; rightMargin: 4; verticalCenter: parent.verticalCenter }
                    }
                    Image {
                        visible: parent.index === bar.currentIndex + 1
                        source: "qrc:/icons/r1.svg"
                        sourceSize.height: 24
                        anchors { left: parent.left; leftMargin: 4; verticalCenter: parent.verticalCenter }
                    }
                }
            }
        }

        StackLayout {
            anchors { left: parent.left; right: parent.right; top: bar.bottom; bottom: parent.bottom }
            currentIndex: bar.currentIndex
            GeneralTab { id: general }
            VideoTab { id: video; restartApplication: () => dialog.restartApplication() }
            StreamTab { id: stream }
            AudioTab { id: audio }
            ConsolesTab { id: consoles }
            KeysTab { id: keys }
            ControllersTab { id: controllers }
            RemoteTab { id: remote }
            ConfigTab { id: config }
        }
        Component.onCompleted: {
            bar.setCurrentIndex(0)
            Qt.callLater(dialog.focusFirst)
        }
    }
}
