// The stream's microphone: an SDL capture device, a byte ring between SDL's capture thread and
// the GUI thread, framing into 480 samples per channel, optional SpeexDSP echo cancellation
// (against the played audio's echo queue) and noise suppression, and each frame handed to the
// encoder sink (the core's Opus encoder in a session).
//
// Threads: SDL's capture thread runs QueueData; the playback thread runs PushEcho; everything
// else runs on the GUI thread (the thread of `context`).
// Locks: `ring_mutex_` guards the ring, its indices, fill and flags; `echo_mutex_` guards the
// echo queue, the echo converter and its buffer. They are never held together. The muted and
// capture-running flags are atomics written by the GUI thread.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <SDL.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "vexlin/log.h"

struct SpeexEchoState_;
struct SpeexPreprocessState_;

class Microphone {
 public:
  struct Hooks {
    std::function<void(const int16_t *stereo_frame)> encode;  // 480 stereo samples
    std::function<void()> connect;                            // announce a microphone to the console
    std::function<void(bool muted_before)> toggle;            // ask the console to (un)mute
    std::function<void(bool muted)> mute_light;               // the pads' mute lights
    std::function<void()> muted_changed;
    std::function<int(SDL_AudioCVT *)> convert;  // the mono-to-stereo conversion; SDL_ConvertAudio when unset
  };

  // The speex states may be null (no speech processing); they stay owned by the caller.
  Microphone(QObject *context, vexlin_log_t *log, const QString &device_name, uint32_t audio_buffer_size,
             SpeexEchoState_ *echo_state, SpeexPreprocessState_ *preprocess_state, Hooks hooks);
  ~Microphone();
  Microphone(const Microphone &) = delete;
  Microphone &operator=(const Microphone &) = delete;

  // GUI thread. `audio_initialised`: the stream's audio output has had its first header.
  void ToggleMute(bool audio_initialised);
  void Init(unsigned int channels, unsigned int rate);
  void Close();
  void StopCapture() { capture_running_.store(false); }

  // SDL's capture thread.
  void QueueData(const uint8_t *bytes, size_t length);
  // GUI thread.
  void DrainRingBuffer();
  void Read(const QByteArray &bytes);
  bool ProcessFrame(int16_t *out);

  // Playback thread: one played frame as echo reference; false when it must not be played.
  bool PushEcho(const QByteArray &frame);

  bool muted() const { return muted_.load(); }
  bool connected() const { return connected_; }
  bool is_open() const { return device_ != 0; }
  QString device_name() const { return device_name_; }
  uint32_t frame_size() const { return frame_size_; }
  uint32_t frame_fill() const { return frame_fill_; }
  int echo_queued();

 private:
  void Reset();
  bool BuildConverters();

  QObject *context_;
  vexlin_log_t *log_;
  QString device_name_;
  uint32_t audio_buffer_size_;
  SpeexEchoState_ *echo_state_;
  SpeexPreprocessState_ *preprocess_state_;
  Hooks hooks_;

  std::atomic<bool> muted_{true};
  std::atomic<bool> capture_running_{true};
  bool connected_ = false;
  SDL_AudioDeviceID device_ = 0;
  uint32_t frame_size_ = 0;  // bytes
  std::vector<uint8_t> frame_;
  uint32_t frame_fill_ = 0;
  SDL_AudioCVT mic_cvt_{};
  std::vector<uint8_t> mic_cvt_buf_;

  QMutex ring_mutex_;
  QByteArray ring_;
  uint32_t read_ = 0, write_ = 0, fill_ = 0;
  bool drain_scheduled_ = false;
  bool overflow_reported_ = false;

  QMutex echo_mutex_;
  QList<QByteArray> echo_queue_;
  SDL_AudioCVT echo_cvt_{};
  std::vector<uint8_t> echo_buf_;  // empty: no echo converter
  uint32_t echo_frame_size_ = 0;   // bytes of one played frame the converter takes
};
