// Whether a product stream is being brought back: the launch loads again after a picture of this
// launch was shown (a recovery after the stream's end, or a network recovery that stopped it),
// until the loading ends with the new stream's first picture, a failure or the portal. The home
// and stream views read it to keep the portal hidden and to say so on the client's own screen
// (the portal page is told as well, but need not show it). Runs on the GUI thread.
import QtQuick
import org.brookmill.vexlinox 1.0

QtObject {
    id: state

    // A picture of the current launch has been on the screen.
    property bool pictureShown: false
    readonly property bool active: pictureShown && !!Vexlin.productLaunchLoading && !Vexlin.productSessionEnding
    readonly property string text: Vexlin.productLaunchStatusText !== "" ? Vexlin.productLaunchStatusText
                                                                        : qsTr("Reconectando...")

    property Connections launches: Connections {
        target: Vexlin
        function onProductLaunchStarted() { state.pictureShown = false }
    }
    property Connections pictures: Connections {
        target: Vexlin.window
        ignoreUnknownSignals: true
        function onHasVideoChanged() {
            if (Vexlin.window.hasVideo && Vexlin.session)
                state.pictureShown = true
        }
    }
}
