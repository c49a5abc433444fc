// Settings: its stores, construction, the profile list, export and import of a profile. GUI thread.
#include "settings.h"

#include "host.h"
#include "protectedvalue.h"
#include "settingsarray.h"
#include "settingsfiles.h"
#include "settingshoststore.h"
#include "settingskeymapstore.h"
#include "settingslog.h"
#include "settingsmigration.h"
#include "settingsrenderstore.h"

#include <QCoreApplication>
#include <QTemporaryDir>

namespace {

constexpr int kMaxProfileNameLength = 64;

QString OrganizationName() { return QCoreApplication::organizationName(); }

// The name the constructor opens: an unusable name falls back to the default profile.
QString UsableProfile(const QString &profile) {
  // An empty name is the default profile and passes without a warning.
  if (profile.isEmpty() || Settings::IsValidProfileName(profile)) return profile;
  qCWarning(vexlinGui) << "Settings profile name" << profile << "is not usable; opening the default profile";
  return QString();
}

}  // namespace

// The name becomes part of a store's file name, so path separators and dots are refused along with
// other punctuation. Letters and digits of any script are accepted.
bool Settings::IsValidProfileName(const QString &name) {
  if (name.isEmpty() || name.size() > kMaxProfileNameLength) return false;
  for (QChar c : name) {
    // The loop sees UTF-16 units, so a character outside the basic plane would arrive as two
    // halves; such names are refused. The length limit counts the same units.
    if (c.isSurrogate()) return false;
    if (!(c.isLetterOrNumber() || c == QLatin1Char(' ') || c == QLatin1Char('-') || c == QLatin1Char('_')))
      return false;
  }
  return true;
}

Settings::Settings(const QString &profile, QObject *parent)
    : QObject(parent),
      SettingsPrefs(UsableProfile(profile)),
      render_store_(std::make_unique<SettingsRenderStore>(OrganizationName())),
      host_store_(std::make_unique<SettingsHostStore>(settings_)),
      key_map_store_(std::make_unique<SettingsKeyMapStore>(settings_)) {
  // Comes before the migrations and the version, which write to the store.
  KeepCorruptStore(settings_);
  // For the default profile both members stand for the same app store, which has just been
  // handled.
  if (!profile_name_.isEmpty()) KeepCorruptStore(default_settings_);
  ForwardStoreSignals();

  settings_.setFallbacksEnabled(false);
  MigrateSettings(&settings_);
  MigrateVideoProfile(&settings_);
  MigrateControllerMappings(&settings_);
  Write(settings_, "version", kSettingsVersion);
  // The lists are loaded only after the migrations, so they are read in the current layout.
  LoadRegisteredHosts(&settings_);
  LoadHiddenHosts(&settings_);
  LoadManualHosts(&settings_);
  LoadControllerMappings(&settings_);

  // The app store gets the same preparation whichever profile is open, because it holds the
  // profile list and the current profile. Its host lists are not loaded; those come from the open
  // profile.
  default_settings_.setFallbacksEnabled(false);
  MigrateSettings(&default_settings_);
  MigrateVideoProfile(&default_settings_);
  Write(default_settings_, "version", kSettingsVersion);
  LoadProfiles();
  render_store_->Seed();
}

// Defined here because the unique_ptr members need the complete store types, which the header only
// declares.
Settings::~Settings() = default;

// Users of Settings connect to this object alone and need not know which store holds the data.
void Settings::ForwardStoreSignals() {
  connect(host_store_.get(), &SettingsHostStore::RegisteredHostsUpdated, this, &Settings::RegisteredHostsUpdated);
  connect(host_store_.get(), &SettingsHostStore::HiddenHostsUpdated, this, &Settings::HiddenHostsUpdated);
  connect(host_store_.get(), &SettingsHostStore::ManualHostsUpdated, this, &Settings::ManualHostsUpdated);
  connect(key_map_store_.get(), &SettingsKeyMapStore::ControllerMappingsUpdated, this,
          &Settings::ControllerMappingsUpdated);
  connect(key_map_store_.get(), &SettingsKeyMapStore::KeyboardMappingUpdated, this, &Settings::KeyboardMappingUpdated);
  connect(key_map_store_.get(), &SettingsKeyMapStore::ProductInputProfileChanged, this,
          &Settings::ProductInputProfileChanged);
}

