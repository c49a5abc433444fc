// SettingsHostStore: the console records and their stored arrays. GUI thread.
#include "settingshoststore.h"

#include <QSettings>

#include <algorithm>
#include <limits>

#include "settingsarray.h"

// Keeps a reference to the store, which must therefore outlive this object. Nothing is read here;
// the records appear only with the Load methods.
SettingsHostStore::SettingsHostStore(QSettings &profile_store, QObject *parent)
    : QObject(parent), profile_store_(profile_store) {}

// Empties the maps in memory only: the store keeps its arrays and no signal is emitted. A save
// that follows without a load would write arrays of size 0.
void SettingsHostStore::Clear() {
  registered_hosts_.clear();
  nickname_registered_hosts_.clear();
  hidden_hosts_.clear();
  manual_hosts_.clear();
}

void SettingsHostStore::LoadRegisteredHosts(QSettings *store) {
  // Reading from another store fills the same maps but writes nothing to the profile store; that
  // takes a separate save with a null store.
  QSettings &s = store ? *store : profile_store_;
  registered_hosts_.clear();
  nickname_registered_hosts_.clear();
  registered_gen4_count_ = 0;
  for (int i : BeginReadArrayEntries(s, "registered_hosts")) {
    // Selects the entry whose keys LoadFromSettings then reads; the indexes may have gaps, so they
    // must not be replaced by a plain count.
    s.setArrayIndex(i);
    RegisteredHost host = RegisteredHost::LoadFromSettings(&s);
    registered_hosts_[host.GetServerMAC()] = host;
    nickname_registered_hosts_[host.GetServerNickname()] = host;
    if (host.IsGen4()) registered_gen4_count_++;
  }
  s.endArray();
  emit RegisteredHostsUpdated();
}

void SettingsHostStore::SaveRegisteredHosts(QSettings *store) {
  // Entries of an earlier, longer array are not deleted. Saving two records over three leaves the
  // group "3" behind, and the new size of 2 makes BeginReadArrayEntries skip it.
  WriteArray(store ? *store : profile_store_, "registered_hosts", registered_hosts_,
             [&](auto it) { it->SaveToSettings(store ? store : &profile_store_); });
}

void SettingsHostStore::AddRegisteredHost(const RegisteredHost &host) {
  registered_hosts_[host.GetServerMAC()] = host;
  nickname_registered_hosts_[host.GetServerNickname()] = host;
  SaveRegisteredHosts();
  emit RegisteredHostsUpdated();
}

void SettingsHostStore::RemoveRegisteredHost(const HostMAC &mac) {
  auto it = registered_hosts_.find(mac);
  // Nothing to remove, so the file is not rewritten and listeners are not woken.
  if (it == registered_hosts_.end()) return;
  nickname_registered_hosts_.remove(it->GetServerNickname());
  registered_hosts_.erase(it);
  SaveRegisteredHosts();
  emit RegisteredHostsUpdated();
}

void SettingsHostStore::LoadHiddenHosts(QSettings *store) {
  QSettings &s = store ? *store : profile_store_;
  hidden_hosts_.clear();
  for (int i : BeginReadArrayEntries(s, "hidden_hosts")) {
    s.setArrayIndex(i);
    HiddenHost host = HiddenHost::LoadFromSettings(&s);
    hidden_hosts_[host.GetMAC()] = host;
  }
  s.endArray();
  emit HiddenHostsUpdated();
}

void SettingsHostStore::SaveHiddenHosts(QSettings *store) {
  WriteArray(store ? *store : profile_store_, "hidden_hosts", hidden_hosts_,
             [&](auto it) { it->SaveToSettings(store ? store : &profile_store_); });
}

void SettingsHostStore::AddHiddenHost(const HiddenHost &host) {
  // A host already hidden under this MAC is replaced, so hiding it twice leaves one record.
  hidden_hosts_[host.GetMAC()] = host;
  SaveHiddenHosts();
  emit HiddenHostsUpdated();
}

void SettingsHostStore::RemoveHiddenHost(const HostMAC &mac) {
  if (!hidden_hosts_.remove(mac)) return;
  SaveHiddenHosts();
  emit HiddenHostsUpdated();
}

void SettingsHostStore::LoadManualHosts(QSettings *store) {
  QSettings &s = store ? *store : profile_store_;
  manual_hosts_.clear();
  for (int i : BeginReadArrayEntries(s, "manual_hosts")) {
    s.setArrayIndex(i);
    ManualHost host = ManualHost::LoadFromSettings(&s);
    // SetManualHost treats a negative id as a request for a new one, so no stored record may keep
    // such an id.
    if (host.GetID() < 0) continue;
    next_manual_host_id_ = std::max(next_manual_host_id_, qint64(host.GetID()) + 1);
    manual_hosts_[host.GetID()] = host;
  }
  s.endArray();
  emit ManualHostsUpdated();
}

void SettingsHostStore::SaveManualHosts(QSettings *store) {
  WriteArray(store ? *store : profile_store_, "manual_hosts", manual_hosts_,
             [&](auto it) { it->SaveToSettings(store ? store : &profile_store_); });
}

// The id after the highest one so far; once that would pass INT_MAX (a stored id of INT_MAX),
// the lowest id no record holds, of which there is always one among 0 .. the number of records.
int SettingsHostStore::NextFreeManualHostId() {
  // The counter is 64 bits wide so that it can rest at INT_MAX + 1, which marks the int range as
  // used up. Below that, a counter of 6 returns 6 and becomes 7.
  if (next_manual_host_id_ <= std::numeric_limits<int>::max()) return int(next_manual_host_id_++);
  int id = 0;
  while (manual_hosts_.contains(id)) id++;
  return id;
}

int SettingsHostStore::SetManualHost(const ManualHost &host) {
  int id = host.GetID();
  // Only a record without an id draws on the counter; editing an existing record keeps its id.
  if (id < 0) id = NextFreeManualHostId();
  manual_hosts_[id] = ManualHost(id, host);
  SaveManualHosts();
  emit ManualHostsUpdated();
  return id;
}

void SettingsHostStore::RemoveManualHost(int id) {
  // The id counter is not lowered, so removing the newest record does not make its id the next one
  // handed out.
  manual_hosts_.remove(id);
  SaveManualHosts();
  emit ManualHostsUpdated();
}

RegisteredHost SettingsHostStore::GetAutoConnectHost() const {
  // The MAC is read from the profile store on each call, so a change by SetAutoConnectHost takes
  // effect at once. The record itself comes from memory and needs LoadRegisteredHosts first.
  const HostMAC mac = HostMAC::FromBytes(profile_store_.value("settings/auto_connect_mac").toByteArray());
  return registered_hosts_.value(mac);
}

void SettingsHostStore::SetAutoConnectHost(const QByteArray &mac) {
  // Only the MAC is kept, not a copy of the record, so later changes to the registered host are
  // picked up by GetAutoConnectHost.
  WriteAndSync(profile_store_, "settings/auto_connect_mac", mac);
}
