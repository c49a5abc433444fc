// The control channel: the "Vexlin Ctrl" thread that reads and answers the console's messages,
// and the senders that the control, session and GUI threads use (the connect with its encrypted
// request is in ctrl_connect.cpp). Every message's "next counter, encrypt, write" runs under
// send_mutex.
#include "ctrl.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include "base64.h"
#include "ctrl_internal.h"
#include "http.h"
#include "vexlin/log.h"
#include "privatesocket.h"
#include "session_internal.h"
#include "platform/wire.h"
#include "platform/socket.h"

namespace wire = platform::wire;
using vexlin_ctrl_layout::kTimeoutMs;

namespace {

// Runs a two-way message stream over one socket, from set-up to teardown. ctrl_thread_func loops:
// process_messages cuts the received bytes into messages, decrypts them and passes them to
// handle_message; then the queue, an entered PIN and the stop flag are looked at before it waits
// again. Other threads hand it work under notif_mutex and wake it through notif_pipe, or write
// directly through message_send. News for the session goes into its record under state_mutex,
// followed by a broadcast on state_cond. The calls must come in the order init, start, stop, join,
// fini.
constexpr size_t kSessionIdMin = 24;
// With its terminator the longest accepted id fills 79 bytes of session_id.
constexpr size_t kSessionIdMax = 78;
// A multiple of 3, so base64 turns it into exactly 64 characters without padding.
constexpr size_t kFallbackRandomSize = 48;
// The two incoming keyboard messages are laid out differently: on opening, the length is at 28 and
// the text at 32; on a change, the length is at 8 and the text at 40.
constexpr size_t kKeyboardOpenTextOffset = 32;
constexpr size_t kKeyboardOpenLengthOffset = 28;
constexpr size_t kKeyboardChangeTextOffset = 40;
constexpr size_t kKeyboardChangeLengthOffset = 8;
constexpr size_t kKeyboardTextHeaderSize = 36;

const uint8_t kKeyboardEnable[] = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x05, 0xae, 0, 0, 0, 0, 0, 0, 0, 0};
const uint8_t kHapticPadFeatures[] = {0xa0, 0xab, 0x51, 0xbd, 0xd1, 0x7e, 0x00, 0x00,
                                      0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00};
const uint8_t kHapticPadSwitch[] = {0x00, 0x40, 0x00};
const uint8_t kGotoHome[] = {0x00, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const uint8_t kKeyboardEnabled[] = {0x01};
const uint8_t kKeyboardAccept[] = {0x00, 0x00, 0x00, 0x00};
const uint8_t kKeyboardReject[] = {0x00, 0x00, 0x00, 0x01};
const uint8_t kMicConnect[] = {0x00, 0x00};
const uint8_t kMicMute[] = {0x00, 0x01, 0x01, 0x59};
const uint8_t kMicUnmute[] = {0x00, 0x01, 0x00, 0x59};
const uint8_t kFeaturesEnd[] = {0x00, 0x00, 0x00, 0x00};

void free_pin(uint8_t **pin, size_t *size) {
  if (*pin) {
    // Unlike a memset just before free, this write is not optimised away, so the PIN does not
    // linger in freed memory. The pointer and size are reset below, which makes a second call
    // harmless.
    OPENSSL_cleanse(*pin, *size);
    free(*pin);
  }
  *pin = nullptr;
  *size = 0;
}

}  // namespace

// Marks the session's control channel as failed with a quit reason and wakes the session.
void vexlin_ctrl_session_failed(vexlin_ctrl_t *ctrl, VexlinQuitReason reason) {
  vexlin_session_t *s = ctrl->session;
  vexlin_mutex_lock(&s->state_mutex);
  // The flag and the reason are written under one lock before the broadcast, so a thread that
  // wakes on the flag also finds the reason. A reason set earlier is overwritten.
  s->ctrl_failed = true;
  s->quit_reason = reason;
  vexlin_cond_broadcast(&s->state_cond);
  vexlin_mutex_unlock(&s->state_mutex);
}

