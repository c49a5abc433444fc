// The console list: discovered, manual and account consoles as one list of rows, the hidden
// consoles, the row operations that hide, unhide, add and delete consoles, the consoles shown as
// changing power state, and the account console update that fills the account rows. The backend
// owns it and forwards its console invokables and properties here; changed() is relayed as the
// backend's hostsChanged.
//
// GUI thread; only the account console update's task runs on a pool thread. What it reads and
// what it gives back pass through account_exchange under its lock, and the GUI thread merges the
// result into the list.
#pragma once

#include <QFuture>
#include <QFutureWatcher>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <cstdint>
#include <mutex>
#include <optional>

#include "discoverymanager.h"
#include "settings/host.h"

class Settings;

class ConsoleList : public QObject {
  Q_OBJECT

 public:
  // One row of the console list, rebuilt from its index for every row operation.
  struct Row {
    bool valid = false;
    DiscoveryHost discovery_host;
    ManualHost manual_host;
    bool discovered = false;
    ConsoleNetHost consolenet_host;
    QString duid;
    RegisteredHost registered_host;
    bool registered = false;
  };

  // settings stays the caller's (setSettings follows a profile switch); discovery is the
  // backend's and outlives the list.
  ConsoleList(Settings *settings, const DiscoveryManager &discovery, QObject *parent);
  // The account console update's task ends first.
  ~ConsoleList() override;
  void setSettings(Settings *next) { settings = next; }

  // `hosts` and `at` both walk rows, so index i of one is index i of the other.
  QVariantList hosts();
  Row at(int index) const;
  QVariantList hiddenHosts() const;
  void hideHost(const QString &mac_string, const QString &host_nickname);
  void unhideHost(const QString &mac_string);
  void deleteHost(int index);
  void addManualHost(int index, const QString &address);
  // The list's index of the account console called nickname, when there is one.
  std::optional<int> accountIndex(const QString &nickname) const;

  // Shows name as changing power state for 10 s.
  void addTransitioning(const QString &name);

  // Starts the account console update unless one runs.
  void updateAccountConsoles();

 signals:
  void changed();

 private:
  friend class QmlBackendTestAccess;

  // The rows in order (discovered, manual, account), with their QML maps when maps is given.
  // With update_hidden, hidden records of registered or renamed consoles are brought up to date
  // (which emits the settings' HiddenHostsUpdated, never changed).
  QList<Row> rows(QVariantList *maps, bool update_hidden) const;
  QString discoveredDuid(const DiscoveryHost &host, bool registered) const;
  // The update's task (a pool thread): the account's Gen5 consoles and the main Gen4 entry,
  // left in account_exchange for mergeAccountConsoles.
  void updateAccountConsolesTask();
  // GUI thread: takes the task's result and merges it into the two maps before changed.
  void mergeAccountConsoles();

  Settings *settings = nullptr;
  const DiscoveryManager &discovery;
  QStringList transitioning_consoles;
  QMap<QString, ConsoleNetHost> consolenet_hosts_by_name;
  QMap<QString, ConsoleNetHost> consolenet_hosts_by_duid;
  bool consolenet_hosts_updating = false;
  QFutureWatcher<void> consolenet_hosts_watcher;
  QFuture<void> consolenet_hosts_future;
  // The hand-over between the GUI thread and the update's task, both ways. The pool's queue and
  // Qt's event queue pass the task and the merge call behind locks of Qt's own; this lock is one
  // the sanitizer sees, so the data it hands over is ordered where our code reads it.
  struct AccountExchange {
    std::mutex lock;
    // Set by updateAccountConsoles, taken by the task.
    QString token;
    RegisteredHostSnapshot registered;
    uint32_t log_mask = 0;
    // Set by the task, taken by mergeAccountConsoles.
    QList<ConsoleNetHost> hosts;
    QSet<QString> registered_duids;
  } account_exchange;
};
