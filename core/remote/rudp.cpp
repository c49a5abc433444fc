// The reliable UDP connection: message building and parsing, the senders, receiving and the
// send-and-wait exchange. Senders may run on several threads (the counter has its lock);
// receiving runs on one thread at a time, the caller's.
#include "remote/rudp.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/wire.h"
#include "privatesocket.h"
#include "platform/socket.h"

namespace wire = platform::wire;

namespace {

constexpr uint32_t kCounterRange = 24064;
constexpr uint32_t kCounterBase = 511;
constexpr uint32_t kHeaderBase = 0x8000;

// Body bytes of the Init Request behind its counter: 0B 01 01 00, 01 00, header (4), 05 82.
constexpr size_t kInitBodySize = 14;
constexpr uint16_t kInitSize = VEXLIN_RUDP_HEADER_SIZE + kInitBodySize;
constexpr uint16_t kAckSize = 14;
constexpr uint16_t kSessionPartSize = 12;
constexpr uint16_t kSwitchSize = 34;
// The biggest length the 12-bit field can carry.
constexpr size_t kMaxMessageSize = VEXLIN_RUDP_LENGTH_MASK;



// The 8-byte header of a message of `size` bytes.
void put_header(uint8_t *p, uint16_t size, RudpPacketType type) {
  wire::put_be16(p, static_cast<uint16_t>(VEXLIN_RUDP_LENGTH_FLAGS + size));
  wire::put_be32(p + 2, VEXLIN_RUDP_WORD);
  wire::put_be16(p + 6, type);
}

// The counter a new message carries; the object's counter moves on by one.
uint16_t take_counter(vexlin_rudp_t *rudp) {
  vexlin_mutex_lock(&rudp->counter_mutex);
  uint16_t counter = rudp->local_counter++;
  vexlin_mutex_unlock(&rudp->counter_mutex);
  return counter;
}

uint16_t draw_counter() { return static_cast<uint16_t>(vexlin_random_32() % kCounterRange + kCounterBase); }
uint32_t draw_header() { return vexlin_random_32() + kHeaderBase; }

uint8_t *alloc_message(vexlin_rudp_t *rudp, size_t size) {
  auto *buf = static_cast<uint8_t *>(malloc(size));
  if (!buf) VEXLIN_LOGE(rudp->log, "Error allocating memory for rudp message");
  return buf;
}

// The 14 body bytes shared by the Init Request and the Cookie Request.
void put_init_body(const vexlin_rudp_t *rudp, uint8_t *p, uint16_t counter) {
  wire::put_be16(p, counter);
  const uint8_t fixed[] = {0x0B, 0x01, 0x01, 0x00, 0x01, 0x00};
  memcpy(p + 2, fixed, sizeof fixed);
  wire::put_be32(p + 8, rudp->header);
  p[12] = 0x05;
  p[13] = 0x82;
}

// Sends a built message and frees it.
VexlinErrorCode send_and_free(vexlin_rudp_t *rudp, uint8_t *buf, size_t size) {
  VexlinErrorCode rc = vexlin_rudp_send_raw(rudp, buf, size);
  free(buf);
  return rc;
}

// Sends a built message and, once it went out, hands it to the send buffer.
VexlinErrorCode send_and_hold(vexlin_rudp_t *rudp, uint8_t *buf, size_t size, uint16_t counter) {
  VexlinErrorCode rc = vexlin_rudp_send_raw(rudp, buf, size);
  if (rc != VEXLIN_ERR_SUCCESS) {
    free(buf);
    return rc;
  }
  return vexlin_rudp_send_buffer_push(&rudp->send_buffer, static_cast<uint16_t>(counter + 1), buf, size);
}

bool subtype_matches(uint8_t subtype, RudpPacketType recv_type) {
  switch (recv_type) {
    case VEXLIN_RUDP_CTRL_MESSAGE: return (subtype & 0x0B) == 0x02;
    case VEXLIN_RUDP_COOKIE_RESPONSE: return subtype == 0xA0;
    case VEXLIN_RUDP_FINISH: return subtype == 0xC0;
    case VEXLIN_RUDP_INIT_RESPONSE: return subtype == 0xD0;
    default: return false;
  }
}

const char *expectation_text(RudpPacketType recv_type) {
  switch (recv_type) {
    case VEXLIN_RUDP_CTRL_MESSAGE:
      return "Expected CTRL MESSAGE with subtype 0x2 or 0x36.\nReceived unexpected RUDP message ... retrying";
    case VEXLIN_RUDP_COOKIE_RESPONSE:
      return "Expected COOKIE RESPONSE with subtype 0xA0.\nReceived unexpected RUDP message ... retrying";
    case VEXLIN_RUDP_FINISH:
      return "Expected FINISH MESSAGE with subtype 0xC0 .\nReceived unexpected RUDP message ... retrying";
    case VEXLIN_RUDP_INIT_RESPONSE:
      return "Expected INIT RESPONSE with subtype 0xD0.\nReceived unexpected RUDP message ... retrying";
    default: return nullptr;
  }
}

void log_type_line(vexlin_log_t *log, uint16_t type) {
  const char *name = vexlin_rudp_packet_type_name(type);
  if (name)
    VEXLIN_LOGI(log, "Message Type: %s", name);
  else
    VEXLIN_LOGI(log, "Unknown Message Type: %04x", type);
}

// One send of the exchange; false for a send type the exchange does not know.
bool exchange_send(vexlin_rudp_t *rudp, RudpPacketType send_type, const uint8_t *data, size_t data_size,
                   uint16_t remote_counter) {
  switch (send_type) {
    case VEXLIN_RUDP_SESSION_MESSAGE:
      vexlin_rudp_send_session_message(rudp, remote_counter, data, data_size);
      return true;
    case VEXLIN_RUDP_ACK: vexlin_rudp_send_ack_message(rudp, remote_counter); return true;
    case VEXLIN_RUDP_INIT_REQUEST: vexlin_rudp_send_init_message(rudp); return true;
    case VEXLIN_RUDP_COOKIE_REQUEST: vexlin_rudp_send_cookie_message(rudp, data, data_size); return true;
    default: return false;
  }
}

// Drops the head of the chain; the next message takes its place in the caller's record.
void drop_head(vexlin_rudp_message_t *message) {
  vexlin_rudp_message_t *next = message->subMessage;
  free(message->data);
  *message = *next;
  free(next);
}

}  // namespace

