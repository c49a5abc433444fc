// The control channel ("ctrl"): the session's second TCP connection to the console's port
// 9295, kept for the whole session. It opens with an HTTP-like request whose RP- values are
// encrypted with the control cipher; the answer's server type may lower the wished video
// profile. Then framed messages flow both ways, each payload encrypted with the next counter
// value of its direction. One thread, "Vexlin Ctrl", owns the connection.
//
// Locks: `notif_mutex` guards the send queue, the PIN, `should_stop`, `recv_buf` and the
// display flags; the control thread holds it except while it waits, connects and sends.
// `send_mutex` is held around "next sending counter, encrypt, write" of one message (and over
// the whole run of feature messages), so messages of the control, session and GUI threads go
// out whole and in counter order. Order: the session's `state_mutex`, then `notif_mutex`, then
// `send_mutex`; no thread takes `state_mutex` or `notif_mutex` while it holds `send_mutex`.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vexlin/common.h"
#include "vexlin/sock.h"
#include "vexlin/stoppipe.h"
#include "vexlin/thread.h"

struct vexlin_session_t;

#define VEXLIN_CTRL_RECV_BUF_SIZE 512
#define VEXLIN_CTRL_MESSAGE_HEADER_SIZE 8

// Message types of the control channel.
typedef enum {
  VEXLIN_CTRL_DISPLAY_STATE = 0x01,
  VEXLIN_CTRL_LOGIN_PIN_REQUEST = 0x04,
  VEXLIN_CTRL_LOGIN = 0x05,
  VEXLIN_CTRL_KEYBOARD_ENABLE = 0x0d,
  VEXLIN_CTRL_HAPTICPAD_FEATURES = 0x11,
  VEXLIN_CTRL_HAPTICPAD_SWITCH = 0x13,
  VEXLIN_CTRL_GOTO_HOME = 0x14,
  VEXLIN_CTRL_PROHIBITED_CONTENT = 0x16,
  VEXLIN_CTRL_KEYBOARD_ENABLED = 0x20,
  VEXLIN_CTRL_KEYBOARD_OPEN = 0x21,
  VEXLIN_CTRL_KEYBOARD_CLOSE_REMOTE = 0x22,
  VEXLIN_CTRL_KEYBOARD_TEXT = 0x23,
  VEXLIN_CTRL_KEYBOARD_TEXT_CHANGE = 0x24,
  VEXLIN_CTRL_KEYBOARD_ACCEPT = 0x25,
  VEXLIN_CTRL_MIC_CONNECT = 0x30,
  VEXLIN_CTRL_SESSION_ID = 0x33,
  VEXLIN_CTRL_SWITCH_ACK = 0x34,
  VEXLIN_CTRL_MIC_TOGGLE = 0x36,
  VEXLIN_CTRL_GOTO_BED = 0x50,
  VEXLIN_CTRL_HEARTBEAT_REQUEST = 0xfe,
  VEXLIN_CTRL_HEARTBEAT_REPLY = 0x1fe,
  VEXLIN_CTRL_FEATURES_END = 0x910,
  VEXLIN_CTRL_LOGIN_PIN_REPLY = 0x8004,
} VexlinCtrlMessageType;

typedef struct vexlin_ctrl_message_queue_t {
  struct vexlin_ctrl_message_queue_t *next;
  uint16_t type;
  uint8_t *payload;  // heap copy or null
  size_t payload_size;
} vexlin_ctrl_message_queue_t;

typedef struct vexlin_ctrl_t {
  struct vexlin_session_t *session;
  vexlin_thread_t thread;
  bool should_stop;  // notif_mutex
  bool login_pin_entered;  // notif_mutex
  uint8_t *login_pin;      // heap copy, zeroed before it is freed; notif_mutex
  size_t login_pin_size;
  vexlin_ctrl_message_queue_t *send_queue;  // notif_mutex
  vexlin_stop_pipe_t stop_pipe;   // cancels connects and sends
  vexlin_stop_pipe_t notif_pipe;  // wakes the thread: queued messages, an entered PIN, stop
  vexlin_mutex_t notif_mutex;
  bool login_pin_requested;    // notif_mutex
  bool display_off_announced;  // notif_mutex
  bool display_blocked;        // notif_mutex
  vexlin_socket_t sock;
  uint8_t recv_buf[VEXLIN_CTRL_RECV_BUF_SIZE];  // notif_mutex
  size_t recv_buf_size;
  uint64_t crypt_counter_local;   // send_mutex
  uint64_t crypt_counter_remote;  // the control thread only
  uint32_t keyboard_text_counter;  // notif_mutex

  vexlin_mutex_t send_mutex;
  bool features_sent;  // send_mutex: the feature messages go out once per session
} vexlin_ctrl_t;

VexlinErrorCode vexlin_ctrl_init(vexlin_ctrl_t *ctrl, struct vexlin_session_t *session);
VexlinErrorCode vexlin_ctrl_start(vexlin_ctrl_t *ctrl);
VexlinErrorCode vexlin_ctrl_stop(vexlin_ctrl_t *ctrl);
VexlinErrorCode vexlin_ctrl_join(vexlin_ctrl_t *ctrl);
void vexlin_ctrl_fini(vexlin_ctrl_t *ctrl);

// Queues a copy of the message for the control thread; 4 on memory failure.
VexlinErrorCode vexlin_ctrl_send_message(vexlin_ctrl_t *ctrl, uint16_t type, const uint8_t *payload,
                                         size_t payload_size);
VexlinErrorCode vexlin_ctrl_goto_bed(vexlin_ctrl_t *ctrl);
VexlinErrorCode vexlin_ctrl_keyboard_set_text(vexlin_ctrl_t *ctrl, const char *text);
VexlinErrorCode vexlin_ctrl_keyboard_accept(vexlin_ctrl_t *ctrl);
VexlinErrorCode vexlin_ctrl_keyboard_reject(vexlin_ctrl_t *ctrl);
// Copies the PIN (nothing happens when the copy fails) for the control thread to send.
void vexlin_ctrl_set_login_pin(vexlin_ctrl_t *ctrl, const uint8_t *pin, size_t pin_size);

// Sent at once on the calling thread.
VexlinErrorCode vexlin_ctrl_goto_home(vexlin_ctrl_t *ctrl);
VexlinErrorCode vexlin_ctrl_connect_microphone(vexlin_ctrl_t *ctrl);
// `muted` is the state before the toggle: true sends "unmute".
VexlinErrorCode vexlin_ctrl_toggle_microphone(vexlin_ctrl_t *ctrl, bool muted);

// The session thread's fallback when the console sent no session id in time.
VexlinErrorCode vexlin_ctrl_set_fallback_session_id(vexlin_ctrl_t *ctrl);
// The feature switches, once per session (later calls return 0 and send nothing).
VexlinErrorCode vexlin_ctrl_send_feature_messages(vexlin_ctrl_t *ctrl);
