// Settings: the host records and the controller mappings, with their stored arrays.
#include "settings.h"

#include <algorithm>
#include <limits>

#include "settingsarray.h"

namespace {

// Writes one map as an array, entries in map order from index 0.
template <typename Map, typename WriteEntry>
void WriteArray(QSettings &store, const char *array, const Map &map, WriteEntry write) {
  // No size is given, so QSettings derives it from the highest index written and stores it in
  // endArray(). An empty map stores a size of 0.
  store.beginWriteArray(array);
  int i = 0;
  for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
    // Index 0 goes into the group "1", which is why BeginReadArrayEntries subtracts 1.
    store.setArrayIndex(i++);
    write(it);
  }
  // Until the array is closed, each key is taken relative to its current entry, so this has to
  // come before any other use of the store.
  store.endArray();
  store.sync();
}

}  // namespace

void Settings::LoadRegisteredHosts(QSettings *store) {
  QSettings &s = store ? *store : settings;
  registered_hosts.clear();
  nickname_registered_hosts.clear();
  registered_gen4_count = 0;
  for (int i : BeginReadArrayEntries(s, "registered_hosts")) {
    s.setArrayIndex(i);
    RegisteredHost host = RegisteredHost::LoadFromSettings(&s);
    // If two entries carry the same MAC, the later one replaces the earlier.
    registered_hosts[host.GetServerMAC()] = host;
    nickname_registered_hosts[host.GetServerNickname()] = host;
    if (host.IsGen4()) registered_gen4_count++;
  }
  // BeginReadArrayEntries leaves the array open even when it returns no indexes, so this must run
  // in that case too.
  s.endArray();
  emit RegisteredHostsUpdated();
}

void Settings::SaveRegisteredHosts(QSettings *store) {
  // The record writes its keys relative to the current array entry, so SaveToSettings must get the
  // very store on which WriteArray opened the array.
  WriteArray(store ? *store : settings, "registered_hosts", registered_hosts,
             [&](auto it) { it->SaveToSettings(store ? store : &settings); });
}

void Settings::AddRegisteredHost(const RegisteredHost &host) {
  registered_hosts[host.GetServerMAC()] = host;
  nickname_registered_hosts[host.GetServerNickname()] = host;
  SaveRegisteredHosts();
  // Emitted last, so that a slot finds both the maps and the store up to date.
  emit RegisteredHostsUpdated();
}

void Settings::RemoveRegisteredHost(const HostMAC &mac) {
  auto it = registered_hosts.find(mac);
  if (it == registered_hosts.end()) return;
  // The nickname is read through the iterator, which erase() invalidates, so this index has to be
  // cleared first.
  nickname_registered_hosts.remove(it->GetServerNickname());
  registered_hosts.erase(it);
  SaveRegisteredHosts();
  emit RegisteredHostsUpdated();
}

void Settings::LoadHiddenHosts(QSettings *store) {
  QSettings &s = store ? *store : settings;
  hidden_hosts.clear();
  for (int i : BeginReadArrayEntries(s, "hidden_hosts")) {
    s.setArrayIndex(i);
    HiddenHost host = HiddenHost::LoadFromSettings(&s);
    hidden_hosts[host.GetMAC()] = host;
  }
  s.endArray();
  emit HiddenHostsUpdated();
}

void Settings::SaveHiddenHosts(QSettings *store) {
  WriteArray(store ? *store : settings, "hidden_hosts", hidden_hosts,
             [&](auto it) { it->SaveToSettings(store ? store : &settings); });
}

void Settings::AddHiddenHost(const HiddenHost &host) {
  hidden_hosts[host.GetMAC()] = host;
  SaveHiddenHosts();
  emit HiddenHostsUpdated();
}

void Settings::RemoveHiddenHost(const HostMAC &mac) {
  // remove() returns the number of entries removed; 0 means nothing changed, so the write and the
  // signal are skipped.
  if (!hidden_hosts.remove(mac)) return;
  SaveHiddenHosts();
  emit HiddenHostsUpdated();
}

