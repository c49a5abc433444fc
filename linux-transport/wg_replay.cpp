// Replay window over a ring of 64-bit blocks. Runs under the keypair's replay lock.
#include "wg_replay.h"

namespace transport::wg {

void ReplayWindow::Reset() {
  last_ = 0;
  ring_.fill(0);
}

bool ReplayWindow::Accept(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  uint64_t block = counter / kBlockBits;
  if (counter > last_) {
    uint64_t current = last_ / kBlockBits;
    uint64_t diff = block - current;
    if (diff > kRingBlocks) diff = kRingBlocks;
    for (uint64_t i = current + 1; diff > 0; ++i, --diff) ring_[i % kRingBlocks] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindowSize) {
    return false;
  }
  uint64_t &word = ring_[block % kRingBlocks];
  uint64_t bit = uint64_t{1} << (counter % kBlockBits);
  if (word & bit) return false;
  word |= bit;
  return true;
}

}  // namespace transport::wg
