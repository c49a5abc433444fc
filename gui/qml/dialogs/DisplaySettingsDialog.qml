// The display target the renderer maps the picture to: primaries, transfer, peak and contrast.
// Every choice writes through to the settings facade at once.
import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import org.brookmill.vexlinox
import ".."
import "../controls" as C

DialogView {
    id: dialog
    title: qsTr("Display Settings")
    header: qsTr("* Defaults in () to right of value or marked with (Default)")
    buttonVisible: false

    readonly property int gridHeight: grid.implicitHeight
    readonly property bool peakNumeric: Vexlin.settings.displayTargetPeak !== 0
    readonly property bool contrastNumeric: Vexlin.settings.displayTargetContrast !== 0
                                            && Vexlin.settings.displayTargetContrast !== -1

    Item {
        GridLayout {
            id: grid
            anchors { top: parent.top; horizontalCenter: parent.horizontalCenter; topMargin: 20 }
            columns: 3
            rowSpacing: 10
            columnSpacing: 20

            Label { Layout.alignment: Qt.AlignRight; text: qsTr("Target Primaries:") }
            C.ComboBox {
                id: primaries
                objectName: "displayTargetPrim"
                Layout.preferredWidth: 520
                firstInFocusChain: true
                model: [qsTr("Auto"), qsTr("ITU-R Rec. BT.601 NTSC (Standard Gamut)"),
                    qsTr("ITU-R Rec. BT.601 PAL (Standard Gamut)"), qsTr("ITU-R Rec. BT.709 (Standard Gamut)"),
                    qsTr("ITU-R Rec. BT.470 M (Standard Gamut)"), qsTr("EBU Tech. 3213-E (Standard Gamut)"),
                    qsTr("ITU-R Rec. BT.2020 (Wide Gamut)"), qsTr("Apple RGB (Wide Gamut)"),
                    qsTr("Adobe RGB (Wide Gamut)"), qsTr("ProPhoto RGB (Wide Gamut)"),
                    qsTr("CIE 1931 RGB primaries (Wide Gamut)"), qsTr("DCI-P3 (Wide Gamut)"),
                    qsTr("DCI-P3 with D65 white point (Wide Gamut)"), qsTr("Panasonic V-Gamut (Wide Gamut)"),
                    qsTr("S-Gamut (Wide Gamut)"), qsTr("Traditional film primaries with Illuminant C (Wide Gamut)"),
                    qsTr("ACES Primaries #0 (Wide Gamut)"), qsTr("ACES Primaries #1 (Wide Gamut)")]
                currentIndex: Vexlin.settings.displayTargetPrim
                onActivated: index => Vexlin.settings.displayTargetPrim = index
                Component.onCompleted: forceActiveFocus(Qt.TabFocusReason)
            }
            Label { Layout.alignment: Qt.AlignRight; text: qsTr("(Auto)") }

            Label { Layout.alignment: Qt.AlignRight; text: qsTr("Target Transfer Characteristics:") }
            C.ComboBox {
                objectName: "displayTargetTrc"
                Layout.preferredWidth: 520
                model: [qsTr("Auto"), qsTr("ITU-R Rec. BT.1886 (SDR)"), qsTr("IEC 61966-2-4 sRGB (SDR)"),
                    qsTr("Linear light content (SDR)"), qsTr("IPure power gamma 1.8 (SDR)"),
                    qsTr("Pure power gamma 2.0 (SDR)"), qsTr("Pure power gamma 2.2 (SDR)"),
                    qsTr("Pure power gamma 2.4 (SDR)"), qsTr("Pure power gamma 2.6 (SDR)"),
                    qsTr("Pure power gamma 2.8 (SDR)"), qsTr("ProPhoto RGB (SDR)"),
                    qsTr("Digital Cinema Distribution Master (SDR)"), qsTr("ITU-R BT.2100 PQ / SMPTE ST2048 (HDR)"),
                    qsTr("ITU-R BT.2100 HLG / ARIB STD-B67 (HDR)"), qsTr("Panasonic V-Log (HDR)"),
                    qsTr("S-Log1 (HDR)"), qsTr("S-Log2 (HDR)")]
                currentIndex: Vexlin.settings.displayTargetTrc
                onActivated: index => Vexlin.settings.displayTargetTrc = index
            }
            Label { Layout.alignment: Qt.AlignRight; text: qsTr("(Auto)") }

            Label { Layout.alignment: Qt.AlignRight; text: qsTr("Target Peak:") }
            C.ComboBox {
                objectName: "displayTargetPeakMode"
                Layout.preferredWidth: 520
                model: [qsTr("Auto"), qsTr("Numeric Value")]
                currentIndex: dialog.peakNumeric ? 1 : 0
                // "Numeric Value" starts again from 1000, also over a stored number.
                onActivated: index => Vexlin.settings.displayTargetPeak = index === 0 ? 0 : 1000
            }
            Label { Layout.alignment: Qt.AlignRight; text: qsTr("(Auto)") }

            Label {
                Layout.alignment: Qt.AlignRight
                visible: dialog.peakNumeric
                text: qsTr("Target Peak Value:")
            }
            RowLayout {
                visible: dialog.peakNumeric
                C.Slider {
                    id: peakSlider
                    objectName: "displayTargetPeak"
                    Layout.preferredWidth: 420
                    from: 10
                    to: 10000
                    stepSize: 10
                    value: Vexlin.settings.displayTargetPeak
                    onMoved: Vexlin.settings.displayTargetPeak = value
                }
                Label { text: peakSlider.value + qsTr(" nits") }
            }
            Label { Layout.alignment: Qt.AlignRight; visible: dialog.peakNumeric; text: qsTr("(1000 nits)") }

            Label { Layout.alignment: Qt.AlignRight; text: qsTr("Target Contrast:") }
            C.ComboBox {
                objectName: "displayTargetContrastMode"
                Layout.preferredWidth: 520
                lastInFocusChain: !dialog.contrastNumeric
                model: [qsTr("Auto"), qsTr("Infinity"), qsTr("Numeric Value")]
                currentIndex: Vexlin.settings.displayTargetContrast === 0 ? 0
                              : Vexlin.settings.displayTargetContrast === -1 ? 1 : 2
                onActivated: index => Vexlin.settings.displayTargetContrast = [0, -1, 1000][index]
            }
            Label { Layout.alignment: Qt.AlignRight; text: qsTr("(Auto)") }

            Label {
                Layout.alignment: Qt.AlignRight
                visible: dialog.contrastNumeric
                text: qsTr("Target Contrast Value:")
            }
            RowLayout {
                visible: dialog.contrastNumeric
                C.Slider {
                    id: contrastSlider
                    objectName: "displayTargetContrast"
                    Layout.preferredWidth: 420
                    lastInFocusChain: true
                    from: 10
                    to: 1000000
                    stepSize: 1000
                    value: Vexlin.settings.displayTargetContrast
                    onMoved: Vexlin.settings.displayTargetContrast = value
                }
                Label { text: contrastSlider.value }
            }
            Label { Layout.alignment: Qt.AlignRight; visible: dialog.contrastNumeric; text: qsTr("(1000)") }
        }
    }
}