const char *vexlin_rudp_packet_type_name(uint16_t type) {
  switch (type) {
    case VEXLIN_RUDP_UNKNOWN: return "Unknown";
    case VEXLIN_RUDP_CTRL_MESSAGE: return "Ctrl Message";
    case VEXLIN_RUDP_SESSION_MESSAGE: return "Session Message";
    case VEXLIN_RUDP_STREAM_CONNECTION_SWITCH_ACK: return "Takion Switch Ack";
    case VEXLIN_RUDP_ACK: return "Ack";
    case VEXLIN_RUDP_INIT_REQUEST: return "Init Request";
    case VEXLIN_RUDP_COOKIE_REQUEST: return "Cookie Request";
    case VEXLIN_RUDP_COOKIE_RESPONSE: return "Cookie Response";
    case VEXLIN_RUDP_FINISH: return "Finish";
    case VEXLIN_RUDP_INIT_RESPONSE: return "Init Response";
    default: return nullptr;
  }
}

void vexlin_rudp_message_pointers_free(vexlin_rudp_message_t *message) {
  if (!message) return;
  free(message->data);
  message->data = nullptr;
  message->data_size = 0;
  vexlin_rudp_message_t *next = message->subMessage;
  message->subMessage = nullptr;
  message->subMessage_size = 0;
  while (next) {
    vexlin_rudp_message_t *after = next->subMessage;
    free(next->data);
    free(next);
    next = after;
  }
}

