// The control cipher: AES-128-CFB128 keyed with `bright`, each call's IV derived from the
// `ambassador` seed and a 64-bit counter. Protects the control channel's header values and
// payloads, the launch specification and the registration exchange.
//
// No lock: the object is read-only after its derivation, so any thread may encrypt or
// decrypt with its own counter values (the users keep one counter per direction).
#pragma once
#include <cstddef>
#include <cstdint>

#include "vexlin/common.h"
#include "vexlin/rpversion.h"

typedef struct vexlin_rpcrypt_t {
  VexlinTarget target;
  uint8_t bright[VEXLIN_RPCRYPT_KEY_SIZE];      // the AES-128 key
  uint8_t ambassador[VEXLIN_RPCRYPT_KEY_SIZE];  // the IV seed
} vexlin_rpcrypt_t;

// The session's derivation from the console's 16-byte nonce and the 16-byte morning value.
// Targets below 1000 other than 800 and 900 derive nothing.
void vexlin_rpcrypt_bright_ambassador(VexlinTarget target, uint8_t *bright, uint8_t *ambassador,
                                      const uint8_t *nonce, const uint8_t *morning);
void vexlin_rpcrypt_init_auth(vexlin_rpcrypt_t *rpcrypt, VexlinTarget target, const uint8_t *nonce,
                              const uint8_t *morning);

// Registration: bright byte i is byte key_pos + 32 * i of the generation's registration key
// table, bytes 12..15 XORed with the PIN (most significant byte first). 11 for targets below
// 1000 or key_pos above 31, the object unchanged.
VexlinErrorCode vexlin_rpcrypt_init_regist(vexlin_rpcrypt_t *rpcrypt, VexlinTarget target,
                                           const uint8_t *ambassador, size_t key_pos, uint32_t pin);
// Registration with consoles before Gen4 10.0: target 900, the fixed key with its first four
// bytes XORed with the PIN.
void vexlin_rpcrypt_init_regist_gen4_pre10(vexlin_rpcrypt_t *rpcrypt, const uint8_t *ambassador, uint32_t pin);

// The 16-byte IV of a counter; 1 when the HMAC fails.
VexlinErrorCode vexlin_rpcrypt_generate_iv(const vexlin_rpcrypt_t *rpcrypt, uint8_t *iv_out, uint64_t counter);
// size bytes in and out, in place allowed; 1 when a cipher step fails. Encrypting zero bytes
// gives the key stream of the counter.
VexlinErrorCode vexlin_rpcrypt_encrypt(const vexlin_rpcrypt_t *rpcrypt, uint64_t counter, const uint8_t *in,
                                       uint8_t *out, size_t size);
VexlinErrorCode vexlin_rpcrypt_decrypt(const vexlin_rpcrypt_t *rpcrypt, uint64_t counter, const uint8_t *in,
                                       uint8_t *out, size_t size);

// Registration over the remote connection: a cipher keyed with data1 and seeded with data2
// encrypts custom_data1 at counter 0; bright byte i is that byte XOR the registration key
// table byte key_pos + 32 * i. The same refusals as vexlin_rpcrypt_init_regist; 1 when the
// cipher fails.
VexlinErrorCode vexlin_rpcrypt_init_regist_consolenet(vexlin_rpcrypt_t *rpcrypt, VexlinTarget target,
                                               const uint8_t *ambassador, size_t key_pos, const uint8_t *data1,
                                               const uint8_t *data2, const uint8_t *custom_data1);

// The 16-byte "aeropause" that a registration sends in place of its ambassador, and the
// ambassador the console takes back from it. The table-based forms give 11 for targets below
// 1000 or key_pos above 31; vexlin_rpcrypt_ambassador_from_aeropause undoes
// vexlin_rpcrypt_aeropause_gen4_pre10 for targets below 1000 and vexlin_rpcrypt_aeropause
// from 1000 on.
void vexlin_rpcrypt_aeropause_gen4_pre10(uint8_t *out, const uint8_t *in);
VexlinErrorCode vexlin_rpcrypt_aeropause(VexlinTarget target, size_t key_pos, uint8_t *out, const uint8_t *in);
VexlinErrorCode vexlin_rpcrypt_aeropause_consolenet(VexlinTarget target, size_t key_pos, uint8_t *out, const uint8_t *in);
VexlinErrorCode vexlin_rpcrypt_ambassador_from_aeropause(VexlinTarget target, size_t key_pos,
                                                         const uint8_t *aeropause, uint8_t *out);
