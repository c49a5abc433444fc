// The per-thread list of flows whose readers wait for the end of the receive batch.
#include "internal/flowio/wake_batch.h"

#include <vector>

#include "internal/flowio/flow.h"

namespace transport::flowio {
namespace {

struct HeldWakes {
  bool held = false;
  std::vector<std::weak_ptr<Flow>> flows;  // each at most once per batch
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
  if (h.flows.empty()) return;
  // A flow that ended meanwhile is simply gone; its readers were woken by its close.
  for (std::weak_ptr<Flow> &w : h.flows) {
    if (std::shared_ptr<Flow> f = w.lock()) f->WakeHeld();
  }
  h.flows.clear();
}

bool wakes_held() { return held_wakes().held; }

void defer_wake(std::weak_ptr<Flow> flow) { held_wakes().flows.push_back(std::move(flow)); }

}  // namespace transport::flowio
