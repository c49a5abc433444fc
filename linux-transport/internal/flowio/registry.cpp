// The flow registry; runs on callers' threads.
#include "internal/flowio/registry.h"

#include <limits>
#include <utility>

namespace transport::flowio {

uint64_t Registry::Add(std::shared_ptr<Flow> flow) {
  if (!flow) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  // Checking before the increment keeps next_ from wrapping to 0, the value that means refused.
  // With 32 flows registered, a 33rd is closed here and uses up no identifier.
  if (flows_.size() >= kRegistryCapacity || next_ == std::numeric_limits<uint64_t>::max()) {
    flow->Close();
    return 0;
  }
  ++next_;
  flows_.emplace(next_, std::move(flow));
  generation_.fetch_add(1, std::memory_order_release);
  return next_;
}

std::shared_ptr<Flow> Registry::Get(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = flows_.find(id);
  return it == flows_.end() ? nullptr : it->second;
}

void Registry::Remove(uint64_t id) {
  // Declared outside the locked block so that the reference outlives it: the flow is closed after
  // mu_ is released, and a slow close does not hold up other callers.
  std::shared_ptr<Flow> flow;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = flows_.find(id);
    if (it == flows_.end()) return;
    flow = std::move(it->second);
    flows_.erase(it);
    generation_.fetch_add(1, std::memory_order_release);
  }
  flow->Close();
}

void Registry::Close() {
  std::map<uint64_t, std::shared_ptr<Flow>> taken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    taken.swap(flows_);
    generation_.fetch_add(1, std::memory_order_release);
  }
  for (auto &entry : taken) entry.second->Close();
  // A second pass, once every flow is closed, lets the workers finish side by side: 32 needing 1 s
  // each take about 1 s, not 32.
  for (auto &entry : taken) entry.second->WaitWorkerEnded(kWorkerEndWait);
}

}  // namespace transport::flowio
