// The console PIN field: exactly four digits, masked in streamer mode.
import QtQuick
import QtQuick.Controls
import org.brookmill.vexlinox 1.0

TextField {
    objectName: "pinField"
    validator: RegularExpressionValidator { regularExpression: /[0-9]{4}/ }
    echoMode: Vexlin.settings && Vexlin.settings.streamerMode ? TextInput.Password : TextInput.Normal
    inputMethodHints: Qt.ImhDigitsOnly
}
