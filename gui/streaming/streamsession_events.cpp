// The stream session's core events and callbacks: connected and quit with the quit retry,
// console feedback intensities, error-correction failures, stream parameters, the decoder's
// frame announcements, the audio header hand-over and the 200 ms statistics.
// Event, the callbacks and the sample wrapper run on core threads; everything queued from
// them, the retry and the statistics run on the GUI thread.
#include <QMetaObject>
#include <QThread>

#include <cmath>
#include <cstring>

#include "clocktimer.h"
#include "exception.h"
#include "streamsession.h"
#include "vexlin/packetstats.h"

namespace {

constexpr uint64_t kQuitRetryDelayMs = 6666;
constexpr uint64_t kQuitRetryWindowMs = 19999;
constexpr size_t kLossSamples = 11;

bool DiffersOrNaN(double a, double b) { return std::isnan(a) || std::isnan(b) || a != b; }

}  // namespace

void StreamSession::Event(vexlin_event_t *event) {
  switch (event->type) {
    case VEXLIN_EVENT_CONNECTED:
      start_clock_us_.store(0);
      connected_.store(true);
      emit ConnectedChanged();
      break;
    case VEXLIN_EVENT_LOGIN_PIN_REQUEST:
      emit LoginPINRequested(event->login_pin_request.pin_incorrect);
      break;
    case VEXLIN_EVENT_HOLEPUNCH:
      emit DataHolepunchProgress(event->data_holepunch.finished);
      break;
    case VEXLIN_EVENT_REGIST:
      if (event->registered_host) emit AutoRegistSucceeded(*event->registered_host);
      break;
    case VEXLIN_EVENT_NICKNAME_RECEIVED:
      emit NicknameReceived(QString::fromUtf8(event->server_nickname,
                                              static_cast<qsizetype>(strnlen(event->server_nickname, VEXLIN_NICKNAME_SIZE))));
      break;
    case VEXLIN_EVENT_RUMBLE:
    case VEXLIN_EVENT_TRIGGER_EFFECTS:
    case VEXLIN_EVENT_MOTION_RESET:
    case VEXLIN_EVENT_LED_COLOR:
    case VEXLIN_EVENT_PLAYER_INDEX:
      PadFeedbackEvent(event);
      break;
    case VEXLIN_EVENT_QUIT:
      HandleQuit(event->quit.reason, event->quit.reason_str);
      break;
    case VEXLIN_EVENT_HAPTIC_INTENSITY:
      HandleIntensity(false, static_cast<uint32_t>(event->intensity));
      break;
    case VEXLIN_EVENT_TRIGGER_INTENSITY:
      HandleIntensity(true, static_cast<uint32_t>(event->intensity));
      break;
    case VEXLIN_EVENT_FEC_FAILURE:
      HandleFecFailure(event->fec_failure.idr_requested);
      break;
    case VEXLIN_EVENT_VIDEO_PROFILE:
      HandleStreamParameters(event->video_profile.server_type, event->video_profile.profile);
      break;
    default:  // the console keyboard and kinds we do not know
      break;
  }
}

// The quit event: a stream that never connected is started again within about 20 s of its
// first start, unless the user stopped it, the console shut it down or it is a service session.
void StreamSession::HandleQuit(VexlinQuitReason reason, const char *reason_str) {
  quit_seen_.store(true);
  const uint64_t elapsed = StartClockElapsedMs();
  const QString text = reason_str ? QString::fromUtf8(reason_str) : QString();
  if (!connected_.load() && !product_session_ && reason != VEXLIN_QUIT_REASON_STOPPED &&
      reason != VEXLIN_QUIT_REASON_STREAM_CONNECTION_REMOTE_SHUTDOWN && !holepunch_session_ &&
      elapsed <= kQuitRetryWindowMs) {
    VEXLIN_LOGI(GetVexlinLog(), "Session quit before connecting, retrying in %llu ms",
                static_cast<unsigned long long>(kQuitRetryDelayMs));
    QMetaObject::invokeMethod(this, [this, reason, text] {
      ClockSingleShot(this, kQuitRetryDelayMs, [this, reason, text] { RetryStart(reason, text); });
    });
    return;
  }
  connected_.store(false);
  emit ConnectedChanged();
  emit SessionQuit(reason, text);
}

