// The stream session's haptics: the console's haptics stream played on the HapticPad's own audio
// device (channels 3 and 4 of four, resampled to 48000 Hz), or, without that device, turned into
// rumble on a 30 ms tick. Frames arrive on a core thread; devices, the rumble queue and its tick
// live on the GUI thread. A frame takes the haptics lock while it queues, and the device is closed
// under the same lock; the core thread reads the controller set only through the published flag.
#include <QMutexLocker>

#include <algorithm>
#include <cstring>

#include "clocktimer.h"
#include "controller.h"
#include "streamsession.h"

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

QStringList StreamSession::HapticsDeviceCandidates(const QStringList &playback_names) {
  QStringList out;
  for (const QString &n : playback_names)
    if (n.contains(QStringLiteral("Wireless Controller"))) out << n;
  return out;
}

void StreamSession::InitHaptics() {
  haptics_device_.store(0);
  haptics_buf_.clear();
  if (SDL_BuildAudioCVT(&haptics_cvt_, AUDIO_S16LSB, kHapticsChannels, kHapticsInRate, AUDIO_S16LSB,
                        kHapticsChannels, kHapticsOutRate) < 0) {
    VEXLIN_LOGE(GetVexlinLog(), "Failed to build haptics audio converter: %s", SDL_GetError());
    return;
  }
  haptics_cvt_.len = kHapticsInBytes;
  haptics_buf_.assign(static_cast<size_t>(kHapticsInBytes) * static_cast<size_t>(haptics_cvt_.len_mult), 0);
  if (haptics_buf_.empty()) VEXLIN_LOGE(GetVexlinLog(), "Haptics resampler buf could not be allocated");
}

void StreamSession::ConnectHaptics() {
  if (haptics_device_.load()) {
    VEXLIN_LOGW(GetVexlinLog(), "Haptics already connected to an attached HapticPad controller, ignoring additional controllers.");
    return;
  }
  if (haptics_buf_.empty()) {
    VEXLIN_LOGW(GetVexlinLog(), "Haptics resampler buf wasn't allocated, can't use haptics.");
    return;
  }
  QStringList names;
  if (haptics_names_) {
    names = haptics_names_();
  } else {
    for (int i = 0; i < SDL_GetNumAudioDevices(0); ++i) names << QString::fromUtf8(SDL_GetAudioDeviceName(i, 0));
  }
  SDL_AudioSpec want{};
  want.freq = kHapticsOutRate;
  want.format = AUDIO_S16LSB;
  want.channels = kHapticsChannels;
  want.samples = kHapticsSamples;
  for (const QString &name : HapticsDeviceCandidates(names)) {
    const QByteArray utf8 = name.toUtf8();
    SDL_AudioSpec have{};
    const SDL_AudioDeviceID dev = SDL_OpenAudioDevice(utf8.constData(), 0, &want, &have, 0);
    if (!dev) {
      VEXLIN_LOGE(GetVexlinLog(), "Could not open SDL Audio Device %s for haptics output: %s", utf8.constData(), SDL_GetError());
      continue;
    }
    SDL_PauseAudioDevice(dev, 0);
    {
      QMutexLocker lock(&haptics_mutex_);
      haptics_device_.store(dev);
    }
    VEXLIN_LOGI(GetVexlinLog(), "Haptics Audio Device '%s' opened with %d channels @ %d Hz, buffer size %u (driver=%s)",
                utf8.constData(), have.channels, have.freq, have.size, SDL_GetCurrentAudioDriver());
    const uint8_t off[10] = {};
    for (Controller *c : controllers_)
      if (c->IsHapticPad() || c->IsHapticPadPro()) c->SetTriggerEffects(5, off, 5, off);
    return;
  }
  VEXLIN_LOGW(GetVexlinLog(), "HapticPad features were enabled and a HapticPad is connected, but could not find the HapticPad audio device!");
}

void StreamSession::DisconnectHaptics() {
  QMutexLocker lock(&haptics_mutex_);
  const SDL_AudioDeviceID dev = haptics_device_.exchange(0);
  if (dev) SDL_CloseAudioDevice(dev);
}

void StreamSession::WaitHaptics() {
  ConnectHaptics();
  if (haptics_device_.load()) return;
  ClockSingleShot(this, kWaitAgainMs, [this] { ConnectHaptics(); });
}

void StreamSession::PublishRumbleAcceptance() {
  bool any = false;
  for (const Controller *c : controllers_) any = any || handheld_balance_ > 0 || !c->IsHandheld();
  pads_accept_rumble_.store(any);
}

