// SettingsPrefs: the plain preferences of the group "settings" and the stored enumerations.
#include "settingsprefs.h"

#include "protectedvalue.h"
#include "settingsarray.h"
#include "settingsenumtables.h"
#include "settingsfiles.h"
#include "settingslog.h"

#include <QCoreApplication>

namespace {

// Fixed-point text with "." whatever the locale.
QString Decimal(float value, int decimals) { return QString::number(static_cast<double>(value), 'f', decimals); }

}  // namespace

SettingsPrefs::SettingsPrefs(const QString &profile_name)
    : profile_name_(profile_name),
      settings_(QCoreApplication::organizationName(), ProfileStoreName(profile_name_)),
      default_settings_(QCoreApplication::organizationName(), QCoreApplication::applicationName()),
      time_format_(QStringLiteral("yyyy-MM-dd HH:mm:ss t")) {}

void SettingsPrefs::Write(QSettings &store, const QString &key, const QVariant &value) {
  WriteAndSync(store, key, value);
}

#define VANTRO_PREF(type, conv, Name, key, def)                                      \
  type SettingsPrefs::Get##Name() const { return settings_.value(key, def).conv(); } \
  void SettingsPrefs::Set##Name(VANTRO_PARAM_##conv value) { Write(settings_, key, value); }
#define VANTRO_PARAM_toRect const QRect &
#define VANTRO_PARAM_toString const QString &
#define VANTRO_PARAM_toUInt unsigned int
#define VANTRO_PARAM_toInt int
#define VANTRO_PARAM_toBool bool

VANTRO_PREF(QRect, toRect, Geometry, "settings/geometry", QRect())
VANTRO_PREF(QRect, toRect, StreamGeometry, "settings/stream_geometry", QRect())
VANTRO_PREF(unsigned int, toUInt, CustomResolutionWidth, "settings/custom_resolution_width", 1920u)
VANTRO_PREF(unsigned int, toUInt, CustomResolutionHeight, "settings/custom_resolution_length", 1080u)
VANTRO_PREF(QString, toString, HardwareDecoder, "settings/hw_decoder", QStringLiteral("auto"))
VANTRO_PREF(unsigned int, toUInt, BitrateLocalGen4, "settings/bitrate_local_gen4", 0u)
VANTRO_PREF(unsigned int, toUInt, BitrateRemoteGen4, "settings/bitrate_remote_gen4", 0u)
VANTRO_PREF(unsigned int, toUInt, BitrateLocalGen5, "settings/bitrate_local_gen5", 0u)
VANTRO_PREF(unsigned int, toUInt, BitrateRemoteGen5, "settings/bitrate_remote_gen5", 0u)
VANTRO_PREF(int, toInt, AudioVolume, "settings/audio_volume", 128)
VANTRO_PREF(QString, toString, AudioOutDevice, "settings/audio_out_device", QString())
VANTRO_PREF(QString, toString, AudioInDevice, "settings/audio_in_device", QString())
VANTRO_PREF(unsigned int, toUInt, WifiDroppedNotif, "settings/wifi_dropped_notif_percent", 3u)
VANTRO_PREF(bool, toBool, PortGuessingEnabled, "settings/port_guessing_enabled", false)
VANTRO_PREF(bool, toBool, SpeechProcessingEnabled, "settings/enable_speech_processing", false)
VANTRO_PREF(int, toInt, NoiseSuppressLevel, "settings/noise_suppress_level", 6)
VANTRO_PREF(int, toInt, EchoSuppressLevel, "settings/echo_suppress_level", 30)
VANTRO_PREF(QString, toString, ConsoleNetAuthTokenExpiry, "settings/consolenet_auth_token_expiry", QString())
VANTRO_PREF(QString, toString, ConsoleNetAccountId, "settings/consolenet_account_id", QString())
VANTRO_PREF(bool, toBool, MouseTouchEnabled, "settings/mouse_touch_enabled", true)
VANTRO_PREF(bool, toBool, DpadTouchEnabled, "settings/dpad_touch_enabled", true)
VANTRO_PREF(unsigned int, toUInt, DpadTouchShortcut1, "settings/dpad_touch_shortcut1", 9u)
VANTRO_PREF(unsigned int, toUInt, DpadTouchShortcut2, "settings/dpad_touch_shortcut2", 10u)
VANTRO_PREF(unsigned int, toUInt, DpadTouchShortcut3, "settings/dpad_touch_shortcut3", 7u)
VANTRO_PREF(unsigned int, toUInt, DpadTouchShortcut4, "settings/dpad_touch_shortcut4", 0u)
VANTRO_PREF(bool, toBool, StreamMenuEnabled, "settings/stream_menu_enabled", true)
VANTRO_PREF(unsigned int, toUInt, StreamMenuShortcut1, "settings/stream_menu_shortcut1", 9u)
VANTRO_PREF(unsigned int, toUInt, StreamMenuShortcut2, "settings/stream_menu_shortcut2", 10u)
VANTRO_PREF(unsigned int, toUInt, StreamMenuShortcut3, "settings/stream_menu_shortcut3", 11u)
VANTRO_PREF(unsigned int, toUInt, StreamMenuShortcut4, "settings/stream_menu_shortcut4", 12u)
VANTRO_PREF(int, toInt, DisplayTargetPrim, "settings/display_target_prim", 0)
VANTRO_PREF(int, toInt, DisplayTargetTrc, "settings/display_target_trc", 0)
VANTRO_PREF(int, toInt, DisplayTargetPeak, "settings/display_target_peak", 0)
VANTRO_PREF(int, toInt, DisplayTargetContrast, "settings/display_target_contrast", 0)
#undef VANTRO_PREF