// GUI thread. A failing restart reports the quit that the retry held back.
void StreamSession::RetryStart(VexlinQuitReason reason, const QString &reason_str) {
  if (thread_needs_join_) {
    vexlin_session_join(session_);
    thread_needs_join_ = false;
  }
  try {
    if (!RenewCoreSession()) throw VexlinException(QStringLiteral("Streaming session initialization failed"));
    Start();
  } catch (const VexlinException &e) {
    VEXLIN_LOGE(GetVexlinLog(), "Retrying the session failed: %s", e.what());
    connected_.store(false);
    emit ConnectedChanged();
    emit SessionQuit(reason, reason_str);
  }
}

void StreamSession::HandleIntensity(bool trigger, uint32_t level) {
  if (trigger) {
    static const int kTrigger[] = {-1, 0x00, 0x60, 0x90};
    if (level < 4) trigger_intensity_.store(kTrigger[level]);
  } else {
    static const int kHaptics[] = {-1, 0, 2, 3};
    static const float kGain[] = {0.0f, 1.0f, 0.5f, 0.33f};
    if (level < 4) {
      haptics_intensity_.store(kHaptics[level]);
      rumble_gain_.store(kGain[level]);
    }
  }
  const int t = trigger_intensity_.load();
  const int h = haptics_intensity_.load();
  const uint8_t byte = static_cast<uint8_t>((t < 0 ? 0xF0 : t) | (h < 0 ? 0x0F : h));
  emit HapticPadIntensityChanged(byte);
}

void StreamSession::HandleFecFailure(bool idr_requested) {
  if (idr_requested) {
    VEXLIN_LOGW(GetVexlinLog(), "Video FEC failure, waiting for requested IDR");
  } else {
    VEXLIN_LOGW(GetVexlinLog(), "Video FEC failure, retrying IDR request after send failure");
    RequestIDR();
  }
  emit FecFailure();
}

void StreamSession::HandleStreamParameters(int32_t server_type, const vexlin_connect_video_profile_t &profile) {
  {
    std::lock_guard<std::recursive_mutex> lock(decoder_mutex_);
    if (decoder_ && decoder_ready_) {
      // The codec is read as a number: a value outside the enumeration is no decoder's.
      int32_t codec = 0;
      std::memcpy(&codec, &profile.codec, sizeof codec);
      bool ready = true;
      if (codec != static_cast<int32_t>(decoder_codec_)) {
        if (codec >= VEXLIN_CODEC_H264 && codec <= VEXLIN_CODEC_H265_HDR) {
          ready = RebuildDecoder(static_cast<VexlinCodec>(codec), profile.max_fps);
        } else {
          VEXLIN_LOGE(GetVexlinLog(), "Codec %d not available", static_cast<int>(codec));
          ReleaseDecoder();
          ready = false;
        }
      }
      if (ready) {
        vexlin_ffmpeg_decoder_set_fps(decoder_.get(), profile.max_fps);
      } else {
        // Video is dropped from now on (the sample wrapper sees no ready decoder) and the stream ends.
        QMetaObject::invokeMethod(this, [this] { Stop(); }, Qt::QueuedConnection);
      }
    }
  }
  {
    QMutexLocker lock(&quality_mutex_);
    if (server_type == 0) {
      stream_capabilities_ = {0, 720, 60, QString()};
    } else if (server_type == 1 || server_type == 2) {
      stream_capabilities_ = {server_type, 1080, 60, QString()};
    } else {
      stream_capabilities_ = {-1, 720, 30, QString()};
    }
    effective_profile_ = profile;
  }
  emit EffectiveQualityChanged();
}

bool StreamSession::VideoSample(uint8_t *data, size_t size, int32_t frames_lost, bool frame_recovered) {
  video_frames_received_.fetch_add(1);
  video_bytes_received_.fetch_add(size);
  std::lock_guard<std::recursive_mutex> lock(decoder_mutex_);
  if (!decoder_ready_) return true;
  return vexlin_ffmpeg_decoder_video_sample_cb(data, size, frames_lost, frame_recovered, decoder_.get());
}

vexlin_ffmpeg_frame_t StreamSession::PullFrame(int32_t *frames_lost) {
  std::lock_guard<std::recursive_mutex> lock(decoder_mutex_);
  if (!decoder_ready_) {
    if (frames_lost) *frames_lost = 0;
    return vexlin_ffmpeg_frame_t{};
  }
  return vexlin_ffmpeg_decoder_pull_frame(decoder_.get(), frames_lost);
}

bool StreamSession::HasFfmpegDecoder() {
  std::lock_guard<std::recursive_mutex> lock(decoder_mutex_);
  return decoder_ready_;
}

