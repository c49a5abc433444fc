// The console's haptics stream for the stream session: played on the HapticPad's own audio
// device (channels 3 and 4 of four, resampled to 48000 Hz), or, without that device, turned
// into rumble strengths that a 30 ms tick averages onto the pads.
//
// Threads: construction, the device's opening and closing, the rumble queue and its tick run on
// the GUI thread; PushFrame runs on a core thread.
//
// Locks:
//   mutex_         the device's opening and closing against a frame queueing into it; the
//                  converter and its buffer while a frame is converted.
//   (atomic)       device_ (read without the lock to choose the path), pads_accept_rumble_.
//   (GUI thread)   the rumble queue, its timer and flags, the device names hook.
//   (fixed)        intensity_ and gain_, set before the core runs, read on the core thread.
// No other lock is taken while mutex_ is held.
#pragma once

#include <QList>
#include <QMutex>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <SDL.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "vexlin/log.h"

class Controller;

class HapticsOutput : public QObject {
  Q_OBJECT

 public:
  struct Hooks {
    // The open pads (GUI thread).
    std::function<QList<Controller *>()> pads;
    // Whether rumble reaches this pad now (GUI thread).
    std::function<bool(const Controller *)> takes_rumble;
    // Whether the console turned haptics off (any thread).
    std::function<bool()> haptics_off;
    // A measured rumble strength, from the core thread.
    std::function<void(uint16_t)> rumble_pushed;
  };

  HapticsOutput(vexlin_log_t *log, Hooks hooks, QObject *parent = nullptr);

  // The converter and its buffer, before any device opens.
  void Init();
  // The rumble setting and the audio path's gain; set before the core runs.
  void SetRumbleIntensity(int intensity) { intensity_ = intensity; }
  void SetGain(float gain) { gain_ = gain; }
  void Connect();
  void Disconnect();
  void Wait();
  bool Connected() const { return device_.load() != 0; }
  void PushFrame(const uint8_t *bytes, size_t size);

  // The rumble path: false when it was connected already.
  bool ConnectRumble();
  void QueueRumble(uint16_t strength);
  void RumbleTick();
  void SetPadsAcceptRumble(bool any) { pads_accept_rumble_.store(any); }

  void SetDeviceNames(std::function<QStringList()> names) { names_ = std::move(names); }
  static QStringList DeviceCandidates(const QStringList &playback_names);

 private:
  void Audio(const uint8_t *bytes, size_t size);
  void Rumble(const uint8_t *bytes, size_t size);

  vexlin_log_t *log_;
  Hooks hooks_;

  // The device and its converter; mutex_.
  QMutex mutex_;
  std::atomic<SDL_AudioDeviceID> device_{0};
  SDL_AudioCVT cvt_{};
  std::vector<uint8_t> buf_;

  // Fixed before the core runs.
  int intensity_ = 0;
  float gain_ = 1.0f;

  // The rumble path; GUI thread.
  QList<uint16_t> rumble_queue_;
  bool rumble_connected_ = false;
  bool rumble_prev_active_ = false;
  QTimer *rumble_timer_ = nullptr;
  std::atomic<bool> pads_accept_rumble_{false};  // published by the GUI thread after each change of the set
  std::function<QStringList()> names_;
};
