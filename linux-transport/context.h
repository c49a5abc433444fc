// Cancellation of blocking tunnel operations, and waits bounded by a deadline on the process
// clock (platform/clock.h, so the test clock moves them too).
// Any thread may cancel; waiters register a wake-up that Cancel runs once.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "platform/clock.h"

namespace transport {

class Context {
 public:
  // Cancels and runs every registered wake-up (under mu_: a wake-up may take a waiter's lock
  // but must not call back into this context). Later calls do nothing.
  void Cancel();
  // Takes no lock: waiters ask it from their predicates while holding their own lock, which a
  // wake-up running under mu_ takes too.
  bool Cancelled() const;
  // Registers fn to run on Cancel; runs it at once when already cancelled. Answers an id
  // for Unregister.
  uint64_t OnCancel(std::function<void()> fn);
  void Unregister(uint64_t id);

 private:
  // Guards every field below. Lock order: mu_ before any lock a wake-up takes.
  std::mutex mu_;
  std::atomic<bool> cancelled_{false};  // written under mu_, read anywhere
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::function<void()>> wakers_;
};

// Waits on cv (lk held) until pred() holds or the deadline passes (microseconds on the process
// clock; 0: no deadline). Answers pred() at the end.
template <class Pred>
bool wait_until_us(std::condition_variable &cv, std::unique_lock<std::mutex> &lk, uint64_t deadline_us,
                   Pred pred) {
  while (!pred()) {
    if (deadline_us == 0) {
      cv.wait(lk);
      continue;
    }
    uint64_t now = platform::clock_now_us();
    if (now >= deadline_us) return pred();
    uint64_t remaining_ms = (deadline_us - now + 999) / 1000;
    uint64_t slice = platform::clock_wait_slice_ms(remaining_ms);
    cv.wait_for(lk, std::chrono::milliseconds(slice < 1 ? 1 : slice));
  }
  return true;
}

// True when a deadline is set and has passed.
inline bool deadline_passed(uint64_t deadline_us) {
  return deadline_us != 0 && platform::clock_now_us() >= deadline_us;
}

}  // namespace transport
