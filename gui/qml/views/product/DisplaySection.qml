// The display section: the monitor, window or full screen, the timer box and the stream quality.
// Left and Right walk the first row; Up and Down walk every control in reading order, and the
// monitor list moves the window only when an entry is chosen.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import org.brookmill.vexlinox 1.0
import ".."
import "../../controls" as C

Column {
    id: section

    property bool streamActive: false
    property bool timerVisible: true
    readonly property alias monitorList: monitorList
    readonly property alias timerBox: timerBox
    signal timerToggled(bool shown)

    spacing: 12

    function step(event, left, right) {
        if (event.key === Qt.Key_Left) {
            if (left) left.forceActiveFocus(Qt.TabFocusReason)
        } else if (event.key === Qt.Key_Right) {
            if (right) right.forceActiveFocus(Qt.TabFocusReason)
        } else {
            return
        }
        event.accepted = true
    }

    Label { text: qsTr("Tela"); font.bold: true; font.pixelSize: 18 }

    RowLayout {
        id: row
        width: parent.width
        spacing: 12
        Label { id: monitorLabel; text: qsTr("Monitor") }
        C.ComboBox {
            id: monitorList
            objectName: "productMonitorList"
            firstInFocusChain: true
            Layout.fillWidth: true
            model: Vexlin.window && Vexlin.window.screenNames ? Vexlin.window.screenNames : []
            currentIndex: Vexlin.window && Vexlin.window.currentScreenIndex !== undefined ? Vexlin.window.currentScreenIndex : -1
            onActivated: index => Vexlin.window.moveToScreen(index)
            Keys.onPressed: event => section.step(event, null, windowButton)
        }
        C.Button {
            id: windowButton
            objectName: "productWindowButton"
            text: qsTr("Janela")
            Material.background: activeFocus ? Material.accent : undefined
            onClicked: Vexlin.window.showProductWindow()
            Keys.onPressed: event => section.step(event, monitorList, fullButton)
        }
        C.Button {
            id: fullButton
            objectName: "productFullscreenButton"
            text: qsTr("Tela cheia")
            Material.background: activeFocus ? Material.accent : undefined
            onClicked: Vexlin.window.fullscreenTime()
            Keys.onPressed: event => section.step(event, windowButton, timerBox.visible ? timerBox : monitorList)
        }
        C.CheckBox {
            id: timerBox
            objectName: "productTimerBox"
            visible: section.streamActive
            text: qsTr("Mostrar timer")
            checked: section.timerVisible
            onToggled: section.timerToggled(checked)
            Keys.onPressed: event => section.step(event, fullButton, monitorList)
        }
    }

    Label {
        objectName: "productDisplayHint"
        width: parent.width
        visible: section.streamActive
        wrapMode: Text.Wrap
        color: "#b8bbc3"
        text: qsTr("Zoom e Esticar ficam disponíveis diretamente na barra durante a transmissão.")
    }

    ProductQualityControls {
        objectName: "productQualityControls"
        width: parent.width
        preferences: Vexlin.settings
        session: section.streamActive ? Vexlin.session : null
    }
}
