// Controller settings and the capture that picks the controller to map or reset.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import org.brookmill.vexlinox
import "../../controls" as C

SettingsTab {
    id: tab
    firstControl: changeMapping

    // Whether closing the capture pop-up must end the backend's controller mapping.
    property bool quitOnClose: true
    property bool resetMode: false
    property bool handedOver: false

    function openCapture(reset) {
        resetMode = reset
        handedOver = false
        capture.open()
        Vexlin.beginControllerMapping(reset)
    }
    function modeButton() { return resetMode ? resetMapping : changeMapping }

    Connections {
        target: Vexlin
        function onControllerMappingInProgressChanged() {
            if (capture.visible && Vexlin.controllerMappingInProgress)
                pickTimer.start()
        }
        function onControllerMappingSteamControllerSelected() {
            if (!capture.visible)
                return
            tab.quitOnClose = false
            capture.close()
            steamPopup.open()
        }
    }
    Timer {
        id: pickTimer
        interval: 100
        onTriggered: {
            if (tab.resetMode) {
                if (!Vexlin.controllerMappingDefaultMapping) {
                    tab.quitOnClose = false
                    Vexlin.controllerMappingReset()
                }
                capture.close()
            } else {
                changeMapping.forceActiveFocus(Qt.TabFocusReason)
                root.showControllerMappingDialog()
                tab.quitOnClose = false
                tab.handedOver = true
                capture.close()
            }
        }
    }

    Item { width: 1; height: 1 }
    RowLayout {
        C.Button {
            id: changeMapping
            objectName: "changeControllerMapping"
            firstInFocusChain: true
            text: "Change Controller Mapping"
            onClicked: tab.openCapture(false)
        }
        C.Button {
            id: resetMapping
            objectName: "resetControllerMapping"
            text: "Reset Controller Mapping"
            onClicked: tab.openCapture(true)
        }
    }
    Item { width: 1; height: 1 }

    Label { Layout.alignment: Qt.AlignRight; text: qsTr("Background Controller Events:") }
    BoundCheckBox {
        text: qsTr("Process controller input when application is in background")
        prop: "allowJoystickBackgroundEvents"
    }
    Label { text: qsTr("(Checked)") }

    Label { Layout.alignment: Qt.AlignRight; text: qsTr("Dpad Touchpad Emulation") }
    BoundCheckBox {
        prop: "dpadTouchEnabled"
    }
    Label { text: qsTr("(Checked)") }

    Label { Layout.alignment: Qt.AlignRight; visible: Vexlin.settings.dpadTouchEnabled; text: qsTr("Dpad Touch Increment:") }
    RowLayout {
        visible: Vexlin.settings.dpadTouchEnabled
        C.Slider {
            id: increment
            from: 1; to: 1079; stepSize: 1
            value: Vexlin.settings.dpadTouchIncrement
            onMoved: Vexlin.settings.dpadTouchIncrement = value
        }
        Label { text: qsTr("%1 mm").arg(increment.value / 100) }
    }
    Label { visible: Vexlin.settings.dpadTouchEnabled; text: qsTr("(0.3 mm)") }

    Label { Layout.alignment: Qt.AlignRight; visible: Vexlin.settings.dpadTouchEnabled; text: qsTr("Dpad Regular/Touch Combo:") }
    ChordSelectors {
        visible: Vexlin.settings.dpadTouchEnabled
        properties: ["dpadTouchShortcut1", "dpadTouchShortcut2", "dpadTouchShortcut3", "dpadTouchShortcut4"]
    }
    Label { visible: Vexlin.settings.dpadTouchEnabled; text: qsTr("(L1+R1+dpad Up)") }

    Label { Layout.alignment: Qt.AlignRight; text: qsTr("Buttons By Position:") }
    BoundCheckBox {
        text: qsTr("Use buttons by position instead of by label")
        prop: "buttonsByPosition"
    }
    Label { text: qsTr("(Unchecked)") }

    Label { Layout.alignment: Qt.AlignRight; text: qsTr("Rumble Haptics:") }
    BoundComboBox {
        model: [qsTr("Off"), qsTr("Very Weak"), qsTr("Weak"), qsTr("Normal"), qsTr("Strong"), qsTr("Very Strong")]
        prop: "rumbleHapticsIntensity"
    }
    Label { text: qsTr("(Normal)") }

    Label { Layout.alignment: Qt.AlignRight; text: qsTr("True Haptics Intensity:") }
    RowLayout {
        C.Slider {
            id: haptics
            lastInFocusChain: true
            from: 0; to: 2; stepSize: 0.1
            value: Vexlin.settings.hapticOverride
            onMoved: Vexlin.settings.hapticOverride = value
        }
        Label {
            text: haptics.value > 0.99 && haptics.value < 1.01 ? qsTr("console setting")
                  : Math.round(haptics.value * 100) + qsTr(" % console setting")
        }
    }
    Label { text: qsTr("(console setting)") }

    Popup {
        id: capture
        objectName: "controllerCapture"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        closePolicy: Popup.CloseOnPressOutside
        onClosed: {
            if (tab.quitOnClose)
                Vexlin.controllerMappingQuit()
            else
                tab.quitOnClose = true
            if (!tab.handedOver)
                tab.modeButton().forceActiveFocus(Qt.TabFocusReason)
        }
        ColumnLayout {
            Label { text: qsTr("Controller Capture"); font.bold: true; font.pixelSize: 20 }
            Label { text: qsTr("Choose the controller by pressing any button on the controller") }
            C.Button { text: qsTr("Close"); onClicked: capture.close() }
        }
    }

    Popup {
        id: steamPopup
        objectName: "steamControllerPopup"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        closePolicy: Popup.NoAutoClose
        onOpened: steamClose.forceActiveFocus()
        onClosed: tab.modeButton().forceActiveFocus(Qt.TabFocusReason)
        ColumnLayout {
            Label { text: qsTr("Controller Managed by Steam"); font.bold: true; font.pixelSize: 20 }
            Label {
                text: qsTr("This controller is managed by Steam.\nPlease use Steam to map controller or disable Steam Input for the controller before mapping here.")
            }
            C.Button {
                id: steamClose
                text: qsTr("Close")
                onClicked: steamPopup.close()
                Keys.onReturnPressed: steamPopup.close()
                Keys.onEscapePressed: steamPopup.close()
            }
        }
    }
}
