// Cancellation context: cancelled once, wakes whoever registered. Any thread.
#include "context.h"

namespace transport {

// The wake-ups run under mu_, so once Unregister has returned its wake-up is not running and
// will not run: the waiter may free what the wake-up touches.
void Context::Cancel() {
  std::lock_guard<std::mutex> lk(mu_);
  if (cancelled_) return;
  cancelled_ = true;
  for (auto &[id, fn] : wakers_) fn();
  wakers_.clear();
}

bool Context::Cancelled() const {
  std::lock_guard<std::mutex> lk(mu_);
  return cancelled_;
}

uint64_t Context::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!cancelled_) {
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
