// The stream transport: one UDP connection to the console over a tunnel flow, with its
// handshake (init, init ack, cookie, cookie ack), reliable messages in data chunks with
// cumulative acknowledgements, MAC protection once the stream ciphers exist, the console's
// audio, haptics and video packets, and the typed packets and gateway datagrams the client
// sends. The receive thread "Vexlin Takion" runs the handshake, every receive, the MAC checks,
// the event callback and the data acks; senders run on their callers' threads. Over a tunnel
// flow that hands its datagrams on (privatesocket.h), once the ciphers are installed (at once on
// a connection without them), the tunnel's receive thread takes that part ("direct mode"): it
// checks and handles each datagram at the end of its receive batch, and the receive thread
// keeps only the timers (the reorder gap's deadline, a datagram left queued) until the stop or
// the flow's end, which the flow's worker tells it at once.
//
// Locks:
// - `gkcrypt_local_mutex` (recursive) guards `gkcrypt_local`, `key_pos_local`, every use of the
//   local cipher and the gateway fields (`gateway_key_share`, `gateway_key_share_remaining`,
//   `gateway_frame_counter`). The feedback and microphone senders hold it across their send.
// - `seq_num_local_mutex` guards `seq_num_local`, `send_buffer_active` and `send_buffer_pending`; taken after
//   `gkcrypt_local_mutex` is released (a message's key position is reserved before its TSN).
//   It may be held while calling into the send buffer, whose own lock comes after it.
// - `gkcrypt_remote`, the data and audio/video queues, the postponed packets, the pressure
//   fields, `key_state` and the pools belong to the receive thread until direct mode starts;
//   from then until it ends they belong to whichever thread holds `direct_mutex`: the tunnel's
//   receive thread for each datagram, the receive thread for its timers. The event callback
//   (the stream connection's, and through it the video, audio and haptics receivers) then runs
//   on the tunnel's receive thread too (on the receive thread for video a skipped gap lets
//   through), always under `direct_mutex`, and must not wait for anything the tunnel's thread
//   does (a datagram, a tunnel event); the handshake's events, the ones before the ciphers and
//   DISCONNECTED stay on the receive thread. `direct_wake_us` is guarded by
//   `direct_mutex`; `direct_cond` wakes the receive thread's timed wait.
// - Order: the flow's direct reader lock (held by the tunnel thread around each call, and by the
//   flow's worker around the call that tells of the flow's end), then
//   `direct_mutex`, then the callback's own locks and the send locks above; the sends go into the
//   tunnel (Flow::Write, the WireGuard send path), which take no lock the tunnel's receive thread
//   holds at a batch's end. `vexlin_takion_close` takes `direct_mutex` alone, so it is called
//   with none of the callback's locks held.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

#include "vexlin/common.h"
#include "feedback.h"
#include "gkcrypt.h"
#include "vexlin/log.h"
#include "reorderqueue.h"
#include "vexlin/sock.h"
#include "vexlin/stoppipe.h"
#include "streamsend.h"
#include "takion_av_packet.h"
#include "takionsendbuffer.h"
#include "vexlin/thread.h"

struct vexlin_rudp_t;

// Receive window announced in init and data acks, and the socket's receive buffer size.
#define VEXLIN_TAKION_A_RWND 102400u
#define VEXLIN_TAKION_MAC_SIZE 4
#define VEXLIN_TAKION_POSTPONE_PACKETS_SIZE 32
#define VEXLIN_TAKION_DATA_QUEUE_SIZE_EXP 4  // 16 slots
#define VEXLIN_TAKION_AV_QUEUE_SIZE_EXP 6    // 64 slots
#define VEXLIN_TAKION_SEND_BUFFER_SIZE 16
#define VEXLIN_TAKION_HANDSHAKE_TRIES 3
#define VEXLIN_TAKION_HANDSHAKE_TIMEOUT_MS 5000
#define VEXLIN_TAKION_RECV_BUF_SIZE 1500
#define VEXLIN_TAKION_AV_GAP_TIMEOUT_US 15999
// Received datagram buffers and video reorder entries kept for reuse: room for every queue full.
#define VEXLIN_TAKION_POOL_SIZE 128

#define VEXLIN_TAKION_AV_FLAG_AUDIO_OFF (1u << 0)
#define VEXLIN_TAKION_AV_FLAG_VIDEO_OFF (1u << 1)

