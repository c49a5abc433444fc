// Settings: the operations that its host, key-map and render stores carry out, forwarded to
// them under the names Settings has always had. GUI thread.
#include "settings.h"

#include "host.h"
#include "settingshoststore.h"
#include "settingskeymapstore.h"
#include "settingsrenderstore.h"

// ---- host records

void Settings::LoadRegisteredHosts(QSettings *store) { host_store_->LoadRegisteredHosts(store); }
// A null store is passed on unchanged, and the host store then takes its own profile store. The
// same call thus serves an ordinary save and a save into another file. host_store_ must exist
// before any of these forwards runs.
void Settings::SaveRegisteredHosts(QSettings *store) { host_store_->SaveRegisteredHosts(store); }
// The host store updates its maps, saves and emits the signal itself, so nothing has to be
// repeated here.
void Settings::AddRegisteredHost(const RegisteredHost &host) { host_store_->AddRegisteredHost(host); }
// A MAC without a record ends the call early, with neither a write nor a signal.
void Settings::RemoveRegisteredHost(const HostMAC &mac) { host_store_->RemoveRegisteredHost(mac); }
QList<RegisteredHost> Settings::GetRegisteredHostList() const { return host_store_->GetRegisteredHostList(); }
bool Settings::HasRegisteredHost(const HostMAC &mac) const { return host_store_->HasRegisteredHost(mac); }
RegisteredHost Settings::FindRegisteredHost(const HostMAC &mac) const { return host_store_->FindRegisteredHost(mac); }
bool Settings::HasRegisteredNickname(const QString &nickname) const {
  return host_store_->HasRegisteredNickname(nickname);
}
RegisteredHost Settings::FindRegisteredHostByNickname(const QString &nickname) const {
  return host_store_->FindRegisteredHostByNickname(nickname);
}
qint64 Settings::GetRegisteredGen4Count() const { return host_store_->GetRegisteredGen4Count(); }
RegisteredHostSnapshot Settings::GetRegisteredHostSnapshot() const { return host_store_->GetRegisteredHostSnapshot(); }

// Loading replaces the hidden hosts in memory; it does not merge them with those already there.
void Settings::LoadHiddenHosts(QSettings *store) { host_store_->LoadHiddenHosts(store); }
void Settings::SaveHiddenHosts(QSettings *store) { host_store_->SaveHiddenHosts(store); }
void Settings::AddHiddenHost(const HiddenHost &host) { host_store_->AddHiddenHost(host); }
void Settings::RemoveHiddenHost(const HostMAC &mac) { host_store_->RemoveHiddenHost(mac); }
QList<HiddenHost> Settings::GetHiddenHostList() const { return host_store_->GetHiddenHostList(); }
bool Settings::IsHostHidden(const HostMAC &mac) const { return host_store_->IsHostHidden(mac); }

// Stored entries with a negative id are left out, because a negative id stands for a record that
// has none yet.
void Settings::LoadManualHosts(QSettings *store) { host_store_->LoadManualHosts(store); }
void Settings::SaveManualHosts(QSettings *store) { host_store_->SaveManualHosts(store); }
// A host with a negative id is a new record and gets an id from the host store; an id of 0 or more
// replaces the record under it. The caller needs the returned id, since its own host object is not
// changed.
int Settings::SetManualHost(const ManualHost &host) { return host_store_->SetManualHost(host); }
// Unlike the removal of a registered or hidden host, this saves and signals even when no record
// has the id.
void Settings::RemoveManualHost(int id) { host_store_->RemoveManualHost(id); }
QList<ManualHost> Settings::GetManualHostList() const { return host_store_->GetManualHostList(); }
bool Settings::HasManualHost(int id) const { return host_store_->HasManualHost(id); }
ManualHost Settings::FindManualHost(int id) const { return host_store_->FindManualHost(id); }

// The saved MAC is looked up among the records in memory, so the registered hosts must be loaded
// first. Without a match the result is a default-constructed RegisteredHost.
RegisteredHost Settings::GetAutoConnectHost() const { return host_store_->GetAutoConnectHost(); }
// Saves the bytes without checking that a record with this MAC exists, and emits no signal.
void Settings::SetAutoConnectHost(const QByteArray &mac) { host_store_->SetAutoConnectHost(mac); }

// ---- controller mappings