// Reads the choice recorded in the app store, which can differ from the profile this object was
// opened with.
QString Settings::GetCurrentProfile() const { return default_settings_.value("settings/current_profile").toString(); }

void Settings::LoadProfiles() {
  profile_names_.clear();
  for (int i : BeginReadArrayEntries(default_settings_, "profiles")) {
    default_settings_.setArrayIndex(i);
    profile_names_.append(default_settings_.value("settings/profile_name").toString());
  }
  default_settings_.endArray();
}

// The default profile's store is the app store: a file imported into it brings a profile list,
// whose names get the same rule as names the user types.
void Settings::KeepUsableImportedProfiles() {
  // Suppose the list was A and the imported file brings A and "x/y". Two names are read and one
  // remains, so the list is saved; it equals the earlier one, so no signal is sent.
  const QStringList before = profile_names_;
  LoadProfiles();
  const qsizetype read = profile_names_.size();
  profile_names_.removeIf([](const QString &name) {
    if (IsValidProfileName(name)) return false;
    qCWarning(vexlinGui) << "Dropping the unusable settings profile name" << name << "of an imported file";
    return true;
  });
  if (profile_names_.size() != read) SaveProfiles();
  if (profile_names_ != before) emit ProfilesUpdated();
}

void Settings::SaveProfiles() {
  // No size is given, so Qt derives it from the highest index set. Every name has to be written
  // for the array to cover the whole list.
  default_settings_.beginWriteArray("profiles");
  for (int i = 0; i < profile_names_.size(); i++) {
    default_settings_.setArrayIndex(i);
    default_settings_.setValue("settings/profile_name", profile_names_[i]);
  }
  default_settings_.endArray();
  default_settings_.sync();
}

// Records the choice in the app store, adding an unknown name to the list first. An empty name
// selects the default profile and never enters the list. The stores this object has open stay the
// same.
void Settings::SetCurrentProfile(QString profile) {
  if (!profile.isEmpty() && !IsValidProfileName(profile)) {
    qCWarning(vexlinGui) << "Refusing the settings profile name" << profile;
    return;
  }
  // Case counts: "Work" and "work" are two entries.
  if (!profile.isEmpty() && !profile_names_.contains(profile, Qt::CaseSensitive)) {
    profile_names_.append(profile);
    SaveProfiles();
    emit ProfilesUpdated();
  }
  Write(default_settings_, "settings/current_profile", profile);
  emit CurrentProfileChanged();
}

void Settings::DeleteProfile(QString profile) {
  if (!IsValidProfileName(profile)) {
    // A name no store can have (an older import planted it): it leaves the list, no file is touched.
    if (!profile.isEmpty() && profile_names_.removeOne(profile)) {
      qCWarning(vexlinGui) << "Removing the unusable settings profile name" << profile << "from the list";
      SaveProfiles();
      emit ProfilesUpdated();
      return;
    }
    qCWarning(vexlinGui) << "Refusing to delete the settings profile" << profile;
    return;
  }
  QSettings deleted(OrganizationName(), ProfileStoreName(profile));
  // SaveAllLists writes what is in memory, so the lists are emptied first to write empty ones into
  // the deleted profile's store. Until the reload at the end, memory does not match the open
  // profile, and nothing may save it to settings_ in between.
  host_store_->Clear();
  key_map_store_->ClearControllerMappings();
  SaveAllLists(&deleted);
  deleted.remove("settings");
  deleted.sync();
  profile_names_.removeOne(profile);
  SaveProfiles();
  emit ProfilesUpdated();
  // Brings back the open profile's own hosts and mappings, which the clearing above removed from
  // memory.
  LoadAllLists(&settings_);
}

void Settings::LoadAllLists(QSettings *store) {
  LoadRegisteredHosts(store);
  LoadHiddenHosts(store);
  LoadManualHosts(store);
  LoadControllerMappings(store);
}