VexlinErrorCode vexlin_rudp_message_parse(const uint8_t *buf, size_t size, vexlin_rudp_message_t *message) {
  *message = vexlin_rudp_message_t{};
  if (!wire::fits(size, 0, VEXLIN_RUDP_HEADER_SIZE)) return VEXLIN_ERR_INVALID_DATA;
  vexlin_rudp_message_t *cur = message;
  size_t at = 0;  // start of the current message in buf
  for (;;) {
    uint16_t length_field = 0, type = 0;
    wire::get_be16(buf, size, at, &length_field);
    wire::get_be16(buf, size, at + 6, &type);
    cur->size = length_field;
    cur->type = static_cast<RudpPacketType>(type);
    cur->subtype = static_cast<uint8_t>(type >> 8);
    const size_t length = length_field & VEXLIN_RUDP_LENGTH_MASK;
    const size_t after_header = size - at - VEXLIN_RUDP_HEADER_SIZE;
    size_t data_size = 0;
    if (length > VEXLIN_RUDP_HEADER_SIZE) data_size = std::min(length - VEXLIN_RUDP_HEADER_SIZE, after_header);
    if (data_size > 0) {
      cur->data = static_cast<uint8_t *>(malloc(data_size));
      if (!cur->data) goto oom;
      memcpy(cur->data, buf + at + VEXLIN_RUDP_HEADER_SIZE, data_size);
      cur->data_size = data_size;
      uint16_t counter = 0;
      if (wire::get_be16(cur->data, data_size, 0, &counter))
        cur->remote_counter = static_cast<uint16_t>(counter + 1);
    }
    const size_t rest = after_header - data_size;
    if (rest < VEXLIN_RUDP_HEADER_SIZE) return VEXLIN_ERR_SUCCESS;
    auto *next = static_cast<vexlin_rudp_message_t *>(calloc(1, sizeof(vexlin_rudp_message_t)));
    if (!next) goto oom;
    cur->subMessage = next;
    cur->subMessage_size = rest;
    at += VEXLIN_RUDP_HEADER_SIZE + data_size;
    cur = next;
  }
oom:
  vexlin_rudp_message_pointers_free(message);
  return VEXLIN_ERR_MEMORY;
}

vexlin_rudp_t *vexlin_rudp_init(vexlin_socket_t *sock, vexlin_log_t *log) {
  auto *rudp = static_cast<vexlin_rudp_t *>(calloc(1, sizeof(vexlin_rudp_t)));
  if (!rudp) return nullptr;
  rudp->log = log;
  rudp->sock = VEXLIN_INVALID_SOCKET;
  if (vexlin_mutex_init(&rudp->counter_mutex, false) != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(log, "Rudp failed initializing, failed creating counter mutex");
    free(rudp);
    return nullptr;
  }
  if (vexlin_stop_pipe_init(&rudp->stop_pipe) != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(log, "Rudp failed initializing, failed creating stop pipe");
    goto error_mutex;
  }
  vexlin_mutex_lock(&rudp->counter_mutex);
  rudp->local_counter = draw_counter();
  vexlin_mutex_unlock(&rudp->counter_mutex);
  rudp->header = draw_header();
  rudp->sock = *sock;
  if (vexlin_rudp_send_buffer_init(&rudp->send_buffer, rudp, log, VEXLIN_RUDP_SEND_BUFFER_SLOTS) !=
      VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(log, "Rudp failed initializing, failed creating send buffer");
    vexlin_stop_pipe_fini(&rudp->stop_pipe);
    goto error_mutex;
  }
  return rudp;

error_mutex:
  if (vexlin_mutex_fini(&rudp->counter_mutex) != VEXLIN_ERR_SUCCESS)
    VEXLIN_LOGE(log, "Rudp couldn't cleanup counter mutex!");
  free(rudp);
  return nullptr;
}

VexlinErrorCode vexlin_rudp_fini(vexlin_rudp_t *rudp) {
  if (!rudp) return VEXLIN_ERR_SUCCESS;
  vexlin_rudp_send_buffer_fini(&rudp->send_buffer);
  if (rudp->sock != VEXLIN_INVALID_SOCKET) vexlin_private_socket_close(rudp->sock);
  VexlinErrorCode rc = vexlin_mutex_fini(&rudp->counter_mutex);
  vexlin_stop_pipe_fini(&rudp->stop_pipe);
  free(rudp);
  return rc;
}

void vexlin_rudp_reset_counter_header(vexlin_rudp_t *rudp) {
  vexlin_mutex_lock(&rudp->counter_mutex);
  rudp->local_counter = draw_counter();
  vexlin_mutex_unlock(&rudp->counter_mutex);
  rudp->header = draw_header();
}

uint16_t vexlin_rudp_get_local_counter(vexlin_rudp_t *rudp) {
  vexlin_mutex_lock(&rudp->counter_mutex);
  uint16_t counter = rudp->local_counter;
  vexlin_mutex_unlock(&rudp->counter_mutex);
  return counter;
}

