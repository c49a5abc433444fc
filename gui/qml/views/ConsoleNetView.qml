// The progress of a remote connection to an account console, full window: the state's label, the
// cancel hint, an error of the session and the console's login PIN.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import org.brookmill.vexlinox 1.0

Rectangle {
    id: view

    property bool allowClose: false
    property bool cancelling: false
    property bool textVisible: true
    property bool registOnly: false
    property var restoreFocusItems: []
    readonly property alias label: stateLabel
    readonly property alias failTimer: failTimer
    readonly property alias pinDialog: pinDialog

    // The backend's ConsoleNetConnectState.
    readonly property var states: ({
        WaitingForInternet: 1, LinkingConsole: 3, RegisteringConsole: 4, RegistrationFinished: 5,
        DataConnectionStart: 6, DataConnectionFinished: 7, ConnectFailed: 8, ConnectFailedStart: 9,
        ConnectFailedConsoleUnreachable: 10
    })

    objectName: "consoleNetView"
    color: "black"
    focus: true

    function grabInput(item) {
        if (Vexlin.window && typeof Vexlin.window.grabInput === "function")
            Vexlin.window.grabInput()
        restoreFocusItems.push(Window.activeFocusItem)
        item.forceActiveFocus(Qt.TabFocusReason)
    }
    function releaseInput() {
        if (restoreFocusItems.length === 0)
            return
        if (Vexlin.window && typeof Vexlin.window.releaseInput === "function")
            Vexlin.window.releaseInput()
        const item = restoreFocusItems.pop()
        if (item)
            item.forceActiveFocus(Qt.TabFocusReason)
    }

    function stop() {
        if (!allowClose)
            return
        allowClose = false
        cancelling = true
        stateLabel.text = qsTr("Cancelling connection with console over ConsoleNet ...")
        Vexlin.consoleNetCancel(false)
    }

    function cancelButtonName() {
        const controllers = Vexlin.controllers || []
        if (controllers.length === 0)
            return qsTr("escape or right-click")
        return root.controllerButton("moon").indexOf("deck") >= 0 ? "B" : "Circle"
    }

    function fail(text) {
        if (!cancelling)
            stateLabel.text = text
        failTimer.start()
    }

    StackView.onActivated: {
        stateLabel.visible = false
        forceActiveFocus(Qt.TabFocusReason)
    }
    Keys.onEscapePressed: stop()
    Keys.onPressed: event => {
        if (event.key === Qt.Key_Q && (event.modifiers & Qt.ControlModifier)) {
            stop()
            event.accepted = true
        }
    }

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.RightButton
        onClicked: if (view.allowClose) view.stop()
    }

    ClockTimer {
        id: closeTimer
        interval: 1500
        running: true
        onTriggered: {
            view.allowClose = true
            stateLabel.visible = true
        }
    }

    ClockTimer {
        id: failTimer
        interval: 2000
        onTriggered: root.showMainView()
    }

    Connections {
        target: Vexlin
        function onConnectStateChanged() {
            const s = view.states
            switch (Vexlin.connectState) {
            case s.WaitingForInternet:
                stateLabel.text = qsTr("Establishing Internet Connection to ConsoleNet...")
                break
            case s.LinkingConsole:
                stateLabel.text = view.registOnly ? qsTr("Registering console with Vantro ...") : qsTr("Linking Vantro with console ...")
                view.allowClose = false
                break
            case s.RegisteringConsole:
                view.registOnly = true
                break
            case s.RegistrationFinished:
                stateLabel.text = qsTr("Successfully registered console")
                failTimer.restart()
                break
            case s.DataConnectionStart:
                stateLabel.text = qsTr("Console Linked ... Establishing data connection with console over ConsoleNet ...")
                view.allowClose = true
                break
            case s.DataConnectionFinished:
                view.allowClose = false
                break
            case s.ConnectFailed:
                view.fail(qsTr("Connection over ConsoleNet failed closing ..."))
                break
            case s.ConnectFailedStart:
                view.fail(qsTr("ConsoleNet couldn't establish connection with console. Please try again ..."))
                break
            case s.ConnectFailedConsoleUnreachable:
                view.fail(qsTr("Couldn't contact console over established connection, likely unsupported network type"))
                break
            }
        }
        function onSessionError(title, text) {
            errorTitle.text = title
            errorText.text = text
            closeTimer.restart()
        }
        function onSessionChanged(session) {
            if (session)
                return
            if (errorTitle.visible)
                failTimer.start()
            else if (!failTimer.running)
                root.showMainView()
        }
        function onSessionPinDialogRequested() {
            if (!pinDialog.opened)
                pinDialog.open()
        }
    }

    Label {
        id: stateLabel
        objectName: "stateLabel"
        anchors.centerIn: parent
        font.pixelSize: 24
        text: qsTr("Establishing connection with console over ConsoleNet ...")
    }

    BusyIndicator {
        id: busy
        x: (parent.width - width) / 2
        y: parent.height * 3 / 4 - height / 2
        width: 70
        height: 70
        running: true
    }

    Label {
        id: hint
        objectName: "hintLabel"
        anchors { horizontalCenter: parent.horizontalCenter; top: busy.bottom; topMargin: 30 }
        visible: view.textVisible && !view.cancelling
        text: qsTr("Press %1 to cancel %2").arg(view.cancelButtonName())
                  .arg(view.registOnly ? qsTr("automatic registration") : qsTr("remote connection via ConsoleNet"))
    }

    Label {
        id: errorTitle
        objectName: "errorTitle"
        textFormat: Text.PlainText  // the session's error, as the service wrote it
        anchors { horizontalCenter: parent.horizontalCenter; bottom: parent.verticalCenter }
        font.pixelSize: 24
        visible: text !== ""
        onVisibleChanged: {
            if (!visible)
                return
            view.textVisible = false
            stateLabel.visible = false
            view.allowClose = false
            view.grabInput(errorTitle)
        }
        Keys.onReturnPressed: root.showMainView()
        Keys.onEnterPressed: root.showMainView()
        Keys.onEscapePressed: root.showMainView()
    }
    Label {
        id: errorText
        objectName: "errorText"
        textFormat: Text.PlainText
        anchors { horizontalCenter: parent.horizontalCenter; top: errorTitle.bottom; topMargin: 10 }
        visible: errorTitle.visible
    }

    Component.onDestruction: {
        while (restoreFocusItems.length > 0)
            releaseInput()
    }

    Dialog {
        id: pinDialog
        objectName: "pinDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        title: qsTr("Console Login PIN")
        closePolicy: Popup.NoAutoClose
        standardButtons: Dialog.Ok | Dialog.Cancel

        onOpened: {
            view.textVisible = false
            stateLabel.visible = false
            pinField.text = ""
            view.grabInput(pinField)
            standardButton(Dialog.Ok).enabled = Qt.binding(() => pinField.acceptableInput)
        }
        onAccepted: Vexlin.enterPin(pinField.text)
        onRejected: Vexlin.stopSession(false)
        onClosed: view.releaseInput()

        TextField {
            id: pinField
            objectName: "loginPinField"
            width: 200
            validator: RegularExpressionValidator { regularExpression: /[0-9]{4}/ }
            echoMode: Vexlin.settings.streamerMode ? TextInput.Password : TextInput.Normal
            Keys.onReturnPressed: if (acceptableInput) pinDialog.accept()
            Keys.onEnterPressed: if (acceptableInput) pinDialog.accept()
        }
    }
}