void Settings::LoadManualHosts(QSettings *store) {
  QSettings &s = store ? *store : settings;
  manual_hosts.clear();
  for (int i : BeginReadArrayEntries(s, "manual_hosts")) {
    s.setArrayIndex(i);
    ManualHost host = ManualHost::LoadFromSettings(&s);
    if (host.GetID() < 0) continue;
    // The sum is made in 64 bits because an id of INT_MAX plus 1 would overflow an int. Ids 2 and
    // 5 raise a counter of 0 first to 3 and then to 6. The counter is not reset by a load, so it
    // never falls here.
    next_manual_host_id = std::max(next_manual_host_id, qint64(host.GetID()) + 1);
    manual_hosts[host.GetID()] = host;
  }
  s.endArray();
  emit ManualHostsUpdated();
}

void Settings::SaveManualHosts(QSettings *store) {
  WriteArray(store ? *store : settings, "manual_hosts", manual_hosts,
             [&](auto it) { it->SaveToSettings(store ? store : &settings); });
}

// The id after the highest one so far; once that would pass INT_MAX (a stored id of INT_MAX),
// the lowest id no record holds, of which there is always one among 0 .. the number of records.
int Settings::NextFreeManualHostId() {
  if (next_manual_host_id <= std::numeric_limits<int>::max()) return int(next_manual_host_id++);
  // With the ids 0, 1 and 3 in use, the search stops at 2.
  int id = 0;
  while (manual_hosts.contains(id)) id++;
  return id;
}

int Settings::SetManualHost(const ManualHost &host) {
  int id = host.GetID();
  if (id < 0) id = NextFreeManualHostId();
  // The record is rebuilt with the final id, so that its own id and its map key agree; the next
  // load takes the key from the record.
  manual_hosts[id] = ManualHost(id, host);
  SaveManualHosts();
  emit ManualHostsUpdated();
  return id;
}

void Settings::RemoveManualHost(int id) {
  manual_hosts.remove(id);
  SaveManualHosts();
  emit ManualHostsUpdated();
}

RegisteredHost Settings::GetAutoConnectHost() const {
  const HostMAC mac = HostMAC::FromBytes(settings.value("settings/auto_connect_mac").toByteArray());
  // value() returns a default-constructed record when nothing has this MAC, and does not insert
  // one as operator[] on a non-const map would.
  return registered_hosts.value(mac);
}

void Settings::SetAutoConnectHost(const QByteArray &mac) { Write(settings, "settings/auto_connect_mac", mac); }

void Settings::LoadControllerMappings(QSettings *store) {
  QSettings &s = store ? *store : settings;
  controller_mappings.clear();
  for (int i : BeginReadArrayEntries(s, "controller_mappings")) {
    s.setArrayIndex(i);
    // Both keys are relative to the entry chosen by setArrayIndex(). A repeated vidpid keeps the
    // mapping read last.
    controller_mappings.insert(s.value("vidpid").toString(), s.value("controller_mapping").toString());
  }
  s.endArray();
  emit ControllerMappingsUpdated();
}

void Settings::SaveControllerMappings(QSettings *store) {
  QSettings &s = store ? *store : settings;
  // The key names must stay the same as in LoadControllerMappings, which would otherwise read
  // empty texts.
  WriteArray(s, "controller_mappings", controller_mappings, [&](auto it) {
    s.setValue("vidpid", it.key());
    s.setValue("controller_mapping", it.value());
  });
}

void Settings::SetControllerMapping(const QString &vidpid, const QString &mapping) {
  controller_mappings.insert(vidpid, mapping);
  SaveControllerMappings();
  emit ControllerMappingsUpdated();
}

void Settings::RemoveControllerMapping(const QString &vidpid) {
  // An unknown vidpid changes nothing in the map, yet the array is still written and the signal
  // emitted.
  controller_mappings.remove(vidpid);
  SaveControllerMappings();
  emit ControllerMappingsUpdated();
}
