// Known answers for the WireGuard device's crypto wrappers: RFC 7748 (X25519), RFC 8439
// (ChaCha20-Poly1305), RFC 7693 and the reference key tables (BLAKE2s), the XChaCha20 draft
// (HChaCha20 and XChaCha20-Poly1305), HMAC-BLAKE2s, and the handshake's initial chaining key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "wg_crypto.h"
#include "wg_noise.h"

namespace transport::wg {
namespace {

// Checks the crypto wrappers against published answers and, where no fixed answer exists, against
// each other or against the same call on a new thread. Hex, K and Seq turn test data into bytes,
// and ToHex turns results back into text so that a mismatch is readable. The sealing calls write
// the ciphertext followed by its tag, so their output buffers are kTagLen longer than the
// plaintext. The cipher tests also change keys on one thread, because contexts and their keys live
// on there between calls.
std::vector<uint8_t> Hex(const std::string &h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Takes at most 64 digits, since the copy is bounded by the text and not by the key. A shorter
// text leaves zeros at the end.
Key K(const std::string &h) {
  Key k{};
  auto v = Hex(h);
  std::copy(v.begin(), v.end(), k.begin());
  return k;
}

// High half first, so 0xa5 becomes "a5".
std::string ToHex(const uint8_t *p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

// Counts up from the first value: Seq(0x80, 32) is 80, 81 and so on to 9f. The cast wraps after
// 0xff.
std::vector<uint8_t> Seq(size_t from, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(from + i);
  return v;
}

// 114 bytes, so it fills one 64-byte ChaCha20 block and ends inside the second.
const std::string kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";

TEST(WgCrypto, X25519Rfc7748) {
  // Section 5.2: one scalar multiplication.
  Key out;
  ASSERT_TRUE(X25519(K("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                     K("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"), &out));
  EXPECT_EQ(ToHex(out.data(), 32), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  // Section 6.1: both public keys and the shared secret from each side.
  Key alice = K("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key bob = K("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  Key alice_pub, bob_pub, s1, s2;
  ASSERT_TRUE(X25519Public(alice, &alice_pub));
  ASSERT_TRUE(X25519Public(bob, &bob_pub));
  EXPECT_EQ(ToHex(alice_pub.data(), 32), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(ToHex(bob_pub.data(), 32), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  ASSERT_TRUE(X25519(alice, bob_pub, &s1));
  ASSERT_TRUE(X25519(bob, alice_pub, &s2));
  EXPECT_EQ(ToHex(s1.data(), 32), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // Each side combines its own private key with the other's public key, and both must arrive at
  // the same secret.
  EXPECT_EQ(s1, s2);
}

TEST(WgCrypto, X25519RefusesLowOrderPoint) {
  // The all-zero point gives an all-zero secret, which the handshake must never use.
  Key out;
  // Filled with a non-zero pattern first, so the zero check below proves that the refused call
  // overwrote the output.
  out.fill(0xaa);
  EXPECT_FALSE(X25519(K("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"), Key{}, &out));
  EXPECT_TRUE(IsZeroConstTime(out.data(), out.size()));
}

// The keys are random, so there is no fixed answer: the test asks that both sides agree and that
// two generated keys differ.
TEST(WgCrypto, GeneratedKeysAgree) {
  Key a, ap, b, bp, s1, s2;
  ASSERT_TRUE(X25519Generate(&a, &ap));
  ASSERT_TRUE(X25519Generate(&b, &bp));
  ASSERT_TRUE(X25519(a, bp, &s1));
  ASSERT_TRUE(X25519(b, ap, &s2));
  EXPECT_EQ(s1, s2);
  EXPECT_NE(a, b);
}

TEST(WgCrypto, ChaCha20Poly1305Rfc8439) {
  // Section 2.8.2.
  auto key = Seq(0x80, 32);
  auto nonce = Hex("070000004041424344454647");
  auto ad = Hex("50515253c0c1c2c3c4c5c6c7");
  std::vector<uint8_t> pt(kSunscreen.begin(), kSunscreen.end());
  std::vector<uint8_t> ct(pt.size() + kTagLen);
  ASSERT_TRUE(ChaChaPolySeal(key.data(), nonce.data(), pt.data(), pt.size(), ad.data(), ad.size(), ct.data()));
  // The ciphertext is as long as the plaintext and the tag follows directly after it, so the two
  // are compared apart.
  EXPECT_EQ(ToHex(ct.data(), pt.size()),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e06"
            "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d265"
            "86cec64b6116");
  EXPECT_EQ(ToHex(ct.data() + pt.size(), kTagLen), "1ae10b594f09e26a7e902ecbd0600691");

  std::vector<uint8_t> back(pt.size());
  ASSERT_TRUE(ChaChaPolyOpen(key.data(), nonce.data(), ct.data(), ct.size(), ad.data(), ad.size(), back.data()));
  EXPECT_EQ(back, pt);

  // In place, as the device decrypts received datagrams.
  std::vector<uint8_t> inplace = ct;
  ASSERT_TRUE(ChaChaPolyOpen(key.data(), nonce.data(), inplace.data(), inplace.size(), ad.data(), ad.size(),
                             inplace.data()));
  // Only the plaintext's length is compared, because the buffer is longer by the tag.
  EXPECT_TRUE(std::equal(pt.begin(), pt.end(), inplace.begin()));
}

TEST(WgCrypto, ChaCha20Poly1305RefusesEveryChange) {
  auto key = Seq(0x80, 32);
  auto nonce = Hex("070000004041424344454647");
  auto ad = Hex("50515253c0c1c2c3c4c5c6c7");
  std::vector<uint8_t> pt(64, 0x5a), ct(64 + kTagLen), out(64);
  ASSERT_TRUE(ChaChaPolySeal(key.data(), nonce.data(), pt.data(), pt.size(), ad.data(), ad.size(), ct.data()));
  struct Case {
    const char *what;
    size_t byte;  // index into ciphertext+tag, or SIZE_MAX for the additional data
  };
  // For 64 bytes of plaintext, index 63 is the last ciphertext byte and 64 + 15 = 79 the last byte
  // of the tag. The additional data is not part of the output, so it needs the special value.
  for (Case c : {Case{"first ciphertext byte", 0}, Case{"last ciphertext byte", 63}, Case{"tag", 64 + 15},
                 Case{"additional data", SIZE_MAX}}) {
    // New copies each round, so exactly one bit differs from the good packet.
    auto bad = ct;
    auto bad_ad = ad;
    if (c.byte == SIZE_MAX) bad_ad[0] ^= 1; else bad[c.byte] ^= 1;
    EXPECT_FALSE(ChaChaPolyOpen(key.data(), nonce.data(), bad.data(), bad.size(), bad_ad.data(), bad_ad.size(),
                                out.data()))
        << c.what;
  }
  // One byte less than a tag. It must be refused before the tag length is subtracted, as the
  // unsigned result would wrap to a huge size.
  EXPECT_FALSE(ChaChaPolyOpen(key.data(), nonce.data(), ct.data(), kTagLen - 1, nullptr, 0, out.data()))
      << "shorter than a tag";
  // The protocol's counter nonce is four zero bytes and the counter little-endian.
  uint8_t n12[12] = {0, 0, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  std::vector<uint8_t> a(80), b(80);
  ASSERT_TRUE(AeadSeal(key.data(), 0x1122334455667788ull, pt.data(), pt.size(), nullptr, 0, a.data()));
  ASSERT_TRUE(ChaChaPolySeal(key.data(), n12, pt.data(), pt.size(), nullptr, 0, b.data()));
  EXPECT_EQ(a, b);
}

// Each thread keeps its cipher contexts and the key they hold between packets: a changed key,
// also one written over the same buffer, and a refused packet in between must not leak into the
// next packet's result.
TEST(WgCrypto, KeysChangingOnOneThreadGiveWhatAFreshThreadGives) {
  const auto key_a = Seq(0x80, 32), key_b = Seq(0x10, 32);
  const auto ad = Hex("50515253c0c1c2c3c4c5c6c7");
  const std::vector<uint8_t> pt(kSunscreen.begin(), kSunscreen.end());
  // A new thread starts without any context, so its result cannot depend on earlier packets. The
  // join comes before the return because the thread writes into the local ct.
  auto fresh_seal = [&](const std::vector<uint8_t> &key, uint64_t counter) {
    std::vector<uint8_t> ct(pt.size() + kTagLen);
    std::thread([&] { ASSERT_TRUE(AeadSeal(key.data(), counter, pt.data(), pt.size(), ad.data(), ad.size(), ct.data())); })
        .join();
    return ct;
  };
  const auto ct_a = fresh_seal(key_a, 7), ct_b = fresh_seal(key_b, 7), ct_a8 = fresh_seal(key_a, 8);
  // If both keys gave the same bytes, the comparisons below would prove nothing.
  ASSERT_NE(ct_a, ct_b);

  std::vector<uint8_t> key = key_a, ct(pt.size() + kTagLen), back(pt.size());
  ASSERT_TRUE(AeadSeal(key.data(), 7, pt.data(), pt.size(), ad.data(), ad.size(), ct.data()));
  EXPECT_EQ(ct, ct_a);
  // The vector already has the right size, so the bytes change in place and key.data() stays the
  // same. A check that compared the address and not the content would go on using key_a.
  key = key_b;  // the same buffer, another key
  ASSERT_TRUE(AeadSeal(key.data(), 7, pt.data(), pt.size(), ad.data(), ad.size(), ct.data()));
  EXPECT_EQ(ct, ct_b);
  // ct_b comes from another thread, so this tests opening by itself, before the packet under the
  // old key is tried.
  ASSERT_TRUE(AeadOpen(key.data(), 7, ct_b.data(), ct_b.size(), ad.data(), ad.size(), back.data()));
  EXPECT_EQ(back, pt);
  EXPECT_FALSE(AeadOpen(key.data(), 7, ct_a.data(), ct_a.size(), ad.data(), ad.size(), back.data()))
      << "opened with the key of the packet before";
  key = key_a;
  ASSERT_TRUE(AeadSeal(key.data(), 8, pt.data(), pt.size(), ad.data(), ad.size(), ct.data()));
  EXPECT_EQ(ct, ct_a8);
  auto bad = ct_a;
  // The last byte belongs to the tag, so the packet fails authentication while its key and counter
  // are right.
  bad.back() ^= 1;
  EXPECT_FALSE(AeadOpen(key.data(), 7, bad.data(), bad.size(), ad.data(), ad.size(), back.data()));
  ASSERT_TRUE(AeadOpen(key.data(), 7, ct_a.data(), ct_a.size(), ad.data(), ad.size(), back.data()))
      << "a refused packet spoilt the next one";
  EXPECT_EQ(back, pt);
}

// A key that differs from the one the context holds in a single byte, wherever that byte is, is
// a new key.
TEST(WgCrypto, KeyDifferingInOneByteIsTakenUp) {
  const auto base = Seq(0x80, 32);
  const std::vector<uint8_t> pt(kSunscreen.begin(), kSunscreen.end());
  // The first and last bytes, one in the middle, and both sides of the 8-byte boundary, so a
  // comparison that leaves out part of the key is caught.
  for (size_t at : {size_t{0}, size_t{7}, size_t{8}, size_t{20}, size_t{31}}) {
    SCOPED_TRACE(at);
    auto other = base;
    other[at] ^= 0x01;
    std::vector<uint8_t> fresh(pt.size() + kTagLen), ct(pt.size() + kTagLen), back(pt.size());
    std::thread([&] { ASSERT_TRUE(AeadSeal(other.data(), 3, pt.data(), pt.size(), nullptr, 0, fresh.data())); }).join();
    // Sealing and opening with base first makes sure that this thread has used base both ways
    // before other comes in.
    ASSERT_TRUE(AeadSeal(base.data(), 3, pt.data(), pt.size(), nullptr, 0, ct.data()));
    ASSERT_TRUE(AeadOpen(base.data(), 3, ct.data(), ct.size(), nullptr, 0, back.data()));
    ASSERT_TRUE(AeadSeal(other.data(), 3, pt.data(), pt.size(), nullptr, 0, ct.data()));
    EXPECT_EQ(ct, fresh);
    // The same packet is refused under base and then accepted under other, so opening has to
    // follow the key both times.
    EXPECT_FALSE(AeadOpen(base.data(), 3, ct.data(), ct.size(), nullptr, 0, back.data()));
    EXPECT_TRUE(AeadOpen(other.data(), 3, ct.data(), ct.size(), nullptr, 0, back.data()));
  }
}

TEST(WgCrypto, HChaCha20AndXChaCha20Poly1305Draft) {
  // HChaCha20, section 2.2.1 of the XChaCha20 draft.
  auto key = Seq(0, 32);
  auto nonce16 = Hex("000000090000004a0000000031415927");
  uint8_t sub[32];
  // Gives only the 32-byte subkey, without encrypting anything; the extended-nonce cipher below is
  // built on this step.
  HChaCha20(key.data(), nonce16.data(), sub);
  EXPECT_EQ(ToHex(sub, 32), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");

  // XChaCha20-Poly1305, appendix A.3.1.
  auto xkey = Seq(0x80, 32);
  // 24 bytes: the first 16 go into HChaCha20 to derive the subkey, and the last 8 into the nonce
  // of the ordinary cipher.
  auto xnonce = Hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  auto ad = Hex("50515253c0c1c2c3c4c5c6c7");
  std::vector<uint8_t> pt(kSunscreen.begin(), kSunscreen.end());
  std::vector<uint8_t> ct(pt.size() + kTagLen);
  ASSERT_TRUE(XAeadSeal(xkey.data(), xnonce.data(), pt.data(), pt.size(), ad.data(), ad.size(), ct.data()));
  EXPECT_EQ(ToHex(ct.data(), pt.size()),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54"
            "c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f6"
            "15c68b13b52e");
  EXPECT_EQ(ToHex(ct.data() + pt.size(), kTagLen), "c0875924c1c7987947deafd8780acf49");
  std::vector<uint8_t> back(pt.size());
  ASSERT_TRUE(XAeadOpen(xkey.data(), xnonce.data(), ct.data(), ct.size(), ad.data(), ad.size(), back.data()));
  EXPECT_EQ(back, pt);
  // One flipped ciphertext bit must make the whole packet fail.
  ct[3] ^= 0x80;
  EXPECT_FALSE(XAeadOpen(xkey.data(), xnonce.data(), ct.data(), ct.size(), ad.data(), ad.size(), back.data()));
}

TEST(WgCrypto, Blake2sKnownAnswers) {
  uint8_t h[32];
  // RFC 7693 appendix B.
  const uint8_t abc[] = {'a', 'b', 'c'};
  ASSERT_TRUE(Hash({{abc, 3}}, h));
  EXPECT_EQ(ToHex(h, 32), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Split input hashes as the concatenation.
  const uint8_t a[] = {'a'}, bc[] = {'b', 'c'};
  uint8_t h2[32];
  // The empty part in the middle must add nothing to the digest.
  ASSERT_TRUE(Hash({{a, 1}, {}, {bc, 2}}, h2));
  EXPECT_EQ(ToHex(h2, 32), ToHex(h, 32));

  // Keyed, from the reference key tables (key 00..1f).
  auto key = Seq(0, 32);
  // The empty list means that no message is hashed, only the key.
  ASSERT_TRUE(KeyedBlake2s({key.data(), 32}, {}, h, 32));
  EXPECT_EQ(ToHex(h, 32), "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49");
  // The 16-byte MAC of the handshake messages is a different digest, not a cut 32-byte one.
  auto data = Seq(0, 64);
  uint8_t mac[16];
  // The 64 bytes are given in two halves, which also tests split input for the keyed form. BLAKE2s
  // mixes the output length into its starting state, so the first 16 bytes of a 32-byte digest
  // would not match.
  ASSERT_TRUE(Mac({key.data(), 32}, {{data.data(), 32}, {data.data() + 32, 32}}, mac));
  EXPECT_EQ(ToHex(mac, 16), "f1efa90d2547036841ecd3627fafbc36");
}

TEST(WgCrypto, HmacBlake2sAndKdf) {
  const std::string k = "key", m = "The quick brown fox jumps over the lazy dog";
  uint8_t h[32];
  ASSERT_TRUE(Hmac({reinterpret_cast<const uint8_t *>(k.data()), k.size()},
                   {{reinterpret_cast<const uint8_t *>(m.data()), m.size()}}, h));
  EXPECT_EQ(ToHex(h, 32), "f93215bb90d4af4c3061cd932fb169fb8bb8a91d0b4022baea1271e1323cd9a0");

  // KDF outputs are HMAC chains over the extracted key: t1 = HMAC(prk, 1), t2 = HMAC(prk, t1 || 2).
  Key ck = K("60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
  auto input = Seq(7, 32);
  uint8_t t1[32], t2[32], t3[32], prk[32], e1[32], e2[32], e3[32];
  // Has to run while ck still holds its original value, because the last call of this test
  // overwrites it.
  ASSERT_TRUE(Kdf(ck.data(), {input.data(), 32}, t1, t2, t3));
  // The extraction step: the chaining key is the HMAC key and the input is the message. The
  // counter bytes 1, 2 and 3 then set the three outputs apart.
  ASSERT_TRUE(Hmac({ck.data(), 32}, {{input.data(), 32}}, prk));
  const uint8_t one = 1, two = 2, three = 3;
  ASSERT_TRUE(Hmac({prk, 32}, {{&one, 1}}, e1));
  ASSERT_TRUE(Hmac({prk, 32}, {{e1, 32}, {&two, 1}}, e2));
  ASSERT_TRUE(Hmac({prk, 32}, {{e2, 32}, {&three, 1}}, e3));
  EXPECT_EQ(ToHex(t1, 32), ToHex(e1, 32));
  EXPECT_EQ(ToHex(t2, 32), ToHex(e2, 32));
  EXPECT_EQ(ToHex(t3, 32), ToHex(e3, 32));
  // The chaining key may be its own output, as MixKey uses it.
  ASSERT_TRUE(Kdf(ck.data(), {input.data(), 32}, ck.data(), nullptr, nullptr));
  EXPECT_EQ(ToHex(ck.data(), 32), ToHex(e1, 32));
}

TEST(WgCrypto, InitialChainingKeyAndHash) {
  Key ck, h;
  InitialChainingKeyAndHash(&ck, &h);
  // The same chaining key that the KDF test starts from.
  EXPECT_EQ(ToHex(ck.data(), 32), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
  EXPECT_EQ(ToHex(h.data(), 32), "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
}

TEST(WgCrypto, Tai64nIsBigEndianAndIncreases) {
  // Eight bytes of seconds and four of nanoseconds, highest byte first, so comparing the bytes in
  // order compares the times.
  uint8_t a[12], b[12];
  Tai64nNow(a);
  EXPECT_EQ(a[0], 0x40) << "seconds carry the 2^62 offset";
  // A pause of 2 ms, because two stamps taken too close together could be equal and the check
  // wants the second to be strictly later.
  timespec ts{0, 2'000'000};
  nanosleep(&ts, nullptr);
  Tai64nNow(b);
  EXPECT_LT(std::memcmp(a, b, 12), 0);
}

TEST(WgCrypto, ConstantTimeHelpers) {
  // x and y differ only in their last byte, so a comparison that stops early would call them
  // equal.
  uint8_t x[4] = {1, 2, 3, 4}, y[4] = {1, 2, 3, 5}, z[4] = {};
  EXPECT_TRUE(EqualConstTime(x, x, 4));
  EXPECT_FALSE(EqualConstTime(x, y, 4));
  EXPECT_TRUE(IsZeroConstTime(z, 4));
  EXPECT_FALSE(IsZeroConstTime(x, 4));
  // x was shown to be non-zero just before, so the zero check after this can only pass through
  // Wipe.
  Wipe(x, 4);
  EXPECT_TRUE(IsZeroConstTime(x, 4));
}

}  // namespace
}  // namespace transport::wg
