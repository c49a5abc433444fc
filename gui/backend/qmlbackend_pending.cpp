// Operations of the backend's meta-object whose behaviour arrives with the profile switch, the
// account console update and remote connection, the stream's end, the product road and the
// controller mapping editor. Until then each is a defined no-op (or its neutral answer), so
// that QML can bind to the whole interface. GUI thread.
#include "qmlbackend.h"

void QmlBackend::profileChanged() {}
void QmlBackend::updateProductRemainingTime() {}

void QmlBackend::stopSession(bool) {}
void QmlBackend::returnToProductPortal() {}
bool QmlBackend::handleProductLaunchUrl(QUrl, QUrl) { return false; }
void QmlBackend::setProductPortalVisible(bool) {}
void QmlBackend::retryProductPortal() {}
void QmlBackend::openProductPortalExternally() {}
void QmlBackend::consoleNetCancel(bool) {}
void QmlBackend::beginControllerMapping(bool) {}
void QmlBackend::creatingControllerMapping(bool) {}
void QmlBackend::updateButton(int, QString, int) {}
void QmlBackend::controllerMappingSelectButton() {}
void QmlBackend::controllerMappingReset() {}
void QmlBackend::controllerMappingQuit() {}
void QmlBackend::controllerMappingButtonQuit() {}
void QmlBackend::controllerMappingApply() {}