void StreamSession::PushHapticsFrame(unsigned char *bytes, unsigned long long size) {
  if (size == 0 || !bytes) {
    VEXLIN_LOGW(GetVexlinLog(), "Received empty haptics frame");
    return;
  }
  if (size % 4 != 0) {
    VEXLIN_LOGE(GetVexlinLog(), "Haptics audio has invalid size: %zu", static_cast<size_t>(size));
    return;
  }
  // The buffer holds the result of 120 input bytes: a larger frame goes through in pieces.
  for (size_t off = 0; off < size; off += kHapticsChunk) {
    const size_t n = std::min<size_t>(kHapticsChunk, static_cast<size_t>(size) - off);
    if (haptics_device_.load()) {
      HapticsAudio(bytes + off, n);
    } else if (rumble_haptics_intensity_ != 0) {
      HapticsRumble(bytes + off, n);
    }
  }
}

void StreamSession::HapticsAudio(const uint8_t *bytes, size_t size) {
  if (haptics_intensity_.load() < 0) return;
  QMutexLocker lock(&haptics_mutex_);
  const SDL_AudioDeviceID dev = haptics_device_.load();
  if (!dev) return;  // closed meanwhile
  if (haptics_buf_.empty()) {
    VEXLIN_LOGE(GetVexlinLog(), "Haptics output is active without a resampler buffer");
    return;
  }
  const bool unity = haptic_gain_ > 0.99f && haptic_gain_ < 1.01f;
  auto *out = reinterpret_cast<int16_t *>(haptics_buf_.data());
  const size_t pairs = size / 4;
  for (size_t i = 0; i < pairs; ++i) {
    int16_t lr[2];
    std::memcpy(lr, bytes + 4 * i, 4);
    for (int c = 0; c < 2; ++c) {
      if (!unity) lr[c] = static_cast<int16_t>(std::clamp(static_cast<int>(lr[c] * haptic_gain_), -32768, 32767));
    }
    out[4 * i] = 0;
    out[4 * i + 1] = 0;
    out[4 * i + 2] = lr[0];
    out[4 * i + 3] = lr[1];
  }
  SDL_AudioCVT cvt = haptics_cvt_;
  cvt.buf = haptics_buf_.data();
  cvt.len = static_cast<int>(2 * size);
  if (SDL_ConvertAudio(&cvt) != 0) {
    VEXLIN_LOGE(GetVexlinLog(), "Failed to resample haptics audio: %s", SDL_GetError());
    return;
  }
  if (SDL_QueueAudio(dev, cvt.buf, static_cast<Uint32>(cvt.len_cvt)) != 0)
    VEXLIN_LOGE(GetVexlinLog(), "Failed to submit haptics audio to device: %s", SDL_GetError());
}

void StreamSession::HapticsRumble(const uint8_t *bytes, size_t size) {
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
    switch (rumble_haptics_intensity_) {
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
  if (rumble_haptics_intensity_ == 1 || rumble_haptics_intensity_ == 2) {
    if (left > 0 && left < kRumbleFloor) left = kRumbleFloor;
    if (right > 0 && right < kRumbleFloor) right = kRumbleFloor;
  }
  if (pads_accept_rumble_.load()) emit RumbleHapticPushed(static_cast<uint16_t>(std::max(left, right)));
}

void StreamSession::ConnectRumbleHaptics() {
  if (rumble_connected_) return;
  rumble_queue_.clear();
  rumble_queue_.reserve(20);
  connect(this, &StreamSession::RumbleHapticPushed, this, &StreamSession::QueueRumbleHaptics);
  rumble_timer_ = new QTimer(this);
  rumble_timer_->setInterval(kRumbleTickMs);
  connect(rumble_timer_, &QTimer::timeout, this, &StreamSession::RumbleHapticsTick);
  rumble_timer_->start();
  rumble_connected_ = true;
}

void StreamSession::QueueRumbleHaptics(uint16_t strength) {
  if (rumble_connected_) rumble_queue_.append(strength);
}

void StreamSession::RumbleHapticsTick() {
  int sum = 0;
  for (int i = 0; i < 3 && !rumble_queue_.isEmpty(); ++i) sum += rumble_queue_.takeFirst();
  const auto average = static_cast<uint16_t>(sum / 3);
  for (Controller *c : controllers_) {
    if (handheld_balance_ <= 0 && c->IsHandheld()) continue;
    if (average != 0 || rumble_prev_active_) c->SetHapticRumble(average, average);
  }
  rumble_prev_active_ = sum > 2;
}
