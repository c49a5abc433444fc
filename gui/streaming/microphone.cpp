// The stream's microphone; see microphone.h for threads and locks.
#include "microphone.h"
#include "bytering.h"

#include <QMetaObject>
#include <QMutexLocker>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cstring>

namespace {

// Carries captured sound to the encoder hook in frames of 480 samples per channel. SDL's callback
// gives bytes to QueueData, which fills the ring and posts one DrainRingBuffer to the GUI thread;
// that feeds Read, which cuts frames for ProcessFrame. With an echo state, ProcessFrame matches
// captured frames with those queued by PushEcho and widens the result from mono to stereo.
// ToggleMute opens the device through Init on first success. Close stops the callback before Reset
// empties the shared buffers.
constexpr uint32_t kFrameSamples = 480;
constexpr uint32_t kRingFrames = 8;
constexpr int kMaxEchoFrames = 40;
constexpr int kSpeechRate = 48000;

void CaptureCb(void *user, Uint8 *stream, int len) {
  if (len > 0) static_cast<Microphone *>(user)->QueueData(stream, static_cast<size_t>(len));
}

}  // namespace

// An audio_buffer_size of 0 becomes 9600. A non-null echo_state needs a preprocess_state too,
// because ProcessFrame then passes it to SpeexDSP for every frame.
Microphone::Microphone(QObject *context, vexlin_log_t *log, const QString &device_name, uint32_t audio_buffer_size,
                       SpeexEchoState_ *echo_state, SpeexPreprocessState_ *preprocess_state, Hooks hooks)
    : context_(context),
      log_(log),
      device_name_(device_name),
      audio_buffer_size_(audio_buffer_size ? audio_buffer_size : 9600),
      echo_state_(echo_state),
      preprocess_state_(preprocess_state),
      hooks_(std::move(hooks)) {}

// The flag drops first, so a callback that still arrives while Close waits for the device returns
// without touching the ring.
Microphone::~Microphone() {
  capture_running_.store(false);
  Close();
}

int Microphone::echo_queued() {
  QMutexLocker lock(&echo_mutex_);
  return static_cast<int>(echo_queue_.size());
}

void Microphone::Close() {
  if (device_) SDL_CloseAudioDevice(device_);  // waits for the capture callback to return
  device_ = 0;
  Reset();
}

// Leaves frame_size_ as it was; the emptied frame_ no longer matches it, so Read refuses data
// until Init runs again. The empty ring and echo_buf_ turn QueueData and PushEcho away in the same
// way.
void Microphone::Reset() {
  frame_.clear();
  frame_fill_ = 0;
  {
    QMutexLocker lock(&ring_mutex_);
    ring_.clear();
    read_ = write_ = fill_ = 0;
    drain_scheduled_ = false;
    overflow_reported_ = false;
  }
  mic_cvt_buf_.clear();
  QMutexLocker lock(&echo_mutex_);
  echo_buf_.clear();
  echo_queue_.clear();
}

void Microphone::ToggleMute(bool audio_initialised) {
  if (!audio_initialised) return;
  if (!connected_) {
    // With echo cancellation the capture is mono and ProcessFrame makes it stereo; without it the
    // device must deliver the encoder's stereo itself. On failure connected_ stays false, so the
    // next toggle tries again.
    Init(echo_state_ ? 1 : 2, kSpeechRate);
    if (!device_) {
      VEXLIN_LOGE(log_, "Microphone initialization failed, leaving microphone muted");
      return;
    }
    if (hooks_.connect) hooks_.connect();
    connected_ = true;
  }
  const bool was_muted = muted_.load();
  if (hooks_.toggle) hooks_.toggle(was_muted);
  muted_.store(!was_muted);
  if (hooks_.mute_light) hooks_.mute_light(!was_muted);
  // SDL opens a device paused, so capture begins only with the first unmute.
  if (device_) SDL_PauseAudioDevice(device_, muted_.load() ? 1 : 0);
  if (hooks_.muted_changed) hooks_.muted_changed();
}

// The converters of speech processing: captured mono to the encoder's stereo, and played stereo
// to the echo canceller's mono.
bool Microphone::BuildConverters() {
  if (SDL_BuildAudioCVT(&mic_cvt_, AUDIO_S16LSB, 1, kSpeechRate, AUDIO_S16LSB, 2, kSpeechRate) < 0) {
    VEXLIN_LOGE(log_, "Failed to build mic audio converter: %s", SDL_GetError());
    return false;
  }
  mic_cvt_.len = static_cast<int>(frame_size_);
  mic_cvt_buf_.assign(frame_size_ * static_cast<uint32_t>(mic_cvt_.len_mult), 0);
  if (mic_cvt_buf_.empty()) {
    VEXLIN_LOGE(log_, "Mic resampler buf could not be created, aborting mic startup");
    return false;
  }
  QMutexLocker lock(&echo_mutex_);
  if (SDL_BuildAudioCVT(&echo_cvt_, AUDIO_S16LSB, 2, kSpeechRate, AUDIO_S16LSB, 1, kSpeechRate) < 0) {
    VEXLIN_LOGE(log_, "Failed to build echo audio converter: %s", SDL_GetError());
    return false;
  }
  // Mono to stereo at one rate has a len_ratio of 2: a 960-byte captured frame pairs with a
  // 1920-byte played one, the only size PushEcho converts.
  echo_frame_size_ = static_cast<uint32_t>(frame_size_ * mic_cvt_.len_ratio);
  echo_cvt_.len = static_cast<int>(echo_frame_size_);
  echo_buf_.assign(echo_frame_size_ * static_cast<uint32_t>(echo_cvt_.len_mult), 0);
  if (echo_buf_.empty()) {
    VEXLIN_LOGE(log_, "Echo resampler buf could not be created, aborting mic startup");
    return false;
  }
  return true;
}

