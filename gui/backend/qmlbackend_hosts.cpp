// The console list: discovered, manual and account consoles as one list of rows, the hidden
// consoles, and the row operations that hide, unhide, add and delete consoles. GUI thread.
//
// `hosts` and `displayServerAt` both walk consoleRows, so index i of one is index i of the other.
#include <QLoggingCategory>

#include "qmlbackend.h"
#include "settings.h"

namespace {

// One walk, consoleRows, lists discovered consoles first, then manual entries, then account
// consoles. Hidden consoles and manual entries already covered by a discovered one keep their
// place and are only marked with display false, so that the interface's index still finds the
// right row. The walk made for hosts may also correct the hidden list in the settings, while the
// walk behind displayServerAt writes nothing. Hiding and unhiding go by MAC, deleting by row
// index.
Q_LOGGING_CATEGORY(lcHosts, "vexlin.gui")

const char *const kMainGen4 = "Main Gen4 Console";

// The bound is exclusive: 999999 is not gen5, 1000000 is.
bool is_gen5_target(int target) { return target > 999999; }

// A manual console bound to that console and entered with exactly that address.
bool manual_matches(const ManualHost &m, const HostMAC &mac, const QString &address) {
  // The registered flag is tested as well, so an unbound entry cannot match through the MAC it
  // happens to hold. The address is compared as text, so an entry typed as a host name does not
  // match the numeric address.
  return m.GetRegistered() && m.GetMAC() == mac && m.GetHost() == address;
}

bool same_manual(const ManualHost &a, const ManualHost &b) {
  return a.GetID() == b.GetID() && a.GetHost() == b.GetHost() && a.GetRegistered() == b.GetRegistered() &&
         a.GetMAC() == b.GetMAC();
}

// hex text to a MAC; characters that are not hexadecimal digits are skipped.
QByteArray mac_bytes(const QString &text) { return QByteArray::fromHex(text.toUtf8()); }

}  // namespace

// An unregistered console takes the duid of the account console with the same name. A gen4 console
// without such a match falls back to the account's "Main Gen4 Console" entry, while a gen5 console
// gets an empty duid.
QString QmlBackend::discoveredDuid(const DiscoveryHost &host, bool registered) const {
  if (registered) return QString();
  if (consolenet_hosts_by_name.contains(host.host_name)) return consolenet_hosts_by_name.value(host.host_name).GetDuid();
  if (host.gen5) return QString();
  return consolenet_hosts_by_name.value(QString::fromLatin1(kMainGen4)).GetDuid();
}

