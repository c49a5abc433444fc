// Operations of the backend's meta-object whose behaviour arrives with the console list, the
// connect and registration flows, the account login, the stream creation, the product road and
// the controller mapping editor. Until then each is a defined no-op (or its neutral answer), so
// that QML can bind to the whole interface. GUI thread.
#include "qmlbackend.h"

void QmlBackend::profileChanged() {}
void QmlBackend::updateDiscoveryHosts() { emit hostsChanged(); }
void QmlBackend::updateConsoleNetHostsThread() {}

void QmlBackend::wakeUpHost(int, QString) {}
bool QmlBackend::registerHost(QString, QString, QString, QString, bool, int, QJSValue) { return false; }
void QmlBackend::connectToHost(int, QString) {}
void QmlBackend::enterPin(QString) {}
void QmlBackend::setConsolePin(int, QString) {}
void QmlBackend::consoleNetCancel(bool) {}
void QmlBackend::beginControllerMapping(bool) {}
void QmlBackend::creatingControllerMapping(bool) {}
void QmlBackend::updateButton(int, QString, int) {}
void QmlBackend::controllerMappingSelectButton() {}
void QmlBackend::controllerMappingReset() {}
void QmlBackend::controllerMappingQuit() {}
void QmlBackend::controllerMappingButtonQuit() {}
void QmlBackend::controllerMappingApply() {}
void QmlBackend::autoRegister() {}
