// The launch specification: the JSON text in BIG that tells the console how to encode the stream
// (resolutions, frame rate, bandwidth and path values, codec, dynamic range, handshake key), and
// its sealing for BIG with the control cipher. Plain functions; the session thread calls them.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vexlin/common.h"
#include "rpcrypt.h"
#include "vexlin/rpversion.h"

#define VEXLIN_LAUNCHSPEC_JSON_SIZE 1536    // the buffer the stream connection formats into
#define VEXLIN_LAUNCHSPEC_BASE64_SIZE 3072  // the buffer of the sealed text in base64

typedef struct vexlin_launch_spec_t {
  VexlinTarget target;             // below 1000000: Gen4 family, otherwise Gen5 family
  uint32_t mtu;                    // inbound MTU from the connection test
  uint32_t rtt;                    // round-trip time in ms
  const uint8_t *handshake_key;    // 16 bytes
  uint32_t width;
  uint32_t height;
  uint32_t max_fps;
  VexlinCodec codec;
  uint32_t bw_kbps_sent;           // requested bitrate in kbps
  bool adaptive;                   // offer lower resolutions too (Gen5 family only)
} vexlin_launch_spec_t;

// Formats the text into buf. Its length without the terminating zero, or -1 when the key cannot
// be encoded or the text does not fit (length >= buf_size).
int vexlin_launchspec_format(char *buf, size_t buf_size, const vexlin_launch_spec_t *spec);

// BIG's launch_spec value: the text and its terminating zero (json_len + 1 bytes) XORed with the
// control cipher's key stream of counter 0, in base64 with a terminating zero. The cipher's
// error, 4 without memory, or 12 when out cannot hold the base64 text.
VexlinErrorCode vexlin_launchspec_seal(const vexlin_rpcrypt_t *rpcrypt, const char *json, size_t json_len,
                                       char *out, size_t out_size);
