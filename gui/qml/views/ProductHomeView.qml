// The resting view of product mode: black under the portal, the loading scene while the portal
// page loads, the failure with a retry, and the settings panel that the menu key opens.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import org.brookmill.vexlinox 1.0
import "../controls" as C

Item {
    id: view
    objectName: "productHomeView"

    readonly property bool isActive: StackView.status === StackView.Active
    readonly property string portalState: Vexlin.productPortalState
    readonly property bool launchLoading: !!Vexlin.productLaunchLoading
    readonly property alias settingsPanel: settingsPanel
    readonly property string appVersion: Qt.application.version

    Material.theme: Material.Dark
    Material.accent: "#00a7ff"

    // An error the shell shows must stay readable above the portal until the user closes it.
    readonly property bool shellDialogOpen: typeof root !== "undefined" && !!root.infoDialogOpen
    onShellDialogOpenChanged: if (isActive) updatePortalVisibility()

    // While a stream is brought back the portal stays behind the client's own word.
    readonly property bool reconnecting: typeof root !== "undefined" && !!root.reconnecting
    onReconnectingChanged: if (isActive) updatePortalVisibility()

    function updatePortalVisibility() {
        Vexlin.setProductPortalVisible(isActive && !settingsPanel.visible && !shellDialogOpen && !reconnecting)
    }

    function closeProductSettings() { settingsPanel.close() }

    // Without a mouse the failure can only be answered from a focused button: the retry takes the
    // focus whenever the failure is what the user sees.
    readonly property bool failureShown: portalState === "ERROR" && !launchLoading && isActive && !settingsPanel.visible
    function focusRetry() {
        if (failureShown)
            retryButton.forceActiveFocus(Qt.TabFocusReason)
    }
    onFailureShownChanged: focusRetry()
    Component.onCompleted: Qt.callLater(focusRetry)

    // The stack's activation signals are not delivered to every replaced item; its status is.
    readonly property int stackStatus: StackView.status
    onStackStatusChanged: {
        if (stackStatus === StackView.Active)
            updatePortalVisibility()
        else if (stackStatus === StackView.Deactivating)
            Vexlin.setProductPortalVisible(false)
    }

    Rectangle {
        anchors.fill: parent
        color: "black"
    }

    Label {
        objectName: "homeReconnectingText"
        anchors.centerIn: parent
        width: Math.min(implicitWidth, parent.width - 64)
        visible: view.reconnecting && !settingsPanel.visible
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        color: "white"
        font.pixelSize: 22
        text: view.reconnecting ? root.reconnectText : ""
    }

    ProductAmbientLoading {
        id: ambient
        objectName: "ambientLoading"
        anchors.fill: parent
        visible: view.portalState === "LOADING" && !view.launchLoading
    }

    Column {
        objectName: "portalFailure"
        anchors.centerIn: parent
        spacing: 18
        visible: view.portalState === "ERROR" && !view.launchLoading

        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTr("Nao foi possivel carregar a Marlesk Games")
            color: "white"
            font.pixelSize: 20
        }
        Label {
            objectName: "portalErrorMessage"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(implicitWidth, 620)
            text: Vexlin.productPortalError
            color: "#b8bec9"
            font.pixelSize: 16
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        Label {
            objectName: "portalErrorCode"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: Vexlin.productPortalErrorCode !== ""
            text: qsTr("Codigo tecnico: %1").arg(Vexlin.productPortalErrorCode)
            color: "#8f98a8"
            font.pixelSize: 13
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 12
            C.Button {
                id: retryButton
                objectName: "retryButton"
                text: qsTr("Tentar novamente")
                Material.background: Material.accent
                onClicked: Vexlin.retryProductPortal()
                KeyNavigation.right: browserButton
            }
            C.Button {
                id: browserButton
                objectName: "browserButton"
                text: qsTr("Abrir no navegador")
                onClicked: Vexlin.openProductPortalExternally()
                KeyNavigation.left: retryButton
            }
        }
    }

    Label {
        objectName: "versionLabel"
        anchors { right: parent.right; bottom: parent.bottom; margins: 16 }
        visible: !Vexlin.session && view.portalState !== "READY" && view.appVersion !== ""
        text: "v" + view.appVersion
        color: "#dae4ee"
        font.pixelSize: 12
    }

    ProductSettingsPanel {
        id: settingsPanel
        objectName: "productSettingsPanel"
        streamActive: false
        onVisibleChanged: view.updatePortalVisibility()
        onKeyboardMappingRequested: root.showKeyboardMappingDialog()
    }

    Connections {
        target: Vexlin.window
        ignoreUnknownSignals: true
        function onMenuRequested() {
            if (view.isActive)
                settingsPanel.toggle()
        }
    }
}
