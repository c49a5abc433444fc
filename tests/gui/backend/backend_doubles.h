// Doubles of the backend's neighbours for the backend's tests: a profile's settings, its QML
// facade, the main window and a stream, each recording what the backend did to it.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <mutex>
#include <vector>

#include "backendseams.h"

namespace backendtest {

// The handler that was installed before the backend's; it records what reaches it.
struct PreviousHandler {
  std::mutex m;
  std::vector<std::pair<QtMsgType, QString>> messages;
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

class FakeQmlSettings : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
 signals:
  void audioVolumeChanged();
  void placeboChanged();
  void vSyncEnabledChanged();
  void streamMenuEnabledChanged();
  void streamMenuShortcut1Changed();
  void streamMenuShortcut2Changed();
  void streamMenuShortcut3Changed();
  void streamMenuShortcut4Changed();
};

class FakeSettings : public BackendSettings {
  Q_OBJECT
 public:
  BackendAutoConnectHost auto_connect;
  bool stream_menu_enabled = true;
  unsigned shortcuts[4] = {9, 10, 11, 12};
  int audio_volume = 128;
  int manual_hosts = 0;
  FakeQmlSettings *facade = nullptr;
  QString auth_token, refresh_token, expiry, account_id;
  int token_writes = 0;

  BackendAutoConnectHost GetAutoConnectHost() const override { return auto_connect; }
  bool GetStreamMenuEnabled() const override { return stream_menu_enabled; }
  unsigned GetStreamMenuShortcut(int n) const override { return shortcuts[n - 1]; }
  int GetAudioVolume() const override { return audio_volume; }
  uint32_t GetLogLevelMask() const override { return 23; }
  int GetManualHostCount() const override { return manual_hosts; }
  QString GetConsoleNetAuthToken() const override { return auth_token; }
  void SetConsoleNetAuthToken(const QString &t) override { auth_token = t, token_writes++; }
  QString GetConsoleNetRefreshToken() const override { return refresh_token; }
  void SetConsoleNetRefreshToken(const QString &t) override { refresh_token = t, token_writes++; }
  QString GetConsoleNetAuthTokenExpiry() const override { return expiry; }
  void SetConsoleNetAuthTokenExpiry(const QString &e) override { expiry = e, token_writes++; }
  void SetConsoleNetAccountId(const QString &id) override { account_id = id; }
  QObject *CreateQmlFacade(QObject *parent) override { return facade = new FakeQmlSettings(parent); }
};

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

class FakeStream : public BackendStream {
  Q_OBJECT
 public:
  explicit FakeStream(QObject *parent, bool *destroyed_flag = nullptr) : BackendStream(parent), destroyed(destroyed_flag) {}
  ~FakeStream() override {
    if (destroyed) *destroyed = true;
  }
  int home = 0;
  int volume = -1;
  vexlin_log_t log{};
  bool *destroyed;
  void GoHome() override { home++; }
  void SetOutputVolume(int v) override { volume = v; }
  vexlin_log_t *GetCoreLog() override { return &log; }
};

}  // namespace backendtest
