// OpenSSL 3 wrappers of the WireGuard device. Runs on any thread; the fetched algorithm
// objects are created once and shared read-only.
#include "wg_crypto.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <cstring>
#include <ctime>

namespace transport::wg {
namespace {

EVP_MAC *FetchedMac(const char *name) {
  return EVP_MAC_fetch(nullptr, name, nullptr);
}

EVP_MAC *Blake2sMac() {
  static EVP_MAC *mac = FetchedMac("BLAKE2SMAC");
  return mac;
}

EVP_MAC *HmacMac() {
  static EVP_MAC *mac = FetchedMac("HMAC");
  return mac;
}

// The AEAD straight through the provider that implements it. The EVP layer above it asks the
// provider for the nonce length, a parameter looked up by name, on every start, and turns a
// tag's control call into another such query. Here a packet costs the provider's own calls
// only: a start with the nonce (and the key when it changed), the updates, the final and, for
// the tag, one parameter array prepared per thread (the provider still finds its one entry by
// name: the only look-up left per packet). Found once for the process; null members when the
// provider does not offer them, and the EVP road below is taken instead.
struct AeadProvider {
  EVP_CIPHER *cipher = nullptr;  // holds the provider while the functions are in use
  void *provctx = nullptr;
  OSSL_FUNC_cipher_newctx_fn *newctx = nullptr;
  OSSL_FUNC_cipher_freectx_fn *freectx = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn *init[2] = {};  // [0] opens, [1] seals
  OSSL_FUNC_cipher_update_fn *update = nullptr;
  OSSL_FUNC_cipher_final_fn *final = nullptr;
  OSSL_FUNC_cipher_set_ctx_params_fn *set_params = nullptr;
  OSSL_FUNC_cipher_get_ctx_params_fn *get_params = nullptr;

  AeadProvider() {
    cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    const OSSL_PROVIDER *prov = cipher != nullptr ? EVP_CIPHER_get0_provider(cipher) : nullptr;
    if (prov == nullptr) return;
    int no_store = 0;
    const OSSL_ALGORITHM *algs = OSSL_PROVIDER_query_operation(prov, OSSL_OP_CIPHER, &no_store);
    for (const OSSL_ALGORITHM *a = algs; a != nullptr && a->algorithm_names != nullptr; ++a) {
      if (!NamesInclude(a->algorithm_names, "ChaCha20-Poly1305")) continue;
      Take(a->implementation);
      break;
    }
    if (algs != nullptr) OSSL_PROVIDER_unquery_operation(prov, OSSL_OP_CIPHER, algs);
    provctx = OSSL_PROVIDER_get0_provider_ctx(prov);
    if (!Usable()) *this = AeadProvider{cipher};
  }
  explicit AeadProvider(EVP_CIPHER *kept) : cipher(kept) {}

  bool Usable() const {
    return provctx != nullptr && newctx != nullptr && freectx != nullptr && init[0] != nullptr && init[1] != nullptr &&
           update != nullptr && final != nullptr && set_params != nullptr && get_params != nullptr;
  }

  // Whether the provider's colon-separated name list holds `name` (names compare without case).
  static bool NamesInclude(const char *names, const char *name) {
    const size_t len = std::strlen(name);
    for (const char *p = names; *p != '\0';) {
      const char *end = std::strchr(p, ':');
      const size_t n = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
      if (n == len && OPENSSL_strncasecmp(p, name, len) == 0) return true;
      if (end == nullptr) break;
      p = end + 1;
    }
    return false;
  }

