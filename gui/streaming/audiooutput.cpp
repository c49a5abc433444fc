// The stream's audio output; see audiooutput.h for threads and locks.
#include "audiooutput.h"
#include "bytering.h"

#include <QMutexLocker>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

constexpr int kFullVolume = 128;
constexpr uint32_t kDefaultBufferSize = 9600;
constexpr uint32_t kRingBuffers = 8;      // the ring holds 8 x the buffer size
constexpr uint32_t kQueueTarget = 2;      // SDL's queue is topped up to 2 x
constexpr uint32_t kQueueOverrun = 3;     // and cleared above 3 x
constexpr std::chrono::milliseconds kDrainPoll{4};
constexpr unsigned int kMaxChannels = 8;
// SDL counts a device buffer in 16-bit sample frames of at most 65535: the largest buffer any
// device takes is that many frames of the most channels. A stored size beyond it (an imported
// file, a size of -1) would overflow the ring's size and the device's frame count.
constexpr uint32_t kMaxSamples = 65535;
constexpr uint32_t kMaxBufferSize = kMaxSamples * kMaxChannels * 2;

}  // namespace

AudioOutput::AudioOutput(vexlin_log_t *log, const QString &device_name, uint32_t buffer_size, int volume)
    : log_(log),
      device_name_(device_name),
      buffer_size_(buffer_size ? std::min(buffer_size, kMaxBufferSize) : kDefaultBufferSize),
      volume_(volume) {}

AudioOutput::~AudioOutput() { Close(); }

uint32_t AudioOutput::ring_capacity() const {
  QMutexLocker lock(&ring_mutex_);
  return static_cast<uint32_t>(ring_.size());
}

uint32_t AudioOutput::ring_fill() const {
  QMutexLocker lock(&ring_mutex_);
  return fill_;
}

void AudioOutput::ResetRing(uint32_t capacity) {
  QMutexLocker lock(&ring_mutex_);
  ring_ = capacity ? QByteArray(static_cast<qsizetype>(capacity), '\0') : QByteArray();
  read_ = write_ = fill_ = 0;
  overflow_reported_ = false;
}

void AudioOutput::Close() {
  StopDrainThread();
  SDL_AudioDeviceID dev = device_.exchange(0);
  if (dev) SDL_CloseAudioDevice(dev);
  ResetRing(0);
}

void AudioOutput::Open(unsigned int channels, unsigned int rate) {
  StopDrainThread();
  SDL_AudioDeviceID old = device_.exchange(0);
  if (old) SDL_CloseAudioDevice(old);
  ResetRing(0);

  // A header the console should never send: no device, and every frame is dropped.
  if (channels == 0 || channels > kMaxChannels || rate == 0) {
    VEXLIN_LOGE(log_, "Invalid audio header: %u channels @ %u Hz, no audio output", channels, rate);
    return;
  }

  SDL_AudioSpec want{};
  want.freq = static_cast<int>(rate);
  want.format = AUDIO_S16LSB;
  want.channels = static_cast<Uint8>(channels);
  want.samples = static_cast<Uint16>(std::min(buffer_size_ / (channels * 2), kMaxSamples));
  want.callback = nullptr;
  bytes_per_frame_ = channels * 2;

  SDL_AudioSpec have{};
  const QByteArray name = device_name_.toUtf8();
  SDL_AudioDeviceID dev = SDL_OpenAudioDevice(name.isEmpty() ? nullptr : name.constData(), 0, &want, &have, 0);
  if (!dev) {
    VEXLIN_LOGE(log_, "Failed to open Audio Output Device '%s': %s", name.constData(), SDL_GetError());
    device_name_.clear();
    dev = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (!dev) {
      VEXLIN_LOGE(log_, "Failed to open default Audio Output Device: %s", SDL_GetError());
      return;
    }
  }
  if (device_name_.isEmpty()) device_name_ = QStringLiteral("Auto");
  const QByteArray shown = device_name_.toUtf8();
  if (have.freq != want.freq || have.format != want.format || have.channels != want.channels) {
    VEXLIN_LOGW(log_, "Audio output '%s' opened with converted format %#x, %u channels @ %u Hz (requested %#x, %u channels @ %u Hz)",
                shown.constData(), static_cast<unsigned>(have.format), static_cast<unsigned>(have.channels),
                static_cast<unsigned>(have.freq), static_cast<unsigned>(want.format),
                static_cast<unsigned>(want.channels), static_cast<unsigned>(want.freq));
  }
  ResetRing(kRingBuffers * buffer_size_);
  device_.store(dev);
  SDL_PauseAudioDevice(dev, 0);
  StartDrainThread();
  VEXLIN_LOGI(log_, "Audio Device '%s' opened with %u channels @ %d Hz, buffer size %u", shown.constData(),
              static_cast<unsigned>(have.channels), have.freq, static_cast<unsigned>(have.size));
}

