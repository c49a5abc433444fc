// The stream session's construction, start, stop, teardown and the commands that go straight
// to the core session. Events and callbacks: streamsession_events.cpp.
#include "streamsession.h"
#include "vexlin/rpversion.h"

#include <QThread>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "controller.h"
#include "controllermanager.h"
#include "exception.h"
#include "platform/clock.h"
#include "vantro_transport.h"
#include "vexlin/holepunch.h"
#include "vexlin/holepunch_offer.h"
#include "vexlin/holepunch_punch.h"

namespace {

constexpr int kEchoFrameSamples = 480;
constexpr int kEchoFilterSamples = 4800;
constexpr int kSpeechRate = 48000;
constexpr int kStatisticsIntervalMs = 200;
constexpr int kQualityIntervalMs = 1000;

void EventCb(vexlin_event_t *event, void *user) { static_cast<StreamSession *>(user)->Event(event); }

void CantDisplayCb(void *user, bool cant_display) {
  static_cast<StreamSession *>(user)->CantDisplayMessage(cant_display);
}

void FfmpegFrameCb(vexlin_ffmpeg_decoder_t *, void *user) {
  static_cast<StreamSession *>(user)->TriggerFfmpegFrameAvailable();
}

void AudioSettingsCb(uint32_t channels, uint32_t rate, void *user) {
  static_cast<StreamSession *>(user)->AudioSettingsArrived(channels, rate);
}

void AudioFrameCb(int16_t *buf, size_t samples_count, void *user) {
  static_cast<StreamSession *>(user)->PushAudioFrame(buf, samples_count);
}

void HapticsFrameCb(uint8_t *buf, size_t size, void *user) {
  static_cast<StreamSession *>(user)->PushHapticsFrame(buf, size);
}

bool VideoSampleCb(uint8_t *data, size_t size, int32_t frames_lost, bool frame_recovered, void *user) {
  return static_cast<StreamSession *>(user)->VideoSample(data, size, frames_lost, frame_recovered);
}

}  // namespace

