// The backend's tests' neighbours: a double of the main window recording what the backend did
// to it, and the profile settings of a test, real ones in the suite's own configuration folder.
#pragma once

#include <QCoreApplication>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "qmlbackend.h"

class Settings;

namespace backendtest {

// The handler that was installed before the backend's; it records what reaches it, from any
// thread (the render thread logs too): read it through the calls below, which take the lock.
struct PreviousHandler {
  using Message = std::pair<QtMsgType, QString>;
  std::mutex m;
  std::vector<Message> messages;  // under m
  std::vector<Message> snapshot() {
    std::lock_guard<std::mutex> lock(m);
    return messages;
  }
  size_t count(const QString &text) {
    std::lock_guard<std::mutex> lock(m);
    size_t n = 0;
    for (const auto &msg : messages) n += msg.second == text;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m);
    messages.clear();
  }
};
PreviousHandler &previous_handler();
void install_previous_handler();

class FakeWindow : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool hasVideo READ hasVideo NOTIFY hasVideoChanged)
 public:
  bool has_video = false;
  int placebo_updates = 0;
  int vsync_updates = 0;
  bool hasVideo() const { return has_video; }
  void setHasVideo(bool on) {
    has_video = on;
    emit hasVideoChanged();
  }
 public slots:
  void updatePlacebo() { placebo_updates++; }
  void updateVSync() { vsync_updates++; }
 signals:
  void hasVideoChanged();
};


// A few turns of the event loop, then the deferred deletions.
inline void spin(int turns = 3) {
  for (int i = 0; i < turns; i++) QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Empties the suite's configuration folder, so that each test starts with fresh stores.
void clear_config();

// The settings of a profile of its own (so that no store of an earlier test, nor Qt's cache of
// it, carries over); writes go through to the store files at once.
QString next_profile();
struct TestSettings {
  TestSettings();
  ~TestSettings();
  // Held through a pointer, so that the suites that only hand the settings on need not see
  // their class.
  std::unique_ptr<Settings> owned;
  Settings &settings;
  // A registered console with that MAC and nickname, made the auto-connect target.
  void set_auto_connect(const std::array<uint8_t, 6> &mac, const QString &nickname);
  void add_manual_host(const QString &address);
  // With the registration key "0123abcd" (zero-padded to 16 bytes).
  void add_registered(const std::array<uint8_t, 6> &mac, const QString &nickname, int target);
};

}  // namespace backendtest
