// The display, renderer and colour-mapping panels and the order in which they open and close.
import QtQuick

Item {
    id: panels

    property Item shell
    readonly property alias display: displayPanel
    readonly property alias placebo: placeboPanel
    readonly property alias colorMapping: colorMappingPanel

    function anyOpen() { return displayPanel.isOpen || placeboPanel.isOpen || colorMappingPanel.isOpen }

    function openPanel(panel) {
        panel.load()
        if (anyOpen())
            shell.closeDialog()
        panel.opacity = 0.8
        shell.grabInput(panel.grabTarget)
        panel.focusPage()
    }

    function closePanel(panel) {
        if (panel === colorMappingPanel) {
            shell.releaseInput()
            panel.opacity = 0
            panel.saveFocus()
        } else {
            panel.opacity = 0
            panel.saveFocus()
            shell.releaseInput()
            shell.useSeparateStreamSettingsWindows = false
        }
    }

    StreamSettingsPanel {
        id: displayPanel
        objectName: "displaySettingsPanel"
        shell: panels.shell
        page: Qt.resolvedUrl("../dialogs/DisplaySettingsDialog.qml")
        panelHeight: 500
        windowHeight: item && item.gridHeight !== undefined ? item.gridHeight + 140 : 500
    }
    StreamSettingsPanel {
        id: placeboPanel
        objectName: "placeboSettingsPanel"
        shell: panels.shell
        page: Qt.resolvedUrl("../dialogs/PlaceboSettingsDialog.qml")
        panelHeight: 650
    }
    StreamSettingsPanel {
        id: colorMappingPanel
        objectName: "colorMappingPanel"
        shell: panels.shell
        page: Qt.resolvedUrl("../dialogs/PlaceboColorMappingDialog.qml")
        panelHeight: 600
    }
}
