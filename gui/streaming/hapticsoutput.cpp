// The console's haptics stream: the HapticPad's audio device or rumble on a 30 ms tick.
// Frames arrive on a core thread; devices, the rumble queue and its tick live on the GUI thread.
// A frame takes the lock while it queues, and the device is closed under the same lock; the core
// thread reads the pad set only through the published flag.
#include "hapticsoutput.h"

#include <QMutexLocker>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "clocktimer.h"
#include "controller.h"

namespace {

constexpr int kHapticsInRate = 3000;
constexpr int kHapticsOutRate = 48000;
constexpr int kHapticsChannels = 4;
constexpr int kHapticsInBytes = 240;    // 30 four-channel frames: 10 ms at 3000 Hz
constexpr size_t kHapticsChunk = 120;   // the input bytes (stereo) the buffer is made for
constexpr Uint16 kHapticsSamples = 480;
constexpr int kRumbleTickMs = 30;
constexpr int kWaitAgainMs = 14000;
constexpr int kRumbleFloor = 512;

}  // namespace

HapticsOutput::HapticsOutput(vexlin_log_t *log, Hooks hooks, QObject *parent)
    : QObject(parent), log_(log), hooks_(std::move(hooks)) {}

QStringList HapticsOutput::DeviceCandidates(const QStringList &playback_names) {
  QStringList out;
  for (const QString &n : playback_names)
    if (n.contains(QStringLiteral("Wireless Controller"))) out << n;
  return out;
}

void HapticsOutput::Init() {
  device_.store(0);
  buf_.clear();
  if (SDL_BuildAudioCVT(&cvt_, AUDIO_S16LSB, kHapticsChannels, kHapticsInRate, AUDIO_S16LSB, kHapticsChannels,
                        kHapticsOutRate) < 0) {
    VEXLIN_LOGE(log_, "Failed to build haptics audio converter: %s", SDL_GetError());
    return;
  }
  cvt_.len = kHapticsInBytes;
  buf_.assign(static_cast<size_t>(kHapticsInBytes) * static_cast<size_t>(cvt_.len_mult), 0);
  if (buf_.empty()) VEXLIN_LOGE(log_, "Haptics resampler buf could not be allocated");
}

void HapticsOutput::Connect() {
  if (device_.load()) {
    VEXLIN_LOGW(log_, "Haptics already connected to an attached HapticPad controller, ignoring additional controllers.");
    return;
  }
  if (buf_.empty()) {
    VEXLIN_LOGW(log_, "Haptics resampler buf wasn't allocated, can't use haptics.");
    return;
  }
  QStringList names;
  if (names_) {
    names = names_();
  } else {
    for (int i = 0; i < SDL_GetNumAudioDevices(0); ++i) names << QString::fromUtf8(SDL_GetAudioDeviceName(i, 0));
  }
  SDL_AudioSpec want{};
  want.freq = kHapticsOutRate;
  want.format = AUDIO_S16LSB;
  want.channels = kHapticsChannels;
  want.samples = kHapticsSamples;
  for (const QString &name : DeviceCandidates(names)) {
    const QByteArray utf8 = name.toUtf8();
    SDL_AudioSpec have{};
    const SDL_AudioDeviceID dev = SDL_OpenAudioDevice(utf8.constData(), 0, &want, &have, 0);
    if (!dev) {
      VEXLIN_LOGE(log_, "Could not open SDL Audio Device %s for haptics output: %s", utf8.constData(), SDL_GetError());
      continue;
    }
    SDL_PauseAudioDevice(dev, 0);
    {
      QMutexLocker lock(&mutex_);
      device_.store(dev);
    }
    VEXLIN_LOGI(log_, "Haptics Audio Device '%s' opened with %d channels @ %d Hz, buffer size %u (driver=%s)",
                utf8.constData(), have.channels, have.freq, have.size, SDL_GetCurrentAudioDriver());
    const uint8_t off[10] = {};
    for (Controller *c : hooks_.pads())
      if (c->IsHapticPad() || c->IsHapticPadPro()) c->SetTriggerEffects(5, off, 5, off);
    return;
  }
  VEXLIN_LOGW(log_, "HapticPad features were enabled and a HapticPad is connected, but could not find the HapticPad audio device!");
}

void HapticsOutput::Disconnect() {
  QMutexLocker lock(&mutex_);
  const SDL_AudioDeviceID dev = device_.exchange(0);
  if (dev) SDL_CloseAudioDevice(dev);
}

void HapticsOutput::Wait() {
  Connect();
  if (device_.load()) return;
  ClockSingleShot(this, kWaitAgainMs, [this] { Connect(); });
}

