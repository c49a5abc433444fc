// The sliding window that refuses replayed transport counters (8 128 counters deep).
// Not locked itself: each keypair guards its window with its own mutex.
#pragma once
#include <array>
#include <cstdint>

namespace transport::wg {

class ReplayWindow {
 public:
  static constexpr uint64_t kBlockBits = 64;
  static constexpr uint64_t kRingBlocks = 128;
  static constexpr uint64_t kWindowSize = (kRingBlocks - 1) * kBlockBits;

  void Reset();
  // True exactly once for each counter below limit that is not older than the window.
  // Call only after the packet was authenticated.
  bool Accept(uint64_t counter, uint64_t limit);

 private:
  uint64_t last_ = 0;
  std::array<uint64_t, kRingBlocks> ring_{};
};

}  // namespace transport::wg
