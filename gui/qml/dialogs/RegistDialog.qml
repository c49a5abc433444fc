// Registers a console with the PIN it shows and follows the run in a log dialog. The run is not
// stopped when the log closes; its later lines reach no page.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import org.brookmill.vexlinox 1.0
import ".."
import "../controls" as C

DialogView {
    id: dialog

    property bool gen5: true
    property alias host: hostField.text
    readonly property bool streamerMode: !!Vexlin.settings.streamerMode
    readonly property bool onlineIdVisible: gen4Old.checked
    readonly property alias logDialog: logDialog

    title: qsTr("Register Console")
    buttonText: qsTr("Register")
    buttonEnabled: hostField.text.trim() !== "" && pinField.acceptableInput && cpinField.acceptableInput &&
                   (onlineIdVisible ? onlineIdField.text.trim() !== "" : accountIdField.text.trim() !== "")

    function pushLogin(login) {
        const field = accountIdField
        root.pushPage("dialogs/ConsoleNetLoginDialog.qml", {
            login: login,
            callback: id => { field.text = id }
        })
    }

    StackView.onActivated: {
        const id = Vexlin.settings.consoleNetAccountId || ""
        if (id !== "")
            accountIdField.text = id
    }

    onAccepted: {
        const consoleNetId = onlineIdVisible ? onlineIdField.text.trim() : accountIdField.text.trim()
        const host = hostField.text.trim()
        const log = logDialog
        const ok = Vexlin.registerHost(host, consoleNetId, pinField.text.trim(), cpinField.text.trim(),
                                       host === "255.255.255.255", targetGroup.checkedButton.target,
                                       (message, ok, done) => {
                                           // The page may be gone (the log was closed before the end).
                                           if (!log)
                                               return
                                           if (!done)
                                               log.text += message + "\n"
                                           else
                                               log.done = true
                                       })
        if (ok) {
            logDialog.text = ""
            logDialog.done = false
            logDialog.open()
        }
    }

    Item {
        LogDialog {
            id: logDialog
            title: qsTr("Register Console")
            onClosed: dialog.close()
        }

        ButtonGroup { id: targetGroup }

        Grid {
            anchors { horizontalCenter: parent.horizontalCenter; top: parent.top; topMargin: 20 }
            columns: 2
            rowSpacing: 10
            columnSpacing: 20
            verticalItemAlignment: Grid.AlignVCenter
            horizontalItemAlignment: Grid.AlignLeft

            Label { text: qsTr("Host:") }
            C.TextField {
                id: hostField
                objectName: "hostField"
                width: 400
                firstInFocusChain: true
                echoMode: dialog.streamerMode ? TextInput.Password : TextInput.Normal
            }

            Label { text: qsTr("ConsoleNet Online-ID:"); visible: dialog.onlineIdVisible }
            C.TextField {
                id: onlineIdField
                objectName: "onlineIdField"
                width: 400
                visible: dialog.onlineIdVisible
                placeholderText: qsTr("username, case-sensitive")
                echoMode: dialog.streamerMode ? TextInput.Password : TextInput.Normal
            }

            Label { text: qsTr("ConsoleNet Account-ID:"); visible: !dialog.onlineIdVisible }
            Row {
                visible: !dialog.onlineIdVisible
                spacing: 10
                readonly property bool showButtons: (Vexlin.settings.consoleNetAccountId || "") === ""

                C.TextField {
                    id: accountIdField
                    objectName: "accountIdField"
                    width: 400 - (parent.showButtons ? loginButton.width + 10 : 0)
                    placeholderText: qsTr("base64")
                    echoMode: dialog.streamerMode ? TextInput.Password : TextInput.Normal
                    Keys.onUpPressed: hostField.forceActiveFocus(Qt.TabFocusReason)
                    Keys.onDownPressed: pinField.forceActiveFocus(Qt.TabFocusReason)
                    Keys.onRightPressed: if (parent.showButtons) loginButton.forceActiveFocus(Qt.TabFocusReason)
                }
                C.Button {
                    id: loginButton
                    objectName: "loginButton"
                    anchors.verticalCenter: parent.verticalCenter
                    visible: parent.showButtons
                    topPadding: 18
                    bottomPadding: 18
                    text: qsTr("ConsoleNet Login")
                    onClicked: dialog.pushLogin(true)
                    Keys.onUpPressed: hostField.forceActiveFocus(Qt.TabFocusReason)
                    Keys.onDownPressed: pinField.forceActiveFocus(Qt.TabFocusReason)
                    Keys.onLeftPressed: accountIdField.forceActiveFocus(Qt.TabFocusReason)
                    Keys.onRightPressed: lookupButton.forceActiveFocus(Qt.TabFocusReason)
                }
                C.Button {
                    id: lookupButton
                    objectName: "lookupButton"
                    anchors.verticalCenter: parent.verticalCenter
                    visible: parent.showButtons
                    topPadding: 18
                    bottomPadding: 18
                    text: qsTr("Public Lookup")
                    onClicked: dialog.pushLogin(false)
                    Keys.onUpPressed: hostField.forceActiveFocus(Qt.TabFocusReason)
                    Keys.onDownPressed: pinField.forceActiveFocus(Qt.TabFocusReason)
                    Keys.onLeftPressed: loginButton.forceActiveFocus(Qt.TabFocusReason)
                }
            }

            Label { text: qsTr("Remote Stream PIN:") }
            C.TextField {
                id: pinField
                objectName: "pinField"
                width: 400
                validator: RegularExpressionValidator { regularExpression: /[0-9]{8}/ }
                echoMode: dialog.streamerMode ? TextInput.Password : TextInput.Normal
                Keys.onUpPressed: (dialog.onlineIdVisible ? onlineIdField : accountIdField).forceActiveFocus(Qt.TabFocusReason)
            }

            Label { text: qsTr("Console Pin [Optional]") }
            C.TextField {
                id: cpinField
                objectName: "consolePinField"
                width: 400
                validator: RegularExpressionValidator { regularExpression: /^$|[0-9]{4}/ }
                echoMode: dialog.streamerMode ? TextInput.Password : TextInput.Normal
            }

            Label { text: qsTr("Console:") }
            Column {
                spacing: 0
                C.RadioButton {
                    id: gen4Old
                    objectName: "target800"
                    readonly property int target: 800
                    text: qsTr("Gen4 Firmware < 7.0")
                    ButtonGroup.group: targetGroup
                }
                C.RadioButton {
                    objectName: "target900"
                    readonly property int target: 900
                    text: qsTr("Gen4 Firmware >= 7.0, < 8.0")
                    ButtonGroup.group: targetGroup
                }
                C.RadioButton {
                    objectName: "target1000"
                    readonly property int target: 1000
                    text: qsTr("Gen4 Firmware >= 8.0")
                    checked: !dialog.gen5
                    ButtonGroup.group: targetGroup
                }
                C.RadioButton {
                    objectName: "target1000100"
                    readonly property int target: 1000100
                    text: qsTr("Gen5")
                    checked: dialog.gen5
                    lastInFocusChain: true
                    ButtonGroup.group: targetGroup
                }
            }
        }
    }

}
