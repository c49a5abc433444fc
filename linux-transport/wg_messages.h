// Wire layouts of the four WireGuard messages, as offsets with their sizes checked at compile
// time, and bounds-checked readers for every received byte. Used by any thread; no state.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "wg_crypto.h"

#include "platform/wire.h"

namespace transport::wg {

// The first four bytes of each message: its type, little-endian, with three zero bytes.
inline constexpr uint32_t kMsgInitiation = 1;
inline constexpr uint32_t kMsgResponse = 2;
inline constexpr uint32_t kMsgCookieReply = 3;
inline constexpr uint32_t kMsgTransport = 4;

namespace initiation {
inline constexpr size_t kType = 0, kSender = 4, kEphemeral = 8, kStatic = 40, kTimestamp = 88, kMac1 = 116,
                        kMac2 = 132, kSize = 148;
static_assert(kStatic == kEphemeral + kKeyLen);
static_assert(kTimestamp == kStatic + kKeyLen + kTagLen);
static_assert(kMac1 == kTimestamp + kTai64nLen + kTagLen);
static_assert(kSize == kMac2 + kMacLen && kMac2 == kMac1 + kMacLen);
}  // namespace initiation

namespace response {
inline constexpr size_t kType = 0, kSender = 4, kReceiver = 8, kEphemeral = 12, kEmpty = 44, kMac1 = 60,
                        kMac2 = 76, kSize = 92;
static_assert(kEmpty == kEphemeral + kKeyLen && kMac1 == kEmpty + kTagLen);
static_assert(kSize == kMac2 + kMacLen && kMac2 == kMac1 + kMacLen);
}  // namespace response

namespace cookie_reply {
inline constexpr size_t kType = 0, kReceiver = 4, kNonce = 8, kCookie = 32, kSize = 64;
static_assert(kCookie == kNonce + kXNonceLen && kSize == kCookie + kMacLen + kTagLen);
}  // namespace cookie_reply

namespace transport_data {
inline constexpr size_t kType = 0, kReceiver = 4, kCounter = 8, kData = 16, kMinSize = kData + kTagLen;
}  // namespace transport_data

// The largest datagram we send or accept.
inline constexpr size_t kMaxMessageSize = 65535;
// Plain packets are padded to a multiple of this.
inline constexpr size_t kPaddingMultiple = 16;

// A received datagram; every read checks its bounds and fails instead of reading past the end.
class WireIn {
 public:
  explicit WireIn(std::span<const uint8_t> data) : d_(data) {}
  size_t size() const { return d_.size(); }
  bool U32(size_t off, uint32_t *v) const { return platform::wire::get_le32(d_.data(), d_.size(), off, v); }
  bool U64(size_t off, uint64_t *v) const { return platform::wire::get_le64(d_.data(), d_.size(), off, v); }
  bool Copy(size_t off, uint8_t *out, size_t n) const {
    if (off > d_.size() || d_.size() - off < n) return false;
    if (n > 0) std::memcpy(out, d_.data() + off, n);
    return true;
  }
  // A view of n bytes at off; empty span with ok=false when out of bounds.
  bool View(size_t off, size_t n, std::span<const uint8_t> *out) const {
    if (off > d_.size() || d_.size() - off < n) return false;
    *out = d_.subspan(off, n);
    return true;
  }

 private:
  std::span<const uint8_t> d_;
};

inline void PutU32(uint8_t *p, uint32_t v) { platform::wire::put_le32(p, v); }
inline void PutU64(uint8_t *p, uint64_t v) { platform::wire::put_le64(p, v); }

}  // namespace transport::wg