StreamSession::StreamSession(const StreamSessionConnectInfo &connect_info, QObject *parent)
    : QObject(parent),
      log_(this, connect_info.log_level_mask, connect_info.log_file, connect_info.log_sanitize),
      audio_out_(log_.GetVexlinLog(), connect_info.audio_out_device, connect_info.audio_buffer_size,
                 connect_info.audio_volume),
      haptics_(log_.GetVexlinLog(), HapticsHooks(), this),
      input_(log_.GetVexlinLog(), InputHooks(), this) {
  const uint64_t handle = VantroLinuxActiveHandle();
  if (handle == 0 || !connect_info.duid.isEmpty() || connect_info.auto_regist) {
    throw VexlinException(QStringLiteral("An authorized private transport is required"));
  }
  try {
    const bool gen5 = vexlin_target_is_gen5(connect_info.target);
    stream_capabilities_ = connect_info.stream_capabilities;
    effective_profile_ = connect_info.video_profile;
    decoder_codec_ = gen5 ? connect_info.video_profile.codec : VEXLIN_CODEC_H264;
    port_guessing_ = connect_info.port_guessing;
    port_guess_count_ = connect_info.port_guess_count;
    port_guess_socket_count_ = connect_info.port_guess_socket_count;
    packet_loss_max_ = connect_info.packet_loss_max;

    InitDecoder(connect_info);

    start_mic_unmuted_ = connect_info.start_mic_unmuted;
    product_session_ = connect_info.product_session;
    restricted_input_ = connect_info.restricted_input;

    vexlin_opus_decoder_init(&opus_decoder_, log_.GetVexlinLog());
    opus_decoder_ready_ = true;
    vexlin_opus_encoder_init(&opus_encoder_, log_.GetVexlinLog());
    opus_encoder_ready_ = true;
    if (connect_info.speech_processing) InitSpeech(connect_info);
    InitMicrophone(connect_info);

    host_ = connect_info.host;

    // The registration data is checked before any of it is copied.
    if (connect_info.regist_key.size() != VEXLIN_SESSION_AUTH_SIZE) {
      throw VexlinException(QStringLiteral("RegistKey invalid"));
    }
    if (connect_info.morning.size() != VEXLIN_SESSION_AUTH_SIZE) {
      throw VexlinException(QStringLiteral("Morning invalid"));
    }
    input_.Init(connect_info);
    core_host_ = connect_info.host.toUtf8();
    vexlin_connect_info_t &info = core_info_;
    info.gen5 = gen5;
    info.host = core_host_.constData();
    std::memcpy(info.regist_key, connect_info.regist_key.constData(), VEXLIN_SESSION_AUTH_SIZE);
    std::memcpy(info.morning, connect_info.morning.constData(), VEXLIN_SESSION_AUTH_SIZE);
    info.video_profile = connect_info.video_profile;
    info.adaptive_stream = connect_info.adaptive_video;
    info.enable_keyboard = false;
    info.enable_hapticpad = connect_info.hapticpad;
    info.audio_video_disabled = static_cast<uint32_t>(connect_info.audio_video_disabled);
    info.auto_regist = connect_info.auto_regist;
    info.holepunch_session = nullptr;
    info.packet_loss_max = connect_info.packet_loss_max;
    info.idr_on_fec_failure = connect_info.idr_on_fec_failure;
    info.gateway_frames = connect_info.gateway;
    info.tunnel_handle = handle;

    gen5_ = info.gen5;
    hapticpad_ = info.enable_hapticpad;
    adaptive_stream_ = info.adaptive_stream;
    gateway_frames_ = info.gateway_frames;
    VexlinErrorCode err = VEXLIN_ERR_SUCCESS;
    session_ = vexlin_session_new(&info, log_.GetVexlinLog(), &err);
    if (!session_) {
      throw VexlinException(QStringLiteral("Streaming session initialization failed: ") +
                            QString::fromUtf8(vexlin_error_string(err)));
    }
    InstallCallbacks();

    if (gateway_frames_) {
      quality_.profile = connect_info.video_profile;
      quality_.quality_mode = connect_info.quality_mode;
      quality_.fingerprint = connect_info.fingerprint;
      quality_timer_ = new QTimer(this);
      quality_timer_->setInterval(kQualityIntervalMs);
      connect(quality_timer_, &QTimer::timeout, this, &StreamSession::QualityTick);
      quality_timer_->start();
    }

    statistics_timer_ = new QTimer(this);
    statistics_timer_->setInterval(kStatisticsIntervalMs);
    connect(statistics_timer_, &QTimer::timeout, this, &StreamSession::StatisticsTick);
    statistics_timer_->start();

    audio_out_.StartDrainThread();

    haptics_.SetGain(connect_info.haptic_override);
    if (connect_info.hapticpad) {
      InitHaptics();
      haptics_.SetRumbleIntensity(static_cast<int>(connect_info.rumble_haptics_intensity));
      ConnectRumbleHaptics();
    }

    ControllerManager *pads = ControllerManager::GetInstance();
    connect(pads, &ControllerManager::AvailableControllersUpdated, this, &StreamSession::UpdateGamepads);
    connect(this, &StreamSession::HapticPadIntensityChanged, pads, &ControllerManager::SetHapticPadIntensity);
    if (connect_info.buttons_by_pos) pads->SetButtonsByPos();
    UpdateGamepads();
  } catch (...) {
    ReleaseControllers();
    ReleaseCore();
    throw;
  }
}

