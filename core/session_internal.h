// The session's own record, for the core's components that work on it (control channel,
// session request, connection test, stream connection, receivers) and for tests that drive a
// session's parts directly. Owners outside the core hold a vexlin_session_t pointer only.
//
// Locks: `state_mutex` guards the state flags, `login_pin`/`login_pin_size`, `quit_reason`,
// `quit_reason_str` and `session_id`; `state_cond` carries every change of them. The session
// thread holds `state_mutex` except inside its condition waits, around the session request's
// network calls, around the fallback session id and around the stream connection run. The
// controller lock (`controller_mutex`, shared with the stream connection's feedback sender)
// guards the controller state; the two are never held together. The control channel's locks
// come after `state_mutex` (see ctrl.h); the session thread hands a login PIN to the control
// channel without `state_mutex`, because the control thread takes it under its own lock.
#pragma once
#include <netdb.h>

#include "ctrl.h"
#include "ecdh.h"
#include "rpcrypt.h"
#include "vexlin/session.h"
#include "vexlin/stoppipe.h"
#include "streamconnection.h"
#include "vexlin/thread.h"

struct vexlin_session_t {
  bool gen5;
  struct addrinfo *addrinfos;          // resolved from the host, owned
  struct addrinfo *selected_addrinfo;  // the entry the session request connected to
  char hostname[VEXLIN_SESSION_HOSTNAME_SIZE];  // that address as numeric text, or "unknown"

  char regist_key[VEXLIN_SESSION_AUTH_SIZE];
  uint8_t morning[VEXLIN_SESSION_AUTH_SIZE];
  uint8_t did[VEXLIN_SESSION_DID_SIZE];

  vexlin_connect_video_profile_t video_profile;  // the control channel may lower it
  bool adaptive_stream;
  uint32_t audio_video_disabled;
  bool enable_keyboard;
  bool enable_hapticpad;
  uint8_t consolenet_account_id[VEXLIN_CONSOLENET_ACCOUNT_ID_SIZE];
  bool idr_on_fec_failure;
  bool gateway_frames;
  uint64_t tunnel_handle;

  VexlinTarget target;
  uint8_t nonce[VEXLIN_SESSION_AUTH_SIZE];
  vexlin_rpcrypt_t rpcrypt;
  char session_id[VEXLIN_SESSION_ID_SIZE];  // from the control channel; state_mutex
  uint8_t handshake_key[VEXLIN_SESSION_AUTH_SIZE];

  // The connection test's results and the stream transport's Don't Fragment choice.
  uint32_t mtu_in;
  uint32_t mtu_out;
  uint64_t rtt_us;
  bool dont_fragment;

  vexlin_ecdh_t ecdh;  // created by the session thread just before the stream connection

  VexlinQuitReason quit_reason;  // state_mutex
  char *quit_reason_str;         // heap text or null; state_mutex

  vexlin_event_cb_t event_cb;
  void *event_cb_user;
  // Installed by the owner after init and before start; the receivers call them (vexlin/audioreceiver.h).
  vexlin_audio_sink_t audio_sink;
  vexlin_audio_sink_t haptics_sink;
  // Installed like the sinks; the video receiver hands it every complete frame.
  vexlin_video_sample_callback_t video_sample_cb;
  void *video_sample_cb_user;
  vexlin_display_sink_t display_sink;

  vexlin_thread_t session_thread;
  vexlin_cond_t state_cond;
  vexlin_mutex_t state_mutex;
  vexlin_stop_pipe_t stop_pipe;

  // State flags, all guarded by state_mutex and signalled on state_cond.
  bool auto_regist;
  bool should_stop;
  bool ctrl_failed;
  bool ctrl_session_id_received;
  bool ctrl_login_pin_requested;
  bool login_pin_entered;
  bool consolenet_regist_succeeded;
  bool stream_connection_switch_received;

  uint8_t *login_pin;  // heap copy, zeroed before it is freed; state_mutex
  size_t login_pin_size;

  vexlin_ctrl_t ctrl;

  struct vexlin_holepunch_session_t *holepunch_session;  // always null here
  void *rudp;                                            // always null here

  vexlin_log_t *log;  // borrowed

  // The controller lock; the stream connection's feedback sender shares it.
  vexlin_mutex_t controller_mutex;
  vexlin_controller_state_t controller_state;  // the latest state handed in; controller_mutex

  // The stream on UDP 9296; its feedback-sender lock is controller_mutex.
  vexlin_stream_connection_t stream_connection;
};

// Sets up a session in storage of the caller's (vexlin_session_new and tests use it).
// 11 for a zero tunnel handle, a holepunch session or auto_regist (session untouched);
// 2 when the host is not a numeric address; else the first failing step's code.
VexlinErrorCode vexlin_session_init(vexlin_session_t *session, const vexlin_connect_info_t *connect_info,
                                    vexlin_log_t *log);
// Releases what init set up; the storage stays the caller's. The session thread must have been
// joined. A null session is allowed.
void vexlin_session_fini(vexlin_session_t *session);
