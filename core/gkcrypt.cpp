// Stream cipher: key and IV derivation, the AES-128 key stream by key position, XOR encryption,
// the 4-byte GMAC with its key refresh, and the key stream ring kept full by the thread
// "Vexlin GKCrypt". Callers' threads use the cipher; the ring thread only fills the ring.
// Also the key state that widens the peer's 32-bit key positions to 64 bits.
#include "gkcrypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/modes.h>

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <climits>
#include <cstdlib>
#include <cstring>

#include "protocol_constants.h"

namespace {

constexpr size_t kChunk = VEXLIN_GKCRYPT_KEY_BUF_CHUNK_SIZE;
constexpr size_t kBlock = VEXLIN_GKCRYPT_BLOCK_SIZE;
constexpr size_t kKeyMsgSize = 21;
// Decryption of packets up to this size needs no heap block for its key stream.
constexpr size_t kStackKeyStream = 2048;

static_assert(kKeyMsgSize == 3 + VEXLIN_GKCRYPT_KEY_SIZE + 2, "key message layout");

const EVP_CIPHER *aes_128_ecb() {
  static EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  return cipher;
}

// The GMAC's block cipher: AES-128 of one block with the GMAC key, through the thread's ECB
// context keyed for it. A failure is kept for the caller, which gives no tag then.
struct GmacBlock {
  EVP_CIPHER_CTX *ecb = nullptr;
  bool failed = false;
};

void gmac_block(const unsigned char in[16], unsigned char out[16], const void *key) {
  auto *block = static_cast<GmacBlock *>(const_cast<void *>(key));
  int out_len = 0;
  if (!EVP_EncryptUpdate(block->ecb, out, &out_len, in, static_cast<int>(kBlock)) || out_len != static_cast<int>(kBlock)) {
    memset(out, 0, kBlock);
    block->failed = true;
  }
}

EVP_CIPHER_CTX *new_ecb_context() {
  const EVP_CIPHER *cipher = aes_128_ecb();
  EVP_CIPHER_CTX *ctx = cipher ? EVP_CIPHER_CTX_new() : nullptr;
  if (ctx && !(EVP_EncryptInit_ex2(ctx, cipher, nullptr, nullptr, nullptr) && EVP_CIPHER_CTX_set_padding(ctx, 0))) {
    EVP_CIPHER_CTX_free(ctx);
    ctx = nullptr;
  }
  return ctx;
}

// Per thread one AES-ECB context for the key stream and a GCM state for the GMAC over an ECB
// context of its own, each made once; a call only sets its key (and the GMAC its IV). A context
// per call costs more than the cipher work on a packet, and so does the cipher interface's
// parameter handling on every IV: the GMAC drives the GCM mode directly.
struct CipherContexts {
  EVP_CIPHER_CTX *ecb = nullptr;
  GmacBlock gmac_block_cipher;
  GCM128_CONTEXT *gcm = nullptr;
  // The key the ECB context holds (AES-ECB keeps no state between calls, so a context keyed
  // with the same key serves the next call as it is).
  uint8_t ecb_key[VEXLIN_GKCRYPT_KEY_SIZE] = {};
  bool ecb_keyed = false;
  // Likewise the GMAC key the GCM state holds: keying it builds the key schedule and the hash
  // table, which costs more than the tag over a packet; the IV alone restarts it.
  uint8_t gcm_key[VEXLIN_GKCRYPT_KEY_SIZE] = {};
  bool gcm_keyed = false;
  CipherContexts() {
    ecb = new_ecb_context();
    gmac_block_cipher.ecb = new_ecb_context();
    if (gmac_block_cipher.ecb) gcm = CRYPTO_gcm128_new(&gmac_block_cipher, gmac_block);
  }
  ~CipherContexts() {
    OPENSSL_cleanse(ecb_key, sizeof ecb_key);
    OPENSSL_cleanse(gcm_key, sizeof gcm_key);
    EVP_CIPHER_CTX_free(ecb);
    CRYPTO_gcm128_release(gcm);
    EVP_CIPHER_CTX_free(gmac_block_cipher.ecb);
  }
};

CipherContexts &thread_contexts() {
  thread_local CipherContexts contexts;
  return contexts;
}

// The 16 bytes of iv as a little-endian 128-bit number, plus n (128-bit), modulo 2^128.
void counter_add(const uint8_t *iv, unsigned __int128 n, uint8_t *out) {
  unsigned __int128 v = 0;
  for (int i = kBlock - 1; i >= 0; i--) v = (v << 8) | iv[i];
  v += n;
  for (size_t i = 0; i < kBlock; i++) {
    out[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

uint64_t load_le64(const uint8_t *in) {
  uint64_t v;
  memcpy(&v, in, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

[[maybe_unused]] void store_le64(uint8_t *out, uint64_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  memcpy(out, &v, sizeof v);
}

// Writes the counter blocks iv + first_block, iv + first_block + 1, ... into buf. Whole words:
// byte-wise stores made this loop cost more than the AES over the same bytes.
void fill_counter_blocks(const uint8_t *iv, uint64_t first_block, uint8_t *buf, size_t blocks) {
  uint64_t lo = load_le64(iv), hi = load_le64(iv + 8);
  uint64_t sum = lo + first_block;
  hi += sum < lo;
  lo = sum;
  // In runs where the low word does not wrap, so the loop has no carry to test and the compiler
  // can unroll it.
  while (blocks > 0) {
    const uint64_t before_wrap = ~lo;  // blocks after this one before lo wraps to 0
    const size_t run = before_wrap < blocks - 1 ? static_cast<size_t>(before_wrap) + 1 : blocks;
#if defined(__SSE2__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // A 16-byte store per block (the low word in the first lane, the high in the second), four
    // blocks a step from four registers so that the adds do not wait on each other.
    const __m128i first = _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
    __m128i b0 = first, b1 = _mm_add_epi64(first, _mm_set_epi64x(0, 1));
    __m128i b2 = _mm_add_epi64(first, _mm_set_epi64x(0, 2));
    __m128i b3 = _mm_add_epi64(first, _mm_set_epi64x(0, 3));
    const __m128i four = _mm_set_epi64x(0, 4);
    size_t b = 0;
    for (; b + 4 <= run; b += 4) {
      auto *out = reinterpret_cast<__m128i *>(buf + b * kBlock);
      _mm_storeu_si128(out, b0);
      _mm_storeu_si128(out + 1, b1);
      _mm_storeu_si128(out + 2, b2);
      _mm_storeu_si128(out + 3, b3);
      b0 = _mm_add_epi64(b0, four);
      b1 = _mm_add_epi64(b1, four);
      b2 = _mm_add_epi64(b2, four);
      b3 = _mm_add_epi64(b3, four);
    }
    for (; b < run; b++) {
      _mm_storeu_si128(reinterpret_cast<__m128i *>(buf + b * kBlock), b0);
      b0 = _mm_add_epi64(b0, _mm_set_epi64x(0, 1));
    }
#else
    for (size_t b = 0; b < run; b++) {
      store_le64(buf + b * kBlock, lo + b);
      store_le64(buf + b * kBlock + 8, hi);
    }
#endif
    buf += run * kBlock;
    blocks -= run;
    lo += run;  // wraps to 0 exactly when the run ended at the top
    if (lo == 0 && blocks > 0) hi++;
  }
}

VexlinErrorCode derive_key_and_iv(vexlin_gkcrypt_t *gk, const uint8_t *handshake_key,
                                  const uint8_t *ecdh_secret) {
  uint8_t msg[kKeyMsgSize];
  msg[0] = vexlin_constants::kGkcryptKeyMsgByte0;
  msg[1] = gk->index;
  msg[2] = vexlin_constants::kGkcryptKeyMsgByte2;
  memcpy(msg + 3, handshake_key, VEXLIN_GKCRYPT_KEY_SIZE);
  msg[19] = vexlin_constants::kGkcryptKeyMsgByte19;
  msg[20] = vexlin_constants::kGkcryptKeyMsgByte20;
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  bool ok = HMAC(EVP_sha256(), ecdh_secret, VEXLIN_GKCRYPT_ECDH_SECRET_SIZE, msg, sizeof msg, digest,
                 &digest_size) != nullptr &&
            digest_size == 32;
  if (ok) {
    memcpy(gk->key_base, digest, VEXLIN_GKCRYPT_KEY_SIZE);
    memcpy(gk->iv, digest + 16, kBlock);
  }
  OPENSSL_cleanse(msg, sizeof msg);
  OPENSSL_cleanse(digest, sizeof digest);
  if (!ok) return VEXLIN_ERR_UNKNOWN;
  if (vexlin_gkcrypt_gen_gmac_key(0, gk->key_base, gk->iv, gk->key_gmac_base) != VEXLIN_ERR_SUCCESS)
    return VEXLIN_ERR_UNKNOWN;
  memcpy(gk->key_gmac_current, gk->key_gmac_base, VEXLIN_GKCRYPT_KEY_SIZE);
  gk->key_gmac_index_current = 0;
  return VEXLIN_ERR_SUCCESS;
}

bool ring_needs_filling(const vexlin_gkcrypt_t *gk) {
  return gk->key_buf_thread_stop || gk->key_buf_populated < gk->key_buf_size ||
         gk->key_buf_key_pos_min + gk->key_buf_populated / 2 < gk->last_key_pos;
}

// The ring thread: fills the ring, then keeps it half a ring ahead of the highest position asked.
void *key_buf_thread_func(void *user) {
  vexlin_thread_set_affinity(VEXLIN_THREAD_KIND_GKCRYPT);
  auto *gk = static_cast<vexlin_gkcrypt_t *>(user);
  VEXLIN_LOGV(gk->log, "GKCrypt %d thread starting", gk->index);
  if (vexlin_mutex_lock(&gk->key_buf_mutex) != VEXLIN_ERR_SUCCESS) return nullptr;
  while (true) {
    bool wait_failed = false;
    while (!ring_needs_filling(gk)) {
      if (vexlin_cond_wait(&gk->key_buf_cond, &gk->key_buf_mutex) != VEXLIN_ERR_SUCCESS) {
        wait_failed = true;
        break;
      }
    }
    if (wait_failed || gk->key_buf_thread_stop) break;

    if (gk->key_buf_key_pos_min + gk->key_buf_populated < gk->last_key_pos) {
      // The users are already beyond the ring: start it again at their position.
      uint64_t new_min = gk->last_key_pos & ~static_cast<uint64_t>(kChunk - 1);
      VEXLIN_LOGW(gk->log,
                  "Already requested a higher key pos than in the buffer, skipping ahead from min "
                  "%#llx to %#llx",
                  (unsigned long long)gk->key_buf_key_pos_min, (unsigned long long)new_min);
      gk->key_buf_key_pos_min = new_min;
      gk->key_buf_start_offset = 0;
      gk->key_buf_populated = 0;
    } else if (gk->key_buf_populated == gk->key_buf_size) {
      gk->key_buf_key_pos_min += kChunk;
      gk->key_buf_start_offset = (gk->key_buf_start_offset + kChunk) % gk->key_buf_size;
      gk->key_buf_populated -= kChunk;
    }
    size_t offset = (gk->key_buf_start_offset + gk->key_buf_populated) % gk->key_buf_size;
    uint64_t key_pos = gk->key_buf_key_pos_min + gk->key_buf_populated;

    // Readers never touch bytes beyond key_buf_populated, so this region is ours until it grows.
    vexlin_mutex_unlock(&gk->key_buf_mutex);
    VexlinErrorCode err = vexlin_gkcrypt_gen_key_stream(gk, key_pos, gk->key_buf + offset, kChunk);
    vexlin_mutex_lock(&gk->key_buf_mutex);
    if (err != VEXLIN_ERR_SUCCESS) {
      VEXLIN_LOGE(gk->log, "GKCrypt failed to generate key stream chunk");
      break;
    }
    gk->key_buf_populated += kChunk;
  }
  vexlin_mutex_unlock(&gk->key_buf_mutex);
  return nullptr;
}

void wipe_keys(vexlin_gkcrypt_t *gk) {
  OPENSSL_cleanse(gk->iv, sizeof gk->iv);
  OPENSSL_cleanse(gk->key_base, sizeof gk->key_base);
  OPENSSL_cleanse(gk->key_gmac_base, sizeof gk->key_gmac_base);
  OPENSSL_cleanse(gk->key_gmac_current, sizeof gk->key_gmac_current);
}

}  // namespace

VexlinErrorCode vexlin_gkcrypt_init(vexlin_gkcrypt_t *gkcrypt, vexlin_log_t *log,
                                    size_t key_buf_chunks, uint8_t index,
                                    const uint8_t *handshake_key, const uint8_t *ecdh_secret) {
  vexlin_gkcrypt_t *gk = gkcrypt;
  gk->index = index;
  gk->log = log;
  gk->key_buf = nullptr;
  gk->key_buf_size = key_buf_chunks * kChunk;
  gk->key_buf_populated = 0;
  gk->key_buf_key_pos_min = 0;
  gk->key_buf_start_offset = 0;
  gk->last_key_pos = 0;
  gk->key_buf_thread_stop = false;

  VexlinErrorCode err = VEXLIN_ERR_SUCCESS;
  if (gk->key_buf_size) {
    if (key_buf_chunks > SIZE_MAX / kChunk) return VEXLIN_ERR_MEMORY;
    gk->key_buf = static_cast<uint8_t *>(vexlin_aligned_alloc(kChunk, gk->key_buf_size));
    if (!gk->key_buf) return VEXLIN_ERR_MEMORY;
    err = vexlin_mutex_init(&gk->key_buf_mutex, false);
    if (err != VEXLIN_ERR_SUCCESS) goto error_buf;
    err = vexlin_cond_init(&gk->key_buf_cond);
    if (err != VEXLIN_ERR_SUCCESS) goto error_mutex;
  }

  err = derive_key_and_iv(gk, handshake_key, ecdh_secret);
  if (err != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(gk->log, "GKCrypt failed to generate key and IV");
    goto error_cond;
  }

  if (gk->key_buf) {
    err = vexlin_thread_create(&gk->key_buf_thread, key_buf_thread_func, gk);
    if (err != VEXLIN_ERR_SUCCESS) goto error_cond;
    vexlin_thread_set_name(&gk->key_buf_thread, "Vexlin GKCrypt");
  }
  return VEXLIN_ERR_SUCCESS;

error_cond:
  wipe_keys(gk);
  if (gk->key_buf) vexlin_cond_fini(&gk->key_buf_cond);
error_mutex:
  if (gk->key_buf) vexlin_mutex_fini(&gk->key_buf_mutex);
error_buf:
  vexlin_aligned_free(gk->key_buf);
  gk->key_buf = nullptr;
  return err;
}

void vexlin_gkcrypt_fini(vexlin_gkcrypt_t *gkcrypt) {
  vexlin_gkcrypt_t *gk = gkcrypt;
  if (gk->key_buf) {
    vexlin_mutex_lock(&gk->key_buf_mutex);
    gk->key_buf_thread_stop = true;
    vexlin_cond_signal(&gk->key_buf_cond);
    vexlin_mutex_unlock(&gk->key_buf_mutex);
    vexlin_thread_join(&gk->key_buf_thread, nullptr);
    vexlin_cond_fini(&gk->key_buf_cond);
    vexlin_mutex_fini(&gk->key_buf_mutex);
    OPENSSL_cleanse(gk->key_buf, gk->key_buf_size);
    vexlin_aligned_free(gk->key_buf);
    gk->key_buf = nullptr;
  }
  wipe_keys(gk);
}

VexlinErrorCode vexlin_gkcrypt_gen_key_stream(vexlin_gkcrypt_t *gkcrypt, uint64_t key_pos,
                                              uint8_t *buf, size_t buf_size) {
  if (key_pos % kBlock || buf_size % kBlock) return VEXLIN_ERR_UNKNOWN;
  if (buf_size == 0) return VEXLIN_ERR_SUCCESS;
  fill_counter_blocks(gkcrypt->iv, key_pos / kBlock, buf, buf_size / kBlock);

  CipherContexts &contexts = thread_contexts();
  EVP_CIPHER_CTX *ctx = contexts.ecb;
  if (!ctx) return VEXLIN_ERR_UNKNOWN;
  if (!contexts.ecb_keyed || CRYPTO_memcmp(contexts.ecb_key, gkcrypt->key_base, sizeof contexts.ecb_key) != 0) {
    contexts.ecb_keyed = EVP_EncryptInit_ex2(ctx, nullptr, gkcrypt->key_base, nullptr, nullptr) == 1;
    if (!contexts.ecb_keyed) return VEXLIN_ERR_UNKNOWN;
    memcpy(contexts.ecb_key, gkcrypt->key_base, sizeof contexts.ecb_key);
  }
  VexlinErrorCode err = VEXLIN_ERR_UNKNOWN;
  {
    err = VEXLIN_ERR_SUCCESS;
    for (size_t done = 0; done < buf_size;) {
      size_t piece = buf_size - done;
      if (piece > (INT_MAX & ~(kBlock - 1))) piece = INT_MAX & ~(kBlock - 1);
      int out_len = 0;
      if (!EVP_EncryptUpdate(ctx, buf + done, &out_len, buf + done, static_cast<int>(piece)) ||
          static_cast<size_t>(out_len) != piece) {
        err = VEXLIN_ERR_UNKNOWN;
        break;
      }
      done += piece;
    }
  }
  return err;
}

namespace {

// dst ^= src over n bytes, 16 at a time: each step of the vector type is one load, one XOR
// and one store where the machine has them; the byte loop is left for the tail only. The two
// ranges may not overlap.
void xor_bytes(uint8_t *dst, const uint8_t *src, size_t n) {
  typedef uint8_t Block __attribute__((vector_size(16)));
  size_t i = 0;
  for (; i + sizeof(Block) <= n; i += sizeof(Block)) {
    Block a, b;
    memcpy(&a, dst + i, sizeof a);
    memcpy(&b, src + i, sizeof b);
    a ^= b;
    memcpy(dst + i, &a, sizeof a);
  }
  for (; i < n; i++) dst[i] ^= src[i];
}

// Hands the ring's bytes of [key_pos, key_pos + size) to use(at, bytes, n), at being the offset
// in that range, in one or two pieces, under the ring lock. *served is false (and the warning
// logged) when they are not all in the ring. Either way the ring thread learns the highest
// position asked.
template <typename Use>
VexlinErrorCode ring_serve(vexlin_gkcrypt_t *gk, uint64_t key_pos, size_t size, Use use, bool *served) {
  *served = false;
  VexlinErrorCode err = vexlin_mutex_lock(&gk->key_buf_mutex);
  if (err != VEXLIN_ERR_SUCCESS) return err;
  uint64_t end = key_pos + size;
  if (end > gk->last_key_pos) gk->last_key_pos = end;
  uint64_t min = gk->key_buf_key_pos_min;
  size_t populated = gk->key_buf_populated;
  size_t start_offset = gk->key_buf_start_offset;
  uint64_t last = gk->last_key_pos;
  bool in_ring = key_pos >= min && end < min + populated;
  if (in_ring) {
    size_t offset = (start_offset + (key_pos - min)) % gk->key_buf_size;
    size_t first = gk->key_buf_size - offset;
    if (first >= size) {
      use(0, gk->key_buf + offset, size);
    } else {
      use(0, gk->key_buf + offset, first);
      use(first, gk->key_buf, size - first);
    }
  }
  // The thread keeps the ring half a ring ahead; it is woken once the users are a quarter of
  // the ring past that point (whole chunks; none for rings under four chunks), and then
  // catches up chunk by chunk, so that a long ring costs one wake per several chunks rather
  // than one per chunk. A quarter of the stream connection's ring (64 KiB) is still ahead of
  // the users when the thread is woken: several milliseconds of the fastest stream.
  const size_t wake_slack = (gk->key_buf_size / 4) & ~(kChunk - 1);
  bool wake = min + populated / 2 + wake_slack < last;
  if (wake) vexlin_cond_signal(&gk->key_buf_cond);
  vexlin_mutex_unlock(&gk->key_buf_mutex);

  *served = in_ring;
  if (in_ring) return VEXLIN_ERR_SUCCESS;
  VEXLIN_LOGW(gk->log,
              "Requested key stream for key pos %#llx on GKCrypt %d, but it's not in the buffer: "
              "key buf size %#llx, start offset: %#llx, populated: %#llx, min key pos: %#llx, "
              "last key pos: %#llx",
              (unsigned long long)key_pos, gk->index, (unsigned long long)gk->key_buf_size,
              (unsigned long long)start_offset, (unsigned long long)populated,
              (unsigned long long)min, (unsigned long long)last);
  return VEXLIN_ERR_SUCCESS;
}

}  // namespace

VexlinErrorCode vexlin_gkcrypt_get_key_stream(vexlin_gkcrypt_t *gkcrypt, uint64_t key_pos,
                                              uint8_t *buf, size_t buf_size) {
  vexlin_gkcrypt_t *gk = gkcrypt;
  if (!gk->key_buf) return vexlin_gkcrypt_gen_key_stream(gk, key_pos, buf, buf_size);
  if (key_pos % kBlock || buf_size % kBlock) return VEXLIN_ERR_UNKNOWN;
  bool served = false;
  VexlinErrorCode err = ring_serve(
      gk, key_pos, buf_size, [buf](size_t at, const uint8_t *bytes, size_t n) { memcpy(buf + at, bytes, n); },
      &served);
  if (err != VEXLIN_ERR_SUCCESS || served) return err;
  return vexlin_gkcrypt_gen_key_stream(gk, key_pos, buf, buf_size);
}

VexlinErrorCode vexlin_gkcrypt_decrypt(vexlin_gkcrypt_t *gkcrypt, uint64_t key_pos, uint8_t *buf,
                                       size_t buf_size) {
  if (buf_size == 0) return VEXLIN_ERR_SUCCESS;
  size_t padding_pre = key_pos % kBlock;
  if (buf_size > SIZE_MAX - padding_pre - kBlock) return VEXLIN_ERR_MEMORY;
  size_t key_stream_size = (padding_pre + buf_size + kBlock - 1) & ~(kBlock - 1);

  // From the ring, the bytes go straight onto the data: no copy of the key stream to wipe.
  if (gkcrypt->key_buf) {
    bool served = false;
    VexlinErrorCode err = ring_serve(
        gkcrypt, key_pos - padding_pre, key_stream_size,
        [buf, buf_size, padding_pre](size_t at, const uint8_t *bytes, size_t n) {
          // Stream byte at + i belongs to data byte at + i - padding_pre, where that is in range.
          size_t skip = at < padding_pre ? padding_pre - at : 0;
          size_t from = at + skip - padding_pre;
          if (skip >= n || from >= buf_size) return;
          size_t len = std::min(n - skip, buf_size - from);
          xor_bytes(buf + from, bytes + skip, len);
        },
        &served);
    if (err != VEXLIN_ERR_SUCCESS || served) return err;
  }

  alignas(16) uint8_t stack_stream[kStackKeyStream];
  uint8_t *key_stream = stack_stream;
  if (key_stream_size > sizeof stack_stream) {
    key_stream = static_cast<uint8_t *>(malloc(key_stream_size));
    if (!key_stream) return VEXLIN_ERR_MEMORY;
  }
  VexlinErrorCode err =
      vexlin_gkcrypt_gen_key_stream(gkcrypt, key_pos - padding_pre, key_stream, key_stream_size);
  if (err == VEXLIN_ERR_SUCCESS) {
    xor_bytes(buf, key_stream + padding_pre, buf_size);
  }
  explicit_bzero(key_stream, key_stream_size);  // the plain memset the compiler may not drop; OpenSSL's goes byte by byte
  if (key_stream != stack_stream) free(key_stream);
  return err;
}

uint64_t vexlin_gkcrypt_gmac_index(uint64_t key_pos) {
  return key_pos ? (key_pos - 1) / vexlin_constants::kGkcryptGmacKeyInterval : 0;
}

VexlinErrorCode vexlin_gkcrypt_gen_gmac_key(uint64_t gmac_index, const uint8_t *key_base,
                                            const uint8_t *iv, uint8_t *out) {
  uint8_t data[VEXLIN_GKCRYPT_KEY_SIZE + kBlock];
  memcpy(data, key_base, VEXLIN_GKCRYPT_KEY_SIZE);
  counter_add(iv,
              static_cast<unsigned __int128>(gmac_index) * vexlin_constants::kGkcryptGmacKeyMultiplier,
              data + VEXLIN_GKCRYPT_KEY_SIZE);
  uint8_t md[32];
  unsigned int md_size = 0;
  bool ok = EVP_Digest(data, sizeof data, md, &md_size, EVP_sha256(), nullptr) && md_size == 32;
  if (ok) {
    for (size_t i = 0; i < VEXLIN_GKCRYPT_KEY_SIZE; i++) out[i] = md[i] ^ md[16 + i];
  }
  OPENSSL_cleanse(data, sizeof data);
  OPENSSL_cleanse(md, sizeof md);
  return ok ? VEXLIN_ERR_SUCCESS : VEXLIN_ERR_UNKNOWN;
}

VexlinErrorCode vexlin_gkcrypt_gen_tmp_gmac_key(vexlin_gkcrypt_t *gkcrypt, uint64_t gmac_index,
                                                uint8_t *out) {
  if (gmac_index == 0) {
    memcpy(out, gkcrypt->key_gmac_base, VEXLIN_GKCRYPT_KEY_SIZE);
    return VEXLIN_ERR_SUCCESS;
  }
  return vexlin_gkcrypt_gen_gmac_key(gmac_index, gkcrypt->key_gmac_base, gkcrypt->iv, out);
}

VexlinErrorCode vexlin_gkcrypt_gen_new_gmac_key(vexlin_gkcrypt_t *gkcrypt, uint64_t gmac_index) {
  uint8_t key[VEXLIN_GKCRYPT_KEY_SIZE];
  VexlinErrorCode err = vexlin_gkcrypt_gen_tmp_gmac_key(gkcrypt, gmac_index, key);
  if (err == VEXLIN_ERR_SUCCESS) {
    memcpy(gkcrypt->key_gmac_current, key, sizeof key);
    gkcrypt->key_gmac_index_current = gmac_index;
  }
  OPENSSL_cleanse(key, sizeof key);
  return err;
}

VexlinErrorCode vexlin_gkcrypt_gmac(vexlin_gkcrypt_t *gkcrypt, uint64_t key_pos, const uint8_t *buf,
                                    size_t buf_size, uint8_t *gmac_out) {
  vexlin_gkcrypt_t *gk = gkcrypt;
  uint64_t gmac_index = vexlin_gkcrypt_gmac_index(key_pos);
  uint8_t tmp_key[VEXLIN_GKCRYPT_KEY_SIZE];
  const uint8_t *key = gk->key_gmac_current;
  VexlinErrorCode err = VEXLIN_ERR_SUCCESS;
  if (gmac_index > gk->key_gmac_index_current) {
    err = vexlin_gkcrypt_gen_new_gmac_key(gk, gmac_index);
  } else if (gmac_index < gk->key_gmac_index_current) {
    // An older packet: derive its key for this computation only.
    err = vexlin_gkcrypt_gen_tmp_gmac_key(gk, gmac_index, tmp_key);
    key = tmp_key;
  }
  if (err != VEXLIN_ERR_SUCCESS) return err;

  uint8_t iv[kBlock];
  counter_add(gk->iv, key_pos / kBlock, iv);
  CipherContexts &contexts = thread_contexts();
  GCM128_CONTEXT *gcm = contexts.gcm;
  GmacBlock &block = contexts.gmac_block_cipher;
  if (!gcm) {
    OPENSSL_cleanse(tmp_key, sizeof tmp_key);
    return VEXLIN_ERR_MEMORY;
  }
  err = VEXLIN_ERR_UNKNOWN;
  const bool same_key =
      contexts.gcm_keyed && CRYPTO_memcmp(contexts.gcm_key, key, sizeof contexts.gcm_key) == 0;
  contexts.gcm_keyed = false;  // until this start succeeds
  block.failed = false;
  bool keyed = same_key;
  if (!same_key && EVP_EncryptInit_ex2(block.ecb, nullptr, key, nullptr, nullptr)) {
    CRYPTO_gcm128_init(gcm, &block, gmac_block);
    keyed = !block.failed;
    if (keyed) memcpy(contexts.gcm_key, key, sizeof contexts.gcm_key);
  }
  if (keyed) {
    contexts.gcm_keyed = true;
    CRYPTO_gcm128_setiv(gcm, iv, sizeof iv);
    uint8_t tag[16];
    if (CRYPTO_gcm128_aad(gcm, buf, buf_size) == 0) {
      CRYPTO_gcm128_tag(gcm, tag, sizeof tag);
      if (!block.failed) {
        memcpy(gmac_out, tag, VEXLIN_GKCRYPT_GMAC_SIZE);
        err = VEXLIN_ERR_SUCCESS;
      }
    }
    OPENSSL_cleanse(tag, sizeof tag);
    if (block.failed) contexts.gcm_keyed = false;
  }
  OPENSSL_cleanse(tmp_key, sizeof tmp_key);
  return err;
}

void vexlin_key_state_init(vexlin_key_state_t *state) { state->prev = 0; }

uint64_t vexlin_key_state_request_pos(vexlin_key_state_t *state, uint32_t low, bool commit) {
  uint32_t prev_low = static_cast<uint32_t>(state->prev);
  uint64_t high = state->prev >> 32;
  uint64_t result;
  if (low == prev_low) {
    result = (high << 32) | low;
  } else if (low < prev_low) {
    if (prev_low - low > 0x80000000u)
      result = ((high + 1) << 32) | low;  // the counter wrapped forward
    else
      result = (high << 32) | low;  // an older position of this epoch
  } else {
    if (low - prev_low > 0x80000000u)
      result = high ? ((high - 1) << 32) | low : low;  // from the previous epoch
    else
      result = (high << 32) | low;
  }
  if (commit) state->prev = result;
  return result;
}

void vexlin_key_state_commit(vexlin_key_state_t *state, uint64_t prev) { state->prev = prev; }
