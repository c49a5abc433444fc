// The console PIN field: exactly four digits, masked in streamer mode.
import QtQuick
import QtQuick.Controls
import org.brookmill.vexlinox 1.0

TextField {
    objectName: "pinField"
    // Exactly four digits; anything else is shown as typed and leaves the PIN unacceptable.
    readonly property bool pinAcceptable: /^[0-9]{4}$/.test(text)
    echoMode: Vexlin.settings && Vexlin.settings.streamerMode ? TextInput.Password : TextInput.Normal
    inputMethodHints: Qt.ImhDigitsOnly
}
