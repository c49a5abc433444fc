// Every preference and piece of local state of one settings profile, typed, over three Qt
// settings stores: the profile store (the app store itself for the default profile, else
// "Vantro-<name>"), the app store ("Vantro") and the shared render store ("pl_render_params").
// Every setter writes through and syncs at once, so another process sees the change.
//
// The console records, the key map with the controller mappings, and the render store are
// objects of their own (settingshoststore.h, settingskeymapstore.h, settingsrenderstore.h);
// Settings owns them and forwards their operations and signals.
//
// GUI thread only: the object and its stores take no lock. The renderer reads its keys on its
// own thread through a RenderSettingsReader of its own (rendersettingsreader.h).
#pragma once

#include <QList>
#include <QMap>
#include <QObject>
#include <QRect>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <memory>

// The core's reorder queue has a field named like Qt's "slots" keyword.
#pragma push_macro("slots")
#undef slots
#include <vexlin/session.h>
#pragma pop_macro("slots")

#include "placeboparams.h"
#include "settingsenums.h"
#include "settingsmigration.h"

class HiddenHost;
class HostMAC;
class ManualHost;
class RegisteredHost;
struct RegisteredHostSnapshot;
class SettingsHostStore;
class SettingsKeyMapStore;
class SettingsRenderStore;

class Settings : public QObject {
  Q_OBJECT

 public:
  // Version of the stored layout, written by every construction.
  static constexpr int kSettingsVersion = kStoredSettingsVersion;

  explicit Settings(const QString &profile = QString(), QObject *parent = nullptr);
  ~Settings() override;

  // A profile name usable in a store's file name: 1 to 64 letters, digits, blanks, "-" and "_".
  static bool IsValidProfileName(const QString &name);
  // The profile this object was constructed for (empty: the default profile).
  QString GetProfileName() const { return profile_name_; }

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

  // ---- plain preferences
  int GetLogLevelMask() const;
  QRect GetGeometry() const;
  void SetGeometry(const QRect &rect);
  QRect GetStreamGeometry() const;
  void SetStreamGeometry(const QRect &rect);
  float GetZoomFactor() const;
  void SetZoomFactor(float factor);
  unsigned int GetCustomResolutionWidth() const;
  void SetCustomResolutionWidth(unsigned int width);
  unsigned int GetCustomResolutionHeight() const;
  void SetCustomResolutionHeight(unsigned int height);
  int GetQueueDepthLimit() const;
  void SetQueueDepthLimit(int limit);
  QString GetHardwareDecoder() const;
  void SetHardwareDecoder(const QString &decoder);

  unsigned int GetBitrateLocalGen4() const;
  void SetBitrateLocalGen4(unsigned int bitrate);
  unsigned int GetBitrateRemoteGen4() const;
  void SetBitrateRemoteGen4(unsigned int bitrate);
  unsigned int GetBitrateLocalGen5() const;
  void SetBitrateLocalGen5(unsigned int bitrate);
  unsigned int GetBitrateRemoteGen5() const;
  void SetBitrateRemoteGen5(unsigned int bitrate);

  int GetAudioVolume() const;
  void SetAudioVolume(int volume);
  unsigned int GetAudioBufferSize() const;
  unsigned int GetAudioBufferSizeRaw() const;
  unsigned int GetAudioBufferSizeDefault() const { return kAudioBufferSizeDefault; }
  void SetAudioBufferSize(unsigned int size);
  QString GetAudioOutDevice() const;
  void SetAudioOutDevice(const QString &device);
  QString GetAudioInDevice() const;
  void SetAudioInDevice(const QString &device);

  unsigned int GetWifiDroppedNotif() const;
  void SetWifiDroppedNotif(unsigned int percent);
  float GetPacketLossReportedMax() const;
  void SetPacketLossReportedMax(float max);
  bool GetPortGuessingEnabled() const;
  void SetPortGuessingEnabled(bool enabled);
  int GetPortGuessCount() const;
  void SetPortGuessCount(int count);
  int GetPortGuessSocketCount() const;
  void SetPortGuessSocketCount(int count);

  bool GetSpeechProcessingEnabled() const;
  void SetSpeechProcessingEnabled(bool enabled);
  int GetNoiseSuppressLevel() const;
  void SetNoiseSuppressLevel(int level);
  int GetEchoSuppressLevel() const;
  void SetEchoSuppressLevel(int level);

  QString GetConsoleNetAuthToken() const;
  void SetConsoleNetAuthToken(const QString &token);
  QString GetConsoleNetRefreshToken() const;
  void SetConsoleNetRefreshToken(const QString &token);
  QString GetConsoleNetAuthTokenExpiry() const;
  void SetConsoleNetAuthTokenExpiry(const QString &expiry);
  QString GetConsoleNetAccountId() const;
  void SetConsoleNetAccountId(const QString &id);
  QString GetTimeFormat() const { return time_format_; }

