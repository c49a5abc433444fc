// The stream connection: the last stage of a core session. It creates the audio, haptics and
// video receivers, connects the stream transport to the console's UDP port 9296, sends BIG with
// the launch specification, takes BANG and installs the stream ciphers, takes STREAMINFO (the
// codec headers go to the video receiver, the audio header to the audio receiver), enables
// controller and microphone input, starts congestion control and the feedback sender, raises the
// "connected" event and sends a heartbeat every 1000 ms until it is stopped, the console
// disconnects or nothing has come from the console for the silence limit. While it runs it
// dispatches what the console sends: control messages, rumble, pad information, trigger effects
// and the encrypted audio, haptics and video packets.
//
// Threads: `vexlin_stream_connection_run` runs on the session thread; the transport's callback
// runs on the transport's thread "Vexlin Takion"; stop, the IDR request and the quality getter
// may be called from any thread.
//
// Locks: `state_mutex` guards `state`, the four flags, the early STREAMINFO copy, the
// disconnect reason and the receivers; the run holds it except inside its waits, while raising
// "connected" and during the final close. The feedback-sender lock is the session's controller
// lock (`session->controller_mutex`); it guards the feedback sender and `feedback_sender_active`.
// `quality_mutex` guards the quality snapshot, the IDR time and the measured video bytes and is
// never held with another lock of this file. `idr_wait_pending` is atomic and takes no lock. Order: `state_mutex`, then the controller lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

#include "vexlin/common.h"
#include "congestioncontrol.h"
#include "vexlin/controller.h"
#include "feedbacksender.h"
#include "gkcrypt.h"
#include "vexlin/log.h"
#include "vexlin/packetstats.h"
#include "vexlin/streamquality.h"
#include "takion.h"
#include "vexlin/thread.h"
#include "vantro_console_ports.h"

#define VEXLIN_STREAM_CONNECTION_PORT VANTRO_CONSOLE_STREAM_PORT
#define VEXLIN_STREAM_CONNECTION_WAIT_MS 5000
#define VEXLIN_STREAM_CONNECTION_HEARTBEAT_MS 1000
// A console that sent nothing that passed the transport's checks for this long is gone: the
// stream ends as a failure, so that the session does not go on "connected" without a console.
#define VEXLIN_STREAM_CONNECTION_SILENCE_LIMIT_MS 10000
#define VEXLIN_STREAM_CONNECTION_IDR_INTERVAL_MS 1000
#define VEXLIN_STREAM_CONNECTION_DISCONNECT_REASON_MAX 255
// Bytes a BIG message costs beyond its payload in one datagram, and in the first piece of a split.
#define VEXLIN_STREAM_CONNECTION_BIG_OVERHEAD 76
// The microphone's audio header: 1 channel, 16 bits, 48000 Hz, 480 samples per frame.
#define VEXLIN_STREAM_CONNECTION_MIC_HEADER \
  { 0x01, 0x10, 0x00, 0x00, 0xBB, 0x80, 0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x00, 0x01 }

struct vexlin_session_t;
struct vexlin_audio_receiver_t;
struct vexlin_video_receiver_t;
struct vexlin_video_receiver_session_t;

typedef enum {
  STREAM_CONNECTION_STATE_IDLE = 0,
  STREAM_CONNECTION_STATE_TAKION_CONNECT = 1,
  STREAM_CONNECTION_STATE_EXPECT_BANG = 2,
  STREAM_CONNECTION_STATE_EXPECT_STREAMINFO = 3,
} VexlinStreamConnectionState;

