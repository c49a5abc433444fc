// secp256k1 key agreement of the stream: key pair, signed public key, checked peer key and the
// shared secret. Runs on the session thread (the stream connection's BIG and BANG handling).
#include "ecdh.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

namespace {

// Holds one key pair per vexlin_ecdh_t and turns it into a signed public point and a shared
// secret. Control runs from init, or init followed by set_local_key, to get_local_pub_key and
// derive_secret, and ends at fini. Both directions share sign_point, so the peer's signature is
// checked by computing it again over the received bytes. Points from outside become OpenSSL keys
// through key_from_data, which refuses those that fail its checks.
const char kCurveName[] = "secp256k1";

// The HMAC covers exactly point_size bytes, the 0x04 prefix included. handshake_key must have 16
// readable bytes and sig_out room for 32.
bool sign_point(const uint8_t *point, size_t point_size, const uint8_t *handshake_key,
                uint8_t *sig_out) {
  unsigned int sig_size = 0;
  return HMAC(EVP_sha256(), handshake_key, VEXLIN_ECDH_HANDSHAKE_KEY_SIZE, point, point_size,
              sig_out, &sig_size) != nullptr &&
         sig_size == VEXLIN_ECDH_SIG_SIZE;
}

// An EVP key from an uncompressed point (and a private key when given); null when the point
// does not decode, lies off the curve or the private key is not on the curve's order.
EVP_PKEY *key_from_data(const uint8_t *public_key, size_t public_key_size,
                        const uint8_t *private_key, size_t private_key_size) {
  // The size is tested first, so an empty or short buffer is not read. The prefix test also
  // refuses 65-byte encodings that do not start with 0x04.
  if (public_key_size != VEXLIN_ECDH_PUB_KEY_SIZE || public_key[0] != 0x04) return nullptr;
  // Everything released at the end is declared here as null, because C++ does not let a goto jump
  // forward over an initialised variable.
  OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
  BIGNUM *priv = nullptr;
  OSSL_PARAM *params = nullptr;
  EVP_PKEY_CTX *ctx = nullptr;
  EVP_PKEY *key = nullptr;
  EVP_PKEY_CTX *check = nullptr;
  int selection = private_key ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
  if (!bld) goto done;
  if (!OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, kCurveName, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, public_key, public_key_size))
    goto done;
  if (private_key) {
    priv = BN_secure_new();
    // The bytes are read as a big-endian number, so a shorter key counts as having leading zeros.
    // The builder keeps a reference to priv, which must therefore live until the parameters are
    // built.
    if (!priv || !BN_bin2bn(private_key, static_cast<int>(private_key_size), priv) ||
        !OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv))
      goto done;
  }
  params = OSSL_PARAM_BLD_to_param(bld);
  ctx = params ? EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr) : nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx) <= 0 ||
      EVP_PKEY_fromdata(ctx, &key, selection, params) <= 0) {
    EVP_PKEY_free(key);
    key = nullptr;
    goto done;
  }
  // The public check tests that the point is valid on the curve. With a private key, the pairwise
  // check also refuses a public point that does not belong to it.
  check = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  if (!check || EVP_PKEY_public_check(check) <= 0 ||
      (private_key && EVP_PKEY_pairwise_check(check) <= 0)) {
    EVP_PKEY_free(key);
    key = nullptr;
  }
// Success falls through to here as well. The free calls accept null, so one cleanup serves an exit
// at any step.
done:
  if (!key) ERR_clear_error();  // a refused peer key leaves nothing in the thread's error queue
  EVP_PKEY_CTX_free(check);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  BN_clear_free(priv);
  OSSL_PARAM_BLD_free(bld);
  return key;
}

}  // namespace

VexlinErrorCode vexlin_ecdh_init(vexlin_ecdh_t *ecdh) {
  ecdh->group = EC_GROUP_new_by_curve_name(NID_secp256k1);
  // key_pair is set even when the group failed, so fini finds two defined pointers and the caller
  // need not clear the struct beforehand.
  ecdh->key_pair = ecdh->group ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kCurveName) : nullptr;
  if (!ecdh->key_pair) {
    vexlin_ecdh_fini(ecdh);
    return VEXLIN_ERR_UNKNOWN;
  }
  return VEXLIN_ERR_SUCCESS;
}

// Nulling both pointers makes a second call harmless, and later calls for the public key or the
// secret fail on the missing key pair.
void vexlin_ecdh_fini(vexlin_ecdh_t *ecdh) {
  EVP_PKEY_free(ecdh->key_pair);
  ecdh->key_pair = nullptr;
  EC_GROUP_free(ecdh->group);
  ecdh->group = nullptr;
}

