// The waiting screen while a woken console is awaited: closable after 1500 ms, then a cancel or
// the backend's time-out shows its text and stops after 2000 ms.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import org.brookmill.vexlinox 1.0

Rectangle {
    id: view

    property bool allowClose: false
    property bool textVisible: false
    property string statusText: qsTr("Waiting for console...")
    property bool hintVisible: true
    readonly property alias stopTimer: stopTimer

    objectName: "autoConnectView"

    color: "black"
    focus: true

    function cancelHint() {
        const controllers = Vexlin.controllers || []
        if (controllers.length === 0)
            return qsTr("escape or right-click")
        return root.controllerButton("cross").indexOf("button-pad") >= 0 ? "Circle" : "B"
    }

    function cancel() {
        if (!allowClose)
            return
        hintVisible = false
        statusText = qsTr("Cancelling connection...")
        stopTimer.restart()
    }

    function stop() {
        if (!allowClose)
            return
        Vexlin.stopAutoConnect()
        root.showMainView()
    }

    StackView.onActivated: forceActiveFocus(Qt.TabFocusReason)
    Keys.onEscapePressed: cancel()
    Keys.onPressed: event => {
        if (event.key === Qt.Key_Q && (event.modifiers & Qt.ControlModifier)) {
            cancel()
            event.accepted = true
        }
    }

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.RightButton
        onClicked: view.cancel()
    }

    ClockTimer {
        interval: 1500
        running: true
        onTriggered: {
            view.allowClose = true
            view.textVisible = true
        }
    }

    ClockTimer {
        id: stopTimer
        objectName: "stopTimer"
        interval: 2000
        onTriggered: view.stop()
    }

    Connections {
        target: Vexlin
        function onWakeupStartFailed() {
            view.hintVisible = false
            view.statusText = qsTr("Timed out waiting for console. Exiting...")
            stopTimer.restart()
        }
    }

    Label {
        objectName: "statusLabel"
        anchors.centerIn: parent
        text: view.statusText
        font.pixelSize: 24
        visible: opacity > 0
        opacity: view.textVisible ? 1.0 : 0.0
        Behavior on opacity { NumberAnimation { duration: 250 } }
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
        objectName: "hintLabel"
        anchors { horizontalCenter: parent.horizontalCenter; top: busy.bottom; topMargin: 30 }
        visible: view.textVisible && view.hintVisible
        text: qsTr("Press %1 to cancel connection").arg(view.cancelHint())
    }
}
