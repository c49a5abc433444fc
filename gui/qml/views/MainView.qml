// The console list: discovered, manual and account consoles with their actions, the toolbar,
// the discovery switch and the first-start question of the remote connection.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import org.brookmill.vexlinox 1.0

Pane {
    id: view

    objectName: "consoleList"
    padding: 0
    focus: true

    readonly property bool streamerMode: !!Vexlin.settings.streamerMode
    readonly property bool hasToken: (Vexlin.settings.consoleNetAuthToken || "") !== ""
    readonly property alias hostList: hostsView

    function currentHost() {
        const hosts = Vexlin.hosts
        return hostsView.currentIndex >= 0 && hostsView.currentIndex < hosts.length ? hosts[hostsView.currentIndex] : null
    }

    function connectTo(index, host) {
        if (host.discovered)
            Vexlin.connectToHost(index, host.name)
        else
            Vexlin.connectToHost(index)
    }

    function wakeUp(index, host) {
        if (!host.discovered && !host.duid)
            Vexlin.wakeUpHost(index)
    }

    function deleteOrHide(index, host) {
        if (host.manual) {
            root.showConfirmDialog(qsTr("Delete Console"), qsTr("Are you sure you want to delete this console?"),
                                   () => Vexlin.deleteHost(index))
        } else if (host.discovered && !host.registered) {
            const mac = host.mac
            const name = host.name
            root.showConfirmDialog(qsTr("Hide Console"),
                                   qsTr("Are you sure you want to hide this console?") + "\n\n" +
                                   qsTr("Note: You can unhide from the Consoles section of the Settings under Hidden Consoles"),
                                   () => Vexlin.hideHost(mac, name))
        }
    }

    // The next visible entry from index in the direction step, wrapping; -1 when none is visible.
    function visibleFrom(index, step) {
        const hosts = Vexlin.hosts
        const n = hosts.length
        for (let i = 0; i < n; ++i) {
            const at = ((index + step * i) % n + n) % n
            if (hosts[at].display)
                return at
        }
        return -1
    }

    // The list as the view shows it. A new list resets the view's current entry; a refresh of the
    // same length keeps the entry the user was on.
    property var shownHosts: []
    Component.onCompleted: shownHosts = Vexlin.hosts
    Connections {
        target: Vexlin
        function onHostsChanged() {
            const kept = hostsView.currentIndex
            const same = Vexlin.hosts.length === view.shownHosts.length
            view.shownHosts = Vexlin.hosts
            if (same && kept >= 0 && kept < hostsView.count) {
                hostsView.currentIndex = kept
                view.ensureCurrent()
            }
        }
    }

    function ensureCurrent() {
        const n = Vexlin.hosts.length
        if (n === 0)
            return
        const start = hostsView.currentIndex >= 0 && hostsView.currentIndex < n ? hostsView.currentIndex : 0
        const at = visibleFrom(start, 1)
        if (at >= 0)
            hostsView.currentIndex = at
    }

    function move(step) {
        const n = Vexlin.hosts.length
        if (n === 0)
            return
        const at = visibleFrom(hostsView.currentIndex + step, step)
        if (at >= 0)
            hostsView.currentIndex = at
    }

    function askRemoteStream() {
        if (Vexlin.autoConnect || root.initialAsk || (Vexlin.window && Vexlin.window.directStream))
            return
        root.initialAsk = true
        const s = Vexlin.settings
        if (!s.remoteStreamAsk)
            return
        if (!s.consoleNetRefreshToken || !s.consoleNetAuthToken || !s.consoleNetAuthTokenExpiry || !s.consoleNetAccountId) {
            root.showRemindDialog(qsTr("Remote Stream via ConsoleNet"),
                                  qsTr("Would you like to connect to ConsoleNet?\nThis enables:\n- Automatic registration\n- Playing outside of your home network without port forwarding?") + "\n\n" +
                                  qsTr("(Note: If you select no now and want to do this later, go to the Config section of the settings.)"),
                                  true, () => root.showConsoleNetTokenDialog("", false))
        } else {
            s.remoteStreamAsk = false
        }
    }

    StackView.onActivated: {
        forceActiveFocus(Qt.TabFocusReason)
        askRemoteStream()
    }

    Keys.onUpPressed: move(-1)
    Keys.onDownPressed: move(1)
    Keys.onMenuPressed: settingsButton.clicked()
    Keys.onEscapePressed: root.showConfirmDialog(qsTr("Quit"), qsTr("Are you sure you want to quit?"), () => Qt.quit())
    Keys.onPressed: event => {
        if (event.modifiers !== Qt.NoModifier)
            return
        const host = currentHost()
        switch (event.key) {
        case Qt.Key_PageUp:
            if (host)
                root.showConsolePinDialog(hostsView.currentIndex)
            break
        case Qt.Key_PageDown:
            if (view.hasToken)
                Vexlin.refreshConsoleNetToken()
            break
        case Qt.Key_F2:
            root.showManualHostDialog()
            break
        case Qt.Key_Return:
        case Qt.Key_Enter:
            if (host)
                connectTo(hostsView.currentIndex, host)
            break
        case Qt.Key_Yes:
            if (host)
                wakeUp(hostsView.currentIndex, host)
            break
        case Qt.Key_No:
            if (host)
                deleteOrHide(hostsView.currentIndex, host)
            break
        default:
            return
        }
        event.accepted = true
    }

    Image {
        id: logo
        anchors.centerIn: parent
        width: Math.min(view.width, view.height) / 2
        height: width
        fillMode: Image.PreserveAspectFit
        source: "qrc:/icons/vantro-logo.png"
        opacity: 0.05
        NumberAnimation on opacity { from: 0.05; to: 0.20; duration: 1000; easing.type: Easing.OutCubic }
    }

    ToolBar {
        id: toolbar
        anchors { left: parent.left; right: parent.right; top: parent.top }
        height: 80

        Row {
            anchors.fill: parent

            ToolButton {
                objectName: "quitButton"
                width: 100
                height: parent.height
                text: "×"
                font.pixelSize: 60
                flat: true
                focusPolicy: Qt.NoFocus
                onClicked: Qt.quit()
            }
            Item {
                width: parent.width - 100 - 400 - 300 - 100
                height: 1
            }
            ToolButton {
                objectName: "refreshButton"
                width: 400
                height: parent.height
                flat: true
                focusPolicy: Qt.NoFocus
                text: view.hasToken ? qsTr("Refresh ConsoleNet Hosts") : ""
                icon.source: view.hasToken ? "qrc:/icons/r1.svg" : ""
                enabled: view.hasToken
                onClicked: Vexlin.refreshConsoleNetToken()
            }
            ToolButton {
                objectName: "addManualButton"
                width: 300
                height: parent.height
                flat: true
                focusPolicy: Qt.NoFocus
                text: qsTr("Add Manual Host")
                icon.source: "qrc:/icons/r3.svg"
                onClicked: root.showManualHostDialog()
            }
            ToolButton {
                id: settingsButton
                objectName: "settingsButton"
                width: 100
                height: parent.height
                flat: true
                focusPolicy: Qt.NoFocus
                icon.source: "qrc:/icons/settings-20px.svg"
                icon.width: 50
                icon.height: 50
                onClicked: root.showSettingsDialog()
            }
        }
    }

    ListView {
        id: hostsView
        objectName: "hostList"
        anchors { left: parent.left; right: parent.right; top: toolbar.bottom; bottom: parent.bottom; bottomMargin: 50 }
        clip: true
        keyNavigationEnabled: false
        model: view.shownHosts
        highlightMoveDuration: 0
        onCountChanged: view.ensureCurrent()
        Component.onCompleted: view.ensureCurrent()

        delegate: ItemDelegate {
            id: entry

            required property var modelData
            required property int index
            readonly property var host: modelData
            readonly property bool current: ListView.isCurrentItem
            readonly property bool account: !!host.duid

            objectName: "host" + index
            width: hostsView.width
            height: host.display ? 180 : 0
            visible: host.display
            highlighted: current
            focusPolicy: Qt.NoFocus
            onClicked: {
                hostsView.currentIndex = index
                view.connectTo(index, host)
            }

            function hostText() {
                let t = ""
                if (host.name)
                    t += host.name + "\n"
                t += qsTr("Address: %1").arg(view.streamerMode ? qsTr("hidden") : host.address)
                t += "\n" + qsTr("ID: %1 (%2)").arg(view.streamerMode ? qsTr("hidden") : host.mac)
                         .arg(host.registered ? qsTr("registered") : qsTr("unregistered"))
                if (account)
                    t += "\n" + (host.discovered ? qsTr("Automatic Registration Available") : qsTr("Remote Connection via ConsoleNet"))
                else
                    t += "\n" + (host.discovered && host.manual ? qsTr("discovered + manual")
                                 : host.discovered ? qsTr("discovered") : qsTr("manual"))
                return t
            }
            function stateText() {
                if (account)
                    return ""
                let t = qsTr("State: %1").arg(host.state)
                if (host.discovered) {
                    if (host.app)
                        t += "\n" + qsTr("App: %1").arg(host.app)
                    if (host.titleId)
                        t += "\n" + qsTr("Title ID: %1").arg(host.titleId)
                }
                return t
            }

            contentItem: Row {
                leftPadding: 30
                spacing: 50

                Image {
                    objectName: "consoleImage"
                    width: 150
                    height: 170
                    anchors.verticalCenter: parent.verticalCenter
                    fillMode: Image.PreserveAspectFit
                    sourceSize.width: 150
                    source: entry.host.display
                            ? "image://svg/console-gen" + (entry.host.gen5 ? "5" : "4") +
                              (entry.host.state === "standby" ? "#light_standby" : "#light_on")
                            : ""
                }
                Label {
                    objectName: "hostText"
                    anchors.verticalCenter: parent.verticalCenter
                    text: entry.hostText()
                }
                Label {
                    objectName: "stateText"
                    anchors.verticalCenter: parent.verticalCenter
                    text: entry.stateText()
                }
                Column {
                    anchors.verticalCenter: parent.verticalCenter

                    component EntryButton: Button {
                        property string glyph
                        flat: true
                        padding: 20
                        leftPadding: entry.current ? 50 : 20
                        focusPolicy: Qt.NoFocus
                        Image {
                            visible: entry.current
                            x: 12
                            anchors.verticalCenter: parent.verticalCenter
                            width: 28
                            height: 28
                            source: entry.current ? (parent.glyph.startsWith("qrc:") ? parent.glyph : root.controllerButton(parent.glyph)) : ""
                        }
                    }

                    EntryButton {
                        objectName: "deleteButton"
                        text: entry.host.manual ? qsTr("Delete") : qsTr("Hide")
                        glyph: "box"
                        visible: entry.host.manual || (entry.host.discovered && !entry.host.registered)
                        onClicked: view.deleteOrHide(entry.index, entry.host)
                    }
                    EntryButton {
                        objectName: "wakeButton"
                        text: qsTr("Wake Up")
                        glyph: "pyramid"
                        visible: entry.host.registered && !entry.host.discovered && !entry.account
                        onClicked: view.wakeUp(entry.index, entry.host)
                    }
                    EntryButton {
                        objectName: "pinButton"
                        text: qsTr("Update Console Pin")
                        glyph: "qrc:/icons/l1.svg"
                        visible: entry.host.registered
                        onClicked: root.showConsolePinDialog(entry.index)
                    }
                }
            }
        }
    }

    RoundButton {
        objectName: "discoveryButton"
        anchors { left: parent.left; bottom: parent.bottom; margins: 20 }
        padding: 20
        checkable: true
        checked: Vexlin.discoveryEnabled
        focusPolicy: Qt.NoFocus
        Material.background: Material.accent
        icon.source: "qrc:/icons/discover-" + (checked ? "24px.svg" : "off-24px.svg")
        icon.width: 50
        icon.height: 50
        onToggled: Vexlin.discoveryEnabled = checked
    }

    Label {
        anchors { right: parent.right; bottom: parent.bottom; margins: 20 }
        text: Qt.application.version
    }
}
