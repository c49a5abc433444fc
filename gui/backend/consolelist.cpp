// The console list's rows, its row operations and the account console update (consolelist.h).
// GUI thread; the update's task on a pool thread.
#include "consolelist.h"

#include <QLoggingCategory>
#include <QThreadPool>
#include <QTimer>

#include <vexlin/holepunch.h>

#include <cstring>
#include <utility>

#include "pool/poolhandover.h"
#include "settings/settings.h"

namespace {

Q_LOGGING_CATEGORY(lcHosts, "vexlin.gui")

const char *const kMainGen4 = "Main Gen4 Console";
constexpr int kTransitionMs = 10000;

bool is_gen5_target(int target) { return target > 999999; }

// A manual console bound to that console and entered with exactly that address.
bool manual_matches(const ManualHost &m, const HostMAC &mac, const QString &address) {
  return m.GetRegistered() && m.GetMAC() == mac && m.GetHost() == address;
}

bool same_manual(const ManualHost &a, const ManualHost &b) {
  return a.GetID() == b.GetID() && a.GetHost() == b.GetHost() && a.GetRegistered() == b.GetRegistered() &&
         a.GetMAC() == b.GetMAC();
}

// hex text to a MAC; characters that are not hexadecimal digits are skipped.
QByteArray mac_bytes(const QString &text) { return QByteArray::fromHex(text.toUtf8()); }

}  // namespace

ConsoleList::ConsoleList(Settings *settings_, const DiscoveryManager &discovery_, QObject *parent)
    : QObject(parent), settings(settings_), discovery(discovery_) {
  connect(
      &consolenet_hosts_watcher, &QFutureWatcherBase::finished, this, [this] { consolenet_hosts_updating = false; },
      Qt::DirectConnection);
}

ConsoleList::~ConsoleList() {
  consolenet_hosts_future.waitForFinished();
  // The task touched account_exchange only under its lock: taking it once orders the task's
  // last writes before the members go (the future's own wait is Qt's, unseen by the sanitizer).
  const std::lock_guard<std::mutex> hold(account_exchange.lock);
}

QString ConsoleList::discoveredDuid(const DiscoveryHost &host, bool registered) const {
  if (registered) return QString();
  if (consolenet_hosts_by_name.contains(host.host_name)) return consolenet_hosts_by_name.value(host.host_name).GetDuid();
  if (host.gen5) return QString();
  return consolenet_hosts_by_name.value(QString::fromLatin1(kMainGen4)).GetDuid();
}

QList<ConsoleList::Row> ConsoleList::rows(QVariantList *maps, bool update_hidden) const {
  QList<Row> rows;
  const QList<ManualHost> manual_hosts = settings->GetManualHostList();
  QList<ManualHost> matched;
  QStringList discovered_names;
  qint64 discovered_registered_gen4 = 0;

  for (const DiscoveryHost &host : discovery.GetHosts()) {
    const HostMAC mac = host.GetHostMAC();
    const bool registered = settings->HasRegisteredHost(mac);
    const bool hidden = settings->IsHostHidden(mac);
    if (hidden && update_hidden) {
      // A registered console is never hidden; a hidden one follows its console's new name.
      if (registered) {
        settings->RemoveHiddenHost(mac);
      } else {
        for (const HiddenHost &h : settings->GetHiddenHostList()) {
          if (h.GetMAC() != mac || h.GetNickname() == host.host_name) continue;
          settings->RemoveHiddenHost(mac);
          settings->AddHiddenHost(HiddenHost(mac, host.host_name));
          break;
        }
      }
    }
    const bool display = !(hidden && !registered);
    Row row;
    row.valid = true;
    row.discovered = true;
    row.discovery_host = host;
    row.registered = registered;
    if (registered) row.registered_host = settings->FindRegisteredHost(mac);
    row.duid = discoveredDuid(host, registered);
    bool has_manual = false;
    for (const ManualHost &m : manual_hosts) {
      if (!manual_matches(m, mac, host.host_addr)) continue;
      if (!has_manual) row.manual_host = m;
      has_manual = true;
      matched.append(m);
    }
    rows.append(row);
    discovered_names.append(host.host_name);
    if (!host.gen5 && registered) discovered_registered_gen4++;
    if (maps) {
      maps->append(QVariantMap{{"discovered", true},
                               {"manual", has_manual},
                               {"name", host.host_name},
                               {"duid", row.duid},
                               {"address", host.host_addr},
                               {"gen5", host.gen5},
                               {"mac", mac.ToString()},
                               {"state", QString::fromLatin1(vexlin_discovery_host_state_string(host.state))},
                               {"app", host.running_app_name},
                               {"titleId", host.running_app_titleid},
                               {"registered", registered},
                               {"display", display}});
    }
  }

  for (const ManualHost &m : manual_hosts) {
    Row row;
    row.valid = true;
    row.manual_host = m;
    const bool registered = m.GetRegistered() && settings->HasRegisteredHost(m.GetMAC());
    if (registered) {
      row.registered = true;
      row.registered_host = settings->FindRegisteredHost(m.GetMAC());
    }
    rows.append(row);
    if (!maps) continue;
    bool display = true;
    for (const ManualHost &x : matched) display = display && !same_manual(x, m);
    QVariantMap map{{"discovered", false}, {"manual", true},       {"name", m.GetHost()},  {"duid", QString()},
                    {"address", m.GetHost()}, {"state", "unknown"}, {"registered", false}, {"display", display}};
    if (registered) {
      map["registered"] = true;
      map["name"] = row.registered_host.GetServerNickname();
      map["gen5"] = is_gen5_target(row.registered_host.GetTarget());
      map["mac"] = m.GetMAC().ToString();
    }
    maps->append(map);
  }

  if (discovered_registered_gen4 >= settings->GetRegisteredGen4Count())
    discovered_names.append(QString::fromLatin1(kMainGen4));
  for (auto it = consolenet_hosts_by_duid.cbegin(); it != consolenet_hosts_by_duid.cend(); ++it) {
    const ConsoleNetHost &host = it.value();
    if (discovered_names.contains(host.GetName()) || transitioning_consoles.contains(host.GetName())) continue;
    Row row;
    row.valid = true;
    row.consolenet_host = host;
    row.duid = it.key();
    row.registered = true;
    row.registered_host = settings->FindRegisteredHostByNickname(host.GetName());
    rows.append(row);
    if (maps) {
      maps->append(QVariantMap{{"discovered", false},
                               {"manual", false},
                               {"display", true},
                               {"name", host.GetName()},
                               {"duid", host.GetDuid()},
                               {"address", QString()},
                               {"registered", true},
                               {"gen5", host.IsGen5()}});
    }
  }
  return rows;
}