void Microphone::Init(unsigned int channels, unsigned int rate) {
  Close();
  // Two bytes per sample: 1 * 480 * 2 = 960 for mono, 1920 for stereo.
  frame_size_ = channels * kFrameSamples * 2;
  frame_.assign(frame_size_, 0);
  {
    QMutexLocker lock(&ring_mutex_);
    ring_ = QByteArray(static_cast<qsizetype>(kRingFrames * frame_size_), '\0');
  }
  if (echo_state_ && !BuildConverters()) {
    Reset();
    return;
  }
  SDL_AudioSpec want{};
  want.freq = static_cast<int>(rate);
  want.format = AUDIO_S16LSB;
  want.channels = static_cast<Uint8>(channels);
  // Four bytes make one 16-bit stereo sample pair: 9600 gives 2400 samples, or 50 ms at 48000 Hz.
  want.samples = static_cast<Uint16>(audio_buffer_size_ / 4);
  want.callback = CaptureCb;
  want.userdata = this;
  SDL_AudioSpec have{};
  QByteArray name = device_name_.toUtf8();
  // A null name asks SDL for the default device. The final 0 allows no departure from want, so SDL
  // converts where needed and frame_size_ stays right for the delivered bytes.
  device_ = SDL_OpenAudioDevice(name.isEmpty() ? nullptr : name.constData(), 1, &want, &have, 0);
  if (!device_) {
    VEXLIN_LOGE(log_, "Failed to open Microphone '%s': %s", name.constData(), SDL_GetError());
    if (name.isEmpty()) {
      Reset();
      return;
    }
    device_name_.clear();
    device_ = SDL_OpenAudioDevice(nullptr, 1, &want, &have, 0);
    if (!device_) {
      VEXLIN_LOGE(log_, "Failed to open default Microphone: %s", SDL_GetError());
      Reset();
      return;
    }
  }
  if (device_name_.isEmpty()) device_name_ = QStringLiteral("Auto");
  name = device_name_.toUtf8();
  if (have.freq != want.freq || have.format != want.format || have.channels != want.channels) {
    VEXLIN_LOGW(log_, "Microphone '%s' opened with converted format %#x, %u channels @ %u Hz (requested %#x, %u channels @ %u Hz)",
                name.constData(), static_cast<unsigned>(have.format), static_cast<unsigned>(have.channels),
                static_cast<unsigned>(have.freq), static_cast<unsigned>(want.format),
                static_cast<unsigned>(want.channels), static_cast<unsigned>(want.freq));
  }
  VEXLIN_LOGI(log_, "Microphone '%s' opened with %u channels @ %u Hz, buffer size %u", name.constData(),
              static_cast<unsigned>(have.channels), static_cast<unsigned>(have.freq), static_cast<unsigned>(have.size));
}

void Microphone::QueueData(const uint8_t *bytes, size_t length) {
  if (!capture_running_.load()) return;
  QMutexLocker lock(&ring_mutex_);
  const uint32_t capacity = static_cast<uint32_t>(ring_.size());
  if (length == 0 || capacity == 0) return;
  if (ByteRingWrite(ring_.data(), capacity, read_, write_, fill_, reinterpret_cast<const char *>(bytes),
                    static_cast<uint32_t>(length)) &&
      !overflow_reported_) {
    overflow_reported_ = true;
    VEXLIN_LOGW(log_, "Mic ring buffer overflow, dropping stale captured audio");
  }
  // One posted drain is enough, because it loops until the ring is empty.
  if (drain_scheduled_) return;
  drain_scheduled_ = true;
  lock.unlock();
  QMetaObject::invokeMethod(context_, [this] { DrainRingBuffer(); }, Qt::QueuedConnection);
}

