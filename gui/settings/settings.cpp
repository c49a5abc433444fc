// Settings: its stores, construction, the profile list, export and import of a profile.
#include "settings.h"

#include "settingsarray.h"
#include "settingsfiles.h"
#include "settingslog.h"
#include "settingsmigration.h"
#include "protectedvalue.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

namespace {

constexpr int kMaxProfileNameLength = 64;

QString OrganizationName() { return QCoreApplication::organizationName(); }

// The name the constructor opens: an unusable name falls back to the default profile.
QString UsableProfile(const QString &profile) {
  if (profile.isEmpty() || Settings::IsValidProfileName(profile)) return profile;
  qCWarning(vexlinGui) << "Settings profile name" << profile << "is not usable; opening the default profile";
  return QString();
}

// A store file that Qt could not parse is kept aside before anything is written over it.
void KeepCorruptStore(QSettings &store) {
  if (store.status() != QSettings::FormatError) return;
  const QString path = store.fileName();
  const QString aside = path + QStringLiteral(".corrupt");
  QFile::remove(aside);
  if (QFile::copy(path, aside))
    qCWarning(vexlinGui) << "Settings file" << path << "is malformed; a copy is kept as" << aside;
  else
    qCWarning(vexlinGui) << "Settings file" << path << "is malformed and could not be copied aside";
}

}  // namespace

bool Settings::IsValidProfileName(const QString &name) {
  if (name.isEmpty() || name.size() > kMaxProfileNameLength) return false;
  for (QChar c : name) {
    if (c.isSurrogate()) return false;
    if (!(c.isLetterOrNumber() || c == QLatin1Char(' ') || c == QLatin1Char('-') || c == QLatin1Char('_')))
      return false;
  }
  return true;
}

Settings::Settings(const QString &profile, QObject *parent)
    : QObject(parent),
      profile_name(UsableProfile(profile)),
      input_profile(0),
      settings(OrganizationName(), ProfileStoreName(profile_name)),
      default_settings(OrganizationName(), QCoreApplication::applicationName()),
      placebo_settings(OrganizationName(), QStringLiteral("pl_render_params")),
      time_format(QStringLiteral("yyyy-MM-dd HH:mm:ss t")),
      registered_gen4_count(0),
      next_manual_host_id(0) {
  KeepCorruptStore(settings);
  if (!profile_name.isEmpty()) KeepCorruptStore(default_settings);
  KeepCorruptStore(placebo_settings);

  settings.setFallbacksEnabled(false);
  MigrateSettings(&settings);
  MigrateVideoProfile(&settings);
  MigrateControllerMappings(&settings);
  next_manual_host_id = 0;
  Write(settings, "version", kSettingsVersion);
  LoadRegisteredHosts(&settings);
  LoadHiddenHosts(&settings);
  LoadManualHosts(&settings);
  LoadControllerMappings(&settings);

  default_settings.setFallbacksEnabled(false);
  MigrateSettings(&default_settings);
  MigrateVideoProfile(&default_settings);
  Write(default_settings, "version", kSettingsVersion);
  LoadProfiles();
  SeedRenderStore();
}

Settings::~Settings() = default;

void Settings::Write(QSettings &store, const QString &key, const QVariant &value) {
  store.setValue(key, value);
  store.sync();
}

void Settings::Remove(QSettings &store, const QString &key) {
  store.remove(key);
  store.sync();
}

void Settings::SeedRenderStore() {
  if (placebo_settings.contains("placebo_settings/version")) return;
  placebo_settings.beginGroup("placebo_settings");
  placebo_settings.setValue("version", QStringLiteral("0"));
  placebo_settings.setValue("upscaler", QStringLiteral("ewa_lanczossharp"));
  placebo_settings.setValue("deband", QStringLiteral("yes"));
  placebo_settings.setValue("peak_detect_preset", QStringLiteral("high_quality"));
  placebo_settings.setValue("color_map_preset", QStringLiteral("high_quality"));
  placebo_settings.setValue("contrast_recovery", 0.3);
  placebo_settings.setValue("peak_percentile", 99.995);
  placebo_settings.endGroup();
  placebo_settings.sync();
}

QString Settings::GetCurrentProfile() const { return default_settings.value("settings/current_profile").toString(); }

