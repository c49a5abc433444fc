// Thin wrappers over OpenSSL 3 for the WireGuard device: X25519, ChaCha20-Poly1305,
// XChaCha20-Poly1305 (our own HChaCha20 in front of OpenSSL's AEAD), BLAKE2s-256, keyed
// BLAKE2s, HMAC-BLAKE2s and the protocol's KDF, TAI64N, constant-time compares and wiping.
// Stateless and thread-safe: any thread may call any function at the same time.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace transport::wg {

inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kHashLen = 32;
inline constexpr size_t kTagLen = 16;     // Poly1305 tag
inline constexpr size_t kMacLen = 16;     // keyed BLAKE2s-128 (mac1, mac2, cookies)
inline constexpr size_t kTai64nLen = 12;
inline constexpr size_t kXNonceLen = 24;  // XChaCha20-Poly1305 nonce

using Key = std::array<uint8_t, kKeyLen>;
using Bytes = std::span<const uint8_t>;

// Overwrites memory in a way the compiler does not remove.
void Wipe(void *p, size_t n);
inline void Wipe(Key &k) { Wipe(k.data(), k.size()); }
bool EqualConstTime(const uint8_t *a, const uint8_t *b, size_t n);
bool IsZeroConstTime(const uint8_t *p, size_t n);
bool RandomBytes(uint8_t *out, size_t n);

// X25519 (RFC 7748). Generate takes a private key from the system's random source.
bool X25519Generate(Key *priv, Key *pub);
bool X25519Public(const Key &priv, Key *pub);
// The shared secret; false on failure or when the result is all zero (a low-order point).
bool X25519(const Key &priv, const Key &pub, Key *shared);

// ChaCha20-Poly1305 (RFC 8439) with a 12-byte nonce. Seal writes len + 16 bytes;
// Open takes the ciphertext with its tag (len >= 16) and writes len - 16 bytes.
// out may equal in (in-place operation).
bool ChaChaPolySeal(const uint8_t key[32], const uint8_t nonce[12], const uint8_t *in, size_t len,
                    const uint8_t *ad, size_t ad_len, uint8_t *out);
bool ChaChaPolyOpen(const uint8_t key[32], const uint8_t nonce[12], const uint8_t *in, size_t len,
                    const uint8_t *ad, size_t ad_len, uint8_t *out);
// The protocol's nonce: four zero bytes, then the 64-bit counter little-endian.
bool AeadSeal(const uint8_t key[32], uint64_t counter, const uint8_t *in, size_t len, const uint8_t *ad,
              size_t ad_len, uint8_t *out);
bool AeadOpen(const uint8_t key[32], uint64_t counter, const uint8_t *in, size_t len, const uint8_t *ad,
              size_t ad_len, uint8_t *out);

// HChaCha20 (the XChaCha20 construction's subkey derivation).
void HChaCha20(const uint8_t key[32], const uint8_t nonce[16], uint8_t out[32]);
// XChaCha20-Poly1305 with a 24-byte nonce.
bool XAeadSeal(const uint8_t key[32], const uint8_t nonce[24], const uint8_t *in, size_t len,
               const uint8_t *ad, size_t ad_len, uint8_t *out);
bool XAeadOpen(const uint8_t key[32], const uint8_t nonce[24], const uint8_t *in, size_t len,
               const uint8_t *ad, size_t ad_len, uint8_t *out);

// BLAKE2s-256 over the concatenation of the parts.
bool Hash(std::initializer_list<Bytes> parts, uint8_t out[kHashLen]);
// Keyed BLAKE2s with a 16-byte output (key of 1 to 32 bytes).
bool Mac(Bytes key, std::initializer_list<Bytes> parts, uint8_t out[kMacLen]);
// Keyed BLAKE2s with a chosen output length (1 to 32); for known-answer tests.
bool KeyedBlake2s(Bytes key, Bytes data, uint8_t *out, size_t out_len);
// HMAC over BLAKE2s-256.
bool Hmac(Bytes key, std::initializer_list<Bytes> parts, uint8_t out[kHashLen]);
// The protocol's KDF: up to three 32-byte outputs (t2, t3 may be null).
bool Kdf(const uint8_t chaining_key[kHashLen], Bytes input, uint8_t *t1, uint8_t *t2, uint8_t *t3);

// TAI64N of the wall clock: 8 bytes of seconds (+2^62) big-endian, 4 bytes of nanoseconds.
void Tai64nNow(uint8_t out[kTai64nLen]);

}  // namespace transport::wg