// With maps given, one map is appended for each row, in the same order. update_hidden allows
// writes to the settings.
QList<QmlBackend::DisplayServer> QmlBackend::consoleRows(QVariantList *maps, bool update_hidden) const {
  QList<DisplayServer> rows;
  const QList<ManualHost> manual_hosts = settings->GetManualHostList();
  QList<ManualHost> matched;
  QStringList discovered_names;
  qint64 discovered_registered_gen4 = 0;

  for (const DiscoveryHost &host : discovery_manager.GetHosts()) {
    const HostMAC mac = host.GetHostMAC();
    const bool registered = settings->HasRegisteredHost(mac);
    const bool hidden = settings->IsHostHidden(mac);
    if (hidden && update_hidden) {
      // A registered console is never hidden; a hidden one follows its console's new name.
      if (registered) {
        settings->RemoveHiddenHost(mac);
      } else {
        for (const HiddenHost &h : settings->GetHiddenHostList()) {
          // An entry whose nickname is already current is left alone, so the settings are written
          // only when the name has changed.
          if (h.GetMAC() != mac || h.GetNickname() == host.host_name) continue;
          settings->RemoveHiddenHost(mac);
          settings->AddHiddenHost(HiddenHost(mac, host.host_name));
          // Leaves the loop right after the edit rather than walking on through a list that has
          // just changed.
          break;
        }
      }
    }
    // Uses the hidden value read before the correction above, so the result is the same whether or
    // not this walk may write.
    const bool display = !(hidden && !registered);
    DisplayServer row;
    row.valid = true;
    row.discovered = true;
    row.discovery_host = host;
    row.registered = registered;
    if (registered) row.registered_host = settings->FindRegisteredHost(mac);
    row.duid = discoveredDuid(host, registered);
    bool has_manual = false;
    for (const ManualHost &m : manual_hosts) {
      if (!manual_matches(m, mac, host.host_addr)) continue;
      // The first match becomes the row's manual host, but every match goes into matched, so
      // duplicates of the same entry are all suppressed further down.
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
    DisplayServer row;
    row.valid = true;
    row.manual_host = m;
    // An entry can still be bound to a console whose registration has since been removed; it is
    // then listed as unregistered.
    const bool registered = m.GetRegistered() && settings->HasRegisteredHost(m.GetMAC());
    if (registered) {
      row.registered = true;
      row.registered_host = settings->FindRegisteredHost(m.GetMAC());
    }
    rows.append(row);
    if (!maps) continue;
    bool display = true;
    // One equal entry in matched is enough to turn display off. The row itself has already been
    // appended, which keeps the indexes aligned.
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

  // Once every registered gen4 console has been discovered, the account's main one must be among
  // them, and its row would be a duplicate. With two registered and one discovered, 1 >= 2 fails
  // and the row stays; with none registered, 0 >= 0 holds and it is left out.
  if (discovered_registered_gen4 >= settings->GetRegisteredGen4Count())
    discovered_names.append(QString::fromLatin1(kMainGen4));
  for (auto it = consolenet_hosts_by_duid.cbegin(); it != consolenet_hosts_by_duid.cend(); ++it) {
    const ConsoleNetHost &host = it.value();
    // These consoles get no row at all, unlike hidden ones. The test does not depend on the
    // parameters, so both kinds of walk skip the same entries.
    if (discovered_names.contains(host.GetName()) || transitioning_consoles.contains(host.GetName())) continue;
    DisplayServer row;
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

QVariantList QmlBackend::hosts() {
  QVariantList maps;
  consoleRows(&maps, true);
  return maps;
}

QmlBackend::DisplayServer QmlBackend::displayServerAt(int index) const {
  if (index < 0) return DisplayServer();
  // An index past the end yields a default row, which is why deleteHost tests valid.
  return consoleRows(nullptr, false).value(index);
}

QVariantList QmlBackend::hiddenHosts() {
  QVariantList out;
  for (const HiddenHost &h : settings->GetHiddenHostList())
    out.append(QVariantMap{{"name", h.GetNickname()}, {"mac", h.GetMAC().ToString()}});
  return out;
}

void QmlBackend::hideHost(QString mac_string, QString host_nickname) {
  const QByteArray bytes = mac_bytes(mac_string);
  // Separators are skipped in the conversion: "aa:bb:cc:dd:ee:ff" gives 6 bytes and is accepted,
  // "aa:bb" gives 2 and is refused.
  if (bytes.size() != 6) {
    qCCritical(lcHosts).noquote() << "Invalid host mac:" << mac_string;
    qCCritical(lcHosts) << "Aborting hidden host creation because mac string couldn't be converted to a valid host mac!";
    qCCritical(lcHosts).noquote() << "Received an array of unexpected size. Expected: 6 bytes, Received:"
                                  << bytes.size() << "bytes";
    return;
  }
  settings->AddHiddenHost(HiddenHost(HostMAC::FromBytes(bytes), host_nickname));
  emit hostsChanged();
}

void QmlBackend::unhideHost(QString mac_string) {
  const QByteArray bytes = mac_bytes(mac_string);
  if (bytes.size() != 6) {
    qCCritical(lcHosts).noquote() << "Invalid host mac, not unhiding:" << mac_string;
    return;
  }
  settings->RemoveHiddenHost(HostMAC::FromBytes(bytes));
  emit hostsChanged();
}

void QmlBackend::deleteHost(int index) {
  const DisplayServer row = displayServerAt(index);
  // A discovered row can carry a manual host too, and deleting that row removes the manual entry
  // behind it. Rows without a stored entry are left alone by the ID test.
  if (row.valid && row.manual_host.GetID() >= 0) settings->RemoveManualHost(row.manual_host.GetID());
}

void QmlBackend::addManualHost(int index, QString address) {
  const QList<RegisteredHost> registered = settings->GetRegisteredHostList();
  // The index counts registered consoles, not rows of hosts. A value outside that list, such as
  // -1, stores the address unbound to any console.
  if (index >= 0 && index < registered.size())
    settings->SetManualHost(ManualHost(-1, address, true, registered[index].GetServerMAC()));
  else
    settings->SetManualHost(ManualHost(-1, address, false, HostMAC()));
}
