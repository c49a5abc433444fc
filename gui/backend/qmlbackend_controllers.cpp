// Game controllers as interface input: the backend's list of QmlController objects follows the
// controller manager, new controllers are noted for the registration of their stored mappings,
// and mappings stored under the old GUID key move to the VID/PID key. GUI thread.
#include <QWindow>

#include "streaming/controller.h"
#include "streaming/controllermanager.h"
#include "qmlbackend.h"
#include "qmlcontroller.h"
#include "settings/settingskeymapstore.h"
#include "settings/settingsprefs.h"

QList<QObject *> QmlBackend::qmlControllers() const {
  QList<QObject *> list;
  list.reserve(controller_objects.size());
  for (QmlController *c : controller_objects) list.append(c);
  return list;
}

void QmlBackend::updateStreamShortcut() {
  // Connected controllers follow a settings change at once.
  const unsigned mask = getStreamShortcut();
  for (QmlController *c : controller_objects) c->setStreamMenuButtons(mask);
}

void QmlBackend::setIsAppActive() {
  auto *w = qobject_cast<QWindow *>(window);
  ControllerManager::GetInstance()->SetIsAppActive(w && w->isActive());
}

void QmlBackend::setAllowJoystickBackgroundEvents() {
  const bool allow =
      prefs_->GetProfileStore()->value(QStringLiteral("settings/allow_joystick_background_events"), true).toBool();
  ControllerManager::GetInstance()->SetAllowJoystickBackgroundEvents(allow);
}

void QmlBackend::updateControllers() {
  ControllerManager *manager = ControllerManager::GetInstance();
  const QMap<QString, QString> mappings = key_map_->GetControllerMappings();
  const QSet<int> available = manager->GetAvailableControllers();
  bool changed = false;

  for (auto it = controller_objects.begin(); it != controller_objects.end();) {
    if (available.contains(it.key())) {
      ++it;
      continue;
    }
    mapping->controllerGone(it.key());
    it.value()->deleteLater();
    it = controller_objects.erase(it);
    changed = true;
  }

  const unsigned mask = getStreamShortcut();
  for (int id : available) {
    if (controller_objects.contains(id)) continue;
    Controller *controller = manager->OpenController(id);
    if (!controller) continue;
    auto *object = new QmlController(controller, mask, window, this);
    controller_objects.insert(id, object);
    const QString vidpid = controller->GetVIDPIDString();
    const QString guid = controller->GetGUIDString();
    mapping->noteOpened(vidpid, guid);
    const auto old = mappings.constFind(guid);
    if (old != mappings.constEnd()) {
      // The stored text begins with the GUID it was keyed by.
      const QString text = old.value().mid(old.value().indexOf(QLatin1Char(',')) + 1);
      key_map_->RemoveControllerMapping(guid);
      key_map_->SetControllerMapping(vidpid, text);
      qInfo("%s", qUtf8Printable(QStringLiteral("Migrated controller mapping from platform-specific GUID: ") + guid +
                                 QStringLiteral(" to platform-agnostic VID/PID: ") + vidpid));
    }
    connect(controller, &Controller::UpdatingControllerMapping, this, &QmlBackend::controllerMappingUpdate);
    connect(controller, &Controller::NewButtonMapping, this, &QmlBackend::controllerMappingChangeButton);
    changed = true;
  }

  if (changed) emit controllersChanged();
}
