// mac1 and mac2 of the messages we send, the cookie replies that supply the key of mac2,
// and the check of mac1 on the handshake responses we receive.
// Not locked itself: the device keeps both objects under its lock.
#pragma once
#include <cstddef>
#include <cstdint>

#include "wg_crypto.h"
#include "wg_messages.h"

namespace transport::wg {

// Our outgoing handshake messages towards one remote static key.
class CookieGenerator {
 public:
  ~CookieGenerator() { Clear(); }
  void Init(const Key &remote_public);
  void Clear();
  // Writes mac1 and mac2 into the last 32 bytes of msg (len bytes, the message's full size).
  // mac2 is zero unless a cookie younger than cookie_lifetime_us is held.
  bool AddMacs(uint8_t *msg, size_t len, uint64_t now_us, uint64_t cookie_lifetime_us);
  // Takes the cookie from a cookie reply that answers the last message we sent. False when
  // it does not decrypt or answers nothing; each sent message takes at most one cookie.
  bool ConsumeReply(const WireIn &msg, uint64_t now_us);
  bool HasCookie() const { return has_cookie_; }

 private:
  Key mac1_key_{};
  Key cookie_key_{};
  uint8_t cookie_[kMacLen]{};
  uint64_t cookie_time_us_ = 0;
  bool has_cookie_ = false;
  uint8_t last_mac1_[kMacLen]{};
  bool has_last_mac1_ = false;
};

// mac1 of messages sent to our own static key.
class CookieChecker {
 public:
  ~CookieChecker() { Wipe(mac1_key_); }
  void Init(const Key &local_public);
  bool CheckMac1(const uint8_t *msg, size_t len) const;

 private:
  Key mac1_key_{};
};

}  // namespace transport::wg
