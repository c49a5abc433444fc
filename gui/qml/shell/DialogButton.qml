// A button of the global dialogs: flat, filled with the accent colour, the face-button glyph at
// its left.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

Button {
    id: button

    property Item shell
    property string glyph: "cross"
    property color fill: Material.accent

    flat: true
    leftPadding: 50
    background: Rectangle { color: button.fill; radius: 4; opacity: button.down ? 0.8 : 1.0 }

    Image {
        objectName: "glyph"
        x: 12
        anchors.verticalCenter: parent.verticalCenter
        width: 28
        height: 28
        sourceSize: Qt.size(28, 28)
        source: button.shell ? button.shell.controllerButton(button.glyph) : ""
    }
}