VexlinErrorCode vexlin_ecdh_get_local_pub_key(vexlin_ecdh_t *ecdh, uint8_t *key_out,
                                              size_t *key_out_size, const uint8_t *handshake_key,
                                              uint8_t *sig_out, size_t *sig_out_size) {
  if (!ecdh->key_pair) return VEXLIN_ERR_UNKNOWN;
  size_t needed = 0;
  // With a null buffer this call only asks for the length, so nothing is written to key_out before
  // its capacity is known to suffice.
  if (!EVP_PKEY_get_octet_string_param(ecdh->key_pair, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr,
                                       0, &needed) ||
      needed != VEXLIN_ECDH_PUB_KEY_SIZE || *key_out_size < needed)
    return VEXLIN_ERR_UNKNOWN;
  size_t written = 0;
  if (!EVP_PKEY_get_octet_string_param(ecdh->key_pair, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, key_out,
                                       *key_out_size, &written) ||
      written != VEXLIN_ECDH_PUB_KEY_SIZE || key_out[0] != 0x04)
    return VEXLIN_ERR_UNKNOWN;
  *key_out_size = written;
  // Signs the very bytes handed out. *sig_out_size is only written, not read as a capacity, so
  // sig_out must already have room for 32 bytes.
  if (!sign_point(key_out, written, handshake_key, sig_out)) return VEXLIN_ERR_UNKNOWN;
  *sig_out_size = VEXLIN_ECDH_SIG_SIZE;
  return VEXLIN_ERR_SUCCESS;
}

VexlinErrorCode vexlin_ecdh_derive_secret(vexlin_ecdh_t *ecdh, uint8_t *secret_out,
                                          const uint8_t *remote_key, size_t remote_key_size,
                                          const uint8_t *handshake_key, const uint8_t *remote_sig,
                                          size_t remote_sig_size) {
  if (!ecdh->key_pair || !remote_key || !remote_sig || !handshake_key) return VEXLIN_ERR_UNKNOWN;
  // The console signs its point the way we sign ours; an unsigned or re-signed key is refused.
  uint8_t expected_sig[VEXLIN_ECDH_SIG_SIZE];
  // The order matters: the length test keeps the comparison within 32 bytes, and expected_sig is
  // compared only after the HMAC has filled it.
  bool sig_ok = remote_sig_size == VEXLIN_ECDH_SIG_SIZE &&
                sign_point(remote_key, remote_key_size, handshake_key, expected_sig) &&
                CRYPTO_memcmp(expected_sig, remote_sig, VEXLIN_ECDH_SIG_SIZE) == 0;
  // Runs before either outcome returns. A plain memset on an array that is not read again could be
  // optimised away.
  OPENSSL_cleanse(expected_sig, sizeof expected_sig);
  if (!sig_ok) return VEXLIN_ERR_UNKNOWN;

  EVP_PKEY *peer = key_from_data(remote_key, remote_key_size, nullptr, 0);
  if (!peer) return VEXLIN_ERR_UNKNOWN;
  VexlinErrorCode err = VEXLIN_ERR_UNKNOWN;
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, ecdh->key_pair, nullptr);
  size_t secret_size = 0;
  // The first derive call reports the length, the second takes secret_size as the room in
  // secret_out. The curve's field has 256 bits, so X fills 32 bytes, leading zeros included.
  if (ctx && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_derive_set_peer(ctx, peer) > 0 &&
      EVP_PKEY_derive(ctx, nullptr, &secret_size) > 0 && secret_size == VEXLIN_ECDH_SECRET_SIZE &&
      EVP_PKEY_derive(ctx, secret_out, &secret_size) > 0 &&
      secret_size == VEXLIN_ECDH_SECRET_SIZE)
    err = VEXLIN_ERR_SUCCESS;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  return err;
}

// The new key is built and checked before the old one is freed, so a refused key leaves the
// current pair in use. The struct must have been initialised, since its old key_pair is freed.
VexlinErrorCode vexlin_ecdh_set_local_key(vexlin_ecdh_t *ecdh, const uint8_t *private_key,
                                          size_t private_key_size, const uint8_t *public_key,
                                          size_t public_key_size) {
  if (!private_key || !private_key_size || private_key_size > 32 || !public_key)
    return VEXLIN_ERR_UNKNOWN;
  EVP_PKEY *key = key_from_data(public_key, public_key_size, private_key, private_key_size);
  if (!key) return VEXLIN_ERR_UNKNOWN;
  EVP_PKEY_free(ecdh->key_pair);
  ecdh->key_pair = key;
  return VEXLIN_ERR_SUCCESS;
}