  void Take(const OSSL_DISPATCH *fns) {
    for (const OSSL_DISPATCH *f = fns; f->function_id != 0; ++f) {
      switch (f->function_id) {
        case OSSL_FUNC_CIPHER_NEWCTX: newctx = OSSL_FUNC_cipher_newctx(f); break;
        case OSSL_FUNC_CIPHER_FREECTX: freectx = OSSL_FUNC_cipher_freectx(f); break;
        case OSSL_FUNC_CIPHER_DECRYPT_INIT: init[0] = OSSL_FUNC_cipher_decrypt_init(f); break;
        case OSSL_FUNC_CIPHER_ENCRYPT_INIT: init[1] = OSSL_FUNC_cipher_encrypt_init(f); break;
        case OSSL_FUNC_CIPHER_UPDATE: update = OSSL_FUNC_cipher_update(f); break;
        case OSSL_FUNC_CIPHER_FINAL: final = OSSL_FUNC_cipher_final(f); break;
        case OSSL_FUNC_CIPHER_SET_CTX_PARAMS: set_params = OSSL_FUNC_cipher_set_ctx_params(f); break;
        case OSSL_FUNC_CIPHER_GET_CTX_PARAMS: get_params = OSSL_FUNC_cipher_get_ctx_params(f); break;
        default: break;
      }
    }
  }
};

const AeadProvider &TheAeadProvider() {
  static const AeadProvider provider;
  return provider;
}

// Constant time over the four words of a key; on every packet, so inline rather than CRYPTO_memcmp's
// byte loop behind a call.
bool SameKey(const uint8_t a[32], const uint8_t b[32]) {
  uint64_t diff = 0;
  for (size_t off = 0; off < 32; off += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + off, 8);
    std::memcpy(&y, b + off, 8);
    diff |= x ^ y;
  }
  return diff == 0;
}

// Per thread one cipher context for sealing and one for opening, each made once; a packet only
// sets its nonce, and its key when that differs from the one the context holds. The tag goes
// through `tag`, whose parameter array is prepared once and points at it.
struct DirectCtx {
  const AeadProvider &prov = TheAeadProvider();
  void *ctx[2] = {};  // [0] opens, [1] seals
  uint8_t key[2][32] = {};
  bool keyed[2] = {};
  uint8_t tag[kTagLen] = {};
  OSSL_PARAM tag_param[2];
  DirectCtx() {
    tag_param[0] = OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagLen);
    tag_param[1] = OSSL_PARAM_construct_end();
    if (!prov.Usable()) return;
    for (void *&c : ctx) c = prov.newctx(prov.provctx);
  }
  ~DirectCtx() {
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(tag, sizeof tag);
    for (void *c : ctx)
      if (c != nullptr) prov.freectx(c);
  }
  bool Ready() const { return ctx[0] != nullptr && ctx[1] != nullptr; }
  // Sets the nonce, and the key unless the context holds it already.
  bool Start(bool seal, const uint8_t k[32], const uint8_t nonce[12]) {
    const int i = seal ? 1 : 0;
    const bool same = keyed[i] && SameKey(key[i], k);
    keyed[i] = false;  // until this start succeeds
    if (prov.init[i](ctx[i], same ? nullptr : k, same ? 0 : kKeyLen, nonce, 12, nullptr) != 1) return false;
    if (!same) std::memcpy(key[i], k, sizeof key[i]);
    keyed[i] = true;
    return true;
  }
};

DirectCtx &ThreadDirectCtx() {
  thread_local DirectCtx c;
  return c;
}

bool DirectAead(DirectCtx &c, bool seal, const uint8_t key[32], const uint8_t nonce[12], const uint8_t *in, size_t body,
                const uint8_t *ad, size_t ad_len, uint8_t *out) {
  const AeadProvider &prov = c.prov;
  void *ctx = c.ctx[seal ? 1 : 0];
  if (!c.Start(seal, key, nonce)) return false;
  size_t n = 0;
  if (ad_len > 0 && prov.update(ctx, nullptr, &n, ad_len, ad, ad_len) != 1) return false;
  if (!seal) {
    // The tag is copied out first: out may overlap in.
    std::memcpy(c.tag, in + body, kTagLen);
    if (prov.set_params(ctx, c.tag_param) != 1) return false;
  }
  if (body > 0 && prov.update(ctx, out, &n, body, in, body) != 1) return false;
  size_t fin = 0;
  if (prov.final(ctx, out + body, &fin, 0) != 1) {
    if (!seal) Wipe(out, body);
    return false;
  }
  if (seal) {
    if (prov.get_params(ctx, c.tag_param) != 1) return false;
    std::memcpy(out + body, c.tag, kTagLen);
  }
  return true;
}

