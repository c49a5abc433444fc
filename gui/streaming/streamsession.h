// One running stream: a core session with its video decoder, audio output, microphone encoder,
// echo canceller and session log, turned into Qt signals and properties.
//
// Threads: construction, Start, Stop, the commands and the destructor run on the GUI thread.
// The core calls the installed callbacks on its own threads (session, control, stream and
// decode threads); what they change for the interface reaches the GUI thread as queued signals.
//
// Locks: `quality_mutex_` guards the stream capabilities and the effective profile;
// `decoder_mutex_` (recursive: the frame-available callback runs inside a sample) guards the
// decoder against a rebuild while samples go in and frames come out; `audio_init_mutex_` with
// `audio_init_cond_` carries the hand-over of an audio header to the GUI thread and the
// teardown flag (the standard library's lock and condition: their wait unlocks and relocks where
// ThreadSanitizer sees it, which Qt's does inside Debian's uninstrumented Qt). The audio output
// keeps its own locks (audiooutput.h). No two are nested except the decoder lock around the core
// decoder's own lock. The haptics output keeps its own lock (hapticsoutput.h); the input object
// runs on the GUI thread only (streaminput.h).
#pragma once

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QElapsedTimer>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "audiooutput.h"
#include "hapticsoutput.h"
#include "microphone.h"
#include "product/service/productsessioninfo.h"
#include "settings/sessionlog.h"
#include "streaminput.h"
#include "streamsessionconnectinfo.h"
// The core's reorder queue has a field named like Qt's "slots" keyword.
#pragma push_macro("slots")
#undef slots
#include "vexlin/ffmpegdecoder.h"
#include "vexlin/opusdecoder.h"
#include "vexlin/opusencoder.h"
#include "vexlin/session.h"
#pragma pop_macro("slots")

struct SpeexEchoState_;
struct SpeexPreprocessState_;
class Controller;
class Settings;
class QKeyEvent;
class QMouseEvent;
class QTouchEvent;
class QWheelEvent;

Q_DECLARE_METATYPE(VexlinQuitReason)
Q_DECLARE_METATYPE(vexlin_registered_host_t)

