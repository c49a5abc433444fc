// Every parameter of one stream, gathered from the profile's settings and the caller's
// arguments; the application backend fills the service-session fields afterwards and hands the
// value to the stream session. Building one names (and rotates) a session log file.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <Qt>

#include <cstdint>

#include "product/service/productsessioninfo.h"
#include "settings/settingsenums.h"
// The core's reorder queue has a field named like Qt's "slots" keyword.
#pragma push_macro("slots")
#undef slots
#include "vexlin/rpversion.h"
#include "vexlin/session.h"
#pragma pop_macro("slots")

extern "C" {
struct AVBufferRef;
}
class Settings;

// The local-network test on a console address: private IPv4 ranges 10/8, 192.168/16 and
// 172.16/12 by prefix, unique-local IPv6 (fc, fd) when the text has a ':' and no '.'.
bool StreamSessionHostIsLocal(const QString &host);
// A stored D-pad chord value v (1 to 32) as the button mask 1 << (v - 1); 0 and anything
// outside 1 to 32 give 0.
uint32_t StreamSessionDpadShortcutMask(int value);

struct StreamSessionConnectInfo {
  Settings *settings = nullptr;
  QMap<Qt::Key, int> key_map;
  Decoder decoder = Decoder::Ffmpeg;
  QString hw_decoder;
  AVBufferRef *hw_device_ctx = nullptr;  // borrowed
  QString audio_out_device;
  QString audio_in_device;
  uint32_t log_level_mask = 23;
  bool log_sanitize = true;
  QString log_file;
  VexlinTarget target = VEXLIN_TARGET_GEN5_1;
  QString host;
  QString nickname;
  QByteArray regist_key;
  QByteArray morning;
  QString initial_login_pin;
  vexlin_connect_video_profile_t video_profile{};
  uint32_t bitrate = 0;
  ProductStreamCapabilities stream_capabilities;
  double packet_loss_max = 0.05;
  uint32_t audio_buffer_size = 9600;
  int audio_volume = 128;
  bool fullscreen = false;
  bool zoom = false;
  bool stretch = false;
  bool keyboard_enabled = true;
  bool mouse_touch_enabled = true;
  bool hapticpad = true;
  bool auto_regist = false;
  float haptic_override = 1.0f;
  int audio_video_disabled = 0;
  RumbleHapticsIntensity rumble_haptics_intensity = RumbleHapticsIntensity::Normal;
  bool buttons_by_pos = false;
  bool idr_on_fec_failure = false;
  bool start_mic_unmuted = false;
  bool port_guessing = false;
  int port_guess_count = 75;
  int port_guess_socket_count = 250;
  bool speech_processing = false;
  int noise_suppress_level = 6;
  int echo_suppress_level = 30;
  QString duid;
  QString consolenet_auth_token;
  QString consolenet_account_id;
  uint16_t dpad_touch_increment = 30;
  uint32_t dpad_touch_shortcut1 = 0x100;
  uint32_t dpad_touch_shortcut2 = 0x200;
  uint32_t dpad_touch_shortcut3 = 0x40;
  uint32_t dpad_touch_shortcut4 = 0;
  bool product_session = false;
  bool restricted_input = false;
  bool gateway = false;
  bool adaptive_video = false;
  uint8_t quality_mode = 1;  // 1 automatic, 2 manual, 3 automatic under a per-PC cap
  QString fingerprint;
  qint64 game_id = 0;

  // Gathers the stream's parameters from the profile's settings (not null) and the arguments;
  // names the stream's log file (rotating the old ones).
  StreamSessionConnectInfo(Settings *settings, VexlinTarget target, QString host, QString nickname,
                           QByteArray regist_key, QByteArray morning, QString initial_login_pin, QString duid,
                           bool auto_regist, bool fullscreen, bool zoom, bool stretch);
  // A value with every field at its default and no log file; the stream tests fill it by hand.
  StreamSessionConnectInfo() = default;
};