int SettingsPrefs::GetLogLevelMask() const { return settings_.value("settings/log_verbose", false).toBool() ? 31 : 23; }

float SettingsPrefs::GetZoomFactor() const { return settings_.value("settings/zoom_factor", -1.0f).toFloat(); }
void SettingsPrefs::SetZoomFactor(float factor) { Write(settings_, "settings/zoom_factor", Decimal(factor, 2)); }

int SettingsPrefs::GetQueueDepthLimit() const {
  if (!settings_.contains("settings/queue_depth_limit")) return 2;
  return settings_.value("settings/queue_depth_limit").toInt();
}
void SettingsPrefs::SetQueueDepthLimit(int limit) { Write(settings_, "settings/queue_depth_limit", limit); }

unsigned int SettingsPrefs::GetAudioBufferSize() const {
  const unsigned int v = GetAudioBufferSizeRaw();
  return v ? v : kAudioBufferSizeDefault;
}
unsigned int SettingsPrefs::GetAudioBufferSizeRaw() const {
  return settings_.value("settings/audio_buffer_size", 0u).toUInt();
}
void SettingsPrefs::SetAudioBufferSize(unsigned int size) { Write(settings_, "settings/audio_buffer_size", size); }

float SettingsPrefs::GetPacketLossReportedMax() const {
  if (settings_.contains("settings/packet_loss_reported_max"))
    return settings_.value("settings/packet_loss_reported_max").toFloat();
  if (settings_.contains("settings/packet_loss_max")) return settings_.value("settings/packet_loss_max").toFloat();
  return 0.05f;
}
void SettingsPrefs::SetPacketLossReportedMax(float max) {
  Write(settings_, "settings/packet_loss_reported_max", Decimal(max, 2));
}

int SettingsPrefs::GetPortGuessCount() const { return settings_.value("settings/port_guessing_count", 75).toInt(); }
void SettingsPrefs::SetPortGuessCount(int count) { Write(settings_, "settings/port_guessing_count", qMax(count, 0)); }
int SettingsPrefs::GetPortGuessSocketCount() const {
  return settings_.value("settings/port_guessing_socket_count", 250).toInt();
}
void SettingsPrefs::SetPortGuessSocketCount(int count) {
  Write(settings_, "settings/port_guessing_socket_count", qMax(count, 0));
}

