// Our receiver indices: random 32-bit values, unique among the handshake and the keypairs
// alive at once, so that a received message names what it belongs to.
// Not locked itself: the device keeps it under its lock.
#pragma once
#include <cstdint>
#include <cstddef>
#include <unordered_set>

namespace transport::wg {

class IndexTable {
 public:
  // A fresh index, never 0 and not in use; 0 when the random source fails.
  uint32_t Allocate();
  void Remove(uint32_t idx) { used_.erase(idx); }
  bool Contains(uint32_t idx) const { return used_.count(idx) != 0; }
  void Clear() { used_.clear(); }
  size_t size() const { return used_.size(); }

 private:
  std::unordered_set<uint32_t> used_;
};

}  // namespace transport::wg