VexlinErrorCode vexlin_rudp_send_raw(vexlin_rudp_t *rudp, const uint8_t *buf, size_t size) {
  if (rudp->sock == VEXLIN_INVALID_SOCKET) return VEXLIN_ERR_DISCONNECTED;
  VEXLIN_LOGV(rudp->log, "Sending Message:");
  vexlin_log_hexdump(rudp->log, VEXLIN_LOG_VERBOSE, buf, size);
  if (vexlin_private_socket_send(rudp->sock, buf, size, 0) < 0) {
    VEXLIN_LOGE(rudp->log, "Rudp raw failed to send packet: %d", platform::socket_error());
    return VEXLIN_ERR_NETWORK;
  }
  return VEXLIN_ERR_SUCCESS;
}

VexlinErrorCode vexlin_rudp_send_init_message(vexlin_rudp_t *rudp) {
  if (rudp->sock == VEXLIN_INVALID_SOCKET) return VEXLIN_ERR_DISCONNECTED;
  uint8_t *buf = alloc_message(rudp, kInitSize);
  if (!buf) return VEXLIN_ERR_MEMORY;
  put_header(buf, kInitSize, VEXLIN_RUDP_INIT_REQUEST);
  put_init_body(rudp, buf + VEXLIN_RUDP_HEADER_SIZE, take_counter(rudp));
  return send_and_free(rudp, buf, kInitSize);
}

VexlinErrorCode vexlin_rudp_send_cookie_message(vexlin_rudp_t *rudp, const uint8_t *cookie, size_t cookie_size) {
  if (rudp->sock == VEXLIN_INVALID_SOCKET) return VEXLIN_ERR_DISCONNECTED;
  if (cookie_size > kMaxMessageSize - kInitSize || (cookie_size && !cookie)) return VEXLIN_ERR_INVALID_DATA;
  const size_t size = kInitSize + cookie_size;
  uint8_t *buf = alloc_message(rudp, size);
  if (!buf) return VEXLIN_ERR_MEMORY;
  put_header(buf, static_cast<uint16_t>(size), VEXLIN_RUDP_COOKIE_REQUEST);
  put_init_body(rudp, buf + VEXLIN_RUDP_HEADER_SIZE, take_counter(rudp));
  if (cookie_size) memcpy(buf + kInitSize, cookie, cookie_size);
  return send_and_free(rudp, buf, size);
}

VexlinErrorCode vexlin_rudp_send_session_message(vexlin_rudp_t *rudp, uint16_t remote_counter, const uint8_t *data,
                                                 size_t data_size) {
  if (rudp->sock == VEXLIN_INVALID_SOCKET) return VEXLIN_ERR_DISCONNECTED;
  const size_t ctrl_size = VEXLIN_RUDP_HEADER_SIZE + 2 + data_size;
  if (ctrl_size > kMaxMessageSize || (data_size && !data)) return VEXLIN_ERR_INVALID_DATA;
  const size_t size = kSessionPartSize + ctrl_size;
  uint8_t *buf = alloc_message(rudp, size);
  if (!buf) return VEXLIN_ERR_MEMORY;
  const uint16_t counter = take_counter(rudp);
  put_header(buf, kSessionPartSize, VEXLIN_RUDP_SESSION_MESSAGE);
  wire::put_be16(buf + 8, counter);
  wire::put_be16(buf + 10, remote_counter);
  uint8_t *ctrl = buf + kSessionPartSize;
  put_header(ctrl, static_cast<uint16_t>(ctrl_size), VEXLIN_RUDP_CTRL_MESSAGE);
  wire::put_be16(ctrl + 8, counter);
  if (data_size) memcpy(ctrl + 10, data, data_size);
  return send_and_free(rudp, buf, size);
}

VexlinErrorCode vexlin_rudp_send_ack_message(vexlin_rudp_t *rudp, uint16_t remote_counter) {
  if (rudp->sock == VEXLIN_INVALID_SOCKET) return VEXLIN_ERR_DISCONNECTED;
  uint8_t *buf = alloc_message(rudp, kAckSize);
  if (!buf) return VEXLIN_ERR_MEMORY;
  put_header(buf, kAckSize, VEXLIN_RUDP_ACK);
  wire::put_be16(buf + 8, vexlin_rudp_get_local_counter(rudp));  // an ack spends no counter
  wire::put_be16(buf + 10, remote_counter);
  buf[12] = 0x00;
  buf[13] = 0x92;
  return send_and_free(rudp, buf, kAckSize);
}