void StreamSession::InitDecoder(const StreamSessionConnectInfo &connect_info) {
  decoder_ = std::make_unique<vexlin_ffmpeg_decoder_t>();
  *decoder_ = vexlin_ffmpeg_decoder_t{};
  vexlin_log_sniffer_t sniffer{};
  vexlin_log_sniffer_init(&sniffer, VEXLIN_LOG_ALL, log_.GetVexlinLog());
  const QByteArray hw = connect_info.hw_decoder.toUtf8();
  const VexlinErrorCode err =
      vexlin_ffmpeg_decoder_init(decoder_.get(), &sniffer.sniff_log, decoder_codec_,
                                 connect_info.video_profile.max_fps, hw.isEmpty() ? nullptr : hw.constData(),
                                 connect_info.hw_device_ctx, FfmpegFrameCb, this);
  if (err != VEXLIN_ERR_SUCCESS) {
    const QString captured = QString::fromUtf8(sniffer.buf ? sniffer.buf : "");
    vexlin_log_sniffer_fini(&sniffer);
    decoder_.reset();
    throw VexlinException(QStringLiteral("Failed to initialize FFMPEG Decoder:\n") + captured);
  }
  vexlin_log_sniffer_fini(&sniffer);
  decoder_->log = log_.GetVexlinLog();
  decoder_ready_ = true;
}

// Decoder lock held.
void StreamSession::ReleaseDecoder() {
  if (decoder_ready_) vexlin_ffmpeg_decoder_fini(decoder_.get());
  decoder_ready_ = false;
}

// Decoder lock held. A decoder for the stream's new codec; false (and no decoder) on failure.
bool StreamSession::RebuildDecoder(VexlinCodec codec, uint32_t max_fps) {
  ReleaseDecoder();
  *decoder_ = vexlin_ffmpeg_decoder_t{};
  decoder_ready_ = vexlin_ffmpeg_decoder_init(decoder_.get(), log_.GetVexlinLog(), codec, max_fps, nullptr, nullptr,
                                              FfmpegFrameCb, this) == VEXLIN_ERR_SUCCESS;
  decoder_codec_ = codec;
  return decoder_ready_;
}

void StreamSession::InitSpeech(const StreamSessionConnectInfo &connect_info) {
  speech_processing_ = true;
  echo_state_ = speex_echo_state_init(kEchoFrameSamples, kEchoFilterSamples);
  preprocess_state_ = speex_preprocess_state_init(kEchoFrameSamples, kSpeechRate);
  speex_preprocess_ctl(preprocess_state_, SPEEX_PREPROCESS_SET_ECHO_STATE, echo_state_);
  int noise = -connect_info.noise_suppress_level;
  speex_preprocess_ctl(preprocess_state_, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &noise);
  speex_preprocess_ctl(preprocess_state_, SPEEX_PREPROCESS_GET_NOISE_SUPPRESS, &noise);
  VEXLIN_LOGI(log_.GetVexlinLog(), "Noise suppress level is %i dB", noise);
  int echo = -connect_info.echo_suppress_level;
  speex_preprocess_ctl(preprocess_state_, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS, &echo);
  speex_preprocess_ctl(preprocess_state_, SPEEX_PREPROCESS_GET_ECHO_SUPPRESS, &echo);
  VEXLIN_LOGI(log_.GetVexlinLog(), "Echo suppress level is %i dB", echo);
  VEXLIN_LOGI(log_.GetVexlinLog(), "Started microphone echo cancellation and noise suppression");
}

void StreamSession::InitMicrophone(const StreamSessionConnectInfo &connect_info) {
  Microphone::Hooks hooks;
  hooks.encode = [this](const int16_t *frame) {
    std::lock_guard<std::mutex> lock(mic_send_mutex_);
    vexlin_opus_encoder_frame(frame, &opus_encoder_);
  };
  hooks.connect = [this] { vexlin_session_connect_microphone(session_); };
  hooks.toggle = [this](bool muted) { vexlin_session_toggle_microphone(session_, muted); };
  hooks.mute_light = [this](bool muted) {
    for (Controller *c : controllers_) c->SetHapticpadMic(muted);
  };
  hooks.muted_changed = [this] { emit MutedChanged(); };
  mic_ = std::make_unique<Microphone>(this, log_.GetVexlinLog(), connect_info.audio_in_device,
                                      connect_info.audio_buffer_size, echo_state_, preprocess_state_,
                                      std::move(hooks));
  if (speech_processing_) audio_out_.SetEchoStep([this](const QByteArray &frame) { return mic_->PushEcho(frame); });
}

