// The flow registry: hands out flow identifiers (counted from 1, never 0, never reused) and
// holds at most kRegistryCapacity flows. Called from any thread.
//
// Locks: `mu_` guards `next_` and `flows_`; `generation_` is atomic and moves under `mu_`. It may be held while a refused flow is closed
// (registry lock before a flow's lock); no flow lock is held while it is taken.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "internal/flowio/flow.h"

namespace transport::flowio {

inline constexpr size_t kRegistryCapacity = 32;
// A closed flow's worker ends as soon as its dial or read returns: both end when the tunnel or
// the connection closes. The bound only keeps a shutdown from hanging on a stuck one.
inline constexpr std::chrono::milliseconds kWorkerEndWait{5000};

class Registry {
 public:
  // Registers the flow under a new identifier; 0 when full (the flow is then closed with
  // FailureClosed) or when identifiers are exhausted.
  uint64_t Add(std::shared_ptr<Flow> flow);
  std::shared_ptr<Flow> Get(uint64_t id);
  // Unregisters and closes the flow with FailureClosed; unknown identifiers are ignored.
  void Remove(uint64_t id);
  // Unregisters and closes every flow, then waits for their workers to end (each at most
  // kWorkerEndWait), so that no dial or read of theirs still uses a tunnel afterwards.
  // Identifiers continue where they were.
  void Close();
  // Moves on with every flow added or removed, so a caller that remembers what it looked up
  // knows when to look again.
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  std::atomic<uint64_t> generation_{0};
  std::mutex mu_;
  uint64_t next_ = 0;  // the last identifier issued
  std::map<uint64_t, std::shared_ptr<Flow>> flows_;
};

}  // namespace transport::flowio