#define VEXLIN_TAKION_GATEWAY_KEY_SHARE_SIZE 60
#define VEXLIN_TAKION_GATEWAY_KEY_SHARE_COUNT 10
#define VEXLIN_TAKION_GATEWAY_FRAME_HEADER_SIZE 20
#define VEXLIN_TAKION_GATEWAY_FRAGMENT_SIZE 1024
#define VEXLIN_TAKION_GATEWAY_FRAME_MAX 65536

#define VEXLIN_TAKION_CONGESTION_PACKET_SIZE 15
#define VEXLIN_TAKION_FEEDBACK_HEADER_SIZE 12

typedef enum {
  VEXLIN_TAKION_PACKET_TYPE_CONTROL = 0,
  VEXLIN_TAKION_PACKET_TYPE_FEEDBACK_HISTORY = 1,
  VEXLIN_TAKION_PACKET_TYPE_VIDEO = 2,
  VEXLIN_TAKION_PACKET_TYPE_AUDIO = 3,
  VEXLIN_TAKION_PACKET_TYPE_HANDSHAKE = 4,  // not used
  VEXLIN_TAKION_PACKET_TYPE_CONGESTION = 5,
  VEXLIN_TAKION_PACKET_TYPE_FEEDBACK_STATE = 6,
} VexlinTakionPacketType;

typedef enum {
  VEXLIN_TAKION_CHUNK_TYPE_DATA = 0,
  VEXLIN_TAKION_CHUNK_TYPE_INIT = 1,
  VEXLIN_TAKION_CHUNK_TYPE_INIT_ACK = 2,
  VEXLIN_TAKION_CHUNK_TYPE_DATA_ACK = 3,
  VEXLIN_TAKION_CHUNK_TYPE_COOKIE = 10,
  VEXLIN_TAKION_CHUNK_TYPE_COOKIE_ACK = 11,
} VexlinTakionChunkType;

typedef enum {
  VEXLIN_TAKION_EVENT_TYPE_CONNECTED = 0,
  VEXLIN_TAKION_EVENT_TYPE_DISCONNECTED = 1,
  VEXLIN_TAKION_EVENT_TYPE_DATA = 2,
  VEXLIN_TAKION_EVENT_TYPE_DATA_ACK = 3,
  VEXLIN_TAKION_EVENT_TYPE_AV = 4,
} VexlinTakionEventType;

// Pointers are valid only during the callback.
typedef struct vexlin_takion_event_t {
  VexlinTakionEventType type;
  union {
    struct {
      uint8_t data_type;
      uint8_t *buf;
      size_t buf_size;
    } data;
    struct {
      uint32_t seq_num;
    } data_ack;
    vexlin_takion_av_packet_t *av;
  };
} vexlin_takion_event_t;

typedef void (*vexlin_takion_cb_t)(vexlin_takion_event_t *event, void *user);

typedef struct vexlin_takion_connect_info_t {
  vexlin_log_t *log;
  struct sockaddr *sa;  // IPv4 with the port set
  uint32_t sa_len;
  bool ip_dontfrag;
  vexlin_takion_cb_t cb;
  void *cb_user;
  uint32_t av_flags;  // VEXLIN_TAKION_AV_FLAG_*
  bool enable_crypt;
  uint8_t protocol_version;  // 7, 9 or 12
  bool close_socket_on_end;
  uint64_t tunnel_handle;  // never 0
  // How long the receive thread sleeps in direct mode while no reorder gap waits; 0: one second.
  // Tests lengthen it, so that a gap's deadline is kept only by the wake-up its gap brings.
  uint64_t direct_idle_wait_us;
} vexlin_takion_connect_info_t;

typedef VexlinErrorCode (*vexlin_takion_av_packet_parse_t)(vexlin_takion_av_packet_t *packet,
                                                           vexlin_key_state_t *key_state, uint8_t *buf,
                                                           size_t buf_size);

typedef struct vexlin_takion_postponed_packet_t {
  uint8_t *buf;
  size_t buf_size;
} vexlin_takion_postponed_packet_t;