QVariantList ConsoleList::hosts() {
  QVariantList maps;
  rows(&maps, true);
  return maps;
}

ConsoleList::Row ConsoleList::at(int index) const {
  if (index < 0) return Row();
  return rows(nullptr, false).value(index);
}

QVariantList ConsoleList::hiddenHosts() const {
  QVariantList out;
  for (const HiddenHost &h : settings->GetHiddenHostList())
    out.append(QVariantMap{{"name", h.GetNickname()}, {"mac", h.GetMAC().ToString()}});
  return out;
}

void ConsoleList::hideHost(const QString &mac_string, const QString &host_nickname) {
  const QByteArray bytes = mac_bytes(mac_string);
  if (bytes.size() != 6) {
    qCCritical(lcHosts).noquote() << "Invalid host mac:" << mac_string;
    qCCritical(lcHosts) << "Aborting hidden host creation because mac string couldn't be converted to a valid host mac!";
    qCCritical(lcHosts).noquote() << "Received an array of unexpected size. Expected: 6 bytes, Received:"
                                  << bytes.size() << "bytes";
    return;
  }
  settings->AddHiddenHost(HiddenHost(HostMAC::FromBytes(bytes), host_nickname));
  emit changed();
}

void ConsoleList::unhideHost(const QString &mac_string) {
  const QByteArray bytes = mac_bytes(mac_string);
  if (bytes.size() != 6) {
    qCCritical(lcHosts).noquote() << "Invalid host mac, not unhiding:" << mac_string;
    return;
  }
  settings->RemoveHiddenHost(HostMAC::FromBytes(bytes));
  emit changed();
}

void ConsoleList::deleteHost(int index) {
  const Row row = at(index);
  if (row.valid && row.manual_host.GetID() >= 0) settings->RemoveManualHost(row.manual_host.GetID());
}

void ConsoleList::addManualHost(int index, const QString &address) {
  const QList<RegisteredHost> registered = settings->GetRegisteredHostList();
  if (index >= 0 && index < registered.size())
    settings->SetManualHost(ManualHost(-1, address, true, registered[index].GetServerMAC()));
  else
    settings->SetManualHost(ManualHost(-1, address, false, HostMAC()));
}

std::optional<int> ConsoleList::accountIndex(const QString &nickname) const {
  int position = 0;
  for (auto it = consolenet_hosts_by_duid.cbegin(); it != consolenet_hosts_by_duid.cend(); ++it, ++position) {
    if (it.value().GetName() == nickname)
      return static_cast<int>(discovery.GetHosts().size() + settings->GetManualHostList().size()) + position;
  }
  return std::nullopt;
}