void Microphone::DrainRingBuffer() {
  for (;;) {
    QByteArray chunk;
    {
      QMutexLocker lock(&ring_mutex_);
      if (fill_ == 0) {
        // Cleared under the same lock as the empty check: bytes written right afterwards find the
        // flag down and post a new drain, so none are stranded.
        drain_scheduled_ = false;
        return;
      }
      const uint32_t capacity = static_cast<uint32_t>(ring_.size());
      // Copies only up to the ring's end. With capacity 7680, read_ 7200 and fill_ 960, this pass
      // takes 480 bytes and the next one the other 480 from offset 0.
      const uint32_t k = std::min(fill_, capacity - read_);
      chunk = QByteArray(ring_.constData() + read_, static_cast<qsizetype>(k));
      fill_ -= k;
      read_ = (read_ + k) % capacity;
    }
    if (!capture_running_.load()) {
      QMutexLocker lock(&ring_mutex_);
      drain_scheduled_ = false;
      ring_.clear();
      overflow_reported_ = false;
      fill_ = read_ = write_ = 0;
      return;
    }
    // Runs without the ring lock, so encoding does not hold up SDL's capture thread.
    Read(chunk);
  }
}

void Microphone::Read(const QByteArray &bytes) {
  if (!capture_running_.load() || muted_.load() || frame_size_ == 0 || frame_.size() != frame_size_) return;
  const uint8_t *data = reinterpret_cast<const uint8_t *>(bytes.constData());
  size_t left = static_cast<size_t>(bytes.size());
  if (frame_fill_ + left < frame_size_) {
    std::memcpy(frame_.data() + frame_fill_, data, left);
    frame_fill_ += static_cast<uint32_t>(left);
    return;
  }
  const uint32_t fill_before = frame_fill_;
  std::vector<int16_t> out(frame_size_ / 2);
  // Example with 1920-byte frames, 500 bytes waiting and 4000 arriving: the first pass takes 1420,
  // the second 1920, and the remaining 660 wait in frame_ for the next call.
  size_t take = frame_size_ - frame_fill_;
  while (left >= take) {
    std::memcpy(frame_.data() + frame_fill_, data, take);
    data += take;
    left -= take;
    frame_fill_ = 0;
    if (!ProcessFrame(out.data())) {
      frame_fill_ = fill_before;
      return;
    }
    take = frame_size_;
  }
  std::memcpy(frame_.data(), data, left);
  frame_fill_ = static_cast<uint32_t>(left);
}

bool Microphone::ProcessFrame(int16_t *out) {
  auto *frame = reinterpret_cast<int16_t *>(frame_.data());
  if (!echo_state_) {
    if (hooks_.encode) hooks_.encode(frame);
    return true;
  }
  QByteArray echo;
  {
    QMutexLocker lock(&echo_mutex_);
    if (!echo_queue_.isEmpty()) echo = echo_queue_.takeFirst();
  }
  // A played frame converted to mono holds as many bytes as a captured frame; nothing shorter is read.
  if (static_cast<uint32_t>(echo.size()) >= frame_size_) {
    speex_echo_cancellation(echo_state_, frame, reinterpret_cast<const int16_t *>(echo.constData()), out);
    speex_preprocess_run(preprocess_state_, out);
    std::memcpy(mic_cvt_buf_.data(), out, frame_size_);
  } else {
    speex_preprocess_run(preprocess_state_, frame);
    std::memcpy(mic_cvt_buf_.data(), frame, frame_size_);
  }
  // SDL_ConvertAudio writes to the struct it is given, so it gets a copy and mic_cvt_ stays as
  // built.
  SDL_AudioCVT cvt = mic_cvt_;
  cvt.buf = mic_cvt_buf_.data();
  cvt.len = static_cast<int>(frame_size_);
  if ((hooks_.convert ? hooks_.convert(&cvt) : SDL_ConvertAudio(&cvt)) != 0) {
    VEXLIN_LOGE(log_, "Failed to resample mic audio: %s", SDL_GetError());
    return false;
  }
  if (hooks_.encode) hooks_.encode(reinterpret_cast<const int16_t *>(cvt.buf));
  return true;
}

// Returns false only when the conversion fails; a muted microphone, a missing converter or a wrong
// size skips the echo reference yet lets the frame play.
bool Microphone::PushEcho(const QByteArray &frame) {
  if (!echo_state_ || muted_.load()) return true;
  QMutexLocker lock(&echo_mutex_);
  if (echo_buf_.empty()) return true;
  if (static_cast<uint32_t>(frame.size()) != echo_frame_size_) {
    VEXLIN_LOGW(log_, "Skipping echo reference frame with unexpected size %d, expected %u",
                static_cast<int>(frame.size()), echo_frame_size_);
    return true;
  }
  std::memcpy(echo_buf_.data(), frame.constData(), echo_frame_size_);
  SDL_AudioCVT cvt = echo_cvt_;
  cvt.buf = echo_buf_.data();
  cvt.len = static_cast<int>(echo_frame_size_);
  if (SDL_ConvertAudio(&cvt) != 0) {
    VEXLIN_LOGE(log_, "Failed to resample echo audio: %s", SDL_GetError());
    return false;
  }
  // Holds the queue to 40 frames of 10 ms, 400 ms in all, by dropping the oldest.
  if (echo_queue_.size() >= kMaxEchoFrames) echo_queue_.removeFirst();
  echo_queue_.append(QByteArray(reinterpret_cast<const char *>(cvt.buf), cvt.len_cvt));
  return true;
}