typedef struct vexlin_takion_t {
  vexlin_log_t *log;
  uint8_t protocol_version;
  uint32_t av_flags;
  bool enable_crypt;

  vexlin_takion_postponed_packet_t *postponed_packets;  // created at the first postponement
  size_t postponed_packets_size;
  size_t postponed_packets_count;

  vexlin_gkcrypt_t *gkcrypt_local;  // borrowed; set when BANG is handled
  uint64_t key_pos_local;
  uint8_t gateway_key_share[VEXLIN_TAKION_GATEWAY_KEY_SHARE_SIZE];  // zero when none is pending
  uint32_t gateway_key_share_remaining;
  uint32_t gateway_frame_counter;  // last frame sent, 0 before the first
  uint64_t pressure_check_time_us;
  uint64_t dropped_packets_seen;
  vexlin_mutex_t gkcrypt_local_mutex;
  uint64_t recv_dropped_packets;  // datagrams and chunks from the console that were dropped (atomic)
  // When the last datagram from the console that passed its checks arrived, on the platform
  // clock; the connect's time before the first one (atomic, relaxed: a single stamp).
  uint64_t last_receive_us;

  vexlin_gkcrypt_t *gkcrypt_remote;  // borrowed; while set every received packet is MAC-checked

  vexlin_reorder_queue_t data_queue;
  vexlin_reorder_queue_t av_queue;
  bool av_queue_created;
  uint64_t av_gap_since_us;
  uint64_t av_gap_begin;

  vexlin_takion_send_buffer_t send_buffer;
  bool send_buffer_active;    // between the handshake and the end of the receive thread
  size_t send_buffer_pending;  // messages that hold a TSN and are not yet in the send buffer

  vexlin_takion_cb_t cb;
  void *cb_user;
  vexlin_socket_t sock;
  vexlin_thread_t thread;
  vexlin_stop_pipe_t stop_pipe;
  // Direct mode: the lock of the receive state, the receive thread's wake-up, and when its
  // timed wait ends (platform clock, us; 0 outside direct mode) so that the tunnel thread wakes
  // it only for a gap whose deadline comes earlier.
  vexlin_mutex_t direct_mutex;
  vexlin_cond_t direct_cond;
  uint64_t direct_wake_us;
  uint64_t direct_idle_wait_us;
  uint32_t tag_local;
  uint32_t tag_remote;
  bool close_socket_on_end;

  uint32_t seq_num_local;  // TSN of the next data chunk
  vexlin_mutex_t seq_num_local_mutex;

  uint32_t a_rwnd;
  vexlin_takion_av_packet_parse_t av_packet_parse;
  vexlin_key_state_t key_state;

  // Buffers of VEXLIN_TAKION_RECV_BUF_SIZE bytes for received datagrams and the entries of the
  // video reorder queue, given back when their packet is done, so that a steady stream
  // allocates nothing.
  void *packet_pool[VEXLIN_TAKION_POOL_SIZE];
  size_t packet_pool_count;
  void *av_entry_pool[VEXLIN_TAKION_POOL_SIZE];
  size_t av_entry_pool_count;
} vexlin_takion_t;

// Connection.
VexlinErrorCode vexlin_takion_connect(vexlin_takion_t *takion, const vexlin_takion_connect_info_t *info,
                                      struct vexlin_rudp_t *rudp);
// Not from the callback, nor while holding a lock the callback takes (it waits for a callback
// that runs on the tunnel's receive thread).
void vexlin_takion_close(vexlin_takion_t *takion);
// Datagrams and data chunks from the console dropped so far: short, truncated, malformed,
// wrong MAC, duplicate or out of the window. Any thread; what the receive thread did with a
// packet before counting it is visible to whoever reads the count.
uint64_t vexlin_takion_dropped_packets(const vexlin_takion_t *takion);
// When the console was last heard from (microseconds on the platform clock): the arrival of its
// last datagram that passed the MAC check, or the connect's time before the first. Any thread.
uint64_t vexlin_takion_last_receive_us(const vexlin_takion_t *takion);
// Installs the stream ciphers (on the receive thread, while BANG is handled).
void vexlin_takion_set_crypt(vexlin_takion_t *takion, vexlin_gkcrypt_t *local, vexlin_gkcrypt_t *remote);

