// Result texts, codec names, library start-up, aligned blocks, random numbers and the clock.
#include "vexlin/common.h"

#include <cstdlib>
#include <openssl/rand.h>

#include "platform/clock.h"
#include "platform/socket.h"

extern "C" {
#include <galois.h>
}

// Turns result and codec codes into fixed texts, starts the libraries, and wraps aligned
// allocation, cryptographic random bytes and the monotonic clock. vexlin_lib_init seeds rand, then
// builds the erasure-code field, then starts the sockets, and returns at the first of these last
// two that fails. vexlin_random_32 draws its four bytes through vexlin_random_bytes_crypt. The
// texts are string literals, so a caller must not free them.
const char *vexlin_error_string(VexlinErrorCode code) {
  switch (code) {
    case VEXLIN_ERR_SUCCESS: return "Success";
    case VEXLIN_ERR_PARSE_ADDR: return "Failed to parse host address";
    case VEXLIN_ERR_THREAD: return "Thread error";
    case VEXLIN_ERR_MEMORY: return "Memory error";
    case VEXLIN_ERR_NETWORK: return "Network error";
    case VEXLIN_ERR_CONNECTION_REFUSED: return "Connection Refused";
    case VEXLIN_ERR_HOST_DOWN: return "Host is down";
    case VEXLIN_ERR_HOST_UNREACH: return "No route to host";
    case VEXLIN_ERR_DISCONNECTED: return "Disconnected";
    case VEXLIN_ERR_INVALID_DATA: return "Invalid data";
    case VEXLIN_ERR_BUF_TOO_SMALL: return "Buffer too small";
    case VEXLIN_ERR_MUTEX_LOCKED: return "Mutex is locked";
    case VEXLIN_ERR_CANCELED: return "Canceled";
    case VEXLIN_ERR_TIMEOUT: return "Timeout";
    case VEXLIN_ERR_INVALID_RESPONSE: return "Invalid Response";
    case VEXLIN_ERR_INVALID_MAC: return "Invalid MAC";
    case VEXLIN_ERR_UNINITIALIZED: return "Uninitialized";
    case VEXLIN_ERR_FEC_FAILED: return "FEC failed";
    default: return "Unknown";
  }
}

const char *vexlin_codec_name(VexlinCodec codec) {
  switch (codec) {
    case VEXLIN_CODEC_H264: return "H264";
    case VEXLIN_CODEC_H265: return "H265";
    case VEXLIN_CODEC_H265_HDR: return "H265/HDR";
    default: return "unknown";
  }
}

VexlinErrorCode vexlin_lib_init(void) {
  unsigned int seed = 0;
  RAND_bytes(reinterpret_cast<unsigned char *>(&seed), sizeof seed);
  srand(seed);

  // The default GF(2^8) field of the erasure-code library; galois_init_default_field
  // returns an errno value (ENOMEM when out of memory).
  int rc = galois_init_default_field(8);
  if (rc == ENOMEM) return VEXLIN_ERR_MEMORY;
  if (rc != 0) return VEXLIN_ERR_UNKNOWN;

  if (!platform::sockets_startup()) return VEXLIN_ERR_NETWORK;
  return VEXLIN_ERR_SUCCESS;
}

void *vexlin_aligned_alloc(size_t alignment, size_t size) {
  void *p = nullptr;
  // posix_memalign accepts only a power of two that is a multiple of the pointer size. With 8-byte
  // pointers a request for 4 is raised to 8, while one for 24 still fails and gives null.
  if (alignment < sizeof(void *)) alignment = sizeof(void *);
  // A size of 0 is asked for as 1 byte, since posix_memalign may answer 0 with null and null has
  // to mean failure here.
  if (posix_memalign(&p, alignment, size ? size : 1) != 0) return nullptr;
  return p;
}

void vexlin_aligned_free(void *block) { free(block); }

VexlinErrorCode vexlin_random_bytes_crypt(uint8_t *buffer, size_t size) {
  while (size > 0) {
    // RAND_bytes takes an int count, so a larger request is split: 3221225472 bytes go as
    // 2147483647 and then 1073741825.
    int chunk = size > INT32_MAX ? INT32_MAX : static_cast<int>(size);
    // Chunks filled before a failure stay in the buffer, so on an error the caller must discard
    // all of it.
    if (RAND_bytes(buffer, chunk) != 1) return VEXLIN_ERR_UNKNOWN;
    buffer += chunk;
    size -= static_cast<size_t>(chunk);
  }
  return VEXLIN_ERR_SUCCESS;
}

uint32_t vexlin_random_32(void) {
  uint32_t v = 0;
  vexlin_random_bytes_crypt(reinterpret_cast<uint8_t *>(&v), sizeof v);
  return v;
}

uint64_t vexlin_time_now_monotonic_us(void) { return platform::clock_now_us(); }
