// The stream view's loading and error screen: black until the first frame, the connecting hint,
// the session-ending cover, a reconnect's word, the disabled-video texts and a stream failure.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import org.brookmill.vexlinox 1.0

Rectangle {
    id: layer

    property Item view
    property string errorTitle
    property string errorText
    readonly property alias errorTitleItem: errorTitleLabel
    readonly property alias closeButton: closeButton

    readonly property bool productMode: !!Vexlin.productMode
    readonly property bool ending: !!Vexlin.productSessionEnding
    readonly property int audioVideoDisabled: Vexlin.settings ? Vexlin.settings.audioVideoDisabled : 0
    readonly property bool videoDisabled: (audioVideoDisabled & 0x02) !== 0
    readonly property bool busy: ending || (view.sessionLoading && !productMode)
    // A stream brought back says so on its black picture area until its first picture, in the
    // place where the home view said it between the attempts.
    readonly property bool reconnecting: productMode && view.sessionLoading && !ending
        && typeof root !== "undefined" && !!root.reconnecting

    signal errorAcknowledged()
    signal closeClicked()

    function hintText() {
        const controllers = Vexlin.controllers ? Vexlin.controllers.length : 0
        const shortcut = controllers > 0 && Vexlin.settings ? Vexlin.settings.stringForStreamMenuShortcut() : "Ctrl+O"
        let text = qsTr("Press %1 to open stream menu").arg(shortcut)
        if (audioVideoDisabled === 1)
            text = qsTr("Audio Disabled in settings\n") + text
        if (Vexlin.settings && Vexlin.settings.dpadTouchEnabled)
            text += "\n" + qsTr("Press %1 to toggle between regular dpad and dpad touch").arg(Vexlin.settings.stringForDpadShortcut())
        return text
    }

    color: ending ? "#d9000000" : "black"
    opacity: view.sessionError || view.sessionLoading || ending || videoDisabled ? 1 : 0
    visible: opacity !== 0
    z: ending ? 100 : 0
    Behavior on opacity { enabled: !layer.productMode; NumberAnimation { duration: 250 } }

    Label {
        objectName: "streamReconnectingText"
        anchors.centerIn: parent
        width: Math.min(implicitWidth, parent.width - 64)
        visible: layer.reconnecting
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        color: "white"
        font.pixelSize: 22
        text: layer.reconnecting ? root.reconnectText : ""
    }

    Item {
        id: lowerHalf
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
        height: parent.height / 2

        BusyIndicator {
            id: busyIndicator
            objectName: "streamBusyIndicator"
            anchors.centerIn: parent
            width: 70
            height: 70
            visible: layer.busy
            running: visible
        }

        Label {
            objectName: "streamStatusText"
            anchors { top: busyIndicator.bottom; topMargin: 30; horizontalCenter: parent.horizontalCenter }
            horizontalAlignment: Text.AlignHCenter
            visible: layer.busy
            text: layer.ending ? qsTr("Encerrando sessão...") : layer.hintText()
        }

        Column {
            anchors { bottom: busyIndicator.top; horizontalCenter: parent.horizontalCenter }
            width: Math.min(layer.width - 64, 760)
            spacing: 10

            Label {
                objectName: "videoDisabledTitle"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                visible: !view.sessionLoading && !view.sessionError && layer.videoDisabled
                font.pixelSize: 24
                text: (layer.audioVideoDisabled & 0x01) ? qsTr("Audio and Video Disabled") : qsTr("Video Disabled")
            }
            Label {
                objectName: "videoDisabledText"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                visible: !view.sessionLoading && !view.sessionError && layer.videoDisabled
                font.pixelSize: 20
                text: (layer.audioVideoDisabled & 0x01)
                    ? qsTr("You have disabled audio and video in your settings.\nTo re-enable change Audio/Video to Audio and Video Enabled in the General tab of the settings.")
                    : qsTr("You have disabled video in your settings.\nTo re-enable change Audio/Video to Audio and Video Enabled in the General tab of the settings.")
            }
            Label {
                id: errorTitleLabel
                objectName: "streamErrorTitle"
                width: parent.width
                textFormat: Text.PlainText  // the service's words, markup and all
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                visible: text !== ""
                font.pixelSize: 24
                text: layer.errorTitle
                onVisibleChanged: if (visible) layer.view.grabInput(errorTitleLabel)
                Keys.onReturnPressed: layer.errorAcknowledged()
                Keys.onEscapePressed: layer.errorAcknowledged()
            }
            Label {
                objectName: "streamErrorText"
                width: parent.width
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                visible: text !== ""
                font.pixelSize: 20
                text: layer.errorText
            }
            Item { width: 1; height: 14; visible: closeButton.visible }
            Button {
                id: closeButton
                objectName: "streamErrorClose"
                anchors.horizontalCenter: parent.horizontalCenter
                visible: layer.productMode && layer.view.sessionError
                text: qsTr("Fechar")
                onClicked: layer.closeClicked()
            }
        }
    }
}