// Sending.
VexlinErrorCode vexlin_takion_send_raw(vexlin_takion_t *takion, const uint8_t *buf, size_t buf_size);
VexlinErrorCode vexlin_takion_send(vexlin_takion_t *takion, uint8_t *buf, size_t buf_size, uint64_t key_pos);
VexlinErrorCode vexlin_takion_send_message_data(vexlin_takion_t *takion, uint8_t chunk_flags, uint16_t channel,
                                                const uint8_t *buf, size_t buf_size, uint32_t *seq_num);
VexlinErrorCode vexlin_takion_send_message_data_cont(vexlin_takion_t *takion, uint8_t chunk_flags,
                                                     uint16_t channel, const uint8_t *buf, size_t buf_size,
                                                     uint32_t *seq_num);
VexlinErrorCode vexlin_takion_crypt_advance_key_pos(vexlin_takion_t *takion, size_t data_size, uint64_t *key_pos);

// The MAC rule applied in place; a null cipher leaves the MAC field zero.
VexlinErrorCode vexlin_takion_packet_mac(vexlin_gkcrypt_t *crypt, uint8_t *buf, size_t buf_size, uint64_t key_pos,
                                         uint8_t *mac_out, uint8_t *mac_old_out);
// Offsets of the key position and MAC fields of a packet type, -1 for none.
int vexlin_takion_packet_type_key_pos_offset(uint8_t type);
int vexlin_takion_packet_type_mac_offset(uint8_t type);

// Audio and video packets.
VexlinErrorCode vexlin_takion_v7_av_packet_parse(vexlin_takion_av_packet_t *packet, vexlin_key_state_t *key_state,
                                                 uint8_t *buf, size_t buf_size);
VexlinErrorCode vexlin_takion_v9_av_packet_parse(vexlin_takion_av_packet_t *packet, vexlin_key_state_t *key_state,
                                                 uint8_t *buf, size_t buf_size);
VexlinErrorCode vexlin_takion_v12_av_packet_parse(vexlin_takion_av_packet_t *packet, vexlin_key_state_t *key_state,
                                                  uint8_t *buf, size_t buf_size);
VexlinErrorCode vexlin_takion_v7_av_packet_format_header(uint8_t *buf, size_t buf_size, size_t *header_size_out,
                                                         const vexlin_takion_av_packet_t *packet);

// Typed packets and gateway datagrams. The feedback sender and congestion control reach the
// congestion and feedback senders through thin adapters (vexlin/streamsend.h).
typedef struct vexlin_takion_congestion_packet_t {
  uint16_t word_0;  // first word of the congestion controller
  uint16_t received;
  uint16_t lost;
} vexlin_takion_congestion_packet_t;

VexlinErrorCode vexlin_takion_send_congestion(vexlin_takion_t *takion, const vexlin_takion_congestion_packet_t *packet);
VexlinErrorCode vexlin_takion_send_feedback_history(vexlin_takion_t *takion, uint16_t seq_num, const uint8_t *payload,
                                                    size_t payload_size);
// Formats the state as the version 9 or version 12 body, after the transport's version.
VexlinErrorCode vexlin_takion_send_feedback_state(vexlin_takion_t *takion, uint16_t seq_num,
                                                  const vexlin_feedback_state_t *feedback_state);

// The send seam of the feedback sender and congestion control over this transport's senders.
vexlin_stream_send_t vexlin_takion_stream_send(vexlin_takion_t *takion);

void vexlin_takion_format_congestion(uint8_t *buf, const vexlin_takion_congestion_packet_t *packet,
                                     uint64_t key_pos);
// The feedback state packet with a body the caller formatted (25 bytes in the version 9 form,
// 28 in the version 12 form); vexlin_takion_send_feedback_state formats it from the state.
VexlinErrorCode vexlin_takion_send_feedback_state_body(vexlin_takion_t *takion, uint16_t seq_num,
                                                       const uint8_t *body, size_t body_size);
VexlinErrorCode vexlin_takion_send_mic_packet(vexlin_takion_t *takion, uint8_t *buf, size_t buf_size, bool ext);
VexlinErrorCode vexlin_takion_send_gateway_frame(vexlin_takion_t *takion, const uint8_t *jpeg, size_t jpeg_size,
                                                 uint16_t width, uint16_t height);
// Arms the key-share datagram ("ZTINPUT1") for the next ten carrying sends.
void vexlin_takion_arm_gateway_key_share(vexlin_takion_t *takion, const uint8_t handshake_key[16],
                                         const uint8_t ecdh_secret[32]);
