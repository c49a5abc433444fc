// The control cipher: round trips, key streams, per-counter IVs, the HMAC key per generation,
// and the registration derivations' refusals and PIN bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "rpcrypt.h"

namespace {

vexlin_rpcrypt_t make(VexlinTarget target) {
  uint8_t nonce[16], morning[16];
  for (int i = 0; i < 16; i++) {
    nonce[i] = static_cast<uint8_t>(0x30 + 7 * i);
    morning[i] = static_cast<uint8_t>(0xa0 ^ (13 * i));
  }
  vexlin_rpcrypt_t c{};
  vexlin_rpcrypt_init_auth(&c, target, nonce, morning);
  return c;
}

std::vector<uint8_t> iv(const vexlin_rpcrypt_t &c, uint64_t counter) {
  std::vector<uint8_t> out(16);
  EXPECT_EQ(vexlin_rpcrypt_generate_iv(&c, out.data(), counter), VEXLIN_ERR_SUCCESS);
  return out;
}

}  // namespace

TEST(Rpcrypt, RoundTripInPlaceAndOnlyWithTheSameCounter) {
  for (VexlinTarget target : {VEXLIN_TARGET_GEN4_9, VEXLIN_TARGET_GEN4_10, VEXLIN_TARGET_GEN5_1}) {
    SCOPED_TRACE(target);
    vexlin_rpcrypt_t c = make(target);
    std::vector<uint8_t> plain(37);
    for (size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<uint8_t>(i * 5 + 1);
    std::vector<uint8_t> buf = plain;
    ASSERT_EQ(vexlin_rpcrypt_encrypt(&c, 3, buf.data(), buf.data(), buf.size()), VEXLIN_ERR_SUCCESS);
    EXPECT_NE(buf, plain);
    std::vector<uint8_t> other(buf.size());
    ASSERT_EQ(vexlin_rpcrypt_decrypt(&c, 4, buf.data(), other.data(), buf.size()), VEXLIN_ERR_SUCCESS);
    EXPECT_NE(other, plain);
    ASSERT_EQ(vexlin_rpcrypt_decrypt(&c, 3, buf.data(), buf.data(), buf.size()), VEXLIN_ERR_SUCCESS);
    EXPECT_EQ(buf, plain);
  }
}

TEST(Rpcrypt, KeyStreamOfACounterIsStableAndDiffersPerCounter) {
  vexlin_rpcrypt_t c = make(VEXLIN_TARGET_GEN4_10);
  std::vector<uint8_t> zeros(32, 0), a(32), b(32), d(32);
  ASSERT_EQ(vexlin_rpcrypt_encrypt(&c, 0, zeros.data(), a.data(), 32), VEXLIN_ERR_SUCCESS);
  ASSERT_EQ(vexlin_rpcrypt_encrypt(&c, 0, zeros.data(), b.data(), 32), VEXLIN_ERR_SUCCESS);
  ASSERT_EQ(vexlin_rpcrypt_encrypt(&c, 1, zeros.data(), d.data(), 32), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, d);
  // The counter enters the IV as 64 bits: counters that differ only in the high word differ.
  EXPECT_NE(iv(c, 1), iv(c, (1ull << 32) | 1));
  EXPECT_EQ(vexlin_rpcrypt_encrypt(&c, 0, zeros.data(), a.data(), 0), VEXLIN_ERR_SUCCESS);
}

TEST(Rpcrypt, IvKeyDependsOnTheGenerationOnly) {
  vexlin_rpcrypt_t c{};
  memset(c.ambassador, 0x5a, sizeof c.ambassador);
  auto with = [&](VexlinTarget t) {
    c.target = t;
    return iv(c, 9);
  };
  EXPECT_EQ(with(VEXLIN_TARGET_GEN4_8), with(VEXLIN_TARGET_GEN4_9));
  EXPECT_EQ(with(VEXLIN_TARGET_GEN4_10), with(VEXLIN_TARGET_GEN5_UNKNOWN));  // "every other target"
  EXPECT_NE(with(VEXLIN_TARGET_GEN4_9), with(VEXLIN_TARGET_GEN4_10));
  EXPECT_NE(with(VEXLIN_TARGET_GEN5_1), with(VEXLIN_TARGET_GEN4_10));
}

TEST(Rpcrypt, DerivationDependsOnGenerationAndUnknownGen4DerivesNothing) {
  vexlin_rpcrypt_t pre10 = make(VEXLIN_TARGET_GEN4_9), gen4 = make(VEXLIN_TARGET_GEN4_10),
                   gen5 = make(VEXLIN_TARGET_GEN5_1);
  EXPECT_NE(0, memcmp(pre10.bright, gen4.bright, 16));
  EXPECT_NE(0, memcmp(gen4.bright, gen5.bright, 16));
  EXPECT_NE(0, memcmp(gen4.ambassador, gen5.ambassador, 16));

  vexlin_rpcrypt_t c;
  memset(&c, 0xee, sizeof c);
  uint8_t nonce[16] = {1}, morning[16] = {2};
  vexlin_rpcrypt_init_auth(&c, static_cast<VexlinTarget>(500), nonce, morning);
  EXPECT_EQ(c.target, 500);
  for (int i = 0; i < 16; i++) EXPECT_EQ(c.bright[i], 0xee);
}

TEST(Rpcrypt, RegistrationRefusalsLeaveTheObjectAndPinLandsInItsBytes) {
  uint8_t amb[16];
  memset(amb, 0x11, sizeof amb);
  vexlin_rpcrypt_t c;
  memset(&c, 0xcc, sizeof c);
  const vexlin_rpcrypt_t before = c;
  EXPECT_EQ(vexlin_rpcrypt_init_regist(&c, VEXLIN_TARGET_GEN4_10, amb, 32, 1234), VEXLIN_ERR_INVALID_DATA);
  EXPECT_EQ(vexlin_rpcrypt_init_regist(&c, VEXLIN_TARGET_GEN4_9, amb, 0, 1234), VEXLIN_ERR_INVALID_DATA);
  EXPECT_EQ(0, memcmp(&c, &before, sizeof c));

  vexlin_rpcrypt_t zero{}, pinned{};
  ASSERT_EQ(vexlin_rpcrypt_init_regist(&zero, VEXLIN_TARGET_GEN5_1, amb, 31, 0), VEXLIN_ERR_SUCCESS);
  ASSERT_EQ(vexlin_rpcrypt_init_regist(&pinned, VEXLIN_TARGET_GEN5_1, amb, 31, 0x01020304), VEXLIN_ERR_SUCCESS);
  const uint8_t expected_xor[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
  for (int i = 0; i < 16; i++) EXPECT_EQ(zero.bright[i] ^ pinned.bright[i], expected_xor[i]) << i;
  EXPECT_EQ(0, memcmp(pinned.ambassador, amb, 16));
  EXPECT_EQ(pinned.target, VEXLIN_TARGET_GEN5_1);

  vexlin_rpcrypt_init_regist_gen4_pre10(&zero, amb, 0);
  vexlin_rpcrypt_init_regist_gen4_pre10(&pinned, amb, 0x0a0b0c0d);
  EXPECT_EQ(pinned.target, VEXLIN_TARGET_GEN4_9);
  const uint8_t pre10_xor[16] = {0x0a, 0x0b, 0x0c, 0x0d};
  for (int i = 0; i < 16; i++) EXPECT_EQ(zero.bright[i] ^ pinned.bright[i], pre10_xor[i]) << i;
}
