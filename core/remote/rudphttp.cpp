// The HTTP-like exchange over reliable UDP, on the caller's thread.
#include "remote/rudphttp.h"

#include <cstring>

namespace {

constexpr size_t kTries = 3;
constexpr size_t kCounterSize = 2;

// The length of the header up to and including "\r\n\r\n", or 0 when it does not end here.
size_t header_end(const char *buf, size_t size) {
  // Starting at 3 keeps the look back three bytes inside the buffer, so fewer than four bytes give
  // 0. For "A\r\n\r\n" the match comes at i = 4 and the result is 5, the offset of the first body
  // byte.
  for (size_t i = 3; i < size; i++)
    if (buf[i - 3] == '\r' && buf[i - 2] == '\n' && buf[i - 1] == '\r' && buf[i] == '\n') return i + 1;
  return 0;
}

}  // namespace

VexlinErrorCode vexlin_send_recv_http_header_consolenet(vexlin_rudp_t *rudp, uint16_t *remote_counter, const uint8_t *request,
                                                 size_t request_size, char *buf, size_t buf_size,
                                                 size_t *header_size_out, size_t *received_size_out) {
  *header_size_out = 0;
  *received_size_out = 0;
  vexlin_rudp_message_t reply{};
  VexlinErrorCode rc =
      vexlin_rudp_send_recv(rudp, &reply, request, request_size, *remote_counter, VEXLIN_RUDP_SESSION_MESSAGE,
                            VEXLIN_RUDP_CTRL_MESSAGE, kCounterSize, kTries);
  if (rc != VEXLIN_ERR_SUCCESS) return rc;
  if (reply.data_size < kCounterSize) {
    rc = VEXLIN_ERR_NETWORK;
  } else if (reply.data_size == kCounterSize) {
    rc = VEXLIN_ERR_DISCONNECTED;
  } else {
    const size_t size = reply.data_size - kCounterSize;
    const size_t taken = size < buf_size ? size : buf_size;
    // The bytes are copied without a terminating zero, so the caller must go by the received size.
    memcpy(buf, reply.data + kCounterSize, taken);
    *received_size_out = taken;
    *remote_counter = reply.remote_counter;
    const size_t header = header_end(buf, taken);
    if (header) {
      *header_size_out = header;
      // A complete header with a cut body is still an error, yet the outputs are filled: 150 bytes
      // for a buffer of 100 leave 100 taken.
      rc = size > buf_size ? VEXLIN_ERR_BUF_TOO_SMALL : VEXLIN_ERR_SUCCESS;
    } else {
      // A full buffer may have cut the header off, so it counts as too small even when the reply
      // fitted exactly.
      rc = taken == buf_size ? VEXLIN_ERR_BUF_TOO_SMALL : VEXLIN_ERR_INVALID_RESPONSE;
    }
  }
  vexlin_rudp_message_pointers_free(&reply);
  return rc;
}
