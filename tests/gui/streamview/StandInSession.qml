// A stream session as the interface reads it.
import QtQuick

QtObject {
    property bool connected: false
    property string host: "192.168.1.20"
    property bool cantDisplay: false
    property real measuredBitrate: 12.34
    property real averagePacketLoss: 0
    property int framesLost: 0
    property bool muted: false
    property string effectiveQuality: "720p / 30 FPS / 15 Mbps"
    property int streamMaxHeight: 1080
    property int streamMaxFps: 60
}