void Settings::SaveAllLists(QSettings *store) {
  SaveRegisteredHosts(store);
  SaveHiddenHosts(store);
  SaveManualHosts(store);
  SaveControllerMappings(store);
}

namespace {

// The value a copied key gets in the written file: a secret that is still plain (a legacy value
// of the store, or an import file that holds it in the clear) is sealed; every other value is
// copied as it is. A secret that cannot be sealed is written empty, as the saves do.
QVariant StoredForm(const QString &key, const QVariant &value) {
  // -1 means the key is no secret. For host records the last part of the key decides:
  // "registered_hosts/1/name" is looked up as "name".
  int limit = -1;
  if (key.startsWith(QLatin1String("registered_hosts/")))
    limit = RegisteredHost::SecretPlainLimit(key.section(QLatin1Char('/'), -1));
  else if (key == QLatin1String("settings/consolenet_auth_token") ||
           key == QLatin1String("settings/consolenet_refresh_token"))
    limit = 0;
  if (limit < 0) return value;
  bool sealed = false;
  const QByteArray plain = ProtectedValue::Open(value, limit, &sealed);
  // Already protected, so the stored value is passed on as it is instead of being sealed twice.
  if (sealed) return value;
  QString text;
  if (!ProtectedValue::Seal(plain, &text)) qCWarning(vexlinGui) << "Could not protect" << key << "; stored empty";
  return text;
}

// Copies every key of from into to, secrets in sealed form only.
void CopyKeys(const QSettings &from, QSettings *to) {
  // Keys that only the target has are left alone, so a caller that wants an exact copy clears the
  // target first.
  for (const QString &key : from.allKeys()) to->setValue(key, StoredForm(key, from.value(key)));
}

}  // namespace

void Settings::ExportSettings(QString file) {
  // Gets the path by pointer and may adjust it, so the path is used only after this call.
  if (!PrepareExportFile(&file)) {
    qCWarning(vexlinGui) << "Cannot write the settings export" << file;
    return;
  }
  QSettings out(file, QSettings::IniFormat);
  SaveAllLists(&out);
  CopyKeys(settings_, &out);
  // These two values have to follow CopyKeys, which would overwrite them. The decoder choice
  // depends on the machine, so the file carries "auto"; this_profile tells ImportSettings which
  // profile to fill.
  out.setValue("settings/hw_decoder", QStringLiteral("auto"));
  out.setValue("settings/this_profile", default_settings_.value("settings/current_profile").toString());
  out.sync();
}

// Every check comes before the first change, so a refusal leaves lists and stores as they were.
// After that the lists pass through memory into the cleared target, and the remaining keys are
// copied over them.
bool Settings::ImportSettings(QString file) {
  // Has to outlive source, which reads the copy inside it; the directory is deleted when this
  // object goes.
  QTemporaryDir scratch;
  QString copy;
  const QString refusal = IniImportRefusal(file, scratch, &copy);
  if (!refusal.isEmpty()) {
    qCWarning(vexlinGui) << "Settings import of" << file << "refused:" << refusal;
    return false;
  }
  QSettings source(copy, QSettings::IniFormat);
  const QString profile = source.value("settings/this_profile").toString();
  if (!profile.isEmpty() && !IsValidProfileName(profile)) {
    qCWarning(vexlinGui) << "Settings import of" << file << "refused: it names the unusable profile" << profile;
    return false;
  }
  LoadAllLists(&source);
  QSettings named(OrganizationName(), ProfileStoreName(profile));
  // A file that names no profile goes into the store this object has open; a named one goes into
  // that profile's store, open or not.
  QSettings &target = profile.isEmpty() ? settings_ : named;
  target.clear();
  SaveAllLists(&target);
  CopyKeys(source, &target);
  target.sync();
  // Only the app store carries a profile list, and it was just replaced by the file's. The sync
  // above comes first because the list is read back through default_settings_.
  if (&target == &settings_ && profile_name_.isEmpty()) KeepUsableImportedProfiles();
  // Last, because it compares the name with the reloaded list, adds it if missing, and overwrites
  // the current_profile value that may have been copied from the file.
  SetCurrentProfile(profile);
  return true;
}