class StreamSession : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString host READ GetHost CONSTANT)
  Q_PROPERTY(bool connected READ GetConnected NOTIFY ConnectedChanged)
  Q_PROPERTY(QString effectiveQuality READ GetEffectiveQuality NOTIFY EffectiveQualityChanged)
  Q_PROPERTY(int streamMaxHeight READ GetStreamMaxHeight NOTIFY EffectiveQualityChanged)
  Q_PROPERTY(int streamMaxFps READ GetStreamMaxFps NOTIFY EffectiveQualityChanged)
  Q_PROPERTY(double measuredBitrate READ GetMeasuredBitrate NOTIFY MeasuredBitrateChanged)
  Q_PROPERTY(double averagePacketLoss READ GetAveragePacketLoss NOTIFY AveragePacketLossChanged)
  Q_PROPERTY(bool muted READ GetMuted WRITE SetMuted NOTIFY MutedChanged)
  Q_PROPERTY(bool cantDisplay READ GetCantDisplay NOTIFY CantDisplayChanged)
  Q_PROPERTY(int framesLost READ GetFramesLost NOTIFY FramesLostChanged)

 public:
  explicit StreamSession(const StreamSessionConnectInfo &connect_info, QObject *parent = nullptr);
  ~StreamSession() override;

  void Start();
  void Stop();
  // Asked before Stop when the user leaves with "sleep": the console is not put to rest, no
  // standby request is sent, and Stop alone ends the stream.
  void GoToBed() {}
  void GoHome();
  void SetLoginPIN(const QString &pin);

  int InitiateConsoleNetConnection(const QString &token);
  int ConnectConsoleNetConnection(const QString &duid, bool gen5);
  void CancelConsoleNetConnection(bool stop_thread);

  bool ShouldCaptureGatewayFrame() const { return false; }
  bool SendGatewayFrame(const uchar *data, qulonglong size, ushort width, ushort height);
  void CantDisplayMessage(bool cant_display);
  void TriggerFfmpegFrameAvailable();
  // The frame hand-off's pull: the newest decoded picture, under the decoder lock.
  vexlin_ffmpeg_frame_t PullFrame(int32_t *frames_lost);
  // Whether the session has a working core decoder (under the session's decoder lock).
  bool HasFfmpegDecoder();

  QString GetHost() const { return host_; }
  bool GetConnected() const { return connected_.load(); }
  QString GetEffectiveQuality() const;
  int GetStreamMaxHeight() const;
  int GetStreamMaxFps() const;
  double GetMeasuredBitrate() const { return measured_bitrate_.load(); }
  double GetAveragePacketLoss() const { return average_packet_loss_; }
  bool GetMuted() const { return mic_ ? mic_->muted() : true; }
  void SetMuted(bool muted);
  bool GetCantDisplay() const { return cant_display_.load(); }
  int GetFramesLost() const { return frames_lost_; }

  // Console feedback state, read by the controllers' paths.
  int GetHapticsIntensity() const { return haptics_intensity_.load(); }
  int GetTriggerIntensity() const { return trigger_intensity_.load(); }
  float GetRumbleGain() const { return rumble_gain_.load(); }

  vexlin_session_t *GetCoreSession() { return session_; }
  vexlin_log_t *GetVexlinLog() { return log_.GetVexlinLog(); }
  AudioOutput *GetAudioOutput() { return &audio_out_; }
  // The output volume (the settings' audio volume), from the next decoded audio frame on.
  void SetAudioVolume(int volume) { audio_out_.SetVolume(volume); }
  Microphone *GetMicrophone() { return mic_.get(); }
  bool GetAudioInitialised() const { return audio_initialised_; }
  bool GetStarted() const { return started_; }

  // Keyboard, mouse and touch input, forwarded to the input object; GUI thread.
  void HandleKeyboardEvent(QKeyEvent *event);
  void ResetKeyboardControllerState();
  void HandleMouseControllerButtonEvent(QMouseEvent *event);
  void HandleMouseControllerWheelEvent(QWheelEvent *event);
  void ResetMouseControllerState();
  void HandleMousePressEvent(QMouseEvent *event);
  void HandleMouseReleaseEvent(QMouseEvent *event);
  void HandleMouseMoveEvent(QMouseEvent *event, double width, double height);
  void HandleTouchEvent(QTouchEvent *event, double width, double height);
  void HandleMouseControllerMove(double x, double y, int sensitivity);
  void PublishMouseControllerMotion(double elapsed_ms);
  void HandleDpadTouchEvent(vexlin_controller_state_t *state, bool repeat);
  void BlockInput(bool block);
  void LoadKeyboardMapping(Settings *settings);
  // The decoding map and wheel bindings of the current input profile.
  void SetKeyboardMapping(const QMap<Qt::Key, int> &key_map, int input_profile, int wheel_up, int wheel_down);
  int GetWheelQueueSize() const { return input_.GetWheelQueueSize(); }
  int GetWheelRemainder() const { return input_.GetWheelRemainder(); }
  bool GetWheelPushActive() const { return input_.GetWheelPushActive(); }
  bool GetDpadTouchOff() const { return input_.GetDpadTouchOff(); }

  // Haptics, forwarded to the haptics object: frames on a core thread, the rest on the GUI thread.
  void PushHapticsFrame(unsigned char *bytes, unsigned long long size);
  void WaitHaptics();
  bool GetHapticsConnected() const { return haptics_.Connected(); }
  void RumbleHapticsTick();
  // The playback names the haptics device is chosen from (SDL's own unless replaced).
  void SetHapticsDeviceNames(std::function<QStringList()> names) { haptics_.SetDeviceNames(std::move(names)); }
  static QStringList HapticsDeviceCandidates(const QStringList &playback_names);

  // The game controllers of the stream (streamsession_gamepads.cpp).
  QJsonObject ControllerObservation() const;
  int GetHandheldBalance() const { return handheld_balance_; }
  QList<int> GetControllerIds() const { return controllers_.keys(); }

  // The backend's per-frame counting: a decoded frame of that height, a presented frame.
  void RecordLocalDecoded(int height);
  void RecordPresentedFrame() { presented_frames_.fetch_add(1); }
  // One quality tick (the 1000 ms timer's handler) and one statistics step (the 200 ms timer's);
  // public so that tests can drive them.
  void QualityTick();
  void StatisticsTick();
  QTimer *GetQualityTimer() const { return quality_timer_; }
  // Where the gateway reports go: the stream transport as raw datagrams unless replaced.
  void SetGatewayReportSink(std::function<void(const QByteArray &)> sink) { report_sink_ = std::move(sink); }

  // Core callbacks (public so that the core's plain functions reach them).
  void PushAudioFrame(int16_t *samples, unsigned long long frames);
  void AudioSettingsArrived(unsigned int channels, unsigned int rate);
  bool VideoSample(uint8_t *data, size_t size, int32_t frames_lost, bool frame_recovered);

 signals:
  void ProductQualityChanged();
  void FfmpegFrameAvailable();
  void RumbleHapticPushed(uint16_t strength);
  void HapticPadIntensityChanged(uint8_t intensity);
  void SessionQuit(VexlinQuitReason reason, const QString &reason_str);
  void LoginPINRequested(bool incorrect);
  void DataHolepunchProgress(bool finished);
  void AutoRegistSucceeded(const vexlin_registered_host_t &host);
  void NicknameReceived(const QString &nickname);
  void EffectiveQualityChanged();
  void ConnectedChanged();
  void MeasuredBitrateChanged();
  void AveragePacketLossChanged();
  void FramesLostChanged();
  void MutedChanged();
  void CantDisplayChanged(bool cant_display);
  void FecFailure();

 public slots:
  void InitAudio(unsigned int channels, unsigned int rate);
  void InitHaptics();
  void Event(vexlin_event_t *event);
  void DisconnectHaptics();
  void ConnectHaptics();
  void QueueRumbleHaptics(uint16_t strength);
  void ConnectRumbleHaptics();
  void UpdateGamepads();
  void AdvanceMouseWheel();
  void DpadSendFeedbackState();
  void SendFeedbackState();
  Q_INVOKABLE bool RequestIDR();

 private:
  void ReleaseCore();
  void InitDecoder(const StreamSessionConnectInfo &connect_info);
  void InitSpeech(const StreamSessionConnectInfo &connect_info);
  void InstallCallbacks();
  bool RenewCoreSession();
  void HandleQuit(VexlinQuitReason reason, const char *reason_str);
  void RetryStart(VexlinQuitReason reason, const QString &reason_str);
  void HandleIntensity(bool trigger, uint32_t level);
  void HandleFecFailure(bool idr_requested);
  void HandleStreamParameters(int32_t server_type, const vexlin_connect_video_profile_t &profile);
  bool RebuildDecoder(VexlinCodec codec, uint32_t max_fps);
  void ReleaseDecoder();
  void ToggleMute();
  StreamInput::Hooks InputHooks();
  void MergeControllerStates(vexlin_controller_state_t *state);
  void InitMicrophone(const StreamSessionConnectInfo &connect_info);
  uint64_t StartClockElapsedMs() const;

  // Stream capabilities and effective profile; quality_mutex_.
  mutable QMutex quality_mutex_;
  ProductStreamCapabilities stream_capabilities_;
  vexlin_connect_video_profile_t effective_profile_{};
  SessionLog log_;

  // The core session and the connect info it was made with (a retry makes a new one from it).
  vexlin_session_t *session_ = nullptr;
  vexlin_connect_info_t core_info_{};
  QByteArray core_host_;  // core_info_.host points into it
  // Held by the microphone's encoder while it sends, and while the retry swaps the session
  // under the encoder's sender.
  std::mutex mic_send_mutex_;
  // Copied from the connect info the core session was made with.
  bool gen5_ = false;
  bool hapticpad_ = false;
  bool adaptive_stream_ = false;
  bool gateway_frames_ = false;
  VexlinCodec decoder_codec_ = VEXLIN_CODEC_H264;
  std::recursive_mutex decoder_mutex_;
  std::unique_ptr<vexlin_ffmpeg_decoder_t> decoder_;
  bool decoder_ready_ = false;  // decoder_mutex_
  vexlin_opus_decoder_t opus_decoder_{};
  bool opus_decoder_ready_ = false;
  vexlin_opus_encoder_t opus_encoder_{};
  bool opus_encoder_ready_ = false;
  SpeexEchoState_ *echo_state_ = nullptr;
  SpeexPreprocessState_ *preprocess_state_ = nullptr;

  std::atomic<bool> connected_{false};
  bool started_ = false;
  bool thread_needs_join_ = false;  // a session thread was started and not joined yet
  std::atomic<bool> quit_seen_{false};        // the core raised its quit event since the last Start
  std::atomic<uint64_t> start_clock_us_{0};   // 0 = invalid
  bool product_session_ = false;
  bool restricted_input_ = false;
  QString host_;
  double packet_loss_max_ = 0.05;
  bool port_guessing_ = false;
  int port_guess_count_ = 0;
  int port_guess_socket_count_ = 0;
  vexlin_holepunch_session_t *holepunch_session_ = nullptr;

  std::atomic<bool> cant_display_{false};
  std::atomic<double> measured_bitrate_{0.0};
  std::atomic<float> rumble_gain_{1.0f};
  std::atomic<int> haptics_intensity_{0};
  std::atomic<int> trigger_intensity_{0};
  std::atomic<uint8_t> led_r_{0}, led_g_{0}, led_b_{0};
  std::atomic<uint8_t> player_index_{0};

  // Per-second counters and the statistics timer's state.
  std::atomic<uint64_t> video_frames_received_{0};
  std::atomic<uint64_t> video_bytes_received_{0};
  QList<double> loss_samples_;
  double average_packet_loss_ = 0.0;
  int frames_lost_ = 0;
  int last_frames_lost_total_ = 0;
  QTimer *statistics_timer_ = nullptr;
  std::atomic<uint64_t> decoded_frames_{0};
  std::atomic<uint64_t> presented_frames_{0};
  std::atomic<int> last_decoded_height_{0};

  // The quality tick (sessions with the gateway flag only); GUI thread.
  struct QualityTickState {
    uint32_t seq = 0;
    int64_t last_tick_ms = 0;
    vexlin_connect_video_profile_t profile{};
    uint8_t quality_mode = 1;
    QString fingerprint;
    int tier = -1;
    int64_t tier_start_ms = 0;
    int64_t bad_ms = 0;
    int64_t stable_ms = 0;
    unsigned downgraded = 0;
    unsigned confirmed = 0;
  };
  QualityTickState quality_;
  QTimer *quality_timer_ = nullptr;
  std::function<void(const QByteArray &)> report_sink_;
  void QualityLearn(int64_t now, int64_t dt, double r, double d, double p, double loss_percent, bool active);
  void QualityReports(double r, double d, double p, double kbps, double loss_percent, double rtt, bool active);
  double QualityRtt();

  // The game controllers (GUI thread only).
  QHash<int, Controller *> controllers_;  // the open game controllers, by instance id; one reference each
  int64_t last_pad_input_ms_ = -1;
  void PublishRumbleAcceptance();
  HapticsOutput::Hooks HapticsHooks();
  int handheld_balance_ = 0;
  void PadStateChanged(Controller *pad);
  void ReleaseControllers();
  void QueueRumble(uint8_t left, uint8_t right);
  void PadFeedbackEvent(const vexlin_event_t *event);
  template <typename Fn>
  void ForEachPadLater(Fn fn);

  // Audio output and the hand-over of the audio header.
  AudioOutput audio_out_;
  bool audio_initialised_ = false;
  bool start_mic_unmuted_ = false;
  bool speech_processing_ = false;
  std::unique_ptr<Microphone> mic_;
  std::mutex audio_init_mutex_;
  std::condition_variable audio_init_cond_;
  bool tearing_down_ = false;  // audio_init_mutex_
  int audio_init_waiters_ = 0;  // audio_init_mutex_: core threads inside AudioSettingsArrived
  uint64_t audio_init_requested_ = 0;   // audio_init_mutex_: headers handed to the GUI thread
  uint64_t audio_init_generation_ = 0;  // audio_init_mutex_: of those, InitAudio calls finished

  // The haptics device and the rumble path, with their own lock (hapticsoutput.h).
  HapticsOutput haptics_;
  // Keyboard, mouse, touch, wheel, D-pad touch, key mapping and the merge (streaminput.h).
  StreamInput input_;
};
