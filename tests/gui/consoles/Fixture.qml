// The shell loaded from the resources over the real backend, with the lookups the tests share.
import QtQuick
import QtQuick.Controls
import QtTest

Item {
    id: fixture
    width: 1280
    height: 720

    readonly property Item shell: shellLoader.item
    readonly property bool ready: shellLoader.status === Loader.Ready

    Loader {
        id: shellLoader
        anchors.fill: parent
        source: "qrc:/Main.qml"
    }

    function findNamed(item, name) {
        if (!item)
            return null
        if (item.objectName === name)
            return item
        const kids = item.children || []
        for (let i = 0; i < kids.length; ++i) {
            const found = findNamed(kids[i], name)
            if (found)
                return found
        }
        return null
    }
    function stack() { return findNamed(shell, "stack") }
    function current() { return stack().currentItem }
    function overlayNamed(name) { return findNamed(fixture.Window.window.contentItem.parent || fixture.Window.window.contentItem, name) }
}
