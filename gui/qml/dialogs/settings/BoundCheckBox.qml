// A check box bound to a facade property: it shows the property, writes it when toggled and
// keeps following it afterwards.
import QtQuick
import org.brookmill.vexlinox
import "../../controls" as C

C.CheckBox {
    property string prop
    objectName: prop
    checked: !!Vexlin.settings[prop]
    onToggled: {
        Vexlin.settings[prop] = checked
        checked = Qt.binding(() => !!Vexlin.settings[prop])
    }
}