void StreamSession::InstallCallbacks() {
  const vexlin_display_sink_t display_sink{this, CantDisplayCb};
  vexlin_session_set_display_sink(session_, &display_sink);
  opus_decoder_.settings_cb = AudioSettingsCb;
  opus_decoder_.frame_cb = AudioFrameCb;
  opus_decoder_.cb_user = this;
  vexlin_audio_sink_t audio_sink{};
  vexlin_opus_decoder_get_sink(&opus_decoder_, &audio_sink);
  vexlin_session_set_audio_sink(session_, &audio_sink);
  vexlin_audio_header_t mic_header{};
  vexlin_audio_header_set(&mic_header, 2, 16, 48000, 480);
  vexlin_opus_encoder_header(&mic_header, &opus_encoder_, gen5_, vexlin_session_takion(session_));
  if (hapticpad_) {
    const vexlin_audio_sink_t haptics_sink{this, nullptr, HapticsFrameCb};
    vexlin_session_set_haptics_sink(session_, &haptics_sink);
  }
  vexlin_session_set_video_sample_cb(session_, VideoSampleCb, this);
  vexlin_session_set_event_cb(session_, EventCb, this);
}

// GUI thread, the old session's thread joined. A fresh core session from the same connect info
// in place of the old one: a session that has quit keeps what its run left (a failed control
// channel, the session id it received), which would end a restart at once. False, with the old
// session kept, when the new one cannot be made.
bool StreamSession::RenewCoreSession() {
  VexlinErrorCode err = VEXLIN_ERR_SUCCESS;
  vexlin_session_t *fresh = vexlin_session_new(&core_info_, log_.GetVexlinLog(), &err);
  if (!fresh) {
    VEXLIN_LOGE(log_.GetVexlinLog(), "Streaming session initialization failed: %s", vexlin_error_string(err));
    return false;
  }
  vexlin_session_t *old = session_;
  {
    std::lock_guard<std::mutex> lock(mic_send_mutex_);
    session_ = fresh;
    InstallCallbacks();
  }
  vexlin_session_free(old);
  return true;
}

// Releases what construction made, in the teardown's order; also the refusal path of the
// constructor, where no destructor runs.
void StreamSession::ReleaseCore() {
  audio_out_.SetEchoStep({});
  mic_.reset();
  if (holepunch_session_) {
    vexlin_holepunch_session_fini(holepunch_session_);
    free(holepunch_session_);
    holepunch_session_ = nullptr;
  }
  vexlin_session_free(session_);
  session_ = nullptr;
  std::fill(std::begin(core_info_.regist_key), std::end(core_info_.regist_key), '\0');
  std::fill(std::begin(core_info_.morning), std::end(core_info_.morning), uint8_t{0});
  if (opus_decoder_ready_) vexlin_opus_decoder_fini(&opus_decoder_);
  if (opus_encoder_ready_) vexlin_opus_encoder_fini(&opus_encoder_);
  opus_decoder_ready_ = opus_encoder_ready_ = false;
  if (preprocess_state_) speex_preprocess_state_destroy(preprocess_state_);
  if (echo_state_) speex_echo_state_destroy(echo_state_);
  preprocess_state_ = nullptr;
  echo_state_ = nullptr;
  std::lock_guard<std::recursive_mutex> lock(decoder_mutex_);
  ReleaseDecoder();
  decoder_.reset();
}

StreamSession::~StreamSession() {
  // A core thread waiting for the GUI thread to open the audio device returns at once from now.
  {
    std::unique_lock<std::mutex> lock(audio_init_mutex_);
    tearing_down_ = true;
    audio_init_cond_.notify_all();
    audio_init_cond_.wait(lock, [this] { return audio_init_waiters_ == 0; });
  }
  if (mic_) mic_->StopCapture();
  audio_out_.Close();
  if (mic_) mic_->Close();
  log_.PrepareShutdown();
  if (thread_needs_join_) {
    // Deleting a running stream never waits on the console.
    if (!quit_seen_.load()) vexlin_session_stop(session_);
    vexlin_session_join(session_);
    thread_needs_join_ = false;
  }
  ReleaseControllers();
  DisconnectHaptics();
  ReleaseCore();
}

