// Stream cipher of the stream transport: an AES-128 counter-mode key stream addressed by byte
// position (the key position), XOR encryption, and a 4-byte GMAC whose key changes as the key
// position grows. One cipher per direction: index 2 for what the client sends, 3 for what the
// console sends. With a key buffer, the thread "Vexlin GKCrypt" keeps a ring of key stream
// ahead of the positions in use.
//
// Also the key state: turns the 32-bit key positions of received packets into 64-bit ones.
//
// Locks: `key_buf_mutex` guards key_buf_populated, key_buf_key_pos_min, key_buf_start_offset,
// last_key_pos and key_buf_thread_stop; the thread writes ring bytes outside the lock only into
// the region that lies beyond key_buf_populated. The GMAC key fields are not locked: the local
// cipher is used under the transport's local-cipher lock, the remote one only on the receive
// thread.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vexlin/common.h"
#include "vexlin/log.h"
#include "vexlin/thread.h"

#define VEXLIN_GKCRYPT_KEY_SIZE 16
#define VEXLIN_GKCRYPT_BLOCK_SIZE 16
#define VEXLIN_GKCRYPT_GMAC_SIZE 4
#define VEXLIN_GKCRYPT_KEY_BUF_CHUNK_SIZE 4096
#define VEXLIN_GKCRYPT_ECDH_SECRET_SIZE 32
#define VEXLIN_GKCRYPT_INDEX_LOCAL 2
#define VEXLIN_GKCRYPT_INDEX_REMOTE 3

typedef struct vexlin_gkcrypt_t {
  uint8_t index;
  uint8_t *key_buf;       // ring of key stream, aligned to 4096; null without a buffer
  size_t key_buf_size;    // chunks x 4096
  size_t key_buf_populated;  // valid bytes in the ring, a multiple of 4096
  uint64_t key_buf_key_pos_min;  // key position of the first valid byte
  size_t key_buf_start_offset;   // where in the ring that byte lies
  uint64_t last_key_pos;         // highest end position ever requested
  bool key_buf_thread_stop;
  vexlin_mutex_t key_buf_mutex;
  vexlin_cond_t key_buf_cond;
  vexlin_thread_t key_buf_thread;
  uint8_t iv[VEXLIN_GKCRYPT_BLOCK_SIZE];
  uint8_t key_base[VEXLIN_GKCRYPT_KEY_SIZE];
  uint8_t key_gmac_base[VEXLIN_GKCRYPT_KEY_SIZE];
  uint8_t key_gmac_current[VEXLIN_GKCRYPT_KEY_SIZE];
  uint64_t key_gmac_index_current;
  vexlin_log_t *log;
} vexlin_gkcrypt_t;

// key_buf_chunks = 0 makes a cipher without ring and thread. 4 when the ring cannot be
// allocated, the lock's or condition's error, 1 when the key derivation fails, 3 when the thread
// cannot start; nothing is left allocated after a failure.
VexlinErrorCode vexlin_gkcrypt_init(vexlin_gkcrypt_t *gkcrypt, vexlin_log_t *log,
                                    size_t key_buf_chunks, uint8_t index,
                                    const uint8_t *handshake_key, const uint8_t *ecdh_secret);
// Stops and joins the thread, frees the ring and wipes the keys.
void vexlin_gkcrypt_fini(vexlin_gkcrypt_t *gkcrypt);

// Key stream for a 16-aligned key position and a multiple of 16 bytes, computed directly.
// 1 for a misaligned request or a cipher failure.
VexlinErrorCode vexlin_gkcrypt_gen_key_stream(vexlin_gkcrypt_t *gkcrypt, uint64_t key_pos,
                                              uint8_t *buf, size_t buf_size);
// The same bytes, from the ring when they are in it.
VexlinErrorCode vexlin_gkcrypt_get_key_stream(vexlin_gkcrypt_t *gkcrypt, uint64_t key_pos,
                                              uint8_t *buf, size_t buf_size);
// XORs buf in place with the key stream from any key position: encrypts and decrypts.
VexlinErrorCode vexlin_gkcrypt_decrypt(vexlin_gkcrypt_t *gkcrypt, uint64_t key_pos, uint8_t *buf,
                                       size_t buf_size);
static inline VexlinErrorCode vexlin_gkcrypt_encrypt(vexlin_gkcrypt_t *gkcrypt, uint64_t key_pos,
                                                     uint8_t *buf, size_t buf_size) {
  return vexlin_gkcrypt_decrypt(gkcrypt, key_pos, buf, buf_size);
}
// The first 4 bytes of the AES-128-GCM tag over buf as additional data, at key position key_pos.
// 1 on a cipher library failure, 4 when no cipher context can be made.
VexlinErrorCode vexlin_gkcrypt_gmac(vexlin_gkcrypt_t *gkcrypt, uint64_t key_pos, const uint8_t *buf,
                                    size_t buf_size, uint8_t *gmac_out);

// GMAC key of index gmac_index over a 16-byte base key: SHA-256 of the key followed by the counter
// block (iv + gmac_index x M); the first half of the digest XOR its second half.
VexlinErrorCode vexlin_gkcrypt_gen_gmac_key(uint64_t gmac_index, const uint8_t *key_base,
                                            const uint8_t *iv, uint8_t *out);
// Makes the key of gmac_index current.
VexlinErrorCode vexlin_gkcrypt_gen_new_gmac_key(vexlin_gkcrypt_t *gkcrypt, uint64_t gmac_index);
// The key of gmac_index without storing it (index 0 gives key_gmac_base).
VexlinErrorCode vexlin_gkcrypt_gen_tmp_gmac_key(vexlin_gkcrypt_t *gkcrypt, uint64_t gmac_index,
                                                uint8_t *out);
// The GMAC index of a key position: (key_pos - 1) / R, and 0 for position 0.
uint64_t vexlin_gkcrypt_gmac_index(uint64_t key_pos);

// The last accepted key position of the peer, extended to 64 bits. Owned by one thread.
typedef struct vexlin_key_state_t {
  uint64_t prev;
} vexlin_key_state_t;

void vexlin_key_state_init(vexlin_key_state_t *state);
// The 64-bit position closest to the last accepted one; stored when commit is set.
uint64_t vexlin_key_state_request_pos(vexlin_key_state_t *state, uint32_t low, bool commit);
void vexlin_key_state_commit(vexlin_key_state_t *state, uint64_t prev);
