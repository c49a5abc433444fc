// Cryptokey routing: the address prefixes of the peer. Outbound packets go into the tunnel
// only towards them; inbound packets are accepted only from them.
// Not locked itself: the device keeps it under its lock.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace transport::wg {

struct Prefix {
  int family = 0;  // AF_INET or AF_INET6
  std::array<uint8_t, 16> addr{};
  int bits = 0;

  bool operator==(const Prefix &) const = default;
};

// Parses "a.b.c.d/n" (n 0..32) or "x::y/n" (n 0..128) strictly; host bits are cleared.
bool ParsePrefix(const std::string &text, Prefix *out);

class AllowedIps {
 public:
  void Insert(const Prefix &p);
  void Clear() { prefixes_.clear(); }
  bool Empty() const { return prefixes_.empty(); }
  // addr holds 4 bytes for AF_INET, 16 for AF_INET6.
  bool Contains(int family, const uint8_t *addr) const;
  const std::vector<Prefix> &prefixes() const { return prefixes_; }

 private:
  std::vector<Prefix> prefixes_;
};

}  // namespace transport::wg
