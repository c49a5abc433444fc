// Cancellation context: cancelled once, wakes whoever registered. Any thread.
#include "context.h"

namespace transport {

// The wake-ups run under mu_, so once Unregister has returned its wake-up is not running and
// will not run: the waiter may free what the wake-up touches.
void Context::Cancel() {
  std::lock_guard<std::mutex> lk(mu_);
  if (cancelled_.load(std::memory_order_relaxed)) return;
  cancelled_.store(true, std::memory_order_release);
  for (auto &[id, fn] : wakers_) fn();
  wakers_.clear();
}

// Set before the wake-ups run: a waiter that read false under its own lock is already waiting
// when its wake-up gets that lock and notifies it.
bool Context::Cancelled() const { return cancelled_.load(std::memory_order_acquire); }

uint64_t Context::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!cancelled_.load(std::memory_order_relaxed)) {
      uint64_t id = ++next_id_;
      wakers_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::Unregister(uint64_t id) {
  std::lock_guard<std::mutex> lk(mu_);
  wakers_.erase(id);
}

}  // namespace transport
