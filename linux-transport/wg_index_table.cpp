// Receiver index allocation. Runs under the device lock.
#include "wg_index_table.h"

#include "wg_crypto.h"

namespace transport::wg {

uint32_t IndexTable::Allocate() {
  for (int attempt = 0; attempt < 64; ++attempt) {
    uint8_t b[4];
    if (!RandomBytes(b, sizeof b)) return 0;
    uint32_t idx = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    if (idx == 0 || Contains(idx)) continue;
    used_.insert(idx);
    return idx;
  }
  return 0;
}

}  // namespace transport::wg
