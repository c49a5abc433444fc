// The per-thread list of flows and connections whose waiters wait for the end of the receive
// batch.
#include "internal/flowio/wake_batch.h"

#include <vector>

namespace transport::flowio {
namespace {

struct HeldWakes {
  bool held = false;
  std::vector<std::weak_ptr<HeldWaker>> wakers;  // each at most once per batch
};

HeldWakes &held_wakes() {
  thread_local HeldWakes h;
  return h;
}

}  // namespace

void hold_wakes() { held_wakes().held = true; }

void release_wakes() {
  HeldWakes &h = held_wakes();
  h.held = false;
  if (h.wakers.empty()) return;
  for (std::weak_ptr<HeldWaker> &w : h.wakers) {
    if (std::shared_ptr<HeldWaker> s = w.lock()) s->WakeHeld();
  }
  h.wakers.clear();
}

bool hand_on_held_here() {
  HeldWakes &h = held_wakes();
  size_t kept = 0;
  // By index: a reader run here may note more wakes, which this loop then sees too.
  for (size_t i = 0; i < h.wakers.size(); i++) {
    std::shared_ptr<HeldWaker> s = h.wakers[i].lock();
    if (!s) continue;  // gone: its waiters were woken by its close
    if (s->HandsOnHere()) {
      s->WakeHeld();
      continue;
    }
    if (kept != i) h.wakers[kept] = std::move(h.wakers[i]);
    kept++;
  }
  h.wakers.resize(kept);
  return kept > 0;
}

bool wakes_held() { return held_wakes().held; }

void defer_wake(std::weak_ptr<HeldWaker> waker) { held_wakes().wakers.push_back(std::move(waker)); }

void HeldCondition::WakeHeld() {
  if (pending.exchange(false)) cv.notify_all();
}

void notify_all_held(const std::shared_ptr<HeldCondition> &c) {
  if (wakes_held()) {
    if (!c->pending.exchange(true)) defer_wake(c);
    return;
  }
  c->cv.notify_all();
}

}  // namespace transport::flowio