// The EVP road, for a provider whose functions were not found: per thread one cipher context
// for sealing and one for opening, each given the cipher and its direction once. (Naming the
// cipher again on every packet makes OpenSSL 3 fetch it and rebuild the context each time.)
struct CipherCtx {
  EVP_CIPHER_CTX *ctx[2] = {};  // [0] opens, [1] seals
  uint8_t key[2][32] = {};
  bool keyed[2] = {};
  CipherCtx() {
    for (int seal = 0; seal < 2; ++seal) {
      ctx[seal] = EVP_CIPHER_CTX_new();
      if (ctx[seal] != nullptr &&
          EVP_CipherInit_ex(ctx[seal], EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, seal) != 1) {
        EVP_CIPHER_CTX_free(ctx[seal]);
        ctx[seal] = nullptr;
      }
    }
  }
  ~CipherCtx() {
    OPENSSL_cleanse(key, sizeof key);
    for (EVP_CIPHER_CTX *c : ctx) EVP_CIPHER_CTX_free(c);
  }
  // Sets the nonce, and the key unless the context holds it already.
  bool Start(bool seal, const uint8_t k[32], const uint8_t nonce[12]) {
    const int i = seal ? 1 : 0;
    const bool same = keyed[i] && SameKey(key[i], k);
    keyed[i] = false;  // until this start succeeds
    if (EVP_CipherInit_ex(ctx[i], nullptr, nullptr, same ? nullptr : k, nonce, -1) != 1) return false;
    if (!same) std::memcpy(key[i], k, sizeof key[i]);
    keyed[i] = true;
    return true;
  }
};

CipherCtx &ThreadCipherCtx() {
  thread_local CipherCtx c;
  return c;
}

bool EvpAead(bool seal, const uint8_t key[32], const uint8_t nonce[12], const uint8_t *in, size_t body,
             const uint8_t *ad, size_t ad_len, uint8_t *out) {
  CipherCtx &contexts = ThreadCipherCtx();
  EVP_CIPHER_CTX *ctx = contexts.ctx[seal ? 1 : 0];
  if (ctx == nullptr) return false;
  if (body > static_cast<size_t>(INT32_MAX) || ad_len > static_cast<size_t>(INT32_MAX)) return false;
  if (!contexts.Start(seal, key, nonce)) return false;
  int n = 0;
  if (ad_len > 0 && EVP_CipherUpdate(ctx, nullptr, &n, ad, static_cast<int>(ad_len)) != 1) return false;
  if (!seal) {
    uint8_t tag[kTagLen];
    std::memcpy(tag, in + body, kTagLen);
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagLen, tag) != 1) return false;
  }
  if (body > 0 && EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(body)) != 1) return false;
  int fin = 0;
  if (EVP_CipherFinal_ex(ctx, out + body, &fin) != 1) {
    if (!seal) Wipe(out, body);
    return false;
  }
  if (seal && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagLen, out + body) != 1) return false;
  return true;
}

bool Aead(bool seal, const uint8_t key[32], const uint8_t nonce[12], const uint8_t *in, size_t len, const uint8_t *ad,
          size_t ad_len, uint8_t *out) {
  if (!seal && len < kTagLen) return false;
  const size_t body = seal ? len : len - kTagLen;
  DirectCtx &direct = ThreadDirectCtx();
  if (direct.Ready()) return DirectAead(direct, seal, key, nonce, in, body, ad, ad_len, out);
  return EvpAead(seal, key, nonce, in, body, ad, ad_len, out);
}

void CounterNonce(uint64_t counter, uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

uint32_t Load32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void Store32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

inline void QuarterRound(uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d) {
  a += b; d ^= a; d = Rotl(d, 16);
  c += d; b ^= c; b = Rotl(b, 12);
  a += b; d ^= a; d = Rotl(d, 8);
  c += d; b ^= c; b = Rotl(b, 7);
}

bool KeyedMac(EVP_MAC *alg, const OSSL_PARAM *params, Bytes key, std::initializer_list<Bytes> parts,
              uint8_t *out, size_t out_len) {
  if (alg == nullptr) return false;
  EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(alg);
  if (ctx == nullptr) return false;
  bool ok = EVP_MAC_init(ctx, key.data(), key.size(), params) == 1;
  for (Bytes p : parts) {
    if (!ok) break;
    if (!p.empty()) ok = EVP_MAC_update(ctx, p.data(), p.size()) == 1;
  }
  size_t got = 0;
  if (ok) ok = EVP_MAC_final(ctx, out, &got, out_len) == 1 && got == out_len;
  EVP_MAC_CTX_free(ctx);
  return ok;
}

bool Blake2sKeyed(Bytes key, std::initializer_list<Bytes> parts, uint8_t *out, size_t out_len) {
  if (key.empty() || key.size() > 32 || out_len == 0 || out_len > 32) return false;
  size_t size = out_len;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  return KeyedMac(Blake2sMac(), params, key, parts, out, out_len);
}

}  // namespace

