// The stream transport's handshake on its receive thread: INIT and INIT ACK (the console's tag
// and its stream counts), then COOKIE and COOKIE ACK; each step is tried three times.
#include <cstdlib>
#include <cstring>

#include "takion_internal.h"
#include "takion.h"

using namespace vexlin_takion_layout;

namespace {

// Connects the transport by two rounds of request and reply over one receive buffer.
// handshake_init gets the remote tag and a cookie, handshake_cookie sends that cookie back, and
// both check their reply through handshake_recv against a HandshakeStep. A failed send or a cancel
// ends the handshake at once, while a timeout or a bad reply uses up one try. The rounds must run
// in this order, since the second needs the tag and cookie of the first.
struct HandshakeStep {
  const char *name;  // "init ack" or "cookie ack"
  size_t expected_size;
  uint8_t chunk_type;
};

// Receives and checks one handshake reply. Replies longer than expected are cut to the
// expected size, as a receive into a buffer of exactly that size would.
VexlinErrorCode handshake_recv(vexlin_takion_t *takion, const HandshakeStep &step, uint8_t *buf, size_t *size,
                               Message *msg) {
  // Not looked at afterwards: a datagram too large for the buffer comes back with size 0 and fails
  // the size check below.
  bool truncated = false;
  uint64_t received_us = 0;  // the handshake keeps no times
  *size = VEXLIN_TAKION_RECV_BUF_SIZE;
  VexlinErrorCode err = vexlin_takion_recv(takion, buf, size, VEXLIN_TAKION_HANDSHAKE_TIMEOUT_MS, &truncated, &received_us);
  if (err != VEXLIN_ERR_SUCCESS) return err;
  if (*size > step.expected_size) *size = step.expected_size;

  // An init that was sent twice can be answered twice, and the second answer then arrives here. It
  // is skipped without using up a try; another one after it fails the checks below.
  if (step.chunk_type == VEXLIN_TAKION_CHUNK_TYPE_COOKIE_ACK && *size > kMsgOffChunkType &&
      buf[kMsgOffChunkType] == VEXLIN_TAKION_CHUNK_TYPE_INIT_ACK) {
    VEXLIN_LOGI(takion->log, "Received second init ack, looking for cookie ack in next message");
    *size = VEXLIN_TAKION_RECV_BUF_SIZE;
    // The size had been cut to 17 and is set back to the buffer's before this receive. The wait
    // starts anew, so one try can last two timeouts.
    err = vexlin_takion_recv(takion, buf, size, VEXLIN_TAKION_HANDSHAKE_TIMEOUT_MS, &truncated, &received_us);
    if (err != VEXLIN_ERR_SUCCESS) return err;
    if (*size > step.expected_size) *size = step.expected_size;
  }

  if (*size < step.expected_size) {
    VEXLIN_LOGE(takion->log, "Takion received packet of size %zu while expecting %s packet of exactly %zu", *size,
                step.name, step.expected_size);
    return VEXLIN_ERR_BUF_TOO_SMALL;
  }
  if (buf[0] != VEXLIN_TAKION_PACKET_TYPE_CONTROL) {
    VEXLIN_LOGE(takion->log, "Takion received packet of type %#x while expecting %s message with type %#x", buf[0],
                step.name, VEXLIN_TAKION_PACKET_TYPE_CONTROL);
    return VEXLIN_ERR_INVALID_DATA;
  }
  err = vexlin_takion_message_parse(takion, buf, *size, msg);
  if (err != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(takion->log, "Failed to parse message while expecting %s", step.name);
    return err;
  }
  if (msg->chunk_type != step.chunk_type || msg->chunk_flags != 0) {
    VEXLIN_LOGE(takion->log, "Takion received unexpected message with type (%#x, %#x) while expecting %s",
                msg->chunk_type, msg->chunk_flags, step.name);
    return VEXLIN_ERR_INVALID_DATA;
  }
  return VEXLIN_ERR_SUCCESS;
}

// The header's tag is 0 because the console's tag is not known yet. The chunk length counts its
// own 4-byte header: 4 + 16 = 20, and the 13 bytes before the chunk make 33.
void format_init(vexlin_takion_t *takion, uint8_t *buf) {
  vexlin_takion_write_message_header(buf, 0, 0, VEXLIN_TAKION_CHUNK_TYPE_INIT, 0, kChunkHeaderSize + kInitBodySize);
  uint8_t *body = buf + kMsgOffBody;
  put_be32(body + 0, takion->tag_local);
  put_be32(body + 4, takion->a_rwnd);
  put_be16(body + 8, kStreams);
  put_be16(body + 10, kStreams);
  put_be32(body + 12, takion->seq_num_local);
}

// Sends init and waits for a valid init ack; fills the cookie. False ends the thread.
bool handshake_init(vexlin_takion_t *takion, uint8_t *buf, uint8_t *cookie) {
  static const HandshakeStep step{"init ack", kInitAckPacketSize, VEXLIN_TAKION_CHUNK_TYPE_INIT_ACK};
  // Built once, so each retry sends the same tag and sequence number.
  uint8_t init[kInitPacketSize];
  format_init(takion, init);
  Message msg{};
  size_t size = 0;
  for (int attempt = 1;; attempt++) {
    if (vexlin_takion_send_raw(takion, init, sizeof init) != VEXLIN_ERR_SUCCESS) {
      VEXLIN_LOGE(takion->log, "Takion failed to send init");
      return false;
    }
    VEXLIN_LOGI(takion->log, "Takion sent init");
    VexlinErrorCode err = handshake_recv(takion, step, buf, &size, &msg);
    if (err == VEXLIN_ERR_SUCCESS) break;
    if (err == VEXLIN_ERR_CANCELED) return false;
    // Tested before the next send, so the last failed try sends nothing more.
    if (attempt == VEXLIN_TAKION_HANDSHAKE_TRIES) {
      VEXLIN_LOGE(takion->log, "Takion failed to receive init ack");
      return false;
    }
    VEXLIN_LOGW(takion->log, "Takion hasn't received init ack yet, retrying init [attempt %d] ...", attempt + 1);
  }

  uint32_t tag = 0;
  uint16_t outbound = 0, inbound = 0;
  // The reply is exactly 65 bytes by now: 17 of headers, then 48 of body, with the cookie in body
  // bytes 16 to 47.
  get_be32(msg.body, msg.body_size, 0, &tag);
  get_be16(msg.body, msg.body_size, 8, &outbound);
  get_be16(msg.body, msg.body_size, 10, &inbound);
  if (tag == 0) {
    VEXLIN_LOGE(takion->log, "Takion remote tag in init ack is 0");
    return false;
  }
  VEXLIN_LOGI(takion->log, "Takion received init ack with remote tag %#x, outbound streams: %#x, inbound streams: %#x",
              tag, outbound, inbound);
  // Goes into the headers of the cookie and the data acks, and starts the data queue's sequence
  // numbers.
  takion->tag_remote = tag;
  // Accepts outbound 1 to 100 and inbound from 100 up: 0 or 101 outbound fails, as does 99
  // inbound.
  if (outbound < 1 || outbound > kOutboundStreamsMax || inbound < kInboundStreamsMin) {
    VEXLIN_LOGE(takion->log, "Takion min/max check failed");
    return false;
  }
  // Copied out because the next round receives into the same buffer.
  memcpy(cookie, msg.body + 16, kCookieSize);
  return true;
}

// Sends the cookie and waits for the cookie ack. False ends the thread.
bool handshake_cookie(vexlin_takion_t *takion, uint8_t *buf, const uint8_t *cookie) {
  static const HandshakeStep step{"cookie ack", kCookieAckPacketSize, VEXLIN_TAKION_CHUNK_TYPE_COOKIE_ACK};
  // Kept unchanged for the retries; chunk length 4 + 32 = 36 makes a datagram of 49 bytes.
  uint8_t packet[kCookiePacketSize];
  vexlin_takion_write_message_header(packet, takion->tag_remote, 0, VEXLIN_TAKION_CHUNK_TYPE_COOKIE, 0,
                       kChunkHeaderSize + kCookieSize);
  memcpy(packet + kMsgOffBody, cookie, kCookieSize);
  Message msg{};
  size_t size = 0;
  for (int attempt = 1;; attempt++) {
    if (vexlin_takion_send_raw(takion, packet, sizeof packet) != VEXLIN_ERR_SUCCESS) {
      VEXLIN_LOGE(takion->log, "Takion failed to send cookie");
      return false;
    }
    VEXLIN_LOGI(takion->log, "Takion sent cookie");
    VexlinErrorCode err = handshake_recv(takion, step, buf, &size, &msg);
    if (err == VEXLIN_ERR_SUCCESS) return true;
    if (err == VEXLIN_ERR_CANCELED) return false;
    if (attempt == VEXLIN_TAKION_HANDSHAKE_TRIES) {
      VEXLIN_LOGE(takion->log, "Takion failed to receive cookie ack");
      return false;
    }
    VEXLIN_LOGW(takion->log, "Takion hasn't received cookie ack yet, resending cookie [attempt %d] ...",
                attempt + 1);
  }
}

}  // namespace

// False makes the thread skip the receive loop and go on to its cleanup and the disconnected
// event.
bool vexlin_takion_handshake(vexlin_takion_t *takion) {
  uint8_t *buf = static_cast<uint8_t *>(malloc(VEXLIN_TAKION_RECV_BUF_SIZE));
  if (!buf) return false;
  uint8_t cookie[kCookieSize];
  // The && keeps an unfilled cookie from being sent when the first round fails.
  bool ok = handshake_init(takion, buf, cookie) && handshake_cookie(takion, buf, cookie);
  free(buf);
  if (ok) {
    VEXLIN_LOGI(takion->log, "Takion received cookie ack");
    VEXLIN_LOGI(takion->log, "Takion connected");
  }
  return ok;
}
