// QmlBackend: the switch to another settings profile. The Settings object that announces the
// switch keeps describing the old profile; the backend makes one for the new profile and moves
// everything it wires to it. A running stream, the controllers, the threads and the remaining
// time and wake-start timers stay as they are. GUI thread.
#include <QTimer>

#include "streaming/controllermanager.h"
#include "discoverymanager.h"
#include "qmlbackend.h"
#include "settings/qmlsettings.h"
#include "settings/settings.h"
#include "systemdinhibit.h"

namespace {

constexpr int kAutoConnectDelayMs = 5000;

}  // namespace

void QmlBackend::profileChanged() {
  // 1. and 2. The first object belongs to the start-up code: it stays, and so do its signals.
  Settings *next = new Settings(settings->GetCurrentProfile());
  if (settings_owned) settings->deleteLater();
  settings_owned = true;
  settings = next;
  prefs_ = next;
  key_map_ = next->GetKeyMapStore();
  mapping->setKeyMapStore(key_map_);
  consoles->setSettings(settings);
  consolenet->setSettings(settings);
  // The last connect info outlives the stream (the wake's resume, the account retry rebuild it),
  // while the object it was made under goes at the next switch: it reads the current profile.
  if (last_connect_info.settings) last_connect_info.settings = settings;

  // 3.
  emit hostsChanged();
  updateControllerMappings();

  // 4.
  connect(settings, &Settings::RegisteredHostsUpdated, this, &QmlBackend::hostsChanged);
  connect(settings, &Settings::HiddenHostsUpdated, this, &QmlBackend::hiddenHostsChanged);
  connect(settings, &Settings::ManualHostsUpdated, this, &QmlBackend::hostsChanged);
  connect(settings, &Settings::CurrentProfileChanged, this, &QmlBackend::profileChanged);
  connect(settings, &Settings::ControllerMappingsUpdated, this, &QmlBackend::updateControllerMappings);

  // 5. A window double of the tests keeps its settings.
  settings_qml->setSettings(settings);
  discovery_manager.SetSettings(settings);
  if (window_hooks.setSettings) window_hooks.setSettings(settings);
  discovery_manager.SetActive(true);
  emit discoveryEnabledChanged();

  // 6.
  const RegisteredHost auto_connect = settings->GetAutoConnectHost();
  auto_connect_mac = auto_connect.GetServerMAC();
  auto_connect_nickname = auto_connect.GetServerNickname();

  // 7. and 9. The new round of token retries is wired as the flow wires its first.
  auto_connect_timer->deleteLater();
  auto_connect_timer = new QTimer(this);
  auto_connect_timer->setSingleShot(true);
  consolenet->restartRetries();

  // 8. Only a stored console with a nickname is tried.
  if (!auto_connect_mac.IsNull() && !auto_connect_nickname.isEmpty()) {
    connect(auto_connect_timer, &QTimer::timeout, this, &QmlBackend::autoConnectAttempt);
    auto_connect_timer->start(kAutoConnectDelayMs);
  }

  // 10. and 11. The old inhibitor and watcher go later, with their connections.
  createSleepWatchers();
  connect(ControllerManager::GetInstance(), &ControllerManager::ControllerMoved, sleep_inhibitor,
          &SystemdInhibit::simulateUserActivity);

  // 12.
  refreshConsoleNetToken();
  emit hostsChanged();
  emit hiddenHostsChanged();
}