QString SettingsPrefs::ReadToken(const char *key) const {
  return QString::fromUtf8(ProtectedValue::Open(settings_.value(key), 0));
}

void SettingsPrefs::WriteToken(const char *key, const QString &token) {
  QString sealed;
  if (!ProtectedValue::Seal(token.toUtf8(), &sealed))
    qCWarning(vexlinGui) << "Could not protect" << key << "; stored empty";
  Write(settings_, key, sealed);
}

QString SettingsPrefs::GetConsoleNetAuthToken() const { return ReadToken("settings/consolenet_auth_token"); }
void SettingsPrefs::SetConsoleNetAuthToken(const QString &token) {
  WriteToken("settings/consolenet_auth_token", token);
}
QString SettingsPrefs::GetConsoleNetRefreshToken() const { return ReadToken("settings/consolenet_refresh_token"); }
void SettingsPrefs::SetConsoleNetRefreshToken(const QString &token) {
  WriteToken("settings/consolenet_refresh_token", token);
}

int SettingsPrefs::GetMouseControllerSensitivity() const {
  return qBound(1, settings_.value("settings/mouse_controller_sensitivity", 8).toInt(), 20);
}
void SettingsPrefs::SetMouseControllerSensitivity(int sensitivity) {
  Write(settings_, "settings/mouse_controller_sensitivity", qBound(1, sensitivity, 20));
}

uint16_t SettingsPrefs::GetDpadTouchIncrement() const {
  return static_cast<uint16_t>(settings_.value("settings/dpad_touch_increment", 30).toUInt());
}
void SettingsPrefs::SetDpadTouchIncrement(uint16_t increment) {
  Write(settings_, "settings/dpad_touch_increment", static_cast<int>(increment));
}

// ---- stored enumerations

#define VANTRO_ENUM(type, Name, store, key, table, def)                                                     \
  type SettingsPrefs::Get##Name() const {                                                                   \
    return static_cast<type>(settingsenums::Read(store, key, settingsenums::table, static_cast<int>(def))); \
  }                                                                                                         \
  void SettingsPrefs::Set##Name(type value) { Write(store, key, settingsenums::table.value(static_cast<int>(value))); }

VANTRO_ENUM(RumbleHapticsIntensity, RumbleHapticsIntensity, settings_, "settings/rumble_haptics_intensity", intensities,
            RumbleHapticsIntensity::Normal)
VANTRO_ENUM(VexlinVideoResolutionPreset, ResolutionLocalGen4, settings_, "settings/resolution_local_gen4", resolutions,
            VEXLIN_VIDEO_RESOLUTION_PRESET_720p)
VANTRO_ENUM(VexlinVideoResolutionPreset, ResolutionRemoteGen4, settings_, "settings/resolution_remote_gen4",
            resolutions, VEXLIN_VIDEO_RESOLUTION_PRESET_720p)
VANTRO_ENUM(VexlinVideoResolutionPreset, ResolutionLocalGen5, settings_, "settings/resolution_local_gen5", resolutions,
            VEXLIN_VIDEO_RESOLUTION_PRESET_1080p)
VANTRO_ENUM(VexlinVideoResolutionPreset, ResolutionRemoteGen5, settings_, "settings/resolution_remote_gen5",
            resolutions, VEXLIN_VIDEO_RESOLUTION_PRESET_720p)
VANTRO_ENUM(VexlinCodec, CodecGen4, settings_, "settings/codec_gen4", codecs, VEXLIN_CODEC_H264)
VANTRO_ENUM(VexlinCodec, CodecLocalGen5, settings_, "settings/codec_local_gen5", codecs, VEXLIN_CODEC_H265)
VANTRO_ENUM(VexlinCodec, CodecRemoteGen5, settings_, "settings/codec_remote_gen5", codecs, VEXLIN_CODEC_H265)
VANTRO_ENUM(PlaceboPreset, PlaceboPreset, settings_, "settings/placebo_preset", placebo_preset_values,
            PlaceboPreset::HighQuality)