  bool GetKeyboardEnabled() const { return true; }
  void SetKeyboardEnabled(bool) {}
  bool GetMouseControllerEnabled() const { return true; }
  void SetMouseControllerEnabled(bool) {}
  bool GetMouseTouchEnabled() const;
  void SetMouseTouchEnabled(bool enabled);
  int GetMouseControllerSensitivity() const;
  void SetMouseControllerSensitivity(int sensitivity);

  bool GetDpadTouchEnabled() const;
  void SetDpadTouchEnabled(bool enabled);
  uint16_t GetDpadTouchIncrement() const;
  void SetDpadTouchIncrement(uint16_t increment);
  unsigned int GetDpadTouchShortcut1() const;
  void SetDpadTouchShortcut1(unsigned int button);
  unsigned int GetDpadTouchShortcut2() const;
  void SetDpadTouchShortcut2(unsigned int button);
  unsigned int GetDpadTouchShortcut3() const;
  void SetDpadTouchShortcut3(unsigned int button);
  unsigned int GetDpadTouchShortcut4() const;
  void SetDpadTouchShortcut4(unsigned int button);
  bool GetStreamMenuEnabled() const;
  void SetStreamMenuEnabled(bool enabled);
  unsigned int GetStreamMenuShortcut1() const;
  void SetStreamMenuShortcut1(unsigned int button);
  unsigned int GetStreamMenuShortcut2() const;
  void SetStreamMenuShortcut2(unsigned int button);
  unsigned int GetStreamMenuShortcut3() const;
  void SetStreamMenuShortcut3(unsigned int button);
  unsigned int GetStreamMenuShortcut4() const;
  void SetStreamMenuShortcut4(unsigned int button);

  int GetDisplayTargetPrim() const;
  void SetDisplayTargetPrim(int prim);
  int GetDisplayTargetTrc() const;
  void SetDisplayTargetTrc(int trc);
  int GetDisplayTargetPeak() const;
  void SetDisplayTargetPeak(int peak);
  int GetDisplayTargetContrast() const;
  void SetDisplayTargetContrast(int contrast);

  // ---- stored enumerations
  RenderBackend GetRenderBackend() const;
  void SetRenderBackend(RenderBackend backend);
  RumbleHapticsIntensity GetRumbleHapticsIntensity() const;
  void SetRumbleHapticsIntensity(RumbleHapticsIntensity intensity);
  VexlinVideoResolutionPreset GetResolutionLocalGen4() const;
  void SetResolutionLocalGen4(VexlinVideoResolutionPreset resolution);
  VexlinVideoResolutionPreset GetResolutionRemoteGen4() const;
  void SetResolutionRemoteGen4(VexlinVideoResolutionPreset resolution);
  VexlinVideoResolutionPreset GetResolutionLocalGen5() const;
  void SetResolutionLocalGen5(VexlinVideoResolutionPreset resolution);
  VexlinVideoResolutionPreset GetResolutionRemoteGen5() const;
  void SetResolutionRemoteGen5(VexlinVideoResolutionPreset resolution);
  VexlinVideoFPSPreset GetFPSLocalGen4() const;
  void SetFPSLocalGen4(VexlinVideoFPSPreset fps);
  VexlinVideoFPSPreset GetFPSRemoteGen4() const;
  void SetFPSRemoteGen4(VexlinVideoFPSPreset fps);
  VexlinVideoFPSPreset GetFPSLocalGen5() const;
  void SetFPSLocalGen5(VexlinVideoFPSPreset fps);
  VexlinVideoFPSPreset GetFPSRemoteGen5() const;
  void SetFPSRemoteGen5(VexlinVideoFPSPreset fps);
  VexlinCodec GetCodecGen4() const;
  void SetCodecGen4(VexlinCodec codec);
  VexlinCodec GetCodecLocalGen5() const;
  void SetCodecLocalGen5(VexlinCodec codec);
  VexlinCodec GetCodecRemoteGen5() const;
  void SetCodecRemoteGen5(VexlinCodec codec);
  Decoder GetDecoder() const { return Decoder::Ffmpeg; }
  void SetDecoder(Decoder decoder);
  PlaceboPreset GetPlaceboPreset() const;
  void SetPlaceboPreset(PlaceboPreset preset);
  WindowType GetWindowType() const;
  void SetWindowType(WindowType type);
  DisconnectAction GetDisconnectAction() const;
  void SetDisconnectAction(DisconnectAction action);
  SuspendAction GetSuspendAction() const;
  void SetSuspendAction(SuspendAction action);