VexlinErrorCode vexlin_rudp_send_ctrl_message(vexlin_rudp_t *rudp, const uint8_t *data, size_t data_size) {
  if (rudp->sock == VEXLIN_INVALID_SOCKET) return VEXLIN_ERR_DISCONNECTED;
  const size_t size = VEXLIN_RUDP_HEADER_SIZE + 2 + data_size;
  if (size > kMaxMessageSize || (data_size && !data)) return VEXLIN_ERR_INVALID_DATA;
  uint8_t *buf = alloc_message(rudp, size);
  if (!buf) return VEXLIN_ERR_MEMORY;
  const uint16_t counter = take_counter(rudp);
  put_header(buf, static_cast<uint16_t>(size), VEXLIN_RUDP_CTRL_MESSAGE);
  wire::put_be16(buf + 8, counter);
  if (data_size) memcpy(buf + 10, data, data_size);
  return send_and_hold(rudp, buf, size, counter);
}

VexlinErrorCode vexlin_rudp_send_switch_to_stream_connection_message(vexlin_rudp_t *rudp) {
  if (rudp->sock == VEXLIN_INVALID_SOCKET) return VEXLIN_ERR_DISCONNECTED;
  uint8_t *buf = alloc_message(rudp, kSwitchSize);
  if (!buf) return VEXLIN_ERR_MEMORY;
  const uint16_t counter = take_counter(rudp);
  put_header(buf, kSwitchSize, VEXLIN_RUDP_CTRL_MESSAGE);
  wire::put_be16(buf + 8, counter);
  const uint8_t fixed[] = {0x00, 0x00, 0x00, 0x10, 0x00, 0x0D, 0x00, 0x00};
  memcpy(buf + 10, fixed, sizeof fixed);
  if (vexlin_random_bytes_crypt(buf + 18, 16) != VEXLIN_ERR_SUCCESS) {
    free(buf);
    return VEXLIN_ERR_UNKNOWN;
  }
  return send_and_hold(rudp, buf, kSwitchSize, counter);
}

VexlinErrorCode vexlin_rudp_recv_only(vexlin_rudp_t *rudp, size_t buf_size, vexlin_rudp_message_t *message) {
  *message = vexlin_rudp_message_t{};
  auto *buf = static_cast<uint8_t *>(malloc(buf_size ? buf_size : 1));
  if (!buf) return VEXLIN_ERR_MEMORY;
  VexlinErrorCode rc = VEXLIN_ERR_NETWORK;
  ssize_t n = vexlin_private_socket_recv(rudp->sock, buf, buf_size, 0);
  if (n < 0) {
    VEXLIN_LOGE(rudp->log, "Rudp recv failed: %d", platform::socket_error());
  } else if (static_cast<size_t>(n) <= VEXLIN_RUDP_HEADER_SIZE) {
    VEXLIN_LOGE(rudp->log, "Rudp recv returned less than the required 8 byte RUDP header");
  } else {
    VEXLIN_LOGV(rudp->log, "Receiving message:");
    vexlin_log_hexdump(rudp->log, VEXLIN_LOG_VERBOSE, buf, static_cast<size_t>(n));
    rc = vexlin_rudp_message_parse(buf, static_cast<size_t>(n), message);
  }
  free(buf);
  return rc;
}

VexlinErrorCode vexlin_rudp_select_recv(vexlin_rudp_t *rudp, size_t buf_size, vexlin_rudp_message_t *message) {
  *message = vexlin_rudp_message_t{};
  VexlinErrorCode rc =
      vexlin_stop_pipe_select_single(&rudp->stop_pipe, rudp->sock, false, VEXLIN_RUDP_SELECT_TIMEOUT_MS);
  if (rc == VEXLIN_ERR_CANCELED || rc == VEXLIN_ERR_TIMEOUT) return rc;
  if (rc != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(rudp->log, "Rudp select failed: %d", platform::socket_error());
    return rc;
  }
  return vexlin_rudp_recv_only(rudp, buf_size, message);
}