void ConsoleList::addTransitioning(const QString &name) {
  transitioning_consoles.append(name);
  QTimer::singleShot(kTransitionMs, Qt::CoarseTimer, this, [this, name] {
    transitioning_consoles.removeOne(name);
    emit changed();
  });
}

void ConsoleList::updateAccountConsoles() {
  if (consolenet_hosts_updating) {
    qCInfo(lcHosts) << "Already updating consolenet hosts, skipping...";
    return;
  }
  // What the task reads of the settings is taken here, on the GUI thread.
  {
    const std::lock_guard<std::mutex> hold(account_exchange.lock);
    account_exchange.token = settings->GetConsoleNetAuthToken();
    account_exchange.registered = settings->GetRegisteredHostSnapshot();
    account_exchange.log_mask = static_cast<uint32_t>(settings->GetLogLevelMask());
  }
  consolenet_hosts_future = RunOnPool(QThreadPool::globalInstance(), [this] { updateAccountConsolesTask(); });
  consolenet_hosts_watcher.setFuture(consolenet_hosts_future);
  consolenet_hosts_updating = true;
}

void ConsoleList::updateAccountConsolesTask() {
  QString token;
  RegisteredHostSnapshot registered;
  uint32_t log_mask = 0;
  {
    const std::lock_guard<std::mutex> hold(account_exchange.lock);
    token = std::exchange(account_exchange.token, QString());
    registered = std::exchange(account_exchange.registered, RegisteredHostSnapshot{});
    log_mask = account_exchange.log_mask;
  }
  if (token.isEmpty()) return;
  vexlin_log_t log;
  vexlin_log_init(&log, log_mask, vexlin_log_cb_print, nullptr);
  const QByteArray token_utf8 = token.toUtf8();
  vexlin_holepunch_device_info_t *devices = nullptr;
  size_t count = 0;
  VexlinErrorCode err = vexlin_holepunch_list_devices(token_utf8.constData(), VEXLIN_HOLEPUNCH_CONSOLE_TYPE_GEN5,
                                                      &devices, &count, &log);
  if (err != VEXLIN_ERR_SUCCESS) {
    qCWarning(lcHosts) << "Failed to get Gen5 devices trying again";
    err = vexlin_holepunch_list_devices(token_utf8.constData(), VEXLIN_HOLEPUNCH_CONSOLE_TYPE_GEN5, &devices, &count,
                                        &log);
    if (err != VEXLIN_ERR_SUCCESS) {
      qCWarning(lcHosts).noquote().nospace() << "Failed to get Gen5 devices after max tries: " << 2;
      devices = nullptr;
      count = 0;
    }
  }
  QList<ConsoleNetHost> hosts;
  QSet<QString> registered_duids;
  for (size_t i = 0; i < count; i++) {
    const vexlin_holepunch_device_info_t &d = devices[i];
    if (!d.remote_stream_enabled) continue;
    const QString duid =
        QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(d.device_uid), sizeof(d.device_uid)).toHex());
    const QString name =
        QString::fromUtf8(d.device_name, static_cast<qsizetype>(strnlen(d.device_name, sizeof(d.device_name))));
    hosts.append(ConsoleNetHost(duid, name, true));
    if (registered.by_nickname.contains(name)) registered_duids.insert(duid);
  }
  const QString main_duid = QString(QStringLiteral("41")).repeated(32);
  hosts.append(ConsoleNetHost(main_duid, QStringLiteral("Main Gen4 Console"), false));
  if (registered.gen4_count >= 1) registered_duids.insert(main_duid);
  if (devices) vexlin_holepunch_free_device_list(&devices);
  {
    const std::lock_guard<std::mutex> hold(account_exchange.lock);
    account_exchange.hosts = std::move(hosts);
    account_exchange.registered_duids = std::move(registered_duids);
  }
  QMetaObject::invokeMethod(
      this, [this] { mergeAccountConsoles(); }, Qt::QueuedConnection);
}

void ConsoleList::mergeAccountConsoles() {
  QList<ConsoleNetHost> hosts;
  QSet<QString> registered_duids;
  {
    const std::lock_guard<std::mutex> hold(account_exchange.lock);
    hosts = std::exchange(account_exchange.hosts, {});
    registered_duids = std::exchange(account_exchange.registered_duids, {});
  }
  // Entries already in a map stay as they are.
  for (const ConsoleNetHost &h : hosts) {
    if (!consolenet_hosts_by_name.contains(h.GetName())) consolenet_hosts_by_name.insert(h.GetName(), h);
    if (registered_duids.contains(h.GetDuid()) && !consolenet_hosts_by_duid.contains(h.GetDuid()))
      consolenet_hosts_by_duid.insert(h.GetDuid(), h);
  }
  emit changed();
  qCInfo(lcHosts) << "Updated ConsoleNet hosts";
}