typedef struct vexlin_stream_connection_t {
  struct vexlin_session_t *session;
  vexlin_log_t *log;
  vexlin_takion_t takion;
  uint8_t *ecdh_secret;  // 32 bytes, owned
  vexlin_gkcrypt_t *gkcrypt_local;   // index 2, owned
  vexlin_gkcrypt_t *gkcrypt_remote;  // index 3, owned
  uint8_t *streaminfo_early;  // a STREAMINFO that came before BANG was handled, owned
  size_t streaminfo_early_size;
  // The early copy was handled on the transport thread right after BANG; whether that finished
  // the STREAMINFO state (the run takes it over when it moves to that state).
  bool streaminfo_early_handled;
  bool streaminfo_early_finished;
  vexlin_packet_stats_t packet_stats;
  struct vexlin_audio_receiver_t *audio_receiver;  // owned while running
  struct vexlin_video_receiver_t *video_receiver;  // owned while running
  struct vexlin_audio_receiver_t *haptics_receiver;  // owned while running; no packet statistics
  struct vexlin_video_receiver_session_t *video_receiver_session;  // what the video receiver reads
  double packet_loss_max;
  uint8_t led_red, led_green, led_blue;
  uint8_t player_index;
  int haptic_intensity;   // 0 off, 1 strong, 2 medium, 3 weak; initially 1
  int trigger_intensity;  // same scale; initially 1
  vexlin_feedback_sender_t feedback_sender;
  vexlin_congestion_control_t congestion_control;
  bool feedback_sender_active;  // the session's controller lock
  vexlin_cond_t state_cond;
  vexlin_mutex_t state_mutex;
  vexlin_mutex_t quality_mutex;
  uint64_t idr_last_request_ms;  // 0: none yet
  // A key-frame wait asked for while `state_mutex` was busy: the transport thread marks the video
  // receiver with it before the next video packet (accessed atomically, no lock).
  bool idr_wait_pending;
  vexlin_stream_quality_snapshot_t quality;
  VexlinStreamConnectionState state;
  bool state_finished;
  bool should_stop;
  bool remote_disconnected;
  char *remote_disconnect_reason;  // owned
  // Why the stream cannot go on although the console answered (a codec the session did not ask
  // for), the quit reason's text; owned, null when nothing is wrong. A stream-connection failure
  // with a text is one that another attempt meets again: the client shows it, not recovers.
  char *failure_reason;
  double measured_bitrate_mbps;
  uint64_t bitrate_measure_time_us;
  uint64_t video_bytes;  // video payload bytes since the last measurement; quality_mutex
  bool congestion_started;
} vexlin_stream_connection_t;

// Prepares the structure; on failure everything made so far is destroyed again.
VexlinErrorCode vexlin_stream_connection_init(vexlin_stream_connection_t *connection, struct vexlin_session_t *session,
                                              double packet_loss_max);
VexlinErrorCode vexlin_stream_connection_fini(vexlin_stream_connection_t *connection);
// Runs the whole stream: 0 when it ended normally, 14 after a stop, 10 after the console
// disconnected (its reason in `remote_disconnect_reason`), 15 when the console fell silent,
// otherwise the failing step's code.
// `rudp` must be null (it is handed to the transport, which refuses it).
VexlinErrorCode vexlin_stream_connection_run(vexlin_stream_connection_t *connection, void *rudp);
VexlinErrorCode vexlin_stream_connection_stop(vexlin_stream_connection_t *connection);
// Copies the quality snapshot; does nothing when either argument is null.
void vexlin_stream_connection_get_quality(vexlin_stream_connection_t *connection,
                                          vexlin_stream_quality_snapshot_t *out);
// Hands a controller state to the feedback sender while it is active. The caller holds the
// session's controller lock.
void vexlin_stream_connection_controller_state_locked(vexlin_stream_connection_t *connection,
                                                      const vexlin_controller_state_t *state);

// Asks the console for an IDR frame; a request within 999 ms of the previous one sends nothing
// and returns 0.
VexlinErrorCode vexlin_stream_connection_send_idr_request(vexlin_stream_connection_t *connection);
VexlinErrorCode vexlin_stream_connection_send_corrupt_frame(vexlin_stream_connection_t *connection, uint16_t first,
                                                     uint16_t last);
// Sends an encoded message as BIG goes out: whole when it fits the smaller MTU, else in pieces.
VexlinErrorCode vexlin_stream_connection_send_split(vexlin_stream_connection_t *connection, const uint8_t *buf, size_t size);
// The transport's callback.
void vexlin_stream_connection_takion_cb(vexlin_takion_event_t *event, void *user);
