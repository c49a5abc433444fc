// The controller mapping page as the shell pushes it, over the real backend and an SDL virtual
// HapticPad: real key and mouse events, pad presses through the controller manager, and the
// stored mapping read back from the store file.
import QtQuick
import QtQuick.Controls
import QtTest
import org.brookmill.vexlinox 1.0

Item {
    id: page
    width: 1280
    height: 720

    Loader {
        id: shellLoader
        anchors.fill: parent
        source: "qrc:/Main.qml"
    }

    TestCase {
        id: tc
        name: "ControllerMapping"
        when: windowShown && shellLoader.status === Loader.Ready

        readonly property Item shell: shellLoader.item
        // Cross on two buttons, Moon and Box on one each.
        readonly property string base: "a:b0,a:b1,b:b2,x:b3"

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
        function dialog() {
            const top = stack().currentItem
            return top && top.objectName === "controllerMappingDialog" ? top : null
        }
        function control(name) { return findNamed(dialog(), name) }
        // The capture pop-up is no child item of the page: it sits in its content's data.
        function capture() {
            const data = dialog().mainItem.data
            for (let i = 0; i < data.length; ++i)
                if (data[i].objectName === "buttonCapture")
                    return data[i]
            return null
        }

        function openPage() {
            verify(harness.plugPad(0x054c, 0x0ce6))
            verify(mapping.setBaseMapping(base))
            mapping.beginEdit()
            verify(Vexlin.controllerMappingInProgress)
            shell.showControllerMappingDialog()
            tryVerify(() => dialog() !== null)
            tryCompare(stack(), "busy", false)
            waitForRendering(dialog())
            return dialog()
        }
        // Clicks a binding button and answers the capture with pad button n.
        function captureInto(name, n) {
            mouseClick(control(name))
            tryVerify(() => capture().opened)
            mapping.press(n)
            tryVerify(() => !capture().visible)
        }

        function init() {
            harness.portalReady()
            harness.launchLoading(false)
            shell.showMainView()
            tryCompare(stack(), "busy", false)
            mapping.forgetStoredMapping()
        }
        function cleanup() {
            if (dialog())
                shell.closeDialog()
            tryVerify(() => dialog() === null)
            Vexlin.controllerMappingQuit()
            harness.unplugPad()
        }

        function test_accept_enabled_only_while_a_binding_differs_and_menu_applies() {
            const view = openPage()
            compare(view.title, "Wireless Controller")
            const accept = findNamed(view, "acceptButton")
            compare(accept.text, "Update Controller Mapping")
            verify(!accept.enabled)
            compare(control("binding0_0").text, "b0")
            compare(control("binding0_1").text, "b1")

            captureInto("binding0_0", 9)
            compare(control("binding0_0").text, "b9")
            verify(accept.enabled)
            // The choice hands the focus back to the clicked button.
            verify(control("binding0_0").activeFocus)

            captureInto("binding0_0", 0)
            compare(control("binding0_0").text, "b0")
            verify(!accept.enabled)

            captureInto("binding2_1", 9)  // Box [b3, b9]
            compare(control("binding2_1").text, "b9")
            keyClick(Qt.Key_Menu)
            tryVerify(() => dialog() === null)
            verify(!Vexlin.controllerMappingInProgress)
            verify(mapping.storedMapping().indexOf(",x:b3,x:b9") > 0, mapping.storedMapping())
        }

        function test_escape_quits_without_storing() {
            openPage()
            captureInto("binding1_0", 9)
            keyClick(Qt.Key_Escape)
            tryVerify(() => dialog() === null)
            tryVerify(() => !Vexlin.controllerMappingInProgress)
            compare(mapping.storedMapping(), "")
        }

        function test_click_outside_the_capture_disarms_the_pad() {
            const view = openPage()
            mouseClick(control("binding0_1"))
            tryVerify(() => capture().opened)
            compare(findNamed(capture().contentItem, "captureText").text,
                    "Press any Wireless Controller button to map to HapticPad controller button or click close")
            mouseClick(view, 5, view.height - 5)
            tryVerify(() => !capture().visible)
            verify(control("binding0_1").activeFocus)
            mapping.press(9)
            wait(50)
            compare(control("binding0_1").text, "b1")
            verify(!findNamed(view, "acceptButton").enabled)
        }

        function test_grid_navigation() {
            const view = openPage()
            const rows = Vexlin.currentControllerMapping.length
            compare(rows, 21)
            const last = "binding" + (rows - 1) + "_1"
            // [from, key, where the focus then is]
            const moves = [
                ["analogStickMapping", Qt.Key_Down, "binding2_0"],
                ["binding2_0", Qt.Key_Up, "analogStickMapping"],
                ["analogStickMapping", Qt.Key_Right, "binding0_0"],
                ["binding2_0", Qt.Key_Left, "binding2_0"],
                ["binding3_0", Qt.Key_Left, "binding2_1"],
                ["binding3_1", Qt.Key_Up, "binding0_1"],
                ["binding0_0", Qt.Key_Down, "binding3_0"],
                ["binding1_1", Qt.Key_Right, "binding1_1"],
                ["binding1_0", Qt.Key_Up, "binding1_0"],
                [last, Qt.Key_Right, last],
                ["binding18_0", Qt.Key_Down, "binding18_0"],
                ["binding17_0", Qt.Key_Down, "binding20_0"],
            ]
            for (const [from, key, to] of moves) {
                control(from).forceActiveFocus(Qt.TabFocusReason)
                keyClick(key)
                verify(control(to).activeFocus, from + " " + key + " -> " + to)
            }
            // Return toggles the check box, and the backend follows.
            control("analogStickMapping").forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Return)
            verify(Vexlin.enableAnalogStickMapping)
        }

        function test_unplugging_the_pad_closes_the_page() {
            openPage()
            captureInto("binding1_0", 9)
            harness.unplugPad()
            tryVerify(() => dialog() === null)
            verify(!Vexlin.controllerMappingInProgress)
            compare(mapping.storedMapping(), "")
        }
    }
}
