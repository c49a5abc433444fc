// The controller mapping page's calls into the backend and its input grab over a stream, with
// recorded stand-ins of the backend: the capture pop-up arms once per opening and disarms on
// every close but a choice, and the page holds one grab for its whole life.
import QtQuick
import QtQuick.Controls
import QtTest
import org.brookmill.vexlinox
import "Pages.js" as Pages
import "../../../gui/qml/dialogs"

Item {
    id: root
    width: 1280
    height: 720

    property int closes: 0
    function closeDialog() { closes++ }

    Component { id: mappingPage; ControllerMappingDialog { anchors.fill: parent } }

    TestCase {
        name: "ControllerMappingCalls"
        when: windowShown

        function rows() {
            return [
                { buttonName: "Cross", buttonValue: 0x1, physicalButton: ["b0", "b1"] },
                { buttonName: "Moon", buttonValue: 0x2, physicalButton: ["b2"] },
                { buttonName: "Box", buttonValue: 0x4, physicalButton: [] },
            ]
        }
        function capture(page) {
            const data = page.mainItem.data
            for (let i = 0; i < data.length; ++i)
                if (data[i].objectName === "buttonCapture")
                    return data[i]
            return null
        }
        function openCapture(page, name) {
            const button = Pages.find(page, name)
            tryVerify(() => button.width > 0)  // sized once the style's background exists
            mouseClick(button)
            tryVerify(() => capture(page).opened)
        }

        function init() {
            Vexlin.window.reset()
            Vexlin.endSession()
            Vexlin.currentControllerMapping = rows()
            Vexlin.currentControllerType = "Pad"
            Vexlin.reportMappingInProgress(true, false)
            Vexlin.clearCalls()
            root.closes = 0
        }

        function test_capture_arms_once_and_disarms_on_all_but_a_choice() {
            const page = createTemporaryObject(mappingPage, root)
            waitForRendering(page)

            openCapture(page, "binding1_1")
            Vexlin.reportButtonSelected("b7")
            tryVerify(() => !capture(page).visible)
            compare(Vexlin.calls, ["controllerMappingSelectButton", "updateButton:2:b7:1"])
            verify(Pages.find(page, "binding1_1").activeFocus)

            Vexlin.clearCalls()
            openCapture(page, "binding0_0")
            mouseClick(page, 5, page.height - 5)
            tryVerify(() => !capture(page).visible)
            compare(Vexlin.calls, ["controllerMappingSelectButton", "controllerMappingButtonQuit"])

            // Leaving while the edit runs disarms, then quits.
            Vexlin.clearCalls()
            page.destroy()
            tryVerify(() => Vexlin.calls.length === 2)
            compare(Vexlin.calls, ["controllerMappingButtonQuit", "controllerMappingQuit"])
        }

        function test_one_grab_per_page_life_during_a_stream() {
            const cases = [{ stream: true, held: 1 }, { stream: false, held: 0 }]
            for (const c of cases) {
                Vexlin.window.reset()
                if (c.stream)
                    Vexlin.startSession(720, 30)
                else
                    Vexlin.endSession()
                const page = createTemporaryObject(mappingPage, root)
                waitForRendering(page)
                compare(Vexlin.window.grabCount, c.held)
                for (const name of ["binding0_0", "binding1_0", "binding2_1"]) {
                    openCapture(page, name)
                    capture(page).close()
                    tryVerify(() => !capture(page).visible)
                    compare(Vexlin.window.grabCount, c.held)
                }
                page.destroy()
                tryVerify(() => Vexlin.window.grabCount === 0)
                wait(0)
            }
        }

        function test_end_of_the_edit_closes_the_page_and_accept_applies_then_quits() {
            const page = createTemporaryObject(mappingPage, root)
            waitForRendering(page)
            const accept = Pages.find(page, "acceptButton")
            verify(!accept.enabled)
            Pages.find(page, "analogStickMapping").forceActiveFocus()
            Vexlin.controllerMappingAltered = true
            verify(accept.enabled)
            keyClick(Qt.Key_Menu)
            compare(Vexlin.calls, ["controllerMappingApply", "controllerMappingQuit"])
            Vexlin.reportMappingInProgress(false, false)
            compare(root.closes, 1)
            Vexlin.controllerMappingAltered = false
        }
    }
}
