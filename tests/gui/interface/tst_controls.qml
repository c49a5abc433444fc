// The focus-chain controls on one page, driven by real key events.
import QtQuick
import QtTest
import "../../../gui/qml/controls" as C

Item {
    id: page
    width: 800
    height: 600

    property int pageUps: 0
    property int pageDowns: 0
    property int pageReturnReleases: 0
    Keys.onUpPressed: pageUps++
    Keys.onDownPressed: pageDowns++
    Keys.onReleased: event => { if (event.key === Qt.Key_Return) pageReturnReleases++ }

    Column {
        C.Button { id: first; text: "first"; firstInFocusChain: true }
        Item { id: slot; width: 1; height: 1 }
        C.CheckBox { id: check; text: "check" }
        C.RadioButton { id: radio; text: "radio" }
        C.Slider { id: slider; from: 0; to: 10; stepSize: 1; value: 5 }
        C.ComboBox { id: combo; model: ["a", "b", "c"]; optionEnabled: index => index !== 2 }
        C.TextField { id: field; text: "name" }
        C.Button { id: last; text: "last"; lastInFocusChain: true }
    }

    SignalSpy { id: clickedSpy; target: first; signalName: "clicked" }
    SignalSpy { id: toggledSpy; target: check; signalName: "toggled" }
    SignalSpy { id: radioSpy; target: radio; signalName: "toggled" }
    SignalSpy { id: finishedSpy; target: field; signalName: "editingFinished" }
    SignalSpy { id: activatedSpy; target: combo; signalName: "activated" }

    Component { id: doomedButton; C.Button { text: "doomed" } }

    TestCase {
        name: "FocusChainControls"
        when: windowShown

        function init() {
            for (const c of [first, check, slider, field, last])
                c.sendOutput = false
            page.pageUps = 0
            page.pageDowns = 0
            page.pageReturnReleases = 0
            for (const s of [clickedSpy, toggledSpy, radioSpy, finishedSpy, activatedSpy])
                s.clear()
            combo.currentIndex = 0
            combo.popup.close()
            field.readOnly = true
        }

        function giveFocus(item) {
            page.forceActiveFocus()
            item.forceActiveFocus(Qt.TabFocusReason)
            verify(item.activeFocus)
        }

        function test_up_and_down_walk_the_chain_and_stop_at_its_ends() {
            giveFocus(first)
            keyClick(Qt.Key_Up)
            verify(first.activeFocus, "the first control keeps the focus")
            const chain = [check, radio, slider, combo, field, last]
            for (const item of chain) {
                keyClick(Qt.Key_Down)
                verify(item.activeFocus, item + " / " + page.Window.activeFocusItem)
            }
            keyClick(Qt.Key_Down)
            verify(last.activeFocus, "the last control keeps the focus")
            for (const item of chain.reverse().slice(1)) {
                keyClick(Qt.Key_Up)
                verify(item.activeFocus, item.toString())
            }
            compare(page.pageUps + page.pageDowns, 0)
        }

        function test_send_output_lets_the_key_through_except_on_radio_buttons() {
            for (const item of [first, check, slider, field]) {
                item.sendOutput = true
                giveFocus(item)
                const before = page.pageDowns
                keyClick(Qt.Key_Down)
                compare(page.pageDowns, before + 1, item.toString())
            }
            giveFocus(radio)
            keyClick(Qt.Key_Down)
            verify(slider.activeFocus)
            compare(page.pageDowns, 4)
        }

        function test_return_acts_only_with_visual_focus() {
            first.forceActiveFocus(Qt.OtherFocusReason)
            verify(first.activeFocus && !first.visualFocus)
            keyClick(Qt.Key_Return)
            compare(clickedSpy.count, 0)
            giveFocus(first)
            keyClick(Qt.Key_Return)
            compare(clickedSpy.count, 1)

            giveFocus(check)
            const checked = check.checked
            keyClick(Qt.Key_Return)
            compare(toggledSpy.count, 1)
            compare(check.checked, !checked)

            giveFocus(radio)
            keyClick(Qt.Key_Return)
            compare(radioSpy.count, 1)
            verify(radio.checked)
        }

        function test_combo_opens_on_return_and_refuses_disabled_entries() {
            giveFocus(combo)
            keyClick(Qt.Key_Return)
            tryVerify(() => combo.popup.opened)
            compare(page.pageReturnReleases, 0)
            keyClick(Qt.Key_Down)
            compare(combo.highlightedIndex, 1)
            keyClick(Qt.Key_Return)
            tryVerify(() => !combo.popup.visible)
            compare(combo.currentIndex, 1)
            compare(activatedSpy.count, 1)

            keyClick(Qt.Key_Return)
            tryVerify(() => combo.popup.opened)
            keyClick(Qt.Key_Down)
            compare(combo.highlightedIndex, 2)
            keyClick(Qt.Key_Return)
            tryVerify(() => !combo.popup.visible)
            compare(combo.currentIndex, 1, "a disabled entry is not taken")
            compare(activatedSpy.count, 1)
            compare(page.pageReturnReleases, 0, "the release of Return stays in the box")
        }

        function test_left_and_right_move_the_slider() {
            giveFocus(slider)
            slider.value = 5
            keyClick(Qt.Key_Right)
            compare(slider.value, 6)
            keyClick(Qt.Key_Left)
            keyClick(Qt.Key_Left)
            compare(slider.value, 4)
        }

        function test_text_field_edits_only_after_return() {
            giveFocus(field)
            verify(field.readOnly)
            keyClick(Qt.Key_A)
            compare(field.text, "name")
            keyClick(Qt.Key_Return)
            verify(!field.readOnly)
            keyClick(Qt.Key_End)
            keyClick(Qt.Key_S)
            compare(field.text, "names")
            keyClick(Qt.Key_Escape)
            verify(field.readOnly)
            compare(finishedSpy.count, 1)

            keyClick(Qt.Key_Return)
            verify(!field.readOnly)
            giveFocus(last)
            verify(field.readOnly, "losing the focus ends the editing")
        }

        function test_a_destroyed_focused_button_hands_the_focus_on() {
            const doomed = createTemporaryObject(doomedButton, slot)
            verify(doomed)
            giveFocus(doomed)
            doomed.destroy()
            tryVerify(() => check.activeFocus, 1000, "the control after the button has the focus")
        }
    }
}
