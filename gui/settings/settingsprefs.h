// The plain preferences of one settings profile (the group "settings" of its profile store) and
// the enumerations stored there by name, over the profile's two Qt settings stores: the profile
// store (the app store itself for the default profile, else "Vantro-<name>") and the app store
// ("Vantro"). Every setter writes through and syncs at once. Settings (settings.h) is one of these
// with the profile's records, key map and render store besides; a component that reads only
// preferences or the stores takes this part.
//
// GUI thread only, no lock.
#pragma once

#include <QRect>
#include <QSettings>
#include <QString>

// The core's reorder queue has a field named like Qt's "slots" keyword.
#pragma push_macro("slots")
#undef slots
#include <vexlin/session.h>
#pragma pop_macro("slots")

#include "settingsenums.h"

class SettingsPrefs {
 public:
  // profile_name: a usable profile name, empty for the default profile.
  explicit SettingsPrefs(const QString &profile_name);

  // The profile this object was constructed for (empty: the default profile).
  QString GetProfileName() const { return profile_name_; }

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

  vexlin_connect_video_profile_t GetVideoProfileLocalGen4() const;
  vexlin_connect_video_profile_t GetVideoProfileRemoteGen4() const;
  vexlin_connect_video_profile_t GetVideoProfileLocalGen5() const;
  vexlin_connect_video_profile_t GetVideoProfileRemoteGen5() const;

  // The stores, for components that read their own keys (the product stream preferences,
  // the indicator preferences).
  QSettings *GetProfileStore() { return &settings_; }
  QSettings *GetAppStore() { return &default_settings_; }

 protected:
  // Writes one value into a store and syncs it.
  static void Write(QSettings &store, const QString &key, const QVariant &value);

  QString profile_name_;
  QSettings settings_;          // profile store
  QSettings default_settings_;  // app store

 private:
  static constexpr unsigned int kAudioBufferSizeDefault = 9600;

  QString ReadToken(const char *key) const;
  void WriteToken(const char *key, const QString &token);
  vexlin_connect_video_profile_t VideoProfile(VexlinVideoResolutionPreset res, VexlinVideoFPSPreset fps,
                                              const char *bitrate_key, VexlinCodec codec) const;

  QString time_format_;
};
