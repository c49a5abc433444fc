// Operations of the backend's meta-object whose behaviour arrives with the console list, the
// connect and registration flows, the account login, the stream creation, the product road and
// the controller mapping editor. Until then each is a defined no-op (or its neutral answer), so
// that QML can bind to the whole interface. GUI thread.
#include "qmlbackend.h"

void QmlBackend::profileChanged() {}
void QmlBackend::updateProductRemainingTime() {}
void QmlBackend::updateConsoleNetHostsThread() {}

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