void StreamSession::TriggerFfmpegFrameAvailable() {
  emit FfmpegFrameAvailable();
  const double measured = vexlin_session_measured_bitrate_mbps(session_);
  if (DiffersOrNaN(measured, measured_bitrate_.load())) {
    measured_bitrate_.store(measured);
    emit MeasuredBitrateChanged();
  }
}

void StreamSession::CantDisplayMessage(bool cant_display) {
  cant_display_.store(cant_display);
  emit CantDisplayChanged(cant_display);
}

bool StreamSession::RequestIDR() {
  const VexlinErrorCode err = vexlin_session_request_idr(session_);
  if (err != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGW(GetVexlinLog(), "StreamSession failed to request IDR frame: %s", vexlin_error_string(err));
    return false;
  }
  vexlin_session_set_waiting_for_idr(session_);
  return true;
}

bool StreamSession::SendGatewayFrame(const uchar *data, qulonglong size, ushort width, ushort height) {
  if (!connected_.load() || !gateway_frames_ || !data || size == 0) return false;
  return vexlin_session_send_gateway_frame(session_, data, static_cast<size_t>(size), width, height) ==
         VEXLIN_ERR_SUCCESS;
}

QString StreamSession::GetEffectiveQuality() const {
  QMutexLocker lock(&quality_mutex_);
  return QStringLiteral("%1p / %2 FPS / %3 Mbps")
      .arg(effective_profile_.height)
      .arg(effective_profile_.max_fps)
      .arg(effective_profile_.bitrate / 1000);
}

int StreamSession::GetStreamMaxHeight() const {
  QMutexLocker lock(&quality_mutex_);
  return stream_capabilities_.maxHeight;
}

int StreamSession::GetStreamMaxFps() const {
  QMutexLocker lock(&quality_mutex_);
  return stream_capabilities_.maxFps;
}

void StreamSession::StatisticsTick() {
  if (static_cast<size_t>(loss_samples_.size()) >= kLossSamples) loss_samples_.removeFirst();
  loss_samples_.append(vexlin_packet_stats_loss(vexlin_session_packet_stats(session_)));
  double mean = 0.0;
  for (double sample : loss_samples_) mean += sample / static_cast<double>(loss_samples_.size());
  if (DiffersOrNaN(mean, average_packet_loss_)) {
    average_packet_loss_ = mean;
    emit AveragePacketLossChanged();
  }
  // The stream thread holds the connection's lock while it handles the stream information, and
  // there it waits for the GUI thread to open the audio device: a tick that waited for the lock
  // would never let that happen. A busy lock skips this reading; the total is read at the next tick.
  int total = 0;
  if (!vexlin_session_frames_lost_total(session_, &total)) return;
  if (total > last_frames_lost_total_) {
    frames_lost_ += total - last_frames_lost_total_;
    emit FramesLostChanged();
  }
  last_frames_lost_total_ = total;
}

// ---- Audio output ----

// Core thread: the GUI thread opens the device while this thread waits, unless the session is
// being torn down, which wakes the wait and makes later calls return at once.
void StreamSession::AudioSettingsArrived(unsigned int channels, unsigned int rate) {
  if (QThread::currentThread() == thread()) {
    InitAudio(channels, rate);
    return;
  }
  std::unique_lock<std::mutex> lock(audio_init_mutex_);
  if (tearing_down_) return;
  const uint64_t ticket = ++audio_init_requested_;
  QMetaObject::invokeMethod(
      this,
      [this, channels, rate] {
        InitAudio(channels, rate);
        std::lock_guard<std::mutex> done(audio_init_mutex_);
        ++audio_init_generation_;
        audio_init_cond_.notify_all();
      },
      Qt::QueuedConnection);
  ++audio_init_waiters_;
  audio_init_cond_.wait(lock, [this, ticket] { return tearing_down_ || audio_init_generation_ >= ticket; });
  --audio_init_waiters_;
  audio_init_cond_.notify_all();
}

void StreamSession::InitAudio(unsigned int channels, unsigned int rate) {
  audio_out_.StopDrainThread();
  const bool first = !audio_initialised_;
  audio_initialised_ = true;
  // Unmuting at start happens once per stream, never as a toggle back to muted.
  if (first && start_mic_unmuted_ && GetMuted()) ToggleMute();
  audio_out_.Open(channels, rate);
}

void StreamSession::PushAudioFrame(int16_t *samples, unsigned long long frames) {
  audio_out_.PushFrame(samples, frames);
}

void StreamSession::SetMuted(bool muted) {
  if (muted != GetMuted()) ToggleMute();
}

void StreamSession::ToggleMute() { mic_->ToggleMute(audio_initialised_); }
