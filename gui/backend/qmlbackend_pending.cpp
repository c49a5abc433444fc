// Operations of the backend's meta-object whose behaviour arrives with the profile switch, the
// account console update and remote connection, the stream's end, the product road and the
// controller mapping editor. Until then each is a defined no-op (or its neutral answer), so
// that QML can bind to the whole interface. GUI thread.
#include "qmlbackend.h"

void QmlBackend::beginControllerMapping(bool) {}
void QmlBackend::creatingControllerMapping(bool) {}
void QmlBackend::updateButton(int, QString, int) {}
void QmlBackend::controllerMappingSelectButton() {}
void QmlBackend::controllerMappingReset() {}
void QmlBackend::controllerMappingQuit() {}
void QmlBackend::controllerMappingButtonQuit() {}
void QmlBackend::controllerMappingApply() {}
void QmlBackend::controllerMappingUpdate(Controller *) {}
void QmlBackend::controllerMappingChangeButton(QString) {}
void QmlBackend::updateControllerMappings() {}
