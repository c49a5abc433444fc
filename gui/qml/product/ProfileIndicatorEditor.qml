// The overlay in which the user places and sizes the input-profile card and the timer, pins the
// card, and picks the shortcut that cycles the profiles. Nothing is stored here: saveRequested
// hands the values to the host, which closes the editor once they are stored.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

FocusScope {
    id: editor
    objectName: "profileIndicatorEditor"

    property int selectedProfile: 0
    property bool capturingShortcut: false
    property string shortcut: ""
    property int shortcutKey: 0
    property int shortcutModifiers: 0
    property string shortcutError: ""

    signal saveRequested(int scale, int x, int y, bool pinned, int key, int modifiers, int timerX, int timerY)
    signal shortcutCaptured(int key, int modifiers)

    readonly property alias preview: preview
    // The item that had the focus when the editor opened; it takes it back when the editor closes.
    property Item restoreFocusItem: null

    function open(prefs) {
        prefs = prefs || {}
        if (!visible)
            restoreFocusItem = Window.activeFocusItem
        preview.loadGeometry(prefs)
        pinBox.checked = !!prefs.alwaysVisible
        shortcut = prefs.shortcut || ""
        shortcutKey = 0
        shortcutModifiers = 0
        shortcutError = ""
        capturingShortcut = false
        visible = true
        heading.forceActiveFocus(Qt.OtherFocusReason)
    }
    // A hidden item keeps the active focus and goes on taking keys, so closing hands it back.
    function close() {
        capturingShortcut = false
        const hadFocus = activeFocus
        visible = false
        const item = restoreFocusItem
        restoreFocusItem = null
        if (hadFocus && item && item.visible && item.enabled)
            item.forceActiveFocus(Qt.TabFocusReason)
    }
    // The host's answer to a captured shortcut: an empty text refuses it and keeps capturing.
    function setShortcut(key, modifiers, formatted) {
        if (!formatted) {
            shortcutError = qsTr("Escolha outro atalho. F4 a F11 são reservadas.")
            return
        }
        shortcut = formatted
        shortcutKey = key
        shortcutModifiers = modifiers
        shortcutError = ""
        capturingShortcut = false
    }

    visible: false
    z: 100
    Material.theme: Material.Dark
    Material.accent: "#47cfff"

    Keys.onEscapePressed: event => {
        if (capturingShortcut)
            capturingShortcut = false
        else
            close()
        event.accepted = true
    }

    // The backdrop swallows every button and wheel event.
    Rectangle {
        anchors.fill: parent
        color: "#bc030910"
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
            onWheel: wheel => wheel.accepted = true
        }
    }

    Rectangle {
        id: box
        readonly property bool low: editor.height < 430
        anchors.centerIn: parent
        width: Math.min(674, editor.width - 24)
        height: Math.min(498, editor.height - 24)
        radius: 15
        color: "#101d2c"
        border.color: "#30506b"

        ColumnLayout {
            anchors { fill: parent; margins: box.low ? 12 : 22 }
            spacing: box.low ? 3 : 8

            RowLayout {
                Layout.fillWidth: true
                Label {
                    id: heading
                    Layout.fillWidth: true
                    text: qsTr("Indicadores da partida")
                    font.pixelSize: 21
                    font.bold: true
                    focus: true
                    activeFocusOnTab: true
                }
                ToolButton {
                    objectName: "closeIndicatorEditor"
                    text: "×"
                    Accessible.name: qsTr("Fechar sem salvar")
                    onClicked: editor.close()
                }
            }
            Label {
                Layout.fillWidth: true
                wrapMode: Text.WordWrap
                text: qsTr("Arraste os perfis ou o timer. O canto azul redimensiona os perfis.")
            }

            Item {
                id: previewArea
                Layout.fillWidth: true
                Layout.fillHeight: true
                readonly property real aspect: Math.max(1, editor.width) / Math.max(1, editor.height)
                ProfileIndicatorPreview {
                    id: preview
                    referenceWidth: Math.max(1, editor.width)
                    referenceHeight: Math.max(1, editor.height)
                    selectedProfile: editor.selectedProfile
                    width: Math.min(previewArea.width, previewArea.height * previewArea.aspect)
                    height: width / previewArea.aspect
                    anchors.centerIn: parent
                }
            }

            RowLayout {
                Layout.fillWidth: true
                Label { objectName: "indicatorSize"; text: qsTr("Tamanho %1%").arg(preview.scalePercent) }
                Item { Layout.fillWidth: true }
                Label {
                    objectName: "indicatorPosition"
                    text: qsTr("Posição %1% · %2%").arg(preview.positionX).arg(preview.positionY)
                }
            }

            GridLayout {
                Layout.fillWidth: true
                columns: box.width < 550 ? 1 : 2
                CheckBox {
                    id: pinBox
                    objectName: "indicatorPinned"
                    text: editor.width < 600 ? qsTr("Sempre visível") : qsTr("Manter visível durante o jogo")
                }
                Button {
                    id: shortcutButton
                    objectName: "profileShortcut"
                    Layout.alignment: Qt.AlignRight
                    text: editor.capturingShortcut ? qsTr("Pressione o atalho…") : qsTr("Atalho · %1").arg(editor.shortcut)
                    onClicked: {
                        editor.shortcutError = ""
                        editor.capturingShortcut = !editor.capturingShortcut
                        if (editor.capturingShortcut)
                            forceActiveFocus(Qt.MouseFocusReason)
                    }
                    Keys.priority: Keys.BeforeItem
                    Keys.onPressed: event => {
                        if (!editor.capturingShortcut)
                            return
                        event.accepted = true
                        if (event.isAutoRepeat)
                            return
                        if (event.key === Qt.Key_Escape) {
                            editor.capturingShortcut = false
                            return
                        }
                        if ([Qt.Key_Shift, Qt.Key_Control, Qt.Key_Alt, Qt.Key_Meta].indexOf(event.key) >= 0)
                            return
                        editor.shortcutCaptured(event.key, event.modifiers)
                    }
                    Keys.onShortcutOverride: event => { if (editor.capturingShortcut) event.accepted = true }
                }
            }

            Label {
                objectName: "indicatorError"
                Layout.fillWidth: true
                visible: editor.shortcutError !== ""
                text: editor.shortcutError
                color: "#ffbd96"
                wrapMode: Text.WordWrap
            }

            RowLayout {
                Layout.fillWidth: true
                Item { Layout.fillWidth: true }
                Button {
                    objectName: "cancelIndicator"
                    flat: true
                    text: qsTr("Cancelar")
                    onClicked: editor.close()
                }
                Button {
                    objectName: "saveProfileIndicator"
                    text: qsTr("Salvar")
                    enabled: !editor.capturingShortcut
                    onClicked: editor.saveRequested(preview.scalePercent, preview.positionX, preview.positionY,
                                                    pinBox.checked, editor.shortcutKey, editor.shortcutModifiers,
                                                    preview.timerX, preview.timerY)
                }
            }
        }
    }
}
