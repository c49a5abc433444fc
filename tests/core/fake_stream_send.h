// A recording stand-in for the stream transport's typed senders, for the feedback sender and
// congestion control tests. Waits are bounded in real time.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "vexlin/log.h"
#include "streamsend.h"

// Records what the code under test sends through the transport callbacks and lets a test wait for
// it, slow it down or make it fail. The callbacks may run on a sender's thread while the test
// thread waits and reads, so one mutex guards the flags and recordings, and each change a wait can
// depend on signals one condition variable. The log and the send table hold a pointer to this
// object, so it must outlive whatever uses them. Tests wait for a count first, then take a copy of
// the recording and inspect it.
class FakeStreamSend {
 public:
  struct State {
    uint16_t seq;
    vexlin_feedback_state_t state;
  };
  struct History {
    uint16_t seq;
    // A copy of the payload, so it stays readable after the sender reuses its buffer.
    std::vector<uint8_t> bytes;
  };
  struct Congestion {
    uint16_t received;
    uint16_t lost;
  };

  FakeStreamSend() { vexlin_log_init(&log_, VEXLIN_LOG_ALL, &FakeStreamSend::on_log, this); }

  vexlin_log_t *log() { return &log_; }
  vexlin_stream_send_t send() {
    // Filled by position: the transport pointer, then congestion, state and history.
    return vexlin_stream_send_t{this, &FakeStreamSend::on_congestion, &FakeStreamSend::on_state,
                                &FakeStreamSend::on_history};
  }

  // Until released, history sends block inside the transport (as a slow socket would).
  void hold_history(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_history_ = hold;
    cond_.notify_all();
  }
  void fail_congestion(bool fail) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_congestion_ = fail;
  }

  // Waits until pred() holds under the lock; false after the time limit.
  template <typename Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate runs with the mutex held, so it must read the members directly. Calling
    // states() or another locking accessor from it would lock the same non-recursive mutex twice.
    return cond_.wait_for(lock, limit, [&] { return pred(); });
  }
  // At least n, so the wait also succeeds if more packets arrived before the test looked.
  bool wait_states(size_t n) { return wait([&] { return states_.size() >= n; }); }
  bool wait_histories(size_t n) { return wait([&] { return histories_.size() >= n; }); }
  bool wait_congestion(size_t n) { return wait([&] { return congestion_.size() >= n; }); }
  // Holds only while a history send is parked in on_history, so wait for it before releasing the
  // hold.
  bool wait_history_blocked() { return wait([&] { return history_blocked_; }); }

  std::vector<State> states() { return locked(states_); }
  std::vector<History> histories() { return locked(histories_); }
  std::vector<Congestion> congestion() { return locked(congestion_); }
  std::vector<std::string> log_lines() { return locked(log_lines_); }

 private:
  template <typename T>
  T locked(const T &value) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy is made before the lock is released, so callers can iterate while callbacks keep
    // appending.
    return value;
  }
  static FakeStreamSend *self(void *transport) { return static_cast<FakeStreamSend *>(transport); }

  static VexlinErrorCode on_state(void *transport, uint16_t seq, const vexlin_feedback_state_t *state) {
    FakeStreamSend *f = self(transport);
    std::lock_guard<std::mutex> lock(f->mutex_);
    f->states_.push_back({seq, *state});
    f->cond_.notify_all();
    return VEXLIN_ERR_SUCCESS;
  }
  static VexlinErrorCode on_history(void *transport, uint16_t seq, const uint8_t *payload, size_t size) {
    FakeStreamSend *f = self(transport);
    std::unique_lock<std::mutex> lock(f->mutex_);
    f->history_blocked_ = f->hold_history_;
    f->cond_.notify_all();
    // Waiting gives up the mutex, so other callbacks and hold_history can run meanwhile. With no
    // hold the predicate is already true and this returns at once. After ten seconds the send goes
    // through anyway, so a forgotten release cannot hang the sender's thread.
    f->cond_.wait_for(lock, std::chrono::seconds(10), [&] { return !f->hold_history_; });
    f->history_blocked_ = false;
    // Recorded only after the hold ends, so a blocked packet does not yet count in wait_histories.
    f->histories_.push_back({seq, std::vector<uint8_t>(payload, payload + size)});
    f->cond_.notify_all();
    return VEXLIN_ERR_SUCCESS;
  }
  static VexlinErrorCode on_congestion(void *transport, uint16_t received, uint16_t lost) {
    FakeStreamSend *f = self(transport);
    std::lock_guard<std::mutex> lock(f->mutex_);
    f->congestion_.push_back({received, lost});
    f->cond_.notify_all();
    // The report is recorded even when the call fails, so tests can count failed attempts too.
    return f->fail_congestion_ ? VEXLIN_ERR_NETWORK : VEXLIN_ERR_SUCCESS;
  }
  static void on_log(uint32_t, const char *text, void *user) {
    auto *f = static_cast<FakeStreamSend *>(user);
    // Takes the same mutex as the other callbacks, so nothing may log through log_ while holding
    // it.
    std::lock_guard<std::mutex> lock(f->mutex_);
    f->log_lines_.emplace_back(text);
  }

  std::mutex mutex_;
  std::condition_variable cond_;
  vexlin_log_t log_;
  bool hold_history_ = false;
  bool history_blocked_ = false;
  bool fail_congestion_ = false;
  std::vector<State> states_;
  std::vector<History> histories_;
  std::vector<Congestion> congestion_;
  std::vector<std::string> log_lines_;
};
