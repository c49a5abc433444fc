// The stream quality block of the product settings: automatic or a manual resolution, frame rate
// and bit rate, capped by what the running stream allows. Changes apply at the next connection.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import "../controls" as C

Column {
    id: quality

    required property var preferences
    property var session: null
    readonly property int maximumHeight: session ? session.streamMaxHeight : 1080
    readonly property int maximumFps: session ? session.streamMaxFps : 60
    readonly property var heights: [540, 720, 1080]

    spacing: 8

    Row {
        width: parent.width
        spacing: 12
        Label { text: qsTr("Modo"); anchors.verticalCenter: parent.verticalCenter }
        C.QualityComboBox {
            id: modeBox
            objectName: "productQualityMode"
            // 160 pixels, or wider where the theme's font needs it for the longest entry.
            width: Math.max(160, implicitWidth)
            lastInFocusChain: !quality.preferences.productStreamManual
            model: [qsTr("Automático"), qsTr("Manual")]
            currentIndex: quality.preferences.productStreamManual ? 1 : 0
            onActivated: index => quality.preferences.productStreamManual = (index === 1)
            KeyNavigation.right: manualRow.visible ? resolutionBox : null
        }
        Label {
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - x
            wrapMode: Text.Wrap
            text: quality.preferences.productRecommendedLabel
        }
    }

    Row {
        id: manualRow
        width: parent.width
        spacing: 12
        visible: quality.preferences.productStreamManual
        Label { text: qsTr("Resolução"); anchors.verticalCenter: parent.verticalCenter }
        C.QualityComboBox {
            id: resolutionBox
            objectName: "productResolution"
            width: Math.max(120, parent.width - x - fpsLabel.width - fpsBox.width - mbpsLabel.width - bitrateBox.width - 4 * parent.spacing)
            model: ["540p", "720p", "1080p"]
            currentIndex: quality.heights.indexOf(quality.preferences.productStreamHeight)
            optionEnabled: index => quality.heights[index] <= quality.maximumHeight
            onActivated: index => {
                if (quality.heights[index] <= quality.maximumHeight)
                    quality.preferences.productStreamHeight = quality.heights[index]
                else
                    currentIndex = Qt.binding(() => quality.heights.indexOf(quality.preferences.productStreamHeight))
            }
            KeyNavigation.left: modeBox
            KeyNavigation.right: fpsBox
        }
        Label { id: fpsLabel; text: qsTr("FPS"); anchors.verticalCenter: parent.verticalCenter }
        C.QualityComboBox {
            id: fpsBox
            objectName: "productFps"
            width: 90
            model: ["30", "60"]
            currentIndex: quality.preferences.productStreamFps === 60 ? 1 : 0
            optionEnabled: index => (index + 1) * 30 <= quality.maximumFps
            onActivated: index => {
                if ((index + 1) * 30 <= quality.maximumFps)
                    quality.preferences.productStreamFps = (index + 1) * 30
                else
                    currentIndex = Qt.binding(() => quality.preferences.productStreamFps === 60 ? 1 : 0)
            }
            KeyNavigation.left: resolutionBox
            KeyNavigation.right: bitrateBox
        }
        Label { id: mbpsLabel; text: qsTr("Mbps"); anchors.verticalCenter: parent.verticalCenter }
        SpinBox {
            id: bitrateBox
            objectName: "productBitrate"
            from: 10
            to: 30
            editable: true
            value: quality.preferences.productStreamBitrate
            onValueModified: quality.preferences.productStreamBitrate = value
            // The style's field, except that Left leaves the box for the frame-rate list: the
            // field would keep it for its cursor, and the D-pad could not leave the box.
            contentItem: TextInput {
                text: bitrateBox.displayText
                font: bitrateBox.font
                color: enabled ? bitrateBox.Material.foreground : bitrateBox.Material.hintTextColor
                selectionColor: bitrateBox.Material.textSelectionColor
                selectedTextColor: bitrateBox.Material.foreground
                horizontalAlignment: Qt.AlignHCenter
                verticalAlignment: Qt.AlignVCenter
                cursorDelegate: CursorDelegate { }
                readOnly: !bitrateBox.editable
                validator: bitrateBox.validator
                inputMethodHints: bitrateBox.inputMethodHints
                Keys.onLeftPressed: fpsBox.forceActiveFocus(Qt.TabFocusReason)
            }
        }
    }

    Label {
        objectName: "productQualityWarning"
        width: parent.width
        wrapMode: Text.Wrap
        visible: quality.preferences.productManualAboveRecommended
        color: "#f59e0b"
        text: qsTr("Acima do ideal para este dispositivo — pode causar travamentos ou erros de conexão.")
    }
    Label {
        objectName: "productQualityInUse"
        width: parent.width
        wrapMode: Text.Wrap
        text: quality.session ? qsTr("Em uso: %1").arg(quality.session.effectiveQuality) : qsTr("Alterações valem na próxima conexão.")
    }
    Label {
        objectName: "productQualityNextConnection"
        width: parent.width
        wrapMode: Text.Wrap
        visible: !!quality.session
        text: qsTr("Alterações valem na próxima conexão.")
    }
}