  PlaceboUpscaler GetPlaceboUpscaler() const;
  void SetPlaceboUpscaler(PlaceboUpscaler upscaler);
  PlaceboUpscaler GetPlaceboPlaneUpscaler() const;
  void SetPlaceboPlaneUpscaler(PlaceboUpscaler upscaler);
  PlaceboDownscaler GetPlaceboDownscaler() const;
  void SetPlaceboDownscaler(PlaceboDownscaler downscaler);
  PlaceboDownscaler GetPlaceboPlaneDownscaler() const;
  void SetPlaceboPlaneDownscaler(PlaceboDownscaler downscaler);
  PlaceboFrameMixer GetPlaceboFrameMixer() const;
  void SetPlaceboFrameMixer(PlaceboFrameMixer mixer);
  PlaceboDebandPreset GetPlaceboDebandPreset() const;
  void SetPlaceboDebandPreset(PlaceboDebandPreset preset);
  PlaceboSigmoidPreset GetPlaceboSigmoidPreset() const;
  void SetPlaceboSigmoidPreset(PlaceboSigmoidPreset preset);
  PlaceboColorAdjustmentPreset GetPlaceboColorAdjustmentPreset() const;
  void SetPlaceboColorAdjustmentPreset(PlaceboColorAdjustmentPreset preset);
  PlaceboPeakDetectionPreset GetPlaceboPeakDetectionPreset() const;
  void SetPlaceboPeakDetectionPreset(PlaceboPeakDetectionPreset preset);
  PlaceboColorMappingPreset GetPlaceboColorMappingPreset() const;
  void SetPlaceboColorMappingPreset(PlaceboColorMappingPreset preset);
  PlaceboGamutMappingFunction GetPlaceboGamutMappingFunction() const;
  void SetPlaceboGamutMappingFunction(PlaceboGamutMappingFunction function);
  PlaceboToneMappingFunction GetPlaceboToneMappingFunction() const;
  void SetPlaceboToneMappingFunction(PlaceboToneMappingFunction function);
  PlaceboToneMappingMetadata GetPlaceboToneMappingMetadata() const;
  void SetPlaceboToneMappingMetadata(PlaceboToneMappingMetadata metadata);

  vexlin_connect_video_profile_t GetVideoProfileLocalGen4() const;
  vexlin_connect_video_profile_t GetVideoProfileRemoteGen4() const;
  vexlin_connect_video_profile_t GetVideoProfileLocalGen5() const;
  vexlin_connect_video_profile_t GetVideoProfileRemoteGen5() const;

  // ---- render parameters (placeboparams.h, settingsrenderstore.h)
#define VANTRO_DECLARE_REAL(stem, key, def, decimals) \
  float GetPlacebo##stem() const;                     \
  void SetPlacebo##stem(float value);
#define VANTRO_DECLARE_INT(stem, key, def) \
  int GetPlacebo##stem() const;            \
  void SetPlacebo##stem(int value);
#define VANTRO_DECLARE_SWITCH(stem, key, def) \
  bool GetPlacebo##stem() const;              \
  void SetPlacebo##stem(bool value);
  VANTRO_PLACEBO_PARAMS(VANTRO_DECLARE_REAL, VANTRO_DECLARE_INT, VANTRO_DECLARE_SWITCH, VANTRO_PLACEBO_SKIP)
#undef VANTRO_DECLARE_REAL
#undef VANTRO_DECLARE_INT
#undef VANTRO_DECLARE_SWITCH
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

  // The stores, for components that read their own keys (the product stream preferences,
  // the indicator preferences).
  QSettings *GetProfileStore() { return &settings_; }
  QSettings *GetAppStore() { return &default_settings_; }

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
  static constexpr unsigned int kAudioBufferSizeDefault = 9600;

  // Writes one value into a store and syncs it.
  static void Write(QSettings &store, const QString &key, const QVariant &value);
  // Connects the stores' signals to the same-named signals of this object.
  void ForwardStoreSignals();
  QString ReadToken(const char *key) const;
  void WriteToken(const char *key, const QString &token);
  vexlin_connect_video_profile_t VideoProfile(VexlinVideoResolutionPreset res, VexlinVideoFPSPreset fps,
                                              const char *bitrate_key, VexlinCodec codec) const;
  void LoadAllLists(QSettings *store);
  void SaveAllLists(QSettings *store);
  void KeepUsableImportedProfiles();

  QString profile_name_;
  QSettings settings_;          // profile store
  QSettings default_settings_;  // app store
  std::unique_ptr<SettingsRenderStore> render_store_;
  std::unique_ptr<SettingsHostStore> host_store_;
  std::unique_ptr<SettingsKeyMapStore> key_map_store_;
  QString time_format_;
  QStringList profile_names_;
};
