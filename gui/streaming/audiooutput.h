// The stream's audio output: an SDL playback device in queue mode, a byte ring between the
// core's audio thread and a drain thread of our own, and the drain thread that keeps SDL's
// queue topped up to twice the buffer size.
//
// Threads: Open and Close run on the GUI thread while the drain thread is stopped; PushFrame and
// QueueData run on the core's audio thread; DrainRingBuffer runs on the drain thread. SDL's
// queue calls are safe from any of them.
//
// Locks: `ring_mutex_` guards the ring, its indices, the fill and the overflow flag;
// `drain_mutex_` with `drain_cond_` guards the drain thread pointer, the running flag and the
// wake flag. They are never nested. The device id and the volume are atomics written only by the
// GUI thread. The drain lock and thread are the standard library's: the condition wait unlocks and
// relocks the lock, and the join ends the thread, where ThreadSanitizer sees it (Qt's do both
// inside Debian's uninstrumented Qt).
#pragma once

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <SDL.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "vexlin/log.h"

class AudioOutput {
 public:
  // The echo step of every played frame: returns false when the frame must not be played.
  using EchoStep = std::function<bool(const QByteArray &frame)>;

  AudioOutput(vexlin_log_t *log, const QString &device_name, uint32_t buffer_size, int volume);
  ~AudioOutput();
  AudioOutput(const AudioOutput &) = delete;
  AudioOutput &operator=(const AudioOutput &) = delete;

  void SetEchoStep(EchoStep step) { echo_ = std::move(step); }
  // The playback volume from the next frame on: 0 plays nothing, below 128 scales, 128 and
  // above plays unchanged. GUI thread.
  void SetVolume(int volume) { volume_.store(volume); }
  int volume() const { return volume_.load(); }

  // (Re)opens the device for an audio header; stops the drain thread first. GUI thread.
  void Open(unsigned int channels, unsigned int rate);
  // Stops the drain thread, closes the device and empties the ring. GUI thread.
  void Close();
  // One decoded frame of `frames` samples per channel. Core thread.
  void PushFrame(const int16_t *samples, unsigned long long frames);
  void QueueData(const QByteArray &data);

  void StartDrainThread();
  void StopDrainThread();
  void DrainRingBuffer();

  QString device_name() const { return device_name_; }
  bool is_open() const { return device_.load() != 0; }
  SDL_AudioDeviceID device_id() const { return device_.load(); }
  uint32_t buffer_size() const { return buffer_size_; }
  uint32_t ring_capacity() const;
  uint32_t ring_fill() const;

 private:
  void DrainThreadMain();
  void ClearLatencyOverrun();
  void ResetRing(uint32_t capacity);

  vexlin_log_t *log_;
  QString device_name_;
  uint32_t buffer_size_;
  std::atomic<int> volume_;
  std::atomic<SDL_AudioDeviceID> device_{0};
  uint32_t bytes_per_frame_ = 0;
  EchoStep echo_;

  mutable QMutex ring_mutex_;
  QByteArray ring_;
  uint32_t read_ = 0;
  uint32_t write_ = 0;
  uint32_t fill_ = 0;
  bool overflow_reported_ = false;

  std::mutex drain_mutex_;
  std::condition_variable drain_cond_;
  std::thread drain_thread_;
  bool running_ = false;
  bool wake_ = false;
};