// SDL's queue has grown past three buffers (the process stalled, playback fell behind):
// drop everything queued so that playback resumes with fresh audio.
void AudioOutput::ClearLatencyOverrun() {
  SDL_AudioDeviceID dev = device_.load();
  if (!dev || SDL_GetQueuedAudioSize(dev) <= kQueueOverrun * buffer_size_) return;
  VEXLIN_LOGW(log_, "Audio queue exceeded latency threshold, clearing queued audio");
  SDL_ClearQueuedAudio(dev);
  QMutexLocker lock(&ring_mutex_);
  read_ = write_ = fill_ = 0;
  overflow_reported_ = false;
}

void AudioOutput::PushFrame(const int16_t *samples, unsigned long long frames) {
  const int volume = volume_.load();
  if (!device_.load() || volume == 0 || !samples) return;
  const unsigned long long bytes = frames * bytes_per_frame_;
  if (bytes == 0 || bytes > static_cast<unsigned long long>(INT32_MAX)) return;
  QByteArray buf(static_cast<qsizetype>(bytes), '\0');
  ClearLatencyOverrun();
  if (volume < kFullVolume) {
    SDL_MixAudioFormat(reinterpret_cast<Uint8 *>(buf.data()), reinterpret_cast<const Uint8 *>(samples),
                       AUDIO_S16LSB, static_cast<Uint32>(bytes), volume);
  } else {
    std::memcpy(buf.data(), samples, bytes);
  }
  if (echo_ && !echo_(buf)) return;
  QueueData(buf);
}

void AudioOutput::QueueData(const QByteArray &data) {
  {
    QMutexLocker lock(&ring_mutex_);
    const uint32_t capacity = static_cast<uint32_t>(ring_.size());
    if (capacity == 0 || data.isEmpty()) return;
    const uint32_t n = static_cast<uint32_t>(data.size());
    if (ByteRingWrite(ring_.data(), capacity, read_, write_, fill_, data.constData(), n) && !overflow_reported_) {
      overflow_reported_ = true;
      VEXLIN_LOGW(log_, "Audio output ring overflow, dropping stale queued audio");
    }
  }
  std::lock_guard<std::mutex> lock(drain_mutex_);
  wake_ = true;
  drain_cond_.notify_one();
}

void AudioOutput::StartDrainThread() {
  std::lock_guard<std::mutex> lock(drain_mutex_);
  if (running_) return;
  running_ = true;
  wake_ = false;
  drain_thread_ = std::thread([this] { DrainThreadMain(); });
}

void AudioOutput::StopDrainThread() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(drain_mutex_);
    if (!running_) return;
    thread = std::move(drain_thread_);
    running_ = false;
    wake_ = true;
    drain_cond_.notify_one();
  }
  thread.join();
}

void AudioOutput::DrainThreadMain() {
  std::unique_lock<std::mutex> lock(drain_mutex_);
  for (;;) {
    drain_cond_.wait(lock, [this] { return !running_ || wake_; });
    if (!running_) return;
    wake_ = false;
    lock.unlock();
    for (;;) {
      DrainRingBuffer();
      if (!device_.load() || ring_fill() == 0) {
        lock.lock();
        break;
      }
      lock.lock();
      if (!running_) return;
      drain_cond_.wait_for(lock, kDrainPoll);
      if (!running_) return;
      wake_ = false;
      lock.unlock();
    }
  }
}

void AudioOutput::DrainRingBuffer() {
  QByteArray chunk;
  for (;;) {
    SDL_AudioDeviceID dev = device_.load();
    if (!dev) return;
    ClearLatencyOverrun();
    const uint32_t queued = SDL_GetQueuedAudioSize(dev);
    const uint32_t target = kQueueTarget * buffer_size_;
    if (queued >= target) return;
    {
      QMutexLocker lock(&ring_mutex_);
      if (fill_ == 0) {
        overflow_reported_ = false;
        return;
      }
      const uint32_t capacity = static_cast<uint32_t>(ring_.size());
      const uint32_t k = std::min({fill_, capacity - read_, target - queued});
      chunk = QByteArray(ring_.constData() + read_, static_cast<qsizetype>(k));
      fill_ -= k;
      read_ = (read_ + k) % capacity;
      // Ran empty: the next overflow is a new episode, even if no later pass finds the ring empty.
      if (fill_ == 0) overflow_reported_ = false;
    }
    if (SDL_QueueAudio(dev, chunk.constData(), static_cast<Uint32>(chunk.size())) != 0) {
      VEXLIN_LOGE(log_, "Failed to queue audio frame: %s", SDL_GetError());
      SDL_ClearQueuedAudio(dev);
      return;
    }
  }
}