VANTRO_ENUM(WindowType, WindowType, settings_, "settings/window_type", window_type_values, WindowType::Fullscreen)
VANTRO_ENUM(DisconnectAction, DisconnectAction, settings_, "settings/disconnect_action", disconnect_action_values,
            DisconnectAction::Ask)
VANTRO_ENUM(SuspendAction, SuspendAction, settings_, "settings/suspend_action", suspend_action_values,
            SuspendAction::Nothing)
#undef VANTRO_ENUM

RenderBackend SettingsPrefs::GetRenderBackend() const {
  return static_cast<RenderBackend>(
      settingsenums::Read(settings_, "settings/render_backend", settingsenums::render_backend_values, 0));
}

void SettingsPrefs::SetRenderBackend(RenderBackend backend) {
  if (backend == GetRenderBackend()) return;
  const int v = static_cast<int>(backend);
  Write(settings_, "settings/render_backend",
        settingsenums::render_backend_values.value(v, settingsenums::render_backend_values.value(0)));
}

void SettingsPrefs::SetDecoder(Decoder decoder) {
  Write(settings_, "settings/decoder", settingsenums::decoder_values.value(static_cast<int>(decoder)));
}

#define VANTRO_FPS(Name, store_key)                                                                          \
  VexlinVideoFPSPreset SettingsPrefs::Get##Name() const {                                                    \
    const int stored = settings_.value(store_key, 60).toInt();                                               \
    for (auto it = settingsenums::fps_values.constBegin(); it != settingsenums::fps_values.constEnd(); ++it) \
      if (it.value() == stored) return static_cast<VexlinVideoFPSPreset>(it.key());                          \
    return VEXLIN_VIDEO_FPS_PRESET_60;                                                                       \
  }                                                                                                          \
  void SettingsPrefs::Set##Name(VexlinVideoFPSPreset fps) {                                                  \
    Write(settings_, store_key, settingsenums::fps_values.value(static_cast<int>(fps), 0));                  \
  }

VANTRO_FPS(FPSLocalGen4, "settings/fps_local_gen4")
VANTRO_FPS(FPSRemoteGen4, "settings/fps_remote_gen4")
VANTRO_FPS(FPSLocalGen5, "settings/fps_local_gen5")
VANTRO_FPS(FPSRemoteGen5, "settings/fps_remote_gen5")
#undef VANTRO_FPS

vexlin_connect_video_profile_t SettingsPrefs::VideoProfile(VexlinVideoResolutionPreset res, VexlinVideoFPSPreset fps,
                                                           const char *bitrate_key, VexlinCodec codec) const {
  vexlin_connect_video_profile_t profile = {};
  vexlin_connect_video_profile_preset(&profile, res, fps);
  const unsigned int bitrate = settings_.value(bitrate_key, 0u).toUInt();
  if (bitrate) profile.bitrate = bitrate;
  profile.codec = codec;
  return profile;
}

vexlin_connect_video_profile_t SettingsPrefs::GetVideoProfileLocalGen4() const {
  return VideoProfile(GetResolutionLocalGen4(), GetFPSLocalGen4(), "settings/bitrate_local_gen4", GetCodecGen4());
}
vexlin_connect_video_profile_t SettingsPrefs::GetVideoProfileRemoteGen4() const {
  return VideoProfile(GetResolutionRemoteGen4(), GetFPSRemoteGen4(), "settings/bitrate_remote_gen4", GetCodecGen4());
}
vexlin_connect_video_profile_t SettingsPrefs::GetVideoProfileLocalGen5() const {
  return VideoProfile(GetResolutionLocalGen5(), GetFPSLocalGen5(), "settings/bitrate_local_gen5",
                      GetCodecLocalGen5());
}
vexlin_connect_video_profile_t SettingsPrefs::GetVideoProfileRemoteGen5() const {
  return VideoProfile(GetResolutionRemoteGen5(), GetFPSRemoteGen5(), "settings/bitrate_remote_gen5",
                      GetCodecRemoteGen5());
}
