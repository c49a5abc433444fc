// The address test and the chord masks of the connect info.
#include "streamsessionconnectinfo.h"
#include "vexlin/rpversion.h"

#include <QSettings>

#include "settings/sessionlog.h"
#include "settings/settings.h"

#include <QMutex>
#include <QThread>

namespace {


// The log file names carry milliseconds: two connect infos built within one would share a file.
// A name already handed out in this process waits for the next millisecond.
QString UniqueLogFilename() {
  static QMutex mutex;
  static QString last;
  QMutexLocker lock(&mutex);
  QString name = CreateLogFilename();
  for (int i = 0; i < 20 && !name.isEmpty() && name == last; ++i) {
    QThread::usleep(500);
    name = CreateLogFilename();
  }
  last = name;
  return name;
}

}  // namespace

bool StreamSessionHostIsLocal(const QString &host) {
  if (host.contains(QLatin1Char('.'))) {
    if (host.startsWith(QLatin1String("10.")) || host.startsWith(QLatin1String("192.168."))) return true;
    for (int second = 16; second <= 31; ++second) {
      if (host.startsWith(QStringLiteral("172.%1.").arg(second))) return true;
    }
    return false;
  }
  if (host.contains(QLatin1Char(':'))) {
    return host.startsWith(QLatin1String("FC"), Qt::CaseInsensitive) ||
           host.startsWith(QLatin1String("FD"), Qt::CaseInsensitive);
  }
  return false;
}

uint32_t StreamSessionDpadShortcutMask(int value) {
  if (value < 1 || value > 32) return 0;
  return 1u << (value - 1);
}

StreamSessionConnectInfo::StreamSessionConnectInfo(Settings *settings, VexlinTarget target, QString host,
                                                   QString nickname, QByteArray regist_key, QByteArray morning,
                                                   QString initial_login_pin, QString duid, bool auto_regist,
                                                   bool fullscreen, bool zoom, bool stretch)
    : settings(settings),
      target(target),
      host(std::move(host)),
      nickname(std::move(nickname)),
      regist_key(std::move(regist_key)),
      morning(std::move(morning)),
      initial_login_pin(std::move(initial_login_pin)),
      fullscreen(fullscreen),
      zoom(zoom),
      stretch(stretch),
      auto_regist(auto_regist),
      duid(std::move(duid)) {
  QSettings *store = settings->GetProfileStore();
  key_map = settings->GetControllerMappingForDecoding();
  decoder = settings->GetDecoder();
  hw_decoder = settings->GetHardwareDecoder();
  audio_out_device = settings->GetAudioOutDevice();
  audio_in_device = settings->GetAudioInDevice();
  log_level_mask = static_cast<uint32_t>(settings->GetLogLevelMask());
  log_sanitize = store->value(QStringLiteral("settings/log_sanitize"), true).toBool();
  log_file = UniqueLogFilename();

  const bool gen5 = vexlin_target_is_gen5(target);
  const bool local = this->duid.isEmpty() && StreamSessionHostIsLocal(this->host);
  if (local) {
    video_profile = gen5 ? settings->GetVideoProfileLocalGen5() : settings->GetVideoProfileLocalGen4();
    bitrate = gen5 ? settings->GetBitrateLocalGen5() : settings->GetBitrateLocalGen4();
  } else {
    video_profile = gen5 ? settings->GetVideoProfileRemoteGen5() : settings->GetVideoProfileRemoteGen4();
    bitrate = gen5 ? settings->GetBitrateRemoteGen5() : settings->GetBitrateRemoteGen4();
  }

  packet_loss_max = static_cast<double>(settings->GetPacketLossReportedMax());
  audio_buffer_size = settings->GetAudioBufferSize();
  audio_volume = settings->GetAudioVolume();
  keyboard_enabled = settings->GetKeyboardEnabled();
  mouse_touch_enabled = settings->GetMouseTouchEnabled();
  hapticpad = true;
  haptic_override = store->value(QStringLiteral("settings/haptic_override"), 1.0).toFloat();
  audio_video_disabled = store->value(QStringLiteral("settings/audio_video_disabled"), 0).toInt();
  rumble_haptics_intensity = settings->GetRumbleHapticsIntensity();
  buttons_by_pos = store->value(QStringLiteral("settings/buttons_by_pos"), false).toBool();
  idr_on_fec_failure = store->value(QStringLiteral("settings/idr_on_fec_failure"), false).toBool();
  start_mic_unmuted = store->value(QStringLiteral("settings/start_mic_unmuted"), false).toBool();
  port_guessing = settings->GetPortGuessingEnabled();
  port_guess_count = settings->GetPortGuessCount();
  port_guess_socket_count = settings->GetPortGuessSocketCount();
  speech_processing = settings->GetSpeechProcessingEnabled();
  noise_suppress_level = settings->GetNoiseSuppressLevel();
  echo_suppress_level = settings->GetEchoSuppressLevel();
  consolenet_auth_token = settings->GetConsoleNetAuthToken();
  consolenet_account_id = settings->GetConsoleNetAccountId();
  dpad_touch_increment = settings->GetDpadTouchEnabled() ? settings->GetDpadTouchIncrement() : 0;
  dpad_touch_shortcut1 = StreamSessionDpadShortcutMask(static_cast<int>(settings->GetDpadTouchShortcut1()));
  dpad_touch_shortcut2 = StreamSessionDpadShortcutMask(static_cast<int>(settings->GetDpadTouchShortcut2()));
  dpad_touch_shortcut3 = StreamSessionDpadShortcutMask(static_cast<int>(settings->GetDpadTouchShortcut3()));
  dpad_touch_shortcut4 = StreamSessionDpadShortcutMask(static_cast<int>(settings->GetDpadTouchShortcut4()));
}
