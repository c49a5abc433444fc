// The interface over a stand-in window and stream session: loads the shell from the resources
// with a session, so that the stream view is on the stack; the runner clears the window's grab
// count when the session changes, after the interface's own handlers, as the main window does.
// Ctrl+O and F10 reach the window's menu request as the window's shortcuts send it.
import QtQuick
import QtQuick.Controls
import QtTest
import org.brookmill.vexlinox 1.0
import StandIns 1.0

Item {
    id: fixture
    anchors.fill: parent

    property QtObject win: null
    property QtObject session: null
    readonly property Item shell: shellLoader.item

    Component { id: windowComponent; StandInWindow {} }
    Component { id: sessionComponent; StandInSession {} }

    // The video under the interface.
    Rectangle { anchors.fill: parent; color: "black" }
    Loader { id: shellLoader; anchors.fill: parent }

    Shortcut { sequences: ["Ctrl+O", "F10"]; onActivated: if (fixture.win) fixture.win.menuRequested() }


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

    // Options: product (bool), window (properties), session (properties, or null for none),
    // remaining (seconds).
    function start(options) {
        const o = options || {}
        stop()
        win = windowComponent.createObject(fixture, o.window || {})
        Vexlin.window = win
        Vexlin.productMode = !!o.product
        Vexlin.productSessionEnding = false
        Vexlin.productRemainingSeconds = o.remaining !== undefined ? o.remaining : -1
        Vexlin.controllers = []
        session = o.session === null ? null : sessionComponent.createObject(fixture, o.session || {})
        Vexlin.session = session
        Vexlin.takeCalls()
        shellLoader.source = "qrc:/Main.qml"
    }

    // A stream session that starts while the interface is shown, as the backend announces it.
    function beginSession(properties) {
        session = sessionComponent.createObject(fixture, properties || {})
        Vexlin.session = session
    }

    function stop() {
        shellLoader.source = ""
        Vexlin.session = null
        if (session)
            session.destroy()
        session = null
        Vexlin.window = null
        if (win)
            win.destroy()
        win = null
    }
}
