// The main window as the interface reaches it: renderer back end, video state, placement and
// preset, frame statistics, screens, and the interface input grabs it counts.
import QtQuick

QtObject {
    property int runtimeRendererBackend: 0
    property bool hasVideo: false
    property bool keepVideo: false
    property int videoMode: 0
    property int videoPreset: 1
    property real ZoomFactor: 0
    property int droppedFrames: 0
    property real queueDepthAverage: 0
    property real pendingFrameAge: 0
    property var screenNames: ["Monitor A", "Monitor B"]
    property int currentScreenIndex: 0
    property int grabCount: 0
    property int unpairedReleases: 0
    property int closeCalls: 0
    property var screenMoves: []

    signal menuRequested()
    signal keyboardMappingRequested()

    function grabInput() { grabCount++ }
    function releaseInput() {
        if (grabCount === 0)
            unpairedReleases++
        else
            grabCount--
    }
    function close() { closeCalls++ }
    function moveToScreen(index) { screenMoves = screenMoves.concat([index]) }
    function showProductWindow() {}
    function fullscreenTime() {}
}
