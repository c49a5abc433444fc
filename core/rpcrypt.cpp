// The control cipher and its key derivations (AES-128-CFB128, IVs from HMAC-SHA256).
// Any thread; the object is read-only after its derivation.
#include "rpcrypt.h"

#include <climits>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "protocol_constants.h"

namespace C = vexlin_constants;

namespace {

// Derives a cipher object's key and IV seed, then encrypts or decrypts buffers with it. The init
// functions fill target, bright and ambassador by a formula chosen from the target; encrypt and
// decrypt then both go through crypt, which gets the counter's IV from vexlin_rpcrypt_generate_iv
// and runs AES over the data. The target stays in the object because the IV step picks its HMAC
// key by it. The aeropause functions stand apart: they mask an ambassador, and one function takes
// the mask off again.
constexpr size_t kRegistTableStride = 32;
constexpr size_t kRegistKeyPositions = 32;
static_assert(C::kRpcryptGen4BrightRowOffset + 16 <= C::kRpcryptKeyTableRowSize);
static_assert(C::kRpcryptGen4AmbassadorRowOffset + 16 <= C::kRpcryptKeyTableRowSize);
static_assert(C::kRpcryptGen5BrightRowOffset + 16 <= C::kRpcryptKeyTableRowSize);
static_assert(C::kRpcryptGen5AmbassadorRowOffset + 16 <= C::kRpcryptKeyTableRowSize);
// The highest index read is 31 + 32 * 15 = 511, so a table needs 512 bytes.
static_assert(C::kRpcryptRegistKeyTableGen4.size() >= kRegistKeyPositions - 1 + kRegistTableStride * 15 + 1);

// Dividing by 8 turns a nonce byte into a row from 0 to 31 and ignores its low three bits: 64 to
// 71 all give row 8. Callers read 16 bytes from the result, which the assertions above keep within
// one row.
const uint8_t *key_row(const C::RpcryptKeyTable &table, uint8_t nonce_byte, size_t offset) {
  return table.data() + static_cast<size_t>(nonce_byte / 8) * C::kRpcryptKeyTableRowSize + offset;
}

VexlinErrorCode crypt(const vexlin_rpcrypt_t *rpcrypt, uint64_t counter, const uint8_t *in, uint8_t *out,
                      size_t size, bool encrypt) {
  // Returns before any OpenSSL call, so in and out are not touched for an empty message.
  if (size == 0) return VEXLIN_ERR_SUCCESS;
  uint8_t iv[VEXLIN_RPCRYPT_KEY_SIZE];
  if (vexlin_rpcrypt_generate_iv(rpcrypt, iv, counter) != VEXLIN_ERR_SUCCESS) return VEXLIN_ERR_UNKNOWN;
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return VEXLIN_ERR_UNKNOWN;
  VexlinErrorCode rc = VEXLIN_ERR_UNKNOWN;
  if (EVP_CipherInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, rpcrypt->bright, iv, encrypt ? 1 : 0) == 1) {
    rc = VEXLIN_ERR_SUCCESS;
    while (size > 0) {
      // EVP_CipherUpdate takes an int length, so a larger buffer goes in pieces: 3,000,000,000
      // bytes become 2,147,483,647 and 852,516,353. The context carries the CFB state from one
      // piece to the next, so the result equals a single pass.
      int chunk = size > INT_MAX ? INT_MAX : static_cast<int>(size);
      int written = 0;
      // CFB has no padding: it writes as many bytes as it reads and needs no final call. After a
      // failure here out may already hold earlier pieces.
      if (EVP_CipherUpdate(ctx, out, &written, in, chunk) != 1 || written != chunk) {
        rc = VEXLIN_ERR_UNKNOWN;
        break;
      }
      in += chunk;
      out += chunk;
      size -= static_cast<size_t>(chunk);
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(iv, sizeof iv);
  return rc;
}

}  // namespace

void vexlin_rpcrypt_bright_ambassador(VexlinTarget target, uint8_t *bright, uint8_t *ambassador,
                                      const uint8_t *nonce, const uint8_t *morning) {
  // bright[i] is written before nonce[i] is read for the ambassador, here and in the loops below,
  // so the outputs must not overlap the inputs.
  if (target == VEXLIN_TARGET_GEN4_8 || target == VEXLIN_TARGET_GEN4_9) {
    for (size_t i = 0; i < 16; i++) {
      // The casts keep the low eight bits, so 0x05 - 0x10 gives 0xF5.
      bright[i] = static_cast<uint8_t>((nonce[i] - C::kRpcryptPre10BrightSub[i]) ^ C::kRpcryptPre10BrightXor[i]);
      ambassador[i] = static_cast<uint8_t>(
          nonce[i] ^ ((morning[i] + C::kRpcryptPre10AmbassadorAdd[i]) ^ C::kRpcryptPre10AmbassadorXor[i]));
    }
    return;
  }
  if (vexlin_target_is_gen5(target)) {
    const uint8_t *brow = key_row(C::kRpcryptGen5KeyTable, nonce[0], C::kRpcryptGen5BrightRowOffset);
    const uint8_t *arow = key_row(C::kRpcryptGen5KeyTable, nonce[7], C::kRpcryptGen5AmbassadorRowOffset);
    for (size_t i = 0; i < 16; i++) {
      bright[i] = static_cast<uint8_t>((nonce[i] - C::kRpcryptGen5BrightSub[i]) ^ brow[i]);
      ambassador[i] = static_cast<uint8_t>((morning[i] + i + C::kRpcryptGen5AmbassadorAdd[i]) ^ nonce[i] ^ arow[i]);
    }
    return;
  }
  // The void return cannot report this case: both outputs keep their previous bytes, so the caller
  // has to rule such targets out beforehand.
  if (target < VEXLIN_TARGET_GEN4_10) return;
  const uint8_t *brow = key_row(C::kRpcryptGen4KeyTable, nonce[0], C::kRpcryptGen4BrightRowOffset);
  const uint8_t *arow = key_row(C::kRpcryptGen4KeyTable, nonce[7], C::kRpcryptGen4AmbassadorRowOffset);
  for (size_t i = 0; i < 16; i++) {
    bright[i] = static_cast<uint8_t>((nonce[i] + C::kRpcryptGen4BrightAdd[i]) ^ brow[i]);
    ambassador[i] = static_cast<uint8_t>(((arow[i] ^ morning[i]) + i + C::kRpcryptGen4AmbassadorAdd[i]) ^ nonce[i]);
  }
}

void vexlin_rpcrypt_init_auth(vexlin_rpcrypt_t *rpcrypt, VexlinTarget target, const uint8_t *nonce,
                              const uint8_t *morning) {
  rpcrypt->target = target;
  vexlin_rpcrypt_bright_ambassador(target, rpcrypt->bright, rpcrypt->ambassador, nonce, morning);
}

VexlinErrorCode vexlin_rpcrypt_init_regist(vexlin_rpcrypt_t *rpcrypt, VexlinTarget target,
                                           const uint8_t *ambassador, size_t key_pos, uint32_t pin) {
  if (target < VEXLIN_TARGET_GEN4_10 || key_pos >= kRegistKeyPositions) return VEXLIN_ERR_INVALID_DATA;
  const auto &table = vexlin_target_is_gen5(target) ? C::kRpcryptRegistKeyTableGen5 : C::kRpcryptRegistKeyTableGen4;
  rpcrypt->target = target;
  memcpy(rpcrypt->ambassador, ambassador, VEXLIN_RPCRYPT_KEY_SIZE);
  // With key_pos 5 this reads table bytes 5, 37, 69 and so on up to 485.
  for (size_t i = 0; i < VEXLIN_RPCRYPT_KEY_SIZE; i++) rpcrypt->bright[i] = table[key_pos + kRegistTableStride * i];
  // PIN 12345678 is 0x00BC614E, so bytes 12 to 15 are XORed with 0x00, 0xBC, 0x61 and 0x4E.
  rpcrypt->bright[12] ^= static_cast<uint8_t>(pin >> 24);
  rpcrypt->bright[13] ^= static_cast<uint8_t>(pin >> 16);
  rpcrypt->bright[14] ^= static_cast<uint8_t>(pin >> 8);
  rpcrypt->bright[15] ^= static_cast<uint8_t>(pin);
  return VEXLIN_ERR_SUCCESS;
}

void vexlin_rpcrypt_init_regist_gen4_pre10(vexlin_rpcrypt_t *rpcrypt, const uint8_t *ambassador, uint32_t pin) {
  // vexlin_rpcrypt_generate_iv picks the pre-10 HMAC key from this value.
  rpcrypt->target = VEXLIN_TARGET_GEN4_9;
  memcpy(rpcrypt->ambassador, ambassador, VEXLIN_RPCRYPT_KEY_SIZE);
  memcpy(rpcrypt->bright, C::kRpcryptRegistKeyPre10.data(), VEXLIN_RPCRYPT_KEY_SIZE);
  rpcrypt->bright[0] ^= static_cast<uint8_t>(pin >> 24);
  rpcrypt->bright[1] ^= static_cast<uint8_t>(pin >> 16);
  rpcrypt->bright[2] ^= static_cast<uint8_t>(pin >> 8);
  rpcrypt->bright[3] ^= static_cast<uint8_t>(pin);
}

VexlinErrorCode vexlin_rpcrypt_generate_iv(const vexlin_rpcrypt_t *rpcrypt, uint8_t *iv_out, uint64_t counter) {
  uint8_t data[VEXLIN_RPCRYPT_KEY_SIZE + 8];
  memcpy(data, rpcrypt->ambassador, VEXLIN_RPCRYPT_KEY_SIZE);
  // Big-endian counter behind the 16 seed bytes: 258 becomes six zero bytes, then 0x01, 0x02. The
  // same counter on the same object gives the same IV, so a counter value must not be used for two
  // messages.
  for (size_t i = 0; i < 8; i++) data[VEXLIN_RPCRYPT_KEY_SIZE + i] = static_cast<uint8_t>(counter >> (56 - 8 * i));

  const uint8_t *key = C::kRpcryptHmacKey.data();
  if (rpcrypt->target == VEXLIN_TARGET_GEN4_8 || rpcrypt->target == VEXLIN_TARGET_GEN4_9)
    key = C::kRpcryptHmacKeyPre10.data();
  else if (rpcrypt->target == VEXLIN_TARGET_GEN5_1)
    key = C::kRpcryptHmacKeyGen5.data();

  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  // SHA-256 yields 32 bytes, of which the first 16 form the IV; iv_out stays untouched on failure.
  bool ok = HMAC(EVP_sha256(), key, 16, data, sizeof data, digest, &digest_size) != nullptr &&
            digest_size >= VEXLIN_RPCRYPT_KEY_SIZE;
  if (ok) memcpy(iv_out, digest, VEXLIN_RPCRYPT_KEY_SIZE);
  OPENSSL_cleanse(digest, sizeof digest);
  OPENSSL_cleanse(data, sizeof data);
  return ok ? VEXLIN_ERR_SUCCESS : VEXLIN_ERR_UNKNOWN;
}

VexlinErrorCode vexlin_rpcrypt_encrypt(const vexlin_rpcrypt_t *rpcrypt, uint64_t counter, const uint8_t *in,
                                       uint8_t *out, size_t size) {
  return crypt(rpcrypt, counter, in, out, size, true);
}

// Needs the counter that the encryption used. CFB carries no integrity check, so a wrong counter
// or key returns success with garbled bytes.
VexlinErrorCode vexlin_rpcrypt_decrypt(const vexlin_rpcrypt_t *rpcrypt, uint64_t counter, const uint8_t *in,
                                       uint8_t *out, size_t size) {
  return crypt(rpcrypt, counter, in, out, size, false);
}

namespace {

// A null result covers both refusals, so the callers below need one check before they index up to
// byte 511.
const std::array<uint8_t, 512> *regist_table(VexlinTarget target, size_t key_pos) {
  if (target < VEXLIN_TARGET_GEN4_10 || key_pos >= kRegistKeyPositions) return nullptr;
  return vexlin_target_is_gen5(target) ? &C::kRpcryptRegistKeyTableGen5 : &C::kRpcryptRegistKeyTableGen4;
}

}  // namespace

VexlinErrorCode vexlin_rpcrypt_init_regist_consolenet(vexlin_rpcrypt_t *rpcrypt, VexlinTarget target,
                                               const uint8_t *ambassador, size_t key_pos, const uint8_t *data1,
                                               const uint8_t *data2, const uint8_t *custom_data1) {
  const auto *table = regist_table(target, key_pos);
  if (!table) return VEXLIN_ERR_INVALID_DATA;
  vexlin_rpcrypt_t temp{};
  temp.target = target;
  memcpy(temp.bright, data1, VEXLIN_RPCRYPT_KEY_SIZE);
  memcpy(temp.ambassador, data2, VEXLIN_RPCRYPT_KEY_SIZE);
  uint8_t mixed[VEXLIN_RPCRYPT_KEY_SIZE];
  // rpcrypt is written only after this succeeds, so a cipher failure leaves it as it was; the
  // cleansing below runs either way.
  VexlinErrorCode rc = vexlin_rpcrypt_encrypt(&temp, 0, custom_data1, mixed, sizeof mixed);
  if (rc == VEXLIN_ERR_SUCCESS) {
    rpcrypt->target = target;
    memcpy(rpcrypt->ambassador, ambassador, VEXLIN_RPCRYPT_KEY_SIZE);
    for (size_t i = 0; i < VEXLIN_RPCRYPT_KEY_SIZE; i++)
      rpcrypt->bright[i] = static_cast<uint8_t>(mixed[i] ^ (*table)[key_pos + kRegistTableStride * i]);
  }
  OPENSSL_cleanse(&temp, sizeof temp);
  OPENSSL_cleanse(mixed, sizeof mixed);
  return rc;
}

void vexlin_rpcrypt_aeropause_gen4_pre10(uint8_t *out, const uint8_t *in) {
  for (size_t i = 0; i < VEXLIN_RPCRYPT_KEY_SIZE; i++)
    out[i] = static_cast<uint8_t>(in[i] ^ C::kRpcryptAeropausePre10Xor[i]);
}

// Works byte by byte, so out may be the same buffer as in. With in 0x5A, table 0x0F and add 0x10,
// the XOR gives 0x55 and the sum 0x65.
VexlinErrorCode vexlin_rpcrypt_aeropause(VexlinTarget target, size_t key_pos, uint8_t *out, const uint8_t *in) {
  const auto *table = regist_table(target, key_pos);
  if (!table) return VEXLIN_ERR_INVALID_DATA;
  for (size_t i = 0; i < VEXLIN_RPCRYPT_KEY_SIZE; i++)
    out[i] = static_cast<uint8_t>((in[i] ^ (*table)[key_pos + kRegistTableStride * i]) + C::kRpcryptAeropauseAdd[i]);
  return VEXLIN_ERR_SUCCESS;
}

// Adds first and XORs second, the reverse order of vexlin_rpcrypt_aeropause, with constants of its
// own; vexlin_rpcrypt_ambassador_from_aeropause does not undo this form.
VexlinErrorCode vexlin_rpcrypt_aeropause_consolenet(VexlinTarget target, size_t key_pos, uint8_t *out, const uint8_t *in) {
  const auto *table = regist_table(target, key_pos);
  if (!table) return VEXLIN_ERR_INVALID_DATA;
  for (size_t i = 0; i < VEXLIN_RPCRYPT_KEY_SIZE; i++)
    out[i] = static_cast<uint8_t>((in[i] + C::kRpcryptAeropauseConsoleNetAdd[i]) ^ (*table)[key_pos + kRegistTableStride * i]);
  return VEXLIN_ERR_SUCCESS;
}

VexlinErrorCode vexlin_rpcrypt_ambassador_from_aeropause(VexlinTarget target, size_t key_pos,
                                                         const uint8_t *aeropause, uint8_t *out) {
  if (target < VEXLIN_TARGET_GEN4_10) {
    vexlin_rpcrypt_aeropause_gen4_pre10(out, aeropause);  // an XOR undoes itself
    return VEXLIN_ERR_SUCCESS;
  }
  const auto *table = regist_table(target, key_pos);
  if (!table) return VEXLIN_ERR_INVALID_DATA;
  // Inverse steps in inverse order: 0x65 - 0x10 is 0x55, and XOR 0x0F brings back 0x5A. A sum that
  // wrapped past 255 wraps back through the cast.
  for (size_t i = 0; i < VEXLIN_RPCRYPT_KEY_SIZE; i++)
    out[i] = static_cast<uint8_t>((aeropause[i] - C::kRpcryptAeropauseAdd[i]) ^ (*table)[key_pos + kRegistTableStride * i]);
  return VEXLIN_ERR_SUCCESS;
}
