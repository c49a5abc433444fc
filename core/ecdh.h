// The session's secp256k1 key pair and the stream key agreement: the client's public key with
// its signature for BIG, and the shared secret from the console's signed public key in BANG.
// Created and used by the session thread; no lock inside.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vexlin/common.h"

#define VEXLIN_ECDH_PUB_KEY_SIZE 65  // uncompressed point: 0x04, X, Y
#define VEXLIN_ECDH_SIG_SIZE 32      // HMAC-SHA256 of the point, keyed with the handshake key
#define VEXLIN_ECDH_SECRET_SIZE 32
#define VEXLIN_ECDH_HANDSHAKE_KEY_SIZE 16

struct ec_group_st;
struct evp_pkey_st;

typedef struct vexlin_ecdh_t {
  struct ec_group_st *group;
  struct evp_pkey_st *key_pair;
} vexlin_ecdh_t;

// A fresh random key pair on secp256k1. 1 on any failure, with nothing left allocated.
VexlinErrorCode vexlin_ecdh_init(vexlin_ecdh_t *ecdh);
void vexlin_ecdh_fini(vexlin_ecdh_t *ecdh);

// Writes the public key (65 bytes; *key_out_size is the capacity in, the length out) and its
// 32-byte signature. 1 when there is no key, the point does not fit, or the HMAC fails.
VexlinErrorCode vexlin_ecdh_get_local_pub_key(vexlin_ecdh_t *ecdh, uint8_t *key_out,
                                              size_t *key_out_size, const uint8_t *handshake_key,
                                              uint8_t *sig_out, size_t *sig_out_size);

// The X coordinate of the shared point (32 bytes, no key derivation function) from the peer's
// uncompressed point. The peer's signature must be the HMAC-SHA256 of its point keyed with the
// handshake key (compared in constant time). 1 when the signature does not match, the point does
// not decode or lies off the curve, or the result is not 32 bytes.
VexlinErrorCode vexlin_ecdh_derive_secret(vexlin_ecdh_t *ecdh, uint8_t *secret_out,
                                          const uint8_t *remote_key, size_t remote_key_size,
                                          const uint8_t *handshake_key, const uint8_t *remote_sig,
                                          size_t remote_sig_size);

// Replaces the key pair with the given private key and its public point.
VexlinErrorCode vexlin_ecdh_set_local_key(vexlin_ecdh_t *ecdh, const uint8_t *private_key,
                                          size_t private_key_size, const uint8_t *public_key,
                                          size_t public_key_size);