void HapticsOutput::PushFrame(const uint8_t *bytes, size_t size) {
  if (size == 0 || !bytes) {
    VEXLIN_LOGW(log_, "Received empty haptics frame");
    return;
  }
  if (size % 4 != 0) {
    VEXLIN_LOGE(log_, "Haptics audio has invalid size: %zu", size);
    return;
  }
  // The buffer holds the result of 120 input bytes: a larger frame goes through in pieces.
  for (size_t off = 0; off < size; off += kHapticsChunk) {
    const size_t n = std::min<size_t>(kHapticsChunk, size - off);
    if (device_.load()) {
      Audio(bytes + off, n);
    } else if (intensity_ != 0) {
      Rumble(bytes + off, n);
    }
  }
}

void HapticsOutput::Audio(const uint8_t *bytes, size_t size) {
  if (hooks_.haptics_off()) return;
  QMutexLocker lock(&mutex_);
  const SDL_AudioDeviceID dev = device_.load();
  if (!dev) return;  // closed meanwhile
  if (buf_.empty()) {
    VEXLIN_LOGE(log_, "Haptics output is active without a resampler buffer");
    return;
  }
  const bool unity = gain_ > 0.99f && gain_ < 1.01f;
  auto *out = reinterpret_cast<int16_t *>(buf_.data());
  const size_t pairs = size / 4;
  for (size_t i = 0; i < pairs; ++i) {
    int16_t lr[2];
    std::memcpy(lr, bytes + 4 * i, 4);
    for (int c = 0; c < 2; ++c) {
      if (!unity) lr[c] = static_cast<int16_t>(std::clamp(static_cast<int>(lr[c] * gain_), -32768, 32767));
    }
    out[4 * i] = 0;
    out[4 * i + 1] = 0;
    out[4 * i + 2] = lr[0];
    out[4 * i + 3] = lr[1];
  }
  SDL_AudioCVT cvt = cvt_;
  cvt.buf = buf_.data();
  cvt.len = static_cast<int>(2 * size);
  if (SDL_ConvertAudio(&cvt) != 0) {
    VEXLIN_LOGE(log_, "Failed to resample haptics audio: %s", SDL_GetError());
    return;
  }
  if (SDL_QueueAudio(dev, cvt.buf, static_cast<Uint32>(cvt.len_cvt)) != 0)
    VEXLIN_LOGE(log_, "Failed to submit haptics audio to device: %s", SDL_GetError());
}

void HapticsOutput::Rumble(const uint8_t *bytes, size_t size) {
  const size_t n = size / 4;
  int64_t left = 0, right = 0;
  for (size_t i = 0; i < n; ++i) {
    int16_t lr[2];
    std::memcpy(lr, bytes + 4 * i, 4);
    left += 2 * std::abs(static_cast<int>(lr[0]));
    right += 2 * std::abs(static_cast<int>(lr[1]));
  }
  left /= static_cast<int64_t>(n);
  right /= static_cast<int64_t>(n);
  if (left > 100) {
    if (right <= 100) right = 0;
  } else {
    left = 0;
    if (right <= 100) return;
  }
  auto scale = [this](int64_t v) -> int64_t {
    switch (intensity_) {
      case 1: return v / 5;
      case 2: return v / 2;
      case 4: return std::min<int64_t>(v * 2, 65535);
      case 5: return std::min<int64_t>(v * 5, 65535);
      default: return std::min<int64_t>(v, 65535);
    }
  };
  left = scale(left);
  right = scale(right);
  // The floor of 512 (the least the motors turn at) is applied only after a weakening scale
  // (Very weak, Weak), so that a setting never scales a felt rumble away. At Normal and above a
  // measured strength goes out as it is: a frame averaging 300 at Normal rumbles at 300, not
  // 512. (Raising every value from 1 to 511 to 512 whatever the setting would lift that one too;
  // the measured strength is kept instead.)
  if (intensity_ == 1 || intensity_ == 2) {
    if (left > 0 && left < kRumbleFloor) left = kRumbleFloor;
    if (right > 0 && right < kRumbleFloor) right = kRumbleFloor;
  }
  if (pads_accept_rumble_.load()) hooks_.rumble_pushed(static_cast<uint16_t>(std::max(left, right)));
}

bool HapticsOutput::ConnectRumble() {
  if (rumble_connected_) return false;
  rumble_queue_.clear();
  rumble_queue_.reserve(20);
  rumble_timer_ = new QTimer(this);
  rumble_timer_->setInterval(kRumbleTickMs);
  connect(rumble_timer_, &QTimer::timeout, this, &HapticsOutput::RumbleTick);
  rumble_timer_->start();
  rumble_connected_ = true;
  return true;
}

void HapticsOutput::QueueRumble(uint16_t strength) {
  if (rumble_connected_) rumble_queue_.append(strength);
}

void HapticsOutput::RumbleTick() {
  int sum = 0;
  for (int i = 0; i < 3 && !rumble_queue_.isEmpty(); ++i) sum += rumble_queue_.takeFirst();
  const auto average = static_cast<uint16_t>(sum / 3);
  for (Controller *c : hooks_.pads()) {
    if (!hooks_.takes_rumble(c)) continue;
    if (average != 0 || rumble_prev_active_) c->SetHapticRumble(average, average);
  }
  rumble_prev_active_ = sum > 2;
}