void StreamSession::Start() {
  if (start_clock_us_.load() == 0) start_clock_us_.store(platform::clock_now_us() | 1);
  quit_seen_.store(false);
  if (vexlin_session_start(session_) != VEXLIN_ERR_SUCCESS) {
    throw VexlinException(QStringLiteral("Streaming session start failed"));
  }
  started_ = true;
  thread_needs_join_ = true;
}

void StreamSession::Stop() {
  if (mic_) mic_->StopCapture();
  vexlin_session_stop(session_);
}

void StreamSession::GoHome() { vexlin_session_go_home(session_); }

void StreamSession::SetLoginPIN(const QString &pin) {
  const QByteArray bytes = pin.toUtf8();
  vexlin_session_set_login_pin(session_, reinterpret_cast<const uint8_t *>(bytes.constData()),
                               static_cast<size_t>(bytes.size()));
}

uint64_t StreamSession::StartClockElapsedMs() const {
  const uint64_t start = start_clock_us_.load();
  if (start == 0) return UINT64_MAX;
  return (platform::clock_now_us() - (start & ~uint64_t{1})) / 1000;
}

int StreamSession::InitiateConsoleNetConnection(const QString &token) {
  const QByteArray text = token.toUtf8();
  holepunch_session_ = vexlin_holepunch_session_init(text.constData(), log_.GetVexlinLog());
  if (!holepunch_session_) {
    VEXLIN_LOGE(log_.GetVexlinLog(), "!! Failed to initialize session");
    return VEXLIN_ERR_MEMORY;
  }
  vexlin_holepunch_session_force_port_guessing(holepunch_session_, port_guessing_);
  vexlin_holepunch_session_set_port_guessing_ports(holepunch_session_, port_guess_count_);
  vexlin_holepunch_session_set_port_guessing_socks(holepunch_session_, port_guess_socket_count_);
  return VEXLIN_ERR_SUCCESS;
}

int StreamSession::ConnectConsoleNetConnection(const QString &duid, bool gen5) {
  vexlin_log_t *log = log_.GetVexlinLog();
  if (!holepunch_session_) return VEXLIN_ERR_UNINITIALIZED;
  const QByteArray duid_text = duid.toUtf8();
  VEXLIN_LOGI(log, "Duid: %s", duid_text.constData());
  const QByteArray uid = QByteArray::fromHex(duid_text);
  if (uid.size() != VEXLIN_HOLEPUNCH_DUID_SIZE) {
    VEXLIN_LOGE(log, "!! Invalid device id");
    return VEXLIN_ERR_INVALID_DATA;
  }
  VexlinErrorCode err = vexlin_holepunch_upnp_discover(holepunch_session_);
  if (err != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(log, "!! Failed to run upnp discovery");
    return err;
  }
  err = vexlin_holepunch_session_create(holepunch_session_);
  if (err != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(log, "!! Failed to create session");
    return err;
  }
  err = holepunch_session_create_offer(holepunch_session_);
  if (err != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(log, "!! Failed to create offer msg for ctrl connection");
    return err;
  }
  err = vexlin_holepunch_session_start(holepunch_session_, reinterpret_cast<const uint8_t *>(uid.constData()),
                                       gen5 ? VEXLIN_HOLEPUNCH_CONSOLE_TYPE_GEN5 : VEXLIN_HOLEPUNCH_CONSOLE_TYPE_GEN4);
  if (err != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(log, "!! Failed to start session");
    return err;
  }
  err = vexlin_holepunch_session_punch_hole(holepunch_session_, VEXLIN_HOLEPUNCH_PORT_CTRL);
  if (err != VEXLIN_ERR_SUCCESS) VEXLIN_LOGE(log, "!! Failed to punch hole for control connection.");
  return err;
}

void StreamSession::CancelConsoleNetConnection(bool stop_thread) {
  if (holepunch_session_) vexlin_holepunch_main_thread_cancel(holepunch_session_, stop_thread);
}
