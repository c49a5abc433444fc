// Stream key agreement: both sides derive the same secret; bad signatures and points are refused.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <vector>

#include "ecdh.h"

namespace {

// Exercises the key agreement by running two contexts in one process, with no network between
// them. Each Side exports its public point and that point's signature, and the tests pass these to
// the other side's derive call, intact or altered. The sign helper recomputes signatures
// independently through OpenSSL, so a test can compare them or give a deliberately bad point a
// valid one. Both sides share this handshake key, without which neither would accept the other's
// point.
const uint8_t kHandshakeKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Owns one context from init to fini, so a test that returns early on a failed ASSERT still
// releases it. The checks in the constructor are EXPECTs because ASSERT returns from the function,
// which a constructor does not allow.
struct Side {
  vexlin_ecdh_t ecdh{};
  uint8_t key[128];
  // Holds the buffer's capacity on the way in and the point's length afterwards: 128 becomes 65.
  size_t key_size = sizeof key;
  uint8_t sig[32];
  size_t sig_size = 0;
  Side() {
    EXPECT_EQ(vexlin_ecdh_init(&ecdh), VEXLIN_ERR_SUCCESS);
    EXPECT_EQ(vexlin_ecdh_get_local_pub_key(&ecdh, key, &key_size, kHandshakeKey, sig, &sig_size),
              VEXLIN_ERR_SUCCESS);
  }
  ~Side() { vexlin_ecdh_fini(&ecdh); }
};

// HMAC-SHA256 over the whole encoded point, format byte included. The vector gets its 32 bytes
// beforehand because HMAC writes straight into it.
std::vector<uint8_t> sign(const std::vector<uint8_t> &point, const uint8_t *handshake_key) {
  std::vector<uint8_t> sig(32);
  unsigned int n = 0;
  HMAC(EVP_sha256(), handshake_key, 16, point.data(), point.size(), sig.data(), &n);
  return sig;
}

// The curve's generator: the public key of private key 1.
std::vector<uint8_t> generator() {
  const char hex[] =
      "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
      "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";
  std::vector<uint8_t> out;
  // Reads two hex digits per byte until the terminating zero, so the string needs an even length:
  // 130 digits give 65 bytes, 0x04 followed by X and Y.
  for (size_t i = 0; hex[i]; i += 2) out.push_back((uint8_t)std::stoul(std::string(hex + i, 2), nullptr, 16));
  return out;
}

}  // namespace

TEST(Ecdh, BothSidesDeriveTheSameSecret) {
  Side client, console;
  EXPECT_EQ(client.key_size, 65u);
  EXPECT_EQ(client.key[0], 0x04);
  EXPECT_EQ(client.sig_size, 32u);
  EXPECT_EQ(std::vector<uint8_t>(client.sig, client.sig + 32),
            sign(std::vector<uint8_t>(client.key, client.key + 65), kHandshakeKey));
  uint8_t a[32], b[32];
  ASSERT_EQ(vexlin_ecdh_derive_secret(&client.ecdh, a, console.key, console.key_size, kHandshakeKey,
                                      console.sig, console.sig_size),
            VEXLIN_ERR_SUCCESS);
  ASSERT_EQ(vexlin_ecdh_derive_secret(&console.ecdh, b, client.key, client.key_size, kHandshakeKey,
                                      client.sig, client.sig_size),
            VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(memcmp(a, b, 32), 0);
}

TEST(Ecdh, SetKeyOfOneMakesThePeersXTheSecretAndRefusesAMismatchedPair) {
  Side local, console;
  std::vector<uint8_t> g = generator();
  const uint8_t one[1] = {1}, two[1] = {2};
  // The generator belongs to private key 1, so pairing it with 2 must fail. The next call uses the
  // same context and shows that a refusal leaves it usable.
  EXPECT_EQ(vexlin_ecdh_set_local_key(&local.ecdh, two, 1, g.data(), g.size()), VEXLIN_ERR_UNKNOWN);
  ASSERT_EQ(vexlin_ecdh_set_local_key(&local.ecdh, one, 1, g.data(), g.size()), VEXLIN_ERR_SUCCESS);
  uint8_t secret[32];
  ASSERT_EQ(vexlin_ecdh_derive_secret(&local.ecdh, secret, console.key, console.key_size,
                                      kHandshakeKey, console.sig, console.sig_size),
            VEXLIN_ERR_SUCCESS);
  // Skips the 0x04 format byte; X fills bytes 1 to 32.
  EXPECT_EQ(memcmp(secret, console.key + 1, 32), 0);  // 1 x P = P
}

TEST(Ecdh, RefusesTamperedSignaturesAndBadPoints) {
  Side client, console;
  std::vector<uint8_t> key(console.key, console.key + console.key_size);
  std::vector<uint8_t> sig(console.sig, console.sig + console.sig_size);
  std::vector<uint8_t> flipped_sig = sig, short_sig(sig.begin(), sig.end() - 1);
  std::vector<uint8_t> off_curve = key, compressed = key, truncated(key.begin(), key.end() - 1);
  flipped_sig[31] ^= 1;
  off_curve[64] ^= 1;  // Y changed: no longer on the curve
  // Only the format byte changes. The length stays 65, so a length check alone would let this
  // point through.
  compressed[0] = 0x02;
  const uint8_t other_handshake[16] = {};
  struct Case {
    const char *what;
    std::vector<uint8_t> key, sig;
    const uint8_t *handshake_key;
  };
  // Altered points carry a correct signature, so only the point is at fault.
  const Case cases[] = {
      {"flipped signature bit", key, flipped_sig, kHandshakeKey},
      {"short signature", key, short_sig, kHandshakeKey},
      {"signed with another handshake key", key, sig, other_handshake},
      {"point off the curve", off_curve, sign(off_curve, kHandshakeKey), kHandshakeKey},
      {"not an uncompressed point", compressed, sign(compressed, kHandshakeKey), kHandshakeKey},
      {"truncated point", truncated, sign(truncated, kHandshakeKey), kHandshakeKey},
  };
  uint8_t secret[32];
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // All cases reuse one client context, and its own key stays valid throughout, so each refusal
    // comes from that case's input.
    EXPECT_EQ(vexlin_ecdh_derive_secret(&client.ecdh, secret, c.key.data(), c.key.size(),
                                        c.handshake_key, c.sig.data(), c.sig.size()),
              VEXLIN_ERR_UNKNOWN);
  }
}

TEST(Ecdh, PublicKeyNeedsSixtyFiveBytes) {
  Side s;
  // One byte short of the 65 an uncompressed point takes.
  uint8_t key[64], sig[32];
  size_t key_size = sizeof key, sig_size = 0;
  EXPECT_EQ(vexlin_ecdh_get_local_pub_key(&s.ecdh, key, &key_size, kHandshakeKey, sig, &sig_size),
            VEXLIN_ERR_UNKNOWN);
}
