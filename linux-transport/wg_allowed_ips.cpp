// Allowed address prefixes of the peer. Runs under the device lock.
#include "wg_allowed_ips.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace transport::wg {
namespace {

// Turns prefix text into a masked address and answers whether an address falls under a stored
// prefix. ParsePrefix clears the host bits, Insert relies on that to spot duplicates, and Contains
// scans the list until Matches accepts one. A /0 matches every address of its family.
bool Matches(const Prefix &p, const uint8_t *addr) {
  int full = p.bits / 8, rest = p.bits % 8;
  if (std::memcmp(p.addr.data(), addr, full) != 0) return false;
  // Whole-byte prefixes stop here: for a /32, addr[4] would lie past the four IPv4 bytes.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (p.addr[full] & mask) == (addr[full] & mask);
}

}  // namespace

bool ParsePrefix(const std::string &text, Prefix *out) {
  size_t slash = text.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 >= text.size()) return false;
  std::string addr = text.substr(0, slash), bits = text.substr(slash + 1);
  // At most three digits, so stoi below can't throw.
  if (bits.size() > 3 || !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  if (bits.size() > 1 && bits[0] == '0') return false;
  int n = std::stoi(bits);
  Prefix p;
  if (inet_pton(AF_INET, addr.c_str(), p.addr.data()) == 1) {
    p.family = AF_INET;
    if (n > 32) return false;
  } else if (inet_pton(AF_INET6, addr.c_str(), p.addr.data()) == 1) {
    p.family = AF_INET6;
    if (n > 128) return false;
  } else {
    return false;
  }
  p.bits = n;
  size_t len = p.family == AF_INET ? 4 : 16;
  for (size_t i = 0; i < len; ++i) {
    int keep = std::clamp(n - static_cast<int>(8 * i), 0, 8);
    p.addr[i] &= static_cast<uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
  *out = p;
  return true;
}

void AllowedIps::Insert(const Prefix &p) {
  if (std::find(prefixes_.begin(), prefixes_.end(), p) == prefixes_.end()) prefixes_.push_back(p);
}

bool AllowedIps::Contains(int family, const uint8_t *addr) const {
  for (const Prefix &p : prefixes_) {
    // Family first, since addr may hold only 4 bytes.
    if (p.family == family && Matches(p, addr)) return true;
  }
  return false;
}

}  // namespace transport::wg
