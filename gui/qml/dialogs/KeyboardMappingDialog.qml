// The keyboard and mouse bindings page: the mapping panel and, above it, the input-profile
// indicator editor, bound to the settings facade. Over a running stream it holds one input
// grab of the window while it is shown, and tells the window while captured keys must not fire
// window shortcuts.
import QtQuick
import org.brookmill.vexlinox
import ".."
import "../product"

DialogView {
    id: dialog
    objectName: "productKeyboardMapping"
    title: qsTr("Mouse e teclado")
    vantroStyle: !!Vexlin.productMode
    toolbarVisible: !Vexlin.productMode
    buttonVisible: false

    property bool interfaceInputGrabbed: false
    readonly property bool acceptsMappingInput: panel.captureButton !== 0 || editor.visible
    readonly property alias panel: panel
    readonly property alias editor: editor

    // The window's operations by name: a window without one of them leaves that step out.
    function windowCall(name, ...args) {
        const w = Vexlin.window
        if (w && typeof w[name] === "function")
            w[name](...args)
    }

    onAcceptsMappingInputChanged: windowCall("setProductMappingCapture", acceptsMappingInput)

    Component.onCompleted: {
        if (Vexlin.session) {
            windowCall("grabInput")
            interfaceInputGrabbed = true
        }
    }
    Component.onDestruction: {
        windowCall("setProductMappingCapture", false)
        if (interfaceInputGrabbed) {
            interfaceInputGrabbed = false
            windowCall("releaseInput")
        }
    }

    Item {
        ProductKeyboardPanel {
            id: panel
            anchors.fill: parent
            enabled: !editor.visible
            controllerCount: (Vexlin.controllers || []).length
            inputProfile: Vexlin.settings.inputProfile
            mappings: Vexlin.settings.controllerMapping
            sensitivity: Vexlin.settings.mouseControllerSensitivity

            onIndicatorRequested: {
                stopCapture()
                editor.open(Vexlin.settings.profileIndicator)
            }
            onControllerMappingRequested: root.captureControllerFromKeyboardMapping()
            onBackRequested: dialog.close()
            onProfileSelected: profile => Vexlin.settings.inputProfile = profile
            onSensitivityMoved: value => Vexlin.settings.mouseControllerSensitivity = value
            onRestoreRequested: Vexlin.settings.clearKeyMapping()
            onRemoveRequested: (buttonValue, input) => Vexlin.settings.editControllerInput(buttonValue, input, true)
            onKeyCaptured: (buttonValue, key) => finishCapture(Vexlin.settings.editControllerInput(buttonValue, key, false))
            onWheelCaptured: (buttonValue, delta) => finishCapture(Vexlin.settings.bindControllerWheel(buttonValue, delta))
        }

        ProfileIndicatorEditor {
            id: editor
            anchors.fill: parent
            selectedProfile: panel.inputProfile
            onShortcutCaptured: (key, modifiers) =>
                setShortcut(key, modifiers, Vexlin.settings.profileShortcutName(key, modifiers))
            onSaveRequested: (scale, x, y, pinned, key, modifiers, timerX, timerY) => {
                if (Vexlin.settings.saveProfileIndicator(scale, x, y, pinned, key, modifiers, timerX, timerY))
                    close()
            }
        }
    }
}
