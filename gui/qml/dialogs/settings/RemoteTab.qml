// The console-account login and the remote connection path's port guessing.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import org.brookmill.vexlinox
import "../../controls" as C

SettingsTab {
    id: tab
    firstControl: [login, clearToken, portGuessing].find(i => i.visible) || tab

    readonly property bool loggedIn: Vexlin.settings.consoleNetRefreshToken !== "" && Vexlin.settings.consoleNetAuthToken !== ""
                                     && Vexlin.settings.consoleNetAuthTokenExpiry !== "" && Vexlin.settings.consoleNetAccountId !== ""

    C.Button {
        id: login
        objectName: "consoleNetLogin"
        Layout.columnSpan: 3
        Layout.alignment: Qt.AlignHCenter
        visible: !tab.loggedIn
        text: qsTr("Login to ConsoleNet")
        onClicked: root.showConsoleNetTokenDialog()
    }
    C.Button {
        id: clearToken
        objectName: "consoleNetClear"
        Layout.columnSpan: 3
        Layout.alignment: Qt.AlignHCenter
        visible: tab.loggedIn
        text: qsTr("Clear ConsoleNet Token")
        onClicked: {
            Vexlin.settings.consoleNetRefreshToken = ""
            Vexlin.settings.consoleNetAuthToken = ""
            Vexlin.settings.consoleNetAuthTokenExpiry = ""
            Vexlin.settings.consoleNetAccountId = ""
            login.forceActiveFocus(Qt.TabFocusReason)
        }
    }

    Label { Layout.alignment: Qt.AlignRight; text: qsTr("Hole Punching Port Guessing:") }
    BoundCheckBox {
        id: portGuessing
        text: qsTr("Force STUN port guessing")
        prop: "portGuessingEnabled"
    }
    Label { text: qsTr("(Unchecked)") }

    Label { Layout.alignment: Qt.AlignRight; text: qsTr("Port Guess Count:") }
    RowLayout {
        C.Slider {
            id: guessCount
            from: 0; to: 75; stepSize: 1
            value: Vexlin.settings.portGuessCount
            onMoved: Vexlin.settings.portGuessCount = value
        }
        Label { text: guessCount.value + qsTr(" guesses") }
    }
    Label { text: qsTr("(75)") }

    Label { Layout.alignment: Qt.AlignRight; text: qsTr("Port Guess Socket Count:") }
    RowLayout {
        C.Slider {
            id: socketCount
            lastInFocusChain: true
            from: 0; to: 500; stepSize: 1
            value: Vexlin.settings.portGuessSocketCount
            onMoved: Vexlin.settings.portGuessSocketCount = value
        }
        Label { text: socketCount.value + qsTr(" sockets") }
    }
    Label { text: qsTr("(250)") }
}
