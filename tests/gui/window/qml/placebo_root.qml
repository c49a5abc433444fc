// The renderer dialogs as the window's QML root: a few seconds after the first frame a slider of each
// dialog is moved as a key press moves it, each change announced on the log.
import QtQuick
import org.brookmill.vexlinox
import "../../../../gui/qml/dialogs"

Item {
    id: root
    width: 640
    height: 480

    function closeDialog() {}
    function showPlaceboColorMappingDialog() {}

    function find(item, name) {
        for (let i = 0; i < item.children.length; i++) {
            const kid = item.children[i]
            if (kid.objectName === name)
                return kid
            const found = find(kid, name)
            if (found)
                return found
        }
        if (item.contentItem && item.contentItem !== item) {
            const found = find(item.contentItem, name)
            if (found)
                return found
        }
        return null
    }
    function step(page, name, marker) {
        const slider = find(page, name)
        console.log(marker, slider ? "found" : "missing")
        if (!slider)
            return
        slider.increase()
        slider.moved()
    }

    PlaceboSettingsDialog { id: settingsPage; anchors.fill: parent }
    PlaceboColorMappingDialog { id: mappingPage; anchors.fill: parent; visible: false }

    // From the first presented frame on, so that one Custom frame has loaded the stored options.
    Timer {
        interval: 2000
        running: !!Vexlin.window && Vexlin.window.hasVideo
        onTriggered: { root.step(settingsPage, "placeboDebandThreshold", "dialog-change-known"); second.start() }
    }
    Timer {
        id: second
        interval: 3000
        onTriggered: root.step(mappingPage, "placeboGamutMappingPerceptualDeadzone", "dialog-change-unknown")
    }
}
