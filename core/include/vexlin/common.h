// Result codes, codec names, library start-up, aligned blocks, random numbers and the clock.
//
// The core's face (core/include/vexlin/) is C++ with C-style names: plain structures, typedef'd
// enums and free functions with the vexlin_ prefix, compiled and called as C++ (some headers use
// C++ types and inline functions). It is not a C interface; include it from C++ only.
#pragma once
#include <cstddef>
#include <cstdint>

typedef enum {
  VEXLIN_ERR_SUCCESS = 0,
  VEXLIN_ERR_UNKNOWN = 1,
  VEXLIN_ERR_PARSE_ADDR = 2,
  VEXLIN_ERR_THREAD = 3,
  VEXLIN_ERR_MEMORY = 4,
  VEXLIN_ERR_OVERFLOW = 5,  // has no text of its own
  VEXLIN_ERR_NETWORK = 6,
  VEXLIN_ERR_CONNECTION_REFUSED = 7,
  VEXLIN_ERR_HOST_DOWN = 8,
  VEXLIN_ERR_HOST_UNREACH = 9,
  VEXLIN_ERR_DISCONNECTED = 10,
  VEXLIN_ERR_INVALID_DATA = 11,
  VEXLIN_ERR_BUF_TOO_SMALL = 12,
  VEXLIN_ERR_MUTEX_LOCKED = 13,
  VEXLIN_ERR_CANCELED = 14,
  VEXLIN_ERR_TIMEOUT = 15,
  VEXLIN_ERR_INVALID_RESPONSE = 16,
  VEXLIN_ERR_INVALID_MAC = 17,
  VEXLIN_ERR_UNINITIALIZED = 18,
  VEXLIN_ERR_FEC_FAILED = 19,
  // Only inside the session request: retry with another protocol version.
  VEXLIN_ERR_VERSION_MISMATCH = 20,
  // A web request answered with an HTTP error status (remote-connection path); no text of its own.
  VEXLIN_ERR_HTTP_NONOK = 21,
} VexlinErrorCode;

const char *vexlin_error_string(VexlinErrorCode code);

typedef enum {
  VEXLIN_CODEC_H264 = 0,
  VEXLIN_CODEC_H265 = 1,
  VEXLIN_CODEC_H265_HDR = 2,
} VexlinCodec;

const char *vexlin_codec_name(VexlinCodec codec);

// The control cipher's AES-128 key size; a registration's keys have it too.
#define VEXLIN_RPCRYPT_KEY_SIZE 16

// Once, before any other core function: seeds rand(), sets up the erasure-code field and
// the socket layer.
VexlinErrorCode vexlin_lib_init(void);

void *vexlin_aligned_alloc(size_t alignment, size_t size);
void vexlin_aligned_free(void *block);

VexlinErrorCode vexlin_random_bytes_crypt(uint8_t *buffer, size_t size);
uint32_t vexlin_random_32(void);

// Microseconds since an arbitrary start. Every deadline of the core is computed from it.
uint64_t vexlin_time_now_monotonic_us(void);
// The same clock in milliseconds.
inline uint64_t vexlin_time_now_monotonic_ms(void) { return vexlin_time_now_monotonic_us() / 1000; }
