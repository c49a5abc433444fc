// A choice whose index is a facade property: it shows the property, writes the chosen index and
// keeps following the property afterwards.
import QtQuick
import org.brookmill.vexlinox
import "../../controls" as C

C.ComboBox {
    property string prop
    objectName: prop
    currentIndex: Vexlin.settings[prop]
    onActivated: index => {
        Vexlin.settings[prop] = index
        currentIndex = Qt.binding(() => Vexlin.settings[prop])
    }
}
