// Four choices over the controller buttons, each stored in its own facade property.
import QtQuick
import QtQuick.Layouts
import org.brookmill.vexlinox
import "../../controls" as C
import "ButtonList.js" as Buttons

RowLayout {
    id: chord
    property var properties: []
    Repeater {
        model: chord.properties
        C.ComboBox {
            required property string modelData
            objectName: modelData
            Layout.preferredWidth: 140
            model: Buttons.names.map(n => qsTranslate("SettingsDialog", n))
            currentIndex: Vexlin.settings[modelData]
            onActivated: index => {
                Vexlin.settings[modelData] = index
                currentIndex = Qt.binding(() => Vexlin.settings[modelData])
            }
        }
    }
}