void Wipe(void *p, size_t n) { OPENSSL_cleanse(p, n); }

bool EqualConstTime(const uint8_t *a, const uint8_t *b, size_t n) { return CRYPTO_memcmp(a, b, n) == 0; }

bool IsZeroConstTime(const uint8_t *p, size_t n) {
  uint8_t acc = 0;
  for (size_t i = 0; i < n; ++i) acc |= p[i];
  return acc == 0;
}

bool RandomBytes(uint8_t *out, size_t n) { return RAND_bytes(out, static_cast<int>(n)) == 1; }

bool X25519Public(const Key &priv, Key *pub) {
  EVP_PKEY *pk = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  if (pk == nullptr) return false;
  size_t len = pub->size();
  bool ok = EVP_PKEY_get_raw_public_key(pk, pub->data(), &len) == 1 && len == pub->size();
  EVP_PKEY_free(pk);
  return ok;
}

bool X25519Generate(Key *priv, Key *pub) {
  if (!RandomBytes(priv->data(), priv->size())) return false;
  // Clamped as RFC 7748 describes, so the stored bytes are the scalar actually used.
  (*priv)[0] &= 248;
  (*priv)[31] = static_cast<uint8_t>(((*priv)[31] & 127) | 64);
  return X25519Public(*priv, pub);
}

bool X25519(const Key &priv, const Key &pub, Key *shared) {
  EVP_PKEY *mine = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  EVP_PKEY *theirs = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size());
  EVP_PKEY_CTX *ctx = mine != nullptr ? EVP_PKEY_CTX_new(mine, nullptr) : nullptr;
  size_t len = shared->size();
  bool ok = ctx != nullptr && theirs != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
            EVP_PKEY_derive_set_peer(ctx, theirs) == 1 && EVP_PKEY_derive(ctx, shared->data(), &len) == 1 &&
            len == shared->size();
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(theirs);
  EVP_PKEY_free(mine);
  if (ok && IsZeroConstTime(shared->data(), shared->size())) ok = false;
  if (!ok) Wipe(*shared);
  return ok;
}

bool ChaChaPolySeal(const uint8_t key[32], const uint8_t nonce[12], const uint8_t *in, size_t len,
                    const uint8_t *ad, size_t ad_len, uint8_t *out) {
  return Aead(true, key, nonce, in, len, ad, ad_len, out);
}

bool ChaChaPolyOpen(const uint8_t key[32], const uint8_t nonce[12], const uint8_t *in, size_t len,
                    const uint8_t *ad, size_t ad_len, uint8_t *out) {
  return Aead(false, key, nonce, in, len, ad, ad_len, out);
}

bool AeadSeal(const uint8_t key[32], uint64_t counter, const uint8_t *in, size_t len, const uint8_t *ad,
              size_t ad_len, uint8_t *out) {
  uint8_t nonce[12];
  CounterNonce(counter, nonce);
  return Aead(true, key, nonce, in, len, ad, ad_len, out);
}

bool AeadOpen(const uint8_t key[32], uint64_t counter, const uint8_t *in, size_t len, const uint8_t *ad,
              size_t ad_len, uint8_t *out) {
  uint8_t nonce[12];
  CounterNonce(counter, nonce);
  return Aead(false, key, nonce, in, len, ad, ad_len, out);
}

