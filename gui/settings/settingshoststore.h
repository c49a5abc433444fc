// The console records of one settings profile, in memory and as the profile store's arrays
// "registered_hosts", "hidden_hosts" and "manual_hosts", with the auto-connect console. Settings
// owns one and forwards its operations and signals.
//
// GUI thread only, no lock; the account-console refresh reads a snapshot taken on the GUI thread.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include "host.h"

class QSettings;

class SettingsHostStore : public QObject {
  Q_OBJECT

 public:
  // profile_store: the profile store that a null store pointer below means; it outlives this.
  explicit SettingsHostStore(QSettings &profile_store, QObject *parent = nullptr);

  void LoadRegisteredHosts(QSettings *store = nullptr);
  void SaveRegisteredHosts(QSettings *store = nullptr);
  void AddRegisteredHost(const RegisteredHost &host);
  void RemoveRegisteredHost(const HostMAC &mac);
  QList<RegisteredHost> GetRegisteredHostList() const { return registered_hosts_.values(); }
  bool HasRegisteredHost(const HostMAC &mac) const { return registered_hosts_.contains(mac); }
  RegisteredHost FindRegisteredHost(const HostMAC &mac) const { return registered_hosts_.value(mac); }
  bool HasRegisteredNickname(const QString &nickname) const { return nickname_registered_hosts_.contains(nickname); }
  RegisteredHost FindRegisteredHostByNickname(const QString &nickname) const {
    return nickname_registered_hosts_.value(nickname);
  }
  qint64 GetRegisteredGen4Count() const { return registered_gen4_count_; }
  RegisteredHostSnapshot GetRegisteredHostSnapshot() const {
    return {nickname_registered_hosts_, registered_gen4_count_};
  }

  void LoadHiddenHosts(QSettings *store = nullptr);
  void SaveHiddenHosts(QSettings *store = nullptr);
  void AddHiddenHost(const HiddenHost &host);
  void RemoveHiddenHost(const HostMAC &mac);
  QList<HiddenHost> GetHiddenHostList() const { return hidden_hosts_.values(); }
  bool IsHostHidden(const HostMAC &mac) const { return hidden_hosts_.contains(mac); }

  void LoadManualHosts(QSettings *store = nullptr);
  void SaveManualHosts(QSettings *store = nullptr);
  int SetManualHost(const ManualHost &host);
  void RemoveManualHost(int id);
  QList<ManualHost> GetManualHostList() const { return manual_hosts_.values(); }
  bool HasManualHost(int id) const { return manual_hosts_.contains(id); }
  ManualHost FindManualHost(int id) const { return manual_hosts_.value(id); }

  RegisteredHost GetAutoConnectHost() const;
  void SetAutoConnectHost(const QByteArray &mac);

  // Empties the three record maps in memory (the next manual host id stays), no signal.
  void Clear();

 signals:
  void RegisteredHostsUpdated();
  void HiddenHostsUpdated();
  void ManualHostsUpdated();

 private:
  int NextFreeManualHostId();

  QSettings &profile_store_;
  QMap<HostMAC, HiddenHost> hidden_hosts_;
  QMap<HostMAC, RegisteredHost> registered_hosts_;
  QMap<QString, RegisteredHost> nickname_registered_hosts_;
  qint64 registered_gen4_count_ = 0;
  QMap<int, ManualHost> manual_hosts_;
  // One past the highest id loaded or given; 64 bits, so that a stored id of INT_MAX cannot wrap it.
  qint64 next_manual_host_id_ = 0;
};