namespace {

// Text typed into the console's keyboard can be a password: its messages are never dumped.
bool carries_keyboard_text(uint16_t type) {
  return type == VEXLIN_CTRL_KEYBOARD_TEXT || type == VEXLIN_CTRL_KEYBOARD_OPEN ||
         type == VEXLIN_CTRL_KEYBOARD_TEXT_CHANGE;
}

// One whole message, its payload encrypted with the next sending counter value.
VexlinErrorCode message_send(vexlin_ctrl_t *ctrl, uint16_t type, const uint8_t *payload, size_t size) {
  vexlin_log_t *log = ctrl->session->log;
  // The header has 32 bits for the size; a larger one would be cut off and the console would lose
  // the message boundaries.
  if (size > UINT32_MAX) return VEXLIN_ERR_INVALID_DATA;
  VEXLIN_LOGV(log, "Ctrl sending message type %x, size %llx\n", type, static_cast<unsigned long long>(size));
  if (type == VEXLIN_CTRL_LOGIN_PIN_REPLY)
    VEXLIN_LOGV(log, "(login PIN not shown)");  // a secret: never dumped
  else if (carries_keyboard_text(type))
    VEXLIN_LOGV(log, "(keyboard text not shown)");
  else if (size)
    vexlin_log_hexdump(log, VEXLIN_LOG_VERBOSE, payload, size);

  uint8_t *enc = nullptr;
  if (size) {
    // The ciphertext needs a block of its own, because the payload is const, belongs to the caller
    // and is often one of the static tables above.
    enc = static_cast<uint8_t *>(malloc(size));
    if (!enc) return VEXLIN_ERR_MEMORY;
  }
  uint8_t header[VEXLIN_CTRL_MESSAGE_HEADER_SIZE] = {};
  wire::put_be32(header, static_cast<uint32_t>(size));
  header[4] = static_cast<uint8_t>(type >> 8);
  header[5] = static_cast<uint8_t>(type);

  VexlinErrorCode rc = VEXLIN_ERR_SUCCESS;
  // Counter, encryption and both writes form one unit. If another sender came between, messages
  // could arrive in a different order from their counter values, or a header could be parted from
  // its payload.
  vexlin_mutex_lock(&ctrl->send_mutex);
  if (size) {
    if (vexlin_rpcrypt_encrypt(&ctrl->session->rpcrypt, ctrl->crypt_counter_local, payload, enc, size) !=
        VEXLIN_ERR_SUCCESS) {
      VEXLIN_LOGE(log, "Ctrl failed to encrypt payload");
      rc = VEXLIN_ERR_UNKNOWN;
      goto unlock;
    }
    // Only a message with a payload uses a counter value, the same rule that process_messages
    // follows for the other direction. It advances before the write, so a failed write does not
    // lead to the same value being used twice.
    ctrl->crypt_counter_local++;
  }
  // Given stop_pipe, so that vexlin_ctrl_stop can break off a write that is waiting for the
  // socket.
  rc = vexlin_private_socket_send_all(&ctrl->stop_pipe, ctrl->sock, header, sizeof header, kTimeoutMs);
  if (rc != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(log, "Failed to send Ctrl Message Header");
    goto unlock;
  }
  if (size) {
    rc = vexlin_private_socket_send_all(&ctrl->stop_pipe, ctrl->sock, enc, size, kTimeoutMs);
    if (rc != VEXLIN_ERR_SUCCESS) VEXLIN_LOGE(log, "Failed to send Ctrl Message Payload");
  }
unlock:
  vexlin_mutex_unlock(&ctrl->send_mutex);
  if (enc) {
    OPENSSL_cleanse(enc, size);
    free(enc);
  }
  return rc;
}

// A NUL-terminated copy of the text at text_offset with its length at length_offset, bounded
// by the received payload; null when the length is 0 or the copy fails.
char *keyboard_text(const uint8_t *payload, size_t size, size_t length_offset, size_t text_offset) {
  uint32_t announced = 0;
  wire::get_be32(payload, size, length_offset, &announced);
  // The caller must have checked that the payload reaches text_offset; a shorter one would make
  // this subtraction wrap.
  const uint64_t available = size - text_offset;
  // The announced length is only an upper bound: with the text at 40, a payload of 50 bytes that
  // announces 4000 yields 10 bytes.
  const uint64_t length = announced < available ? announced : available;
  if (length == 0) return nullptr;
  char *text = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
  if (!text) return nullptr;
  memcpy(text, payload + text_offset, static_cast<size_t>(length));
  text[length] = '\0';
  return text;
}

// Takes ownership of text, which may be null. It is freed as soon as the event call returns, so a
// receiver that needs it longer must copy it.
void raise_keyboard_event(vexlin_ctrl_t *ctrl, VexlinEventType type, char *text) {
  vexlin_event_t event{};
  event.type = type;
  event.keyboard.text = text;
  vexlin_session_send_event(ctrl->session, &event);
  free(text);
}

bool session_id_valid_chars(const uint8_t *id, size_t size) {
  for (size_t i = 0; i < size; i++) {
    const uint8_t c = id[i];
    // Explicit ASCII ranges do not depend on the locale, as isalnum does.
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

// Session id (51): a kind byte ("J") and the id, judged under the session's state_mutex (so
// that a fallback of the session thread cannot come between); the feature messages follow in
// every case, after the lock is released.
void on_session_id(vexlin_ctrl_t *ctrl, const uint8_t *payload, size_t size) {
  vexlin_session_t *s = ctrl->session;
  vexlin_mutex_lock(&s->state_mutex);
  // The first id wins, whether it came from the console or from the fallback; a later one is only
  // logged.
  if (s->ctrl_session_id_received) {
    VEXLIN_LOGW(s->log, "Received another Session Id Message");
  } else {
    // Stays true on every path that rejects the id, so that the single call at the end serves them
    // all.
    bool use_fallback = true;
    if (size < 2) {
      char shown[2] = {};  // the payload is not terminated: copy what there is
      if (size == 1) shown[0] = static_cast<char>(payload[0]);
      VEXLIN_LOGE(s->log, "Invalid Session Id \"%s\" received", shown);
    } else {
      // Another kind byte only brings a warning; the id behind it is still judged by its length
      // and characters.
      if (payload[0] != 'J') {
        VEXLIN_LOGW(s->log, "Received presumably invalid Session Id:");
        vexlin_log_hexdump(s->log, VEXLIN_LOG_WARNING, payload, size);
      }
      const uint8_t *id = payload + 1;
      const size_t id_size = size - 1;
      if (id_size > kSessionIdMax) {
        VEXLIN_LOGE(s->log, "Received Session Id is too long");
      } else if (id_size < kSessionIdMin) {
        VEXLIN_LOGE(s->log, "Received Session Id is too short");
      } else if (!session_id_valid_chars(id, id_size)) {
        VEXLIN_LOGE(s->log, "Ctrl received Session Id contains invalid characters");
      } else {
        use_fallback = false;
        memcpy(s->session_id, id, id_size);
        s->session_id[id_size] = '\0';
        VEXLIN_LOGI(s->log, "Ctrl received valid Session Id: %s", s->session_id);
        // The id is complete and terminated before the flag is set, and all of it happens under
        // the lock, so a woken thread never sees half an id.
        s->ctrl_session_id_received = true;
        vexlin_cond_broadcast(&s->state_cond);
      }
    }
    if (use_fallback) vexlin_ctrl_set_fallback_session_id(ctrl);  // the mutex is re-entrant
  }
  vexlin_mutex_unlock(&s->state_mutex);
  vexlin_ctrl_send_feature_messages(ctrl);
}

void on_login_pin_request(vexlin_ctrl_t *ctrl, size_t size) {
  vexlin_session_t *s = ctrl->session;
  if (size) VEXLIN_LOGW(s->log, "Ctrl received Login PIN request with non-empty payload");
  VEXLIN_LOGI(s->log, "Ctrl received Login PIN request");
  // Remembered on the control thread's side so that on_login can tell whether a rejected PIN
  // belongs to a request.
  ctrl->login_pin_requested = true;
  vexlin_mutex_lock(&s->state_mutex);
  if (s->ctrl_session_id_received) {
    // A PIN after the session id is not part of the protocol: give up.
    s->ctrl_failed = true;
    s->quit_reason = VEXLIN_QUIT_REASON_CTRL_UNKNOWN;
  } else {
    s->ctrl_login_pin_requested = true;
  }
  vexlin_cond_broadcast(&s->state_cond);
  vexlin_mutex_unlock(&s->state_mutex);
}

void on_login(vexlin_ctrl_t *ctrl, const uint8_t *payload, size_t size) {
  vexlin_session_t *s = ctrl->session;
  // An odd size is only warned about as long as there is a byte to read; of a longer payload the
  // first byte decides.
  if (size != 1) {
    VEXLIN_LOGW(s->log, "Ctrl received Login message with payload of size %#llx",
                static_cast<unsigned long long>(size));
    if (size == 0) return;
  }
  switch (payload[0]) {
    case 0:
      VEXLIN_LOGI(s->log, "Ctrl received Login message: success");
      ctrl->login_pin_requested = false;
      break;
    case 1:
      VEXLIN_LOGI(s->log, "Ctrl received Login message: PIN incorrect");
      if (ctrl->login_pin_requested) {
        VEXLIN_LOGI(s->log, "Ctrl requesting PIN from Session again");
        vexlin_mutex_lock(&s->state_mutex);
        // Sets the same flag as the first request, so the session asks for a PIN again.
        // login_pin_requested stays true, which allows any number of further attempts.
        s->ctrl_login_pin_requested = true;
        vexlin_cond_broadcast(&s->state_cond);
        vexlin_mutex_unlock(&s->state_mutex);
      } else {
        VEXLIN_LOGW(s->log, "Ctrl Login PIN incorrect message, but PIN was not requested");
      }
      break;
    default: VEXLIN_LOGI(s->log, "Ctrl received Login message with state: %#x", payload[0]); break;
  }
}

// Works as a pair with on_prohibited_content through two flags. A typical run: state 1 sets
// display_off_announced; a prohibited-content message then tells the sink that nothing can be
// shown and sets display_blocked; the lifting message {1, 0xff} clears display_blocked; state 0
// finally tells the sink that the stream is visible again.
void on_display_state(vexlin_ctrl_t *ctrl, const uint8_t *payload, size_t size) {
  if (size == 0) return;
  vexlin_session_t *s = ctrl->session;
  if (payload[0] == 1) {
    ctrl->display_off_announced = true;
  } else if (payload[0] == 0 && !ctrl->display_blocked) {
    ctrl->display_off_announced = false;
    VEXLIN_LOGI(s->log, "Ctrl received message that the stream can now display.");
    if (s->display_sink.cant_display_cb) s->display_sink.cant_display_cb(s->display_sink.user, false);
  }
}

void on_prohibited_content(vexlin_ctrl_t *ctrl, const uint8_t *payload, size_t size) {
  if (size < 2) return;
  vexlin_session_t *s = ctrl->session;
  // Lifts the block without calling the sink; the sink is told with the next display state of 0.
  if (payload[0] == 1 && payload[1] == 0xff) {
    ctrl->display_blocked = false;
  } else if (ctrl->display_off_announced && !ctrl->display_blocked) {
    if (s->display_sink.cant_display_cb) s->display_sink.cant_display_cb(s->display_sink.user, true);
    VEXLIN_LOGI(s->log,
                "Ctrl received message that the stream can't display due to displaying some content that can't be "
                "streamed.");
    ctrl->display_blocked = true;
  }
}

// Runs on the control thread with notif_mutex held, and several handlers take state_mutex on top
// of it. Other code must therefore not lock notif_mutex, for example by queueing a message, while
// it holds state_mutex, or the two threads could wait for each other.
void handle_message(vexlin_ctrl_t *ctrl, uint16_t type, const uint8_t *payload, size_t size) {
  vexlin_session_t *s = ctrl->session;
  switch (type) {
    case VEXLIN_CTRL_DISPLAY_STATE: on_display_state(ctrl, payload, size); break;
    case VEXLIN_CTRL_PROHIBITED_CONTENT: on_prohibited_content(ctrl, payload, size); break;
    case VEXLIN_CTRL_LOGIN_PIN_REQUEST: on_login_pin_request(ctrl, size); break;
    case VEXLIN_CTRL_LOGIN: on_login(ctrl, payload, size); break;
    case VEXLIN_CTRL_KEYBOARD_OPEN:
      // Keeps the subtraction in keyboard_text in range. A payload of exactly 32 bytes passes and
      // raises the event with a null text.
      if (size < kKeyboardOpenTextOffset) {
        VEXLIN_LOGE(s->log,
                    "Ctrl received invalid message keyboard open with payload size %zu while expected size is at "
                    "least %zu",
                    size, kKeyboardOpenTextOffset);
        break;
      }
      raise_keyboard_event(ctrl, VEXLIN_EVENT_KEYBOARD_OPEN,
                           keyboard_text(payload, size, kKeyboardOpenLengthOffset, kKeyboardOpenTextOffset));
      break;
    case VEXLIN_CTRL_KEYBOARD_TEXT_CHANGE:
      if (size < kKeyboardChangeTextOffset) {
        VEXLIN_LOGE(s->log,
                    "Ctrl received invalid message keyboard text change with payload size %zu while expected size "
                    "is at least %zu",
                    size, kKeyboardChangeTextOffset);
        break;
      }
      raise_keyboard_event(ctrl, VEXLIN_EVENT_KEYBOARD_TEXT_CHANGE,
                           keyboard_text(payload, size, kKeyboardChangeLengthOffset, kKeyboardChangeTextOffset));
      break;
    case VEXLIN_CTRL_KEYBOARD_CLOSE_REMOTE: raise_keyboard_event(ctrl, VEXLIN_EVENT_KEYBOARD_REMOTE_CLOSE, nullptr); break;
    case VEXLIN_CTRL_SESSION_ID: on_session_id(ctrl, payload, size); break;
    case VEXLIN_CTRL_SWITCH_ACK:
      if (size) VEXLIN_LOGW(s->log, "Ctrl received Switch to Stream Connection Ack with non-empty payload");
      vexlin_mutex_lock(&s->state_mutex);
      if (s->stream_connection_switch_received) {
        vexlin_mutex_unlock(&s->state_mutex);
        VEXLIN_LOGI(s->log, "Received an extra stream connection switch ACK, ignoring...");
        break;
      }
      vexlin_mutex_unlock(&s->state_mutex);
      vexlin_session_set_stream_connection_switch_received(s);
      break;
    case VEXLIN_CTRL_HEARTBEAT_REQUEST:
      if (size) VEXLIN_LOGW(s->log, "Ctrl received Heartbeat request with non-empty payload");
      VEXLIN_LOGI(s->log, "Ctrl received Heartbeat, sending reply");
      // Written directly instead of queued, because vexlin_ctrl_send_message would lock
      // notif_mutex, which this thread already holds.
      message_send(ctrl, VEXLIN_CTRL_HEARTBEAT_REPLY, nullptr, 0);
      break;
    default:
      VEXLIN_LOGW(s->log, "Ctrl received unknown message type %#x", type);
      if (size) vexlin_log_hexdump(s->log, VEXLIN_LOG_WARNING, payload, size);
      break;
  }
}

// Handles every whole message in recv_buf; false when the channel must fail.
bool process_messages(vexlin_ctrl_t *ctrl) {
  vexlin_session_t *s = ctrl->session;
  // The socket delivers a stream of bytes, so one read may bring several messages or only part of
  // one. What is incomplete stays in recv_buf until more arrives.
  while (ctrl->recv_buf_size >= VEXLIN_CTRL_MESSAGE_HEADER_SIZE) {
    uint32_t payload_size = 0;
    uint16_t type = 0;
    wire::get_be32(ctrl->recv_buf, ctrl->recv_buf_size, 0, &payload_size);
    wire::get_be16(ctrl->recv_buf, ctrl->recv_buf_size, 4, &type);
    // Added in 64 bits, so that an announced size of 0xffffffff cannot wrap to a small number and
    // pass the checks below.
    const uint64_t message_size = uint64_t{VEXLIN_CTRL_MESSAGE_HEADER_SIZE} + payload_size;
    // A message larger than the whole buffer could never become complete; the channel fails here
    // instead of waiting for it for ever.
    if (message_size > VEXLIN_CTRL_RECV_BUF_SIZE) {
      VEXLIN_LOGE(s->log, "Ctrl buffer overflow!");
      return false;
    }
    if (message_size > ctrl->recv_buf_size) break;

    uint8_t *payload = ctrl->recv_buf + VEXLIN_CTRL_MESSAGE_HEADER_SIZE;
    const size_t size = static_cast<size_t>(payload_size);
    bool decrypted = true;
    if (size) {
      // Decrypted in place. The counter advances even when this fails, so the next message is
      // still tried with its own value; the failed one is dropped and the channel goes on.
      decrypted = vexlin_rpcrypt_decrypt(&s->rpcrypt, ctrl->crypt_counter_remote++, payload, payload, size) ==
                  VEXLIN_ERR_SUCCESS;
      if (!decrypted) VEXLIN_LOGE(s->log, "Failed to decrypt payload for Ctrl Message type %#x", type);
    }
    if (decrypted) {
      VEXLIN_LOGV(s->log, "Ctrl received message of type %#x, size %#llx", type,
                  static_cast<unsigned long long>(size));
      if (carries_keyboard_text(type))
        VEXLIN_LOGV(s->log, "(keyboard text not shown)");
      else if (size)
        vexlin_log_hexdump(s->log, VEXLIN_LOG_VERBOSE, payload, size);
      handle_message(ctrl, type, payload, size);
    }
    const size_t consumed = static_cast<size_t>(message_size);
    // Moves the rest to the front, so that the next header is at offset 0 again. The payload
    // pointer is stale after this, so a handler must not keep it.
    memmove(ctrl->recv_buf, ctrl->recv_buf + consumed, ctrl->recv_buf_size - consumed);
    ctrl->recv_buf_size -= consumed;
  }
  return true;
}

// Sends the queued messages in order, notif_mutex released around each send.
void send_queued(vexlin_ctrl_t *ctrl) {
  while (ctrl->send_queue) {
    vexlin_ctrl_message_queue_t *m = ctrl->send_queue;
    // Unlinked before the mutex is released, so this thread alone owns the message while others
    // append. The head is read anew after each send, so messages added meanwhile go out in the
    // same call. One that fails to send is logged and dropped, not tried again.
    ctrl->send_queue = m->next;
    vexlin_mutex_unlock(&ctrl->notif_mutex);
    if (message_send(ctrl, m->type, m->payload, m->payload_size) != VEXLIN_ERR_SUCCESS)
      VEXLIN_LOGE(ctrl->session->log, "Failed to send queued Ctrl Message of type %#x", m->type);
    vexlin_mutex_lock(&ctrl->notif_mutex);
    free(m->payload);
    free(m);
  }
}

// Takes no lock, so the thread must have been joined and no other thread may still be queueing.
void free_queue(vexlin_ctrl_t *ctrl) {
  while (ctrl->send_queue) {
    vexlin_ctrl_message_queue_t *m = ctrl->send_queue;
    ctrl->send_queue = m->next;
    free(m->payload);
    free(m);
  }
}

void *ctrl_thread_func(void *arg) {
  auto *ctrl = static_cast<vexlin_ctrl_t *>(arg);
  vexlin_session_t *s = ctrl->session;
  vexlin_thread_set_affinity(VEXLIN_THREAD_KIND_CTRL);
  // From here on the mutex is held except while a queued message or a PIN is being sent and while
  // the thread waits for the socket.
  vexlin_mutex_lock(&ctrl->notif_mutex);

  if (vexlin_ctrl_connect(ctrl) != VEXLIN_ERR_SUCCESS) {
    vexlin_mutex_unlock(&ctrl->notif_mutex);
    vexlin_ctrl_session_failed(ctrl, VEXLIN_QUIT_REASON_CTRL_CONNECT_FAILED);
    return nullptr;
  }
  VEXLIN_LOGI(s->log, "Ctrl connected");

  bool failed = false;
  for (;;) {
    if (!process_messages(ctrl)) {
      failed = true;
      break;
    }
    send_queued(ctrl);

    if (ctrl->login_pin_entered) {
      VEXLIN_LOGI(s->log, "Ctrl received entered Login PIN, sending to console");
      // The PIN is moved out of the shared record under the lock and sent without it. One entered
      // during the send lands in the emptied fields and is picked up in the next round.
      uint8_t *pin = ctrl->login_pin;
      size_t pin_size = ctrl->login_pin_size;
      ctrl->login_pin = nullptr;
      ctrl->login_pin_size = 0;
      ctrl->login_pin_entered = false;
      vexlin_mutex_unlock(&ctrl->notif_mutex);
      if (message_send(ctrl, VEXLIN_CTRL_LOGIN_PIN_REPLY, pin, pin_size) != VEXLIN_ERR_SUCCESS)
        VEXLIN_LOGE(s->log, "Ctrl failed to send Login PIN");
      free_pin(&pin, &pin_size);
      vexlin_mutex_lock(&ctrl->notif_mutex);
      // Starts the round again, since the queue, the PIN or the stop flag may have changed while
      // the mutex was released.
      continue;
    }
    // Tested after the queue and the PIN, so that work handed over before the stop request is
    // still attempted.
    if (ctrl->should_stop) {
      VEXLIN_LOGI(s->log, "Ctrl requested to stop");
      break;
    }

    // Reset under the mutex and after the checks above, never later. The setters change their data
    // and signal the pipe under the same mutex, so a change made after this point leaves the pipe
    // signalled and ends the wait at once; a reset after unlocking could wipe out that signal and
    // leave the message lying.
    vexlin_stop_pipe_reset(&ctrl->notif_pipe);
    vexlin_mutex_unlock(&ctrl->notif_mutex);
    VexlinErrorCode rc = vexlin_stop_pipe_select_single(&ctrl->notif_pipe, ctrl->sock, false, VEXLIN_NO_TIMEOUT);
    vexlin_mutex_lock(&ctrl->notif_mutex);
    // A wake-up through notif_pipe, not an error: the next round looks at the queue, the PIN and
    // the stop flag.
    if (rc == VEXLIN_ERR_CANCELED) continue;
    if (rc != VEXLIN_ERR_SUCCESS) {
      VEXLIN_LOGE(s->log, "Ctrl select error: %s", vexlin_error_string(rc));
      break;
    }
    // Never 0 while recv_buf holds VEXLIN_CTRL_RECV_BUF_SIZE bytes: process_messages leaves only
    // an incomplete message behind, and that is smaller than the buffer. With no room, recv would
    // return 0 and look like a closed connection.
    const size_t room = sizeof ctrl->recv_buf - ctrl->recv_buf_size;
    ssize_t n = vexlin_private_socket_recv(ctrl->sock, ctrl->recv_buf + ctrl->recv_buf_size, room, 0);
    if (n > 0) {
      VEXLIN_LOGI(s->log, "CTRL RECEIVED");
      vexlin_log_hexdump(s->log, VEXLIN_LOG_INFO, ctrl->recv_buf + ctrl->recv_buf_size, static_cast<size_t>(n));
      ctrl->recv_buf_size += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) break;  // the console closed the connection
    int err = platform::socket_error();
    // Nothing to read after all, or a signal interrupted the call; waiting again is enough.
    if (err == WSAEWOULDBLOCK || err == EINTR) continue;
    VEXLIN_LOGE(s->log, "Ctrl failed to recv: %d", err);
    failed = true;
    break;
  }

  vexlin_mutex_unlock(&ctrl->notif_mutex);
  if (failed) vexlin_ctrl_session_failed(ctrl, VEXLIN_QUIT_REASON_CTRL_UNKNOWN);
  vexlin_ctrl_close_socket(ctrl);
  return nullptr;
}

}  // namespace

VexlinErrorCode vexlin_ctrl_init(vexlin_ctrl_t *ctrl, vexlin_session_t *session) {
  *ctrl = vexlin_ctrl_t{};
  ctrl->session = session;
  // The zeroed record holds 0 here, which is a valid descriptor number, so the field needs an
  // explicit mark for no socket.
  ctrl->sock = VEXLIN_INVALID_SOCKET;
  VexlinErrorCode rc = vexlin_mutex_init(&ctrl->notif_mutex, false);
  if (rc != VEXLIN_ERR_SUCCESS) return rc;
  // Must be re-entrant: vexlin_ctrl_send_feature_messages holds this mutex while message_send
  // locks it again.
  rc = vexlin_mutex_init(&ctrl->send_mutex, true);
  if (rc != VEXLIN_ERR_SUCCESS) goto error_notif_mutex;
  rc = vexlin_stop_pipe_init(&ctrl->stop_pipe);
  if (rc != VEXLIN_ERR_SUCCESS) goto error_send_mutex;
  rc = vexlin_stop_pipe_init(&ctrl->notif_pipe);
  if (rc != VEXLIN_ERR_SUCCESS) goto error_stop_pipe;
  return VEXLIN_ERR_SUCCESS;

// Each label undoes one step and falls through to the next, so exactly the steps that succeeded
// are undone, in reverse order.
error_stop_pipe:
  vexlin_stop_pipe_fini(&ctrl->stop_pipe);
error_send_mutex:
  vexlin_mutex_fini(&ctrl->send_mutex);
error_notif_mutex:
  vexlin_mutex_fini(&ctrl->notif_mutex);
  return rc;
}

VexlinErrorCode vexlin_ctrl_start(vexlin_ctrl_t *ctrl) {
  VexlinErrorCode rc = vexlin_thread_create(&ctrl->thread, ctrl_thread_func, ctrl);
  if (rc != VEXLIN_ERR_SUCCESS) return rc;
  vexlin_thread_set_name(&ctrl->thread, "Vexlin Ctrl");
  return VEXLIN_ERR_SUCCESS;
}

VexlinErrorCode vexlin_ctrl_stop(vexlin_ctrl_t *ctrl) {
  vexlin_mutex_lock(&ctrl->notif_mutex);
  // The flag is set before the pipes are signalled, all under the mutex, so the woken thread finds
  // it. stop_pipe breaks off a write in progress and notif_pipe ends the wait for the socket. This
  // only asks the thread to end; vexlin_ctrl_join waits for it.
  ctrl->should_stop = true;
  vexlin_stop_pipe_stop(&ctrl->stop_pipe);
  vexlin_stop_pipe_stop(&ctrl->notif_pipe);
  vexlin_mutex_unlock(&ctrl->notif_mutex);
  return VEXLIN_ERR_SUCCESS;
}

VexlinErrorCode vexlin_ctrl_join(vexlin_ctrl_t *ctrl) { return vexlin_thread_join(&ctrl->thread, nullptr); }

// Only for use after vexlin_ctrl_join, since the thread uses both pipes and both mutexes to its
// end. It wipes a PIN that was never sent and frees messages still queued.
void vexlin_ctrl_fini(vexlin_ctrl_t *ctrl) {
  vexlin_stop_pipe_fini(&ctrl->stop_pipe);
  vexlin_stop_pipe_fini(&ctrl->notif_pipe);
  free_pin(&ctrl->login_pin, &ctrl->login_pin_size);
  free_queue(ctrl);
  vexlin_mutex_fini(&ctrl->send_mutex);
  vexlin_mutex_fini(&ctrl->notif_mutex);
}

// Queues a copy of the message, so the caller may free its payload at once. Success means only
// that the message was queued: a later send error is logged by the thread and does not come back
// here. It locks notif_mutex, so the caller must not hold it.
VexlinErrorCode vexlin_ctrl_send_message(vexlin_ctrl_t *ctrl, uint16_t type, const uint8_t *payload,
                                         size_t payload_size) {
  auto *m = static_cast<vexlin_ctrl_message_queue_t *>(calloc(1, sizeof(vexlin_ctrl_message_queue_t)));
  if (!m) return VEXLIN_ERR_MEMORY;
  m->type = type;
  if (payload_size) {
    m->payload = static_cast<uint8_t *>(malloc(payload_size));
    if (!m->payload) {
      free(m);
      return VEXLIN_ERR_MEMORY;
    }
    memcpy(m->payload, payload, payload_size);
    m->payload_size = payload_size;
  }
  vexlin_mutex_lock(&ctrl->notif_mutex);
  // Walks to the end of the list, so that messages are sent in the order in which they were
  // queued; tail points at the link to fill, which also covers the empty queue.
  vexlin_ctrl_message_queue_t **tail = &ctrl->send_queue;
  while (*tail) tail = &(*tail)->next;
  *tail = m;
  vexlin_stop_pipe_stop(&ctrl->notif_pipe);
  vexlin_mutex_unlock(&ctrl->notif_mutex);
  return VEXLIN_ERR_SUCCESS;
}

VexlinErrorCode vexlin_ctrl_goto_bed(vexlin_ctrl_t *ctrl) {
  return vexlin_ctrl_send_message(ctrl, VEXLIN_CTRL_GOTO_BED, nullptr, 0);
}

VexlinErrorCode vexlin_ctrl_keyboard_set_text(vexlin_ctrl_t *ctrl, const char *text) {
  const size_t length = text ? strlen(text) : 0;
  // The text and its 36-byte header together must fit the 32-bit size that message_send accepts.
  if (length > UINT32_MAX - kKeyboardTextHeaderSize) return VEXLIN_ERR_INVALID_DATA;
  uint8_t *payload = static_cast<uint8_t *>(calloc(1, kKeyboardTextHeaderSize + length));
  if (!payload) return VEXLIN_ERR_MEMORY;
  vexlin_mutex_lock(&ctrl->notif_mutex);
  const uint32_t counter = ++ctrl->keyboard_text_counter;
  // Released before the message is queued, because vexlin_ctrl_send_message locks the same mutex.
  vexlin_mutex_unlock(&ctrl->notif_mutex);
  wire::put_be32(payload, counter);
  wire::put_be32(payload + 4, static_cast<uint32_t>(length));
  // The length is written twice, at 4 and at 32. For the text "hi" both hold 2, the text starts at
  // 36 without a terminator, and the payload is 38 bytes long; bytes 8 to 31 stay 0 from calloc.
  wire::put_be32(payload + 32, static_cast<uint32_t>(length));
  if (length) memcpy(payload + kKeyboardTextHeaderSize, text, length);
  VexlinErrorCode rc = vexlin_ctrl_send_message(ctrl, VEXLIN_CTRL_KEYBOARD_TEXT, payload, kKeyboardTextHeaderSize + length);
  free(payload);
  return rc;
}

VexlinErrorCode vexlin_ctrl_keyboard_accept(vexlin_ctrl_t *ctrl) {
  return vexlin_ctrl_send_message(ctrl, VEXLIN_CTRL_KEYBOARD_ACCEPT, kKeyboardAccept, sizeof kKeyboardAccept);
}

// Uses the same message type as the accept; only the payload tells the two apart.
VexlinErrorCode vexlin_ctrl_keyboard_reject(vexlin_ctrl_t *ctrl) {
  return vexlin_ctrl_send_message(ctrl, VEXLIN_CTRL_KEYBOARD_ACCEPT, kKeyboardReject, sizeof kKeyboardReject);
}

void vexlin_ctrl_set_login_pin(vexlin_ctrl_t *ctrl, const uint8_t *pin, size_t pin_size) {
  // Copied before the lock is taken, to keep the locked part short. An empty PIN still gets a
  // block, so null here can only mean that memory ran out.
  uint8_t *copy = static_cast<uint8_t *>(malloc(pin_size ? pin_size : 1));
  if (!copy) return;
  if (pin_size) memcpy(copy, pin, pin_size);
  vexlin_mutex_lock(&ctrl->notif_mutex);
  // An earlier PIN that has not been sent yet is wiped and replaced; only the latest one goes out.
  free_pin(&ctrl->login_pin, &ctrl->login_pin_size);
  ctrl->login_pin = copy;
  ctrl->login_pin_size = pin_size;
  ctrl->login_pin_entered = true;
  vexlin_stop_pipe_stop(&ctrl->notif_pipe);
  vexlin_mutex_unlock(&ctrl->notif_mutex);
}

// Unlike the queued messages, this one is written on the caller's thread. The call may wait for
// send_mutex and for the socket, and its result tells whether the write succeeded.
VexlinErrorCode vexlin_ctrl_goto_home(vexlin_ctrl_t *ctrl) {
  VEXLIN_LOGV(ctrl->session->log, "Ctrl sending go to home screen message");
  VexlinErrorCode rc = message_send(ctrl, VEXLIN_CTRL_GOTO_HOME, kGotoHome, sizeof kGotoHome);
  if (rc != VEXLIN_ERR_SUCCESS) VEXLIN_LOGE(ctrl->session->log, "Failed to go to home screen");
  return rc;
}

VexlinErrorCode vexlin_ctrl_connect_microphone(vexlin_ctrl_t *ctrl) {
  VEXLIN_LOGV(ctrl->session->log, "Ctrl sending microphone connect message");
  VexlinErrorCode rc = message_send(ctrl, VEXLIN_CTRL_MIC_CONNECT, kMicConnect, sizeof kMicConnect);
  if (rc != VEXLIN_ERR_SUCCESS) VEXLIN_LOGE(ctrl->session->log, "Failed to connect mic");
  return rc;
}

// The argument is the state to leave, not the one to reach: true sends the unmute message and
// false sends the mute message. Both payloads have the same length, so one sizeof serves for
// either.
VexlinErrorCode vexlin_ctrl_toggle_microphone(vexlin_ctrl_t *ctrl, bool muted) {
  VEXLIN_LOGV(ctrl->session->log, "Ctrl sending toggle microphone mute message: %s", muted ? "unmute" : "mute");
  VexlinErrorCode rc = message_send(ctrl, VEXLIN_CTRL_MIC_TOGGLE, muted ? kMicUnmute : kMicMute, sizeof kMicMute);
  if (rc != VEXLIN_ERR_SUCCESS) VEXLIN_LOGE(ctrl->session->log, "Failed to toggle mic mute");
  return rc;
}

// Builds an id when the console gave none that could be used. The random part is made before
// state_mutex is taken, and a caller that already holds that mutex, as on_session_id does, may
// call this too.
VexlinErrorCode vexlin_ctrl_set_fallback_session_id(vexlin_ctrl_t *ctrl) {
  vexlin_session_t *s = ctrl->session;
  uint8_t random[kFallbackRandomSize];
  VexlinErrorCode rc = vexlin_random_bytes_crypt(random, sizeof random);
  if (rc != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(s->log, "Couldn't generate random bytes to use for fallback session Id with error: %s.",
                vexlin_error_string(rc));
    return rc;
  }
  // 48 bytes give 48 / 3 * 4 = 64 characters, and one more byte holds the terminator.
  char encoded[(kFallbackRandomSize / 3) * 4 + 1];
  rc = vexlin_base64_encode(random, sizeof random, encoded, sizeof encoded);
  OPENSSL_cleanse(random, sizeof random);
  if (rc != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(s->log, "Couldn't base64 encode rand_bytes for fallback session Id with error: %s",
                vexlin_error_string(rc));
    return rc;
  }
  char id[VEXLIN_SESSION_ID_SIZE + 24];
  // The clock's whole seconds followed by the 64 random characters: at 123456 seconds the id has
  // 70 characters. One that would not fit session_id with its terminator is refused below and
  // never cut.
  int len = snprintf(id, sizeof id, "%" PRIu64 "%s", vexlin_time_now_monotonic_us() / 1000000, encoded);
  if (len < 0 || static_cast<size_t>(len) >= VEXLIN_SESSION_ID_SIZE) return VEXLIN_ERR_BUF_TOO_SMALL;

  vexlin_mutex_lock(&s->state_mutex);
  // Tested only now, under the lock, because the console's id may have arrived while the random
  // part was made. That id is then kept, and the call still succeeds.
  if (s->ctrl_session_id_received) {
    VEXLIN_LOGW(s->log, "Aleady received session Id don't need fallback.");
  } else {
    memcpy(s->session_id, id, static_cast<size_t>(len) + 1);
    VEXLIN_LOGI(s->log, "Ctrl set fallback session Id %s", s->session_id);
    s->ctrl_session_id_received = true;
    vexlin_cond_broadcast(&s->state_cond);
  }
  vexlin_mutex_unlock(&s->state_mutex);
  return VEXLIN_ERR_SUCCESS;
}

VexlinErrorCode vexlin_ctrl_send_feature_messages(vexlin_ctrl_t *ctrl) {
  vexlin_session_t *s = ctrl->session;
  // Held over the whole run, so that the run is sent once and nothing comes between.
  vexlin_mutex_guard_t lock(&ctrl->send_mutex);
  if (ctrl->features_sent) return VEXLIN_ERR_SUCCESS;
  // Set before the first message, so the run is not repeated even if one of its messages fails. A
  // second caller waits for send_mutex and then returns success without sending, which is why
  // on_session_id can call this for repeated session ids.
  ctrl->features_sent = true;
  if (s->enable_hapticpad) {
    VEXLIN_LOGI(s->log, "Enabling HapticPad features");
    message_send(ctrl, VEXLIN_CTRL_HAPTICPAD_SWITCH, kHapticPadSwitch, sizeof kHapticPadSwitch);
    message_send(ctrl, VEXLIN_CTRL_HAPTICPAD_FEATURES, kHapticPadFeatures, sizeof kHapticPadFeatures);
  }
  if (s->enable_keyboard) {
    VEXLIN_LOGI(s->log, "Enabling Keyboard");
    message_send(ctrl, VEXLIN_CTRL_KEYBOARD_ENABLE, kKeyboardEnable, sizeof kKeyboardEnable);
    message_send(ctrl, VEXLIN_CTRL_KEYBOARD_ENABLED, kKeyboardEnabled, sizeof kKeyboardEnabled);
  }
  // Passing false sends the mute message, so this run asks for a muted microphone.
  vexlin_ctrl_toggle_microphone(ctrl, false);
  vexlin_ctrl_toggle_microphone(ctrl, false);
  return message_send(ctrl, VEXLIN_CTRL_FEATURES_END, kFeaturesEnd, sizeof kFeaturesEnd);
}