void Settings::LoadControllerMappings(QSettings *store) { key_map_store_->LoadControllerMappings(store); }
void Settings::SaveControllerMappings(QSettings *store) { key_map_store_->SaveControllerMappings(store); }
void Settings::SetControllerMapping(const QString &vidpid, const QString &mapping) {
  key_map_store_->SetControllerMapping(vidpid, mapping);
}
void Settings::RemoveControllerMapping(const QString &vidpid) { key_map_store_->RemoveControllerMapping(vidpid); }
QMap<QString, QString> Settings::GetControllerMappings() const { return key_map_store_->GetControllerMappings(); }

// ---- key map and input profiles

QString Settings::GetVexlinControllerButtonName(int button) {
  // Called on the class and not through key_map_store_, so it needs no store object; the next two
  // forwards work the same way.
  return SettingsKeyMapStore::GetVexlinControllerButtonName(button);
}
QList<int> Settings::GetKeyMapButtons() { return SettingsKeyMapStore::GetKeyMapButtons(); }
bool Settings::IsValidInputCode(int code) { return SettingsKeyMapStore::IsValidInputCode(code); }
int Settings::GetProductInputProfile() const { return key_map_store_->GetProductInputProfile(); }
void Settings::SetProductInputProfile(int profile) { key_map_store_->SetProductInputProfile(profile); }
QString Settings::InputKeyPrefix() const { return key_map_store_->InputKeyPrefix(); }
QMap<int, Qt::Key> Settings::GetControllerMapping() const { return key_map_store_->GetControllerMapping(); }
QMap<int, QList<int>> Settings::GetProductInputBindings() const { return key_map_store_->GetProductInputBindings(); }
QString Settings::EditProductInputBinding(int button, int input, bool remove) {
  return key_map_store_->EditProductInputBinding(button, input, remove);
}
void Settings::SetControllerButtonMapping(int button, Qt::Key key) {
  key_map_store_->SetControllerButtonMapping(button, key);
}
void Settings::ClearKeyMapping() { key_map_store_->ClearKeyMapping(); }
QMap<Qt::Key, int> Settings::GetControllerMappingForDecoding() const {
  return key_map_store_->GetControllerMappingForDecoding();
}
int Settings::GetWheelButton(int delta) const { return key_map_store_->GetWheelButton(delta); }

// ---- render parameters and the render choices stored by name

#define VANTRO_FORWARD_PARAM(type, stem)                                                \
  type Settings::GetPlacebo##stem() const { return render_store_->GetPlacebo##stem(); } \
  void Settings::SetPlacebo##stem(type value) { render_store_->SetPlacebo##stem(value); }
// The parameters after stem only have to fit the shape of the list's rows. Forwarding drops the
// key, default and decimals, which leaves them to the render store.
#define VANTRO_FORWARD_REAL(stem, key, def, decimals) VANTRO_FORWARD_PARAM(float, stem)
#define VANTRO_FORWARD_INT(stem, key, def) VANTRO_FORWARD_PARAM(int, stem)
#define VANTRO_FORWARD_SWITCH(stem, key, def) VANTRO_FORWARD_PARAM(bool, stem)
// The third argument is the C++ type of the value here, where the other kinds have a default.
#define VANTRO_FORWARD_ENUM(stem, key, type) VANTRO_FORWARD_PARAM(type, stem)
// Expands the parameter list with one macro for each kind of row, passed in the order real,
// integer, switch, enumeration. A real row with the stem Foo becomes float
// Settings::GetPlaceboFoo() const and void Settings::SetPlaceboFoo(float). A new row therefore
// needs no line here, but both methods must be declared in Settings and exist in the render store.
VANTRO_PLACEBO_PARAMS(VANTRO_FORWARD_REAL, VANTRO_FORWARD_INT, VANTRO_FORWARD_SWITCH, VANTRO_FORWARD_ENUM)
#undef VANTRO_FORWARD_REAL
#undef VANTRO_FORWARD_INT
#undef VANTRO_FORWARD_SWITCH
#undef VANTRO_FORWARD_ENUM
#undef VANTRO_FORWARD_PARAM

QMap<QString, QString> Settings::GetPlaceboValues() const { return render_store_->GetPlaceboValues(); }
bool Settings::ImportPlaceboSettings(QString path) { return render_store_->ImportPlaceboSettings(path); }
void Settings::ExportPlaceboSettings(QString path) { render_store_->ExportPlaceboSettings(path); }