VexlinErrorCode vexlin_rudp_stop_pipe_select_single(vexlin_rudp_t *rudp, vexlin_stop_pipe_t *stop_pipe,
                                                    uint64_t timeout_ms) {
  VexlinErrorCode rc = vexlin_stop_pipe_select_single(stop_pipe, rudp->sock, false, timeout_ms);
  if (rc != VEXLIN_ERR_SUCCESS && rc != VEXLIN_ERR_CANCELED && rc != VEXLIN_ERR_TIMEOUT)
    VEXLIN_LOGE(rudp->log, "Rudp select failed: %d", platform::socket_error());
  return rc;
}

VexlinErrorCode vexlin_rudp_ack_packet(vexlin_rudp_t *rudp, uint16_t counter) {
  return vexlin_rudp_send_buffer_ack(&rudp->send_buffer, counter, nullptr, nullptr);
}

void vexlin_rudp_print_message(vexlin_rudp_t *rudp, const vexlin_rudp_message_t *message) {
  for (const vexlin_rudp_message_t *m = message; m; m = m->subMessage) {
    VEXLIN_LOGI(rudp->log, "-------------RUDP MESSAGE------------");
    log_type_line(rudp->log, m->type);
    VEXLIN_LOGI(rudp->log, "Rudp Message Subtype: 0x%02x", m->subtype);
    VEXLIN_LOGI(rudp->log, "Rudp Message Size: %02x", m->size);
    VEXLIN_LOGI(rudp->log, "Rudp Message Data Size: %zu", m->data_size);
    VEXLIN_LOGI(rudp->log, "-----Rudp Message Data ---");
    if (m->data && m->data_size) vexlin_log_hexdump(rudp->log, VEXLIN_LOG_INFO, m->data, m->data_size);
    VEXLIN_LOGI(rudp->log, "Rudp Message Remote Counter: %u", m->remote_counter);
  }
}

VexlinErrorCode vexlin_rudp_send_recv(vexlin_rudp_t *rudp, vexlin_rudp_message_t *message, const uint8_t *data,
                                      size_t data_size, uint16_t remote_counter, RudpPacketType send_type,
                                      RudpPacketType recv_type, size_t min_data_size, size_t tries) {
  *message = vexlin_rudp_message_t{};
  size_t tried = 0;
  if (tries == 0) goto no_answer;
  if (!exchange_send(rudp, send_type, data, data_size, remote_counter)) {
    VEXLIN_LOGE(rudp->log, "Selected RudpPacketType 0x%04x to send that is not supported by rudp send receive.",
                send_type);
    return VEXLIN_ERR_INVALID_DATA;
  }
  for (;;) {
    VexlinErrorCode rc = vexlin_rudp_select_recv(rudp, VEXLIN_RUDP_RECV_BUFFER_SIZE, message);
    if (rc == VEXLIN_ERR_SUCCESS) {
      const char *expected = expectation_text(recv_type);
      if (!expected) {
        VEXLIN_LOGE(rudp->log, "Selected RudpPacketType 0x%04x to receive that is not supported by rudp send receive.",
                    recv_type);
        vexlin_rudp_message_pointers_free(message);
        return VEXLIN_ERR_INVALID_DATA;
      }
      for (;;) {
        if (subtype_matches(message->subtype, recv_type)) {
          if (message->data_size >= min_data_size) return VEXLIN_ERR_SUCCESS;
          vexlin_rudp_message_pointers_free(message);
          VEXLIN_LOGE(rudp->log, "Received message with too small of data size");
          break;
        }
        if (message->subMessage) {
          drop_head(message);
          continue;
        }
        VEXLIN_LOGW(rudp->log, "%s", expected);
        vexlin_rudp_print_message(rudp, message);
        vexlin_rudp_message_pointers_free(message);
        break;
      }
    } else if (rc != VEXLIN_ERR_TIMEOUT) {
      return rc;
    }
    if (++tried >= tries) break;
    exchange_send(rudp, send_type, data, data_size, remote_counter);
  }
no_answer:
  VEXLIN_LOGE(rudp->log, "Could not receive correct RUDP message after %llu tries",
              static_cast<unsigned long long>(tries));
  log_type_line(rudp->log, recv_type);
  *message = vexlin_rudp_message_t{};
  return VEXLIN_ERR_INVALID_RESPONSE;
}
