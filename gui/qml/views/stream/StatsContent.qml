// The stream statistics: a right-aligned column at the right edge, each value left of its caption.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import org.brookmill.vexlinox 1.0

Item {
    id: stats

    readonly property var session: Vexlin.session
    readonly property var window: Vexlin.window

    function finite(v) { return (typeof v === "number" && isFinite(v)) ? v : 0 }

    component Row_: Row {
        property alias caption: captionLabel.text
        property alias value: valueLabel.text
        property alias valueColor: valueLabel.color
        property alias valueSize: valueLabel.font.pixelSize
        property alias captionSize: captionLabel.font.pixelSize
        property alias valueFormat: valueLabel.textFormat
        anchors.right: parent.right
        spacing: 5
        Label { id: valueLabel; font.bold: true; font.pixelSize: 18; textFormat: Text.PlainText; anchors.baseline: captionLabel.baseline }
        Label { id: captionLabel; font.pixelSize: 15 }
    }

    Column {
        anchors { right: parent.right; rightMargin: 5; verticalCenter: parent.verticalCenter }

        Row_ {
            objectName: "statsBitrate"
            visible: !!stats.session
            caption: qsTr("Mbps"); captionSize: 18
            value: stats.session ? stats.finite(stats.session.measuredBitrate).toFixed(1) : ""
            valueColor: stats.Material.accent; valueSize: 28
        }
        Column {
            anchors.right: parent.right
            opacity: stats.session ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 250 } }
            Row_ {
                caption: qsTr("queue depth avg")
                value: stats.window ? stats.finite(stats.window.queueDepthAverage).toFixed(1) : "0.0"
                valueColor: "#90caf9"
            }
            Row_ {
                caption: qsTr("pending frame age")
                value: qsTr("%1 ms").arg(stats.window ? (stats.finite(stats.window.pendingFrameAge) * 1000).toFixed(0) : "0")
                valueColor: "#90caf9"
            }
            Row_ {
                objectName: "statsPacketLoss"
                caption: qsTr("packet loss")
                valueFormat: Text.RichText
                value: "%1<font size=\"1\">%</font>".arg((stats.finite(stats.session ? stats.session.averagePacketLoss : 0) * 100).toFixed(1))
                valueColor: "#ef9a9a"
            }
            Row_ {
                caption: qsTr("dropped frames")
                value: stats.window ? stats.finite(stats.window.droppedFrames) : 0
                valueColor: "#ef9a9a"
            }
            Row_ {
                caption: qsTr("lost frames")
                value: stats.finite(stats.session ? stats.session.framesLost : 0)
                valueColor: "#ef9a9a"
            }
        }
    }
}
