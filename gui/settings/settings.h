// Every preference and piece of local state of one settings profile, typed, over three Qt
// settings stores: the profile store (the app store itself for the default profile, else
// "Vantro-<name>"), the app store ("Vantro") and the shared render store ("pl_render_params").
// Every setter writes through and syncs at once, so another process sees the change.
//
// The plain preferences and the enumerations stored with them are the base SettingsPrefs
// (settingsprefs.h). The console records, the key map with the controller mappings, and the
// render store are objects of their own (settingshoststore.h, settingskeymapstore.h,
// settingsrenderstore.h); Settings owns them and forwards their operations and signals.
//
// GUI thread only: the object and its stores take no lock. The renderer reads its keys on its
// own thread through a RenderSettingsReader of its own (rendersettingsreader.h).
#pragma once

#include <QList>
#include <QMap>
#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <memory>

#include "placeboparams.h"
#include "settingsenums.h"
#include "settingsmigration.h"
#include "settingsprefs.h"

class HiddenHost;
class HostMAC;
class ManualHost;
class RegisteredHost;
struct RegisteredHostSnapshot;
class SettingsHostStore;
class SettingsKeyMapStore;
class SettingsRenderStore;

class Settings : public QObject, public SettingsPrefs {
  Q_OBJECT

 public:
  // Version of the stored layout, written by every construction.
  static constexpr int kSettingsVersion = kStoredSettingsVersion;

  explicit Settings(const QString &profile = QString(), QObject *parent = nullptr);
  ~Settings() override;

  // A profile name usable in a store's file name: 1 to 64 letters, digits, blanks, "-" and "_".
  static bool IsValidProfileName(const QString &name);

  // ---- profiles, export, import
  QString GetCurrentProfile() const;
  QStringList GetProfileNameList() const { return profile_names_; }
  void SetCurrentProfile(QString profile);
  void DeleteProfile(QString profile);
  void SaveProfiles();
  void LoadProfiles();
  void ExportSettings(QString file);
  // False (nothing changed, a warning) for a file that cannot be imported.
  bool ImportSettings(QString file);

  // ---- host records (settingshoststore.h)
  void LoadRegisteredHosts(QSettings *store = nullptr);
  void SaveRegisteredHosts(QSettings *store = nullptr);
  void AddRegisteredHost(const RegisteredHost &host);
  void RemoveRegisteredHost(const HostMAC &mac);
  QList<RegisteredHost> GetRegisteredHostList() const;
  bool HasRegisteredHost(const HostMAC &mac) const;
  RegisteredHost FindRegisteredHost(const HostMAC &mac) const;
  bool HasRegisteredNickname(const QString &nickname) const;
  RegisteredHost FindRegisteredHostByNickname(const QString &nickname) const;
  qint64 GetRegisteredGen4Count() const;
  // What the account-console refresh reads on a pool thread (host.h).
  using RegisteredHostSnapshot = ::RegisteredHostSnapshot;
  RegisteredHostSnapshot GetRegisteredHostSnapshot() const;

  void LoadHiddenHosts(QSettings *store = nullptr);
  void SaveHiddenHosts(QSettings *store = nullptr);
  void AddHiddenHost(const HiddenHost &host);
  void RemoveHiddenHost(const HostMAC &mac);
  QList<HiddenHost> GetHiddenHostList() const;
  bool IsHostHidden(const HostMAC &mac) const;

  void LoadManualHosts(QSettings *store = nullptr);
  void SaveManualHosts(QSettings *store = nullptr);
  int SetManualHost(const ManualHost &host);
  void RemoveManualHost(int id);
  QList<ManualHost> GetManualHostList() const;
  bool HasManualHost(int id) const;
  ManualHost FindManualHost(int id) const;

  RegisteredHost GetAutoConnectHost() const;
  void SetAutoConnectHost(const QByteArray &mac);

  // ---- controller mappings (model key "0x%04x:0x%04x" -> SDL mapping string; settingskeymapstore.h)
  void LoadControllerMappings(QSettings *store = nullptr);
  void SaveControllerMappings(QSettings *store = nullptr);
  void SetControllerMapping(const QString &vidpid, const QString &mapping);
  void RemoveControllerMapping(const QString &vidpid);
  QMap<QString, QString> GetControllerMappings() const;

  // ---- render parameters (placeboparams.h, settingsrenderstore.h)
  // The accessors of the 62 render parameters, those stored by name among them.
  VANTRO_PLACEBO_ACCESSORS
  // Every "placebo_settings" key but "version", without the group, value as text (GUI thread;
  // the render thread uses its RenderSettingsReader).
  QMap<QString, QString> GetPlaceboValues() const;
  // Replaces the render store with an INI file's keys; false (nothing changed, a warning) for a
  // file that is missing, unreadable, empty or malformed.
  bool ImportPlaceboSettings(QString path);
  void ExportPlaceboSettings(QString path);

  // ---- key map and input profiles (settingskeymapstore.h)
  static QString GetVexlinControllerButtonName(int button);
  // The 24 controller button values that the key map binds, ascending.
  static QList<int> GetKeyMapButtons();
  static bool IsValidInputCode(int code);
  int GetProductInputProfile() const;
  void SetProductInputProfile(int profile);
  QString InputKeyPrefix() const;
  QMap<int, Qt::Key> GetControllerMapping() const;
  QMap<int, QList<int>> GetProductInputBindings() const;
  QString EditProductInputBinding(int button, int input, bool remove);
  void SetControllerButtonMapping(int button, Qt::Key key);
  void ClearKeyMapping();
  QMap<Qt::Key, int> GetControllerMappingForDecoding() const;
  int GetWheelButton(int delta) const;

  // The key map store itself, for components that read only the key map and its signals.
  SettingsKeyMapStore *GetKeyMapStore() { return key_map_store_.get(); }

 signals:
  void RegisteredHostsUpdated();
  void HiddenHostsUpdated();
  void ManualHostsUpdated();
  void ControllerMappingsUpdated();
  void KeyboardMappingUpdated();
  void ProductInputProfileChanged();
  void ProductIndicatorPreferencesUpdated();
  void KeyboardEnabledUpdated(bool enabled);
  void CurrentProfileChanged();
  void ProfilesUpdated();
  void PlaceboSettingsUpdated();

 private:
  // Connects the stores' signals to the same-named signals of this object.
  void ForwardStoreSignals();
  void LoadAllLists(QSettings *store);
  void SaveAllLists(QSettings *store);
  void KeepUsableImportedProfiles();

  std::unique_ptr<SettingsRenderStore> render_store_;
  std::unique_ptr<SettingsHostStore> host_store_;
  std::unique_ptr<SettingsKeyMapStore> key_map_store_;
  QStringList profile_names_;
};
