#include "windowswakesleep.h"

#include <QString>

#include <string>

#include "platform/power_notify.h"
#include "settings/settingslog.h"

WindowsWakeSleep::WindowsWakeSleep(QObject *parent) : QObject(parent) {
  std::string error;
  registration = platform::power_notify_register(&WindowsWakeSleep::MySleepCallBack, this, &error);
  if (!registration)
    qCCritical(vexlinGui, "%s",
               qUtf8Printable(QStringLiteral("Failed to register for system sleep notifications with error: ") +
                              QString::fromStdString(error)));
}

WindowsWakeSleep::~WindowsWakeSleep() { platform::power_notify_unregister(registration); }

unsigned long WindowsWakeSleep::MySleepCallBack(void *context, unsigned long type, void *) {
  auto *watcher = static_cast<WindowsWakeSleep *>(context);
  switch (type) {
    case platform::kPowerEventSuspend:
      watcher->wake_state.store(WAKE_STATE_SUSPEND_ANNOUNCED);
      emit watcher->sleeping();
      emit watcher->wokeUp();
      break;
    case platform::kPowerEventResumeSuspend:
    case platform::kPowerEventResumeAutomatic:
      emit watcher->wokeUp();
      break;
    default:
      break;
  }
  return 0;
}
