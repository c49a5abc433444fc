// The PC's suspend and resume notices as two signals, with the wake state the backend shares
// with the watcher. Every suspend notice is followed at once by a wokeUp that the backend's wake
// handler recognises by the state 1 and takes as the notice's echo.
#pragma once

#include <QObject>

#include <atomic>

namespace platform {
struct PowerNotifyRegistration;
}

enum windows_wake_state_t : int {
  WAKE_STATE_AWAKE = 0,
  WAKE_STATE_SUSPEND_ANNOUNCED = 1,
  WAKE_STATE_STREAM_ENDED_WHILE_SUSPENDING = 2,
};

class WindowsWakeSleep : public QObject {
  Q_OBJECT
 public:
  explicit WindowsWakeSleep(QObject *parent = nullptr);
  ~WindowsWakeSleep() override;

  void setWakeState(windows_wake_state_t state) { wake_state.store(state); }
  windows_wake_state_t getWakeState() const { return wake_state.load(); }
  void awake() { emit wokeUp(); }
  void aboutToSleep() {
    wake_state.store(WAKE_STATE_SUSPEND_ANNOUNCED);
    emit sleeping();
  }

  // The notification callback, on the notifying thread.
  static unsigned long MySleepCallBack(void *context, unsigned long type, void *setting);

 signals:
  void wokeUp();
  void sleeping();

 private:
  platform::PowerNotifyRegistration *registration = nullptr;
  std::atomic<windows_wake_state_t> wake_state{WAKE_STATE_AWAKE};
};