void Settings::LoadProfiles() {
  profile_names.clear();
  for (int i : BeginReadArrayEntries(default_settings, "profiles")) {
    default_settings.setArrayIndex(i);
    profile_names.append(default_settings.value("settings/profile_name").toString());
  }
  default_settings.endArray();
}

// The default profile's store is the app store: a file imported into it brings a profile list,
// whose names get the same rule as names the user types.
void Settings::KeepUsableImportedProfiles() {
  const QStringList before = profile_names;
  LoadProfiles();
  const qsizetype read = profile_names.size();
  profile_names.removeIf([](const QString &name) {
    if (IsValidProfileName(name)) return false;
    qCWarning(vexlinGui) << "Dropping the unusable settings profile name" << name << "of an imported file";
    return true;
  });
  if (profile_names.size() != read) SaveProfiles();
  if (profile_names != before) emit ProfilesUpdated();
}

void Settings::SaveProfiles() {
  default_settings.beginWriteArray("profiles");
  for (int i = 0; i < profile_names.size(); i++) {
    default_settings.setArrayIndex(i);
    default_settings.setValue("settings/profile_name", profile_names[i]);
  }
  default_settings.endArray();
  default_settings.sync();
}

void Settings::SetCurrentProfile(QString profile) {
  if (!profile.isEmpty() && !IsValidProfileName(profile)) {
    qCWarning(vexlinGui) << "Refusing the settings profile name" << profile;
    return;
  }
  if (!profile.isEmpty() && !profile_names.contains(profile, Qt::CaseSensitive)) {
    profile_names.append(profile);
    SaveProfiles();
    emit ProfilesUpdated();
  }
  Write(default_settings, "settings/current_profile", profile);
  emit CurrentProfileChanged();
}

void Settings::DeleteProfile(QString profile) {
  if (!IsValidProfileName(profile)) {
    // A name no store can have (an older import planted it): it leaves the list, no file is touched.
    if (!profile.isEmpty() && profile_names.removeOne(profile)) {
      qCWarning(vexlinGui) << "Removing the unusable settings profile name" << profile << "from the list";
      SaveProfiles();
      emit ProfilesUpdated();
      return;
    }
    qCWarning(vexlinGui) << "Refusing to delete the settings profile" << profile;
    return;
  }
  QSettings deleted(OrganizationName(), ProfileStoreName(profile));
  registered_hosts.clear();
  nickname_registered_hosts.clear();
  hidden_hosts.clear();
  manual_hosts.clear();
  controller_mappings.clear();
  SaveAllLists(&deleted);
  deleted.remove("settings");
  deleted.sync();
  profile_names.removeOne(profile);
  SaveProfiles();
  emit ProfilesUpdated();
  LoadAllLists(&settings);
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
  int limit = -1;
  if (key.startsWith(QLatin1String("registered_hosts/")))
    limit = RegisteredHost::SecretPlainLimit(key.section(QLatin1Char('/'), -1));
  else if (key == QLatin1String("settings/consolenet_auth_token") ||
           key == QLatin1String("settings/consolenet_refresh_token"))
    limit = 0;
  if (limit < 0) return value;
  bool sealed = false;
  const QByteArray plain = ProtectedValue::Open(value, limit, &sealed);
  if (sealed) return value;
  QString text;
  if (!ProtectedValue::Seal(plain, &text)) qCWarning(vexlinGui) << "Could not protect" << key << "; stored empty";
  return text;
}

// Copies every key of from into to, secrets in sealed form only.
void CopyKeys(const QSettings &from, QSettings *to) {
  for (const QString &key : from.allKeys()) to->setValue(key, StoredForm(key, from.value(key)));
}

}  // namespace

void Settings::ExportSettings(QString file) {
  if (!PrepareExportFile(&file)) {
    qCWarning(vexlinGui) << "Cannot write the settings export" << file;
    return;
  }
  QSettings out(file, QSettings::IniFormat);
  SaveAllLists(&out);
  CopyKeys(settings, &out);
  out.setValue("settings/hw_decoder", QStringLiteral("auto"));
  out.setValue("settings/this_profile", default_settings.value("settings/current_profile").toString());
  out.sync();
}

bool Settings::ImportSettings(QString file) {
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
  QSettings &target = profile.isEmpty() ? settings : named;
  target.clear();
  SaveAllLists(&target);
  CopyKeys(source, &target);
  target.sync();
  if (&target == &settings && profile_name.isEmpty()) KeepUsableImportedProfiles();
  SetCurrentProfile(profile);
  return true;
}
