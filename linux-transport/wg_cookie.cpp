// mac1/mac2 and cookie replies. Runs under the device lock on the device's threads.
#include "wg_cookie.h"

#include <cstring>

#include "wg_noise.h"

namespace transport::wg {
namespace {

// Authenticates handshake messages with keys hashed from a label and the receiver's public key.
// AddMacs stamps an outgoing message and remembers its mac1; ConsumeReply needs that mac1 to open
// a cookie reply, and the cookie then keys mac2 of later messages. CheckMac1 does the receiving
// side with our own public key.
void LabelKey(const char *label, const Key &pub, Key *out) {
  Hash({{reinterpret_cast<const uint8_t *>(label), std::strlen(label)}, {pub.data(), pub.size()}}, out->data());
}

}  // namespace

void CookieGenerator::Init(const Key &remote_public) {
  Clear();
  LabelKey(kLabelMac1, remote_public, &mac1_key_);
  LabelKey(kLabelCookie, remote_public, &cookie_key_);
}

void CookieGenerator::Clear() {
  Wipe(mac1_key_);
  Wipe(cookie_key_);
  Wipe(cookie_, sizeof cookie_);
  Wipe(last_mac1_, sizeof last_mac1_);
  has_cookie_ = false;
  has_last_mac1_ = false;
  cookie_time_us_ = 0;
}

bool CookieGenerator::AddMacs(uint8_t *msg, size_t len, uint64_t now_us, uint64_t cookie_lifetime_us) {
  if (len < 2 * kMacLen) return false;
  // mac1 covers all before it, mac2 also covers mac1: with len 148 they start at 116 and 132.
  size_t mac1_at = len - 2 * kMacLen, mac2_at = len - kMacLen;
  if (!Mac({mac1_key_.data(), mac1_key_.size()}, {{msg, mac1_at}}, msg + mac1_at)) return false;
  std::memcpy(last_mac1_, msg + mac1_at, kMacLen);
  has_last_mac1_ = true;
  std::memset(msg + mac2_at, 0, kMacLen);
  // A cookie exactly cookie_lifetime_us old no longer counts, and mac2 stays zero.
  if (has_cookie_ && now_us - cookie_time_us_ < cookie_lifetime_us) {
    if (!Mac({cookie_, kMacLen}, {{msg, mac2_at}}, msg + mac2_at)) return false;
  }
  return true;
}

bool CookieGenerator::ConsumeReply(const WireIn &msg, uint64_t now_us) {
  if (!has_last_mac1_ || msg.size() != cookie_reply::kSize) return false;
  uint8_t nonce[kXNonceLen];
  uint8_t sealed[kMacLen + kTagLen];
  uint8_t cookie[kMacLen];
  if (!msg.Copy(cookie_reply::kNonce, nonce, sizeof nonce) || !msg.Copy(cookie_reply::kCookie, sealed, sizeof sealed))
    return false;
  // The remembered mac1 is the associated data, so a reply to another message fails here and
  // leaves the held cookie untouched.
  if (!XAeadOpen(cookie_key_.data(), nonce, sealed, sizeof sealed, last_mac1_, kMacLen, cookie)) return false;
  std::memcpy(cookie_, cookie, kMacLen);
  Wipe(cookie, sizeof cookie);
  cookie_time_us_ = now_us;
  has_cookie_ = true;
  // A repeated reply is refused until AddMacs runs again.
  has_last_mac1_ = false;
  return true;
}

void CookieChecker::Init(const Key &local_public) { LabelKey(kLabelMac1, local_public, &mac1_key_); }

bool CookieChecker::CheckMac1(const uint8_t *msg, size_t len) const {
  if (len < 2 * kMacLen) return false;
  uint8_t mac[kMacLen];
  size_t mac1_at = len - 2 * kMacLen;
  if (!Mac({mac1_key_.data(), mac1_key_.size()}, {{msg, mac1_at}}, mac)) return false;
  // Constant time, so timing doesn't reveal how many bytes matched.
  return EqualConstTime(mac, msg + mac1_at, kMacLen);
}

}  // namespace transport::wg