void HChaCha20(const uint8_t key[32], const uint8_t nonce[16], uint8_t out[32]) {
  uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) x[4 + i] = Load32(key + 4 * i);
  for (int i = 0; i < 4; ++i) x[12 + i] = Load32(nonce + 4 * i);
  for (int round = 0; round < 10; ++round) {
    QuarterRound(x[0], x[4], x[8], x[12]);
    QuarterRound(x[1], x[5], x[9], x[13]);
    QuarterRound(x[2], x[6], x[10], x[14]);
    QuarterRound(x[3], x[7], x[11], x[15]);
    QuarterRound(x[0], x[5], x[10], x[15]);
    QuarterRound(x[1], x[6], x[11], x[12]);
    QuarterRound(x[2], x[7], x[8], x[13]);
    QuarterRound(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 4; ++i) Store32(out + 4 * i, x[i]);
  for (int i = 0; i < 4; ++i) Store32(out + 16 + 4 * i, x[12 + i]);
  Wipe(x, sizeof x);
}

static bool XAead(bool seal, const uint8_t key[32], const uint8_t nonce[24], const uint8_t *in, size_t len,
                  const uint8_t *ad, size_t ad_len, uint8_t *out) {
  uint8_t subkey[32];
  uint8_t n12[12] = {0};
  HChaCha20(key, nonce, subkey);
  std::memcpy(n12 + 4, nonce + 16, 8);
  bool ok = Aead(seal, subkey, n12, in, len, ad, ad_len, out);
  Wipe(subkey, sizeof subkey);
  return ok;
}

bool XAeadSeal(const uint8_t key[32], const uint8_t nonce[24], const uint8_t *in, size_t len,
               const uint8_t *ad, size_t ad_len, uint8_t *out) {
  return XAead(true, key, nonce, in, len, ad, ad_len, out);
}

bool XAeadOpen(const uint8_t key[32], const uint8_t nonce[24], const uint8_t *in, size_t len,
               const uint8_t *ad, size_t ad_len, uint8_t *out) {
  return XAead(false, key, nonce, in, len, ad, ad_len, out);
}

bool Hash(std::initializer_list<Bytes> parts, uint8_t out[kHashLen]) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  bool ok = EVP_DigestInit_ex(ctx, EVP_blake2s256(), nullptr) == 1;
  for (Bytes p : parts) {
    if (!ok) break;
    if (!p.empty()) ok = EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  }
  unsigned int len = 0;
  if (ok) ok = EVP_DigestFinal_ex(ctx, out, &len) == 1 && len == kHashLen;
  EVP_MD_CTX_free(ctx);
  return ok;
}

bool Mac(Bytes key, std::initializer_list<Bytes> parts, uint8_t out[kMacLen]) {
  return Blake2sKeyed(key, parts, out, kMacLen);
}

bool KeyedBlake2s(Bytes key, Bytes data, uint8_t *out, size_t out_len) {
  return Blake2sKeyed(key, {data}, out, out_len);
}

bool Hmac(Bytes key, std::initializer_list<Bytes> parts, uint8_t out[kHashLen]) {
  char digest[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  return KeyedMac(HmacMac(), params, key, parts, out, kHashLen);
}

bool Kdf(const uint8_t chaining_key[kHashLen], Bytes input, uint8_t *t1, uint8_t *t2, uint8_t *t3) {
  uint8_t prk[kHashLen];
  uint8_t t[kHashLen];
  const uint8_t one = 1, two = 2, three = 3;
  bool ok = Hmac({chaining_key, kHashLen}, {input}, prk) && Hmac({prk, kHashLen}, {{&one, 1}}, t);
  if (ok) std::memcpy(t1, t, kHashLen);
  if (ok && t2 != nullptr) {
    ok = Hmac({prk, kHashLen}, {{t, kHashLen}, {&two, 1}}, t);
    if (ok) std::memcpy(t2, t, kHashLen);
  }
  if (ok && t3 != nullptr) {
    ok = Hmac({prk, kHashLen}, {{t, kHashLen}, {&three, 1}}, t);
    if (ok) std::memcpy(t3, t, kHashLen);
  }
  Wipe(prk, sizeof prk);
  Wipe(t, sizeof t);
  return ok;
}

void Tai64nNow(uint8_t out[kTai64nLen]) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  uint64_t secs = (uint64_t{1} << 62) + static_cast<uint64_t>(ts.tv_sec);
  uint32_t nanos = static_cast<uint32_t>(ts.tv_nsec);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
}

}  // namespace transport::wg
