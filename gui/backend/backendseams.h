// The narrow faces through which the backend reaches the profile settings and the running
// stream while their own libraries are built beside it. Each is what the backend calls and no
// more; the settings object and the stream session implement them (directly or through a thin
// adapter) once they land, and the tests implement them with doubles. GUI thread only.
#pragma once

#include <QObject>
#include <QString>

#include <array>
#include <cstdint>

#include <vexlin/log.h>

// The console to connect to at start-up: a MAC of all zero bytes means none.
struct BackendAutoConnectHost {
  std::array<uint8_t, 6> mac{};
  QString nickname;
  bool IsNull() const {
    for (uint8_t b : mac)
      if (b != 0) return false;
    return true;
  }
};

// What the backend reads of one profile's settings, and the signals it follows.
class BackendSettings : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  ~BackendSettings() override = default;

  virtual BackendAutoConnectHost GetAutoConnectHost() const = 0;
  virtual bool GetStreamMenuEnabled() const = 0;
  // n is 1 to 4: the 1-based button bit of the stream-menu chord, 0 for none.
  virtual unsigned GetStreamMenuShortcut(int n) const = 0;
  virtual int GetAudioVolume() const = 0;
  virtual uint32_t GetLogLevelMask() const = 0;
  // The number of manual consoles (the console list counts them before the account consoles).
  virtual int GetManualHostCount() const = 0;
  // The account's tokens (plain text here; the settings keep them sealed on disk), the access
  // token's expiry in GetTimeFormat(), and the account id (base64 of 8 bytes).
  virtual QString GetConsoleNetAuthToken() const = 0;
  virtual void SetConsoleNetAuthToken(const QString &token) = 0;
  virtual QString GetConsoleNetRefreshToken() const = 0;
  virtual void SetConsoleNetRefreshToken(const QString &token) = 0;
  virtual QString GetConsoleNetAuthTokenExpiry() const = 0;
  virtual void SetConsoleNetAuthTokenExpiry(const QString &expiry) = 0;
  virtual void SetConsoleNetAccountId(const QString &account_id) = 0;
  virtual QString GetTimeFormat() const { return QStringLiteral("yyyy-MM-dd HH:mm:ss t"); }
  // The QML facade over these settings, with the given parent. Its signals are connected by
  // name: audioVolumeChanged, placeboChanged, vSyncEnabledChanged, streamMenuEnabledChanged,
  // streamMenuShortcut1Changed .. streamMenuShortcut4Changed.
  virtual QObject *CreateQmlFacade(QObject *parent) = 0;

 signals:
  void CurrentProfileChanged();
  void RegisteredHostsUpdated();
  void HiddenHostsUpdated();
  void ManualHostsUpdated();
  void ControllerMappingsUpdated();
};

// What the backend calls on the running stream.
class BackendStream : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  ~BackendStream() override = default;

  virtual void GoHome() = 0;
  virtual void SetOutputVolume(int volume) = 0;
  // The session log's core log; its callback writes under the session log's own lock.
  virtual vexlin_log_t *GetCoreLog() = 0;
};
