// Reader wake-ups put off to the end of a receive batch. A thread that took several datagrams
// from the network in one system call holds wakes while it hands them on, and releases them when
// the last is handed on: before it waits for more, and on every error or close it returns with.
// Flows and stack connections fed on that thread meanwhile queue what arrives at once (a reader
// that looks finds it) but wake their sleeping readers and writers once per batch instead of
// once per datagram.
// Everything here is per thread: holding on one thread changes nothing for the others.
#pragma once
#include <atomic>
#include <condition_variable>
#include <memory>

namespace transport::flowio {

// Something whose waiters can be woken at the end of the batch instead of at once.
class HeldWaker {
 public:
  virtual ~HeldWaker() = default;
  // Wakes whoever waits, if a wake was put off; harmless otherwise.
  virtual void WakeHeld() = 0;
  // True when what was put off hands the data on to a reader on this very thread instead of
  // waking another one: such a wake need not wait for the end of the burst.
  virtual bool HandsOnHere() const { return false; }
};

// From now on what is fed on this thread notes its waiters' wake-up instead of waking them.
void hold_wakes();
// Wakes the waiters of everything noted since hold_wakes, and stops holding. Harmless when
// nothing is held.
void release_wakes();

// Runs the put-off wakes that hand on here (HandsOnHere) and goes on holding the others; true
// when others are still held.
bool hand_on_held_here();

// True while this thread holds wakes; the waker then notes itself once with defer_wake until
// the release. One that is gone by then is skipped: its waiters were woken by its close.
bool wakes_held();
void defer_wake(std::weak_ptr<HeldWaker> waker);

// A condition variable whose wake can wait for the end of the batch. Held by shared pointer so
// that it outlives its owner while a wake put off refers to it; a wake that comes after the owner
// is gone finds nobody waiting.
struct HeldCondition : HeldWaker {
  std::condition_variable cv;
  std::atomic<bool> pending{false};  // noted in a held batch, not yet woken
  void WakeHeld() override;
};
// Wakes every waiter of `c` now, or at the end of the batch this thread holds. Call it after the
// change the waiters look for is made under their mutex, best after releasing that mutex.
void notify_all_held(const std::shared_ptr<HeldCondition> &c);

}  // namespace transport::flowio
