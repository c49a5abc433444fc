// The stream connection: the run (BIG, the waits for BANG and STREAMINFO, the connected state
// with its heartbeats, the disconnect), the receivers and the senders. The run executes on the
// session thread; what the console sends is handled in streamconnection_messages.cpp on
// "Vexlin Takion". See vexlin/streamconnection.h for the locks.
#include "streamconnection.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <openssl/crypto.h>

#include "vexlin/audio.h"
#include "audioreceiver.h"
#include "ecdh.h"
#include "launchspec.h"
#include "protobuf.h"
#include "session_internal.h"
#include "videoreceiver.h"
#include "streamconnection_internal.h"

using namespace vexlin_stream_connection_layout;

namespace {

// Drives one stream from the transport's handshake to its teardown on a thread that mostly sleeps.
// A stage that expects an answer sets the state, clears state_finished and waits on state_cond
// until this predicate sees the answer handled, a stop or a remote disconnect. The stages share
// one error code; a stage that returns false skips the later ones, and the teardown still runs.
// Outgoing messages follow one pattern: a zeroed protobuf message is encoded into a fixed stack
// buffer and handed to the transport.
bool pred_state(void *user) {
  auto *c = static_cast<vexlin_stream_connection_t *>(user);
  return c->state_finished || c->should_stop || c->remote_disconnected;
}

// ---- the video receiver's hooks --------------------------------------------------------------

VexlinErrorCode video_report_corrupt(void *user, uint16_t first, uint16_t last) {
  return vexlin_stream_connection_send_corrupt_frame(static_cast<vexlin_stream_connection_t *>(user), first, last);
}

VexlinErrorCode video_request_idr(void *user) {
  return vexlin_stream_connection_send_idr_request(static_cast<vexlin_stream_connection_t *>(user));
}

void video_fec_failure(void *user, uint16_t frame_index, bool idr_requested) {
  auto *c = static_cast<vexlin_stream_connection_t *>(user);
  vexlin_event_t event{};
  event.type = VEXLIN_EVENT_FEC_FAILURE;
  event.fec_failure.frame_index = frame_index;
  event.fec_failure.idr_requested = idr_requested;
  vexlin_session_send_event(c->session, &event);
}

// ---- the receivers ---------------------------------------------------------------------------

void destroy_receivers(vexlin_stream_connection_t *c, bool lock) {
  // The lock is taken anew for each receiver, and each pointer is nulled before the unlock, so
  // another thread holding state_mutex finds either a live receiver or null. create_receivers
  // passes false because its caller already holds state_mutex.
  if (lock) vexlin_mutex_lock(&c->state_mutex);
  if (c->video_receiver) {
    vexlin_video_receiver_fini(c->video_receiver);
    free(c->video_receiver);
    c->video_receiver = nullptr;
  }
  // Freed after the receiver, which was initialized with a pointer to it. It stands outside the
  // condition because create_receivers can fail with this block allocated and no receiver.
  free(c->video_receiver_session);
  c->video_receiver_session = nullptr;
  if (lock) vexlin_mutex_unlock(&c->state_mutex);
  if (lock) vexlin_mutex_lock(&c->state_mutex);
  if (c->haptics_receiver) {
    vexlin_audio_receiver_fini(c->haptics_receiver);
    free(c->haptics_receiver);
    c->haptics_receiver = nullptr;
  }
  if (lock) vexlin_mutex_unlock(&c->state_mutex);
  if (lock) vexlin_mutex_lock(&c->state_mutex);
  if (c->audio_receiver) {
    vexlin_audio_receiver_fini(c->audio_receiver);
    free(c->audio_receiver);
    c->audio_receiver = nullptr;
  }
  if (lock) vexlin_mutex_unlock(&c->state_mutex);
}

// Under state_mutex. 1 (logged) when a receiver cannot be made; what exists is destroyed.
VexlinErrorCode create_receivers(vexlin_stream_connection_t *c) {
  vexlin_session_t *s = c->session;
  c->audio_receiver = static_cast<vexlin_audio_receiver_t *>(calloc(1, sizeof(vexlin_audio_receiver_t)));
  if (!c->audio_receiver || vexlin_audio_receiver_init(c->audio_receiver, s, &c->packet_stats) != VEXLIN_ERR_SUCCESS) {
    // No memory and a failed init share this path: free accepts null, and fini is left out because
    // init did not succeed.
    free(c->audio_receiver);
    c->audio_receiver = nullptr;
    VEXLIN_LOGE(c->log, "StreamConnection failed to initialize Audio Receiver");
    return VEXLIN_ERR_UNKNOWN;
  }
  c->haptics_receiver = static_cast<vexlin_audio_receiver_t *>(calloc(1, sizeof(vexlin_audio_receiver_t)));
  // Audio and video count into the packet_stats that congestion control is given; haptics get null
  // and stay out of those numbers.
  if (!c->haptics_receiver || vexlin_audio_receiver_init(c->haptics_receiver, s, nullptr) != VEXLIN_ERR_SUCCESS) {
    free(c->haptics_receiver);
    c->haptics_receiver = nullptr;
    VEXLIN_LOGE(c->log, "StreamConnection failed to initialize Haptics Receiver");
    destroy_receivers(c, false);
    return VEXLIN_ERR_UNKNOWN;
  }
  c->video_receiver_session =
      static_cast<vexlin_video_receiver_session_t *>(calloc(1, sizeof(vexlin_video_receiver_session_t)));
  c->video_receiver = static_cast<vexlin_video_receiver_t *>(calloc(1, sizeof(vexlin_video_receiver_t)));
  if (!c->video_receiver_session || !c->video_receiver) {
    VEXLIN_LOGE(c->log, "StreamConnection failed to initialize Video Receiver");
    // The receiver is allocated but not initialized here. It is freed and nulled first, because
    // destroy_receivers would otherwise call fini on it.
    free(c->video_receiver);
    c->video_receiver = nullptr;
    destroy_receivers(c, false);
    return VEXLIN_ERR_UNKNOWN;
  }
  vexlin_video_receiver_session_t *vs = c->video_receiver_session;
  vs->log = c->log;
  vs->codec = s->video_profile.codec;
  vs->video_sample_cb = s->video_sample_cb;
  vs->video_sample_cb_user = s->video_sample_cb_user;
  vs->max_fps = s->video_profile.max_fps;
  vs->enable_idr_on_fec_failure = s->idr_on_fec_failure;
  vs->private_transport_handle = s->tunnel_handle;
  vs->report_corrupt_frames = video_report_corrupt;
  vs->request_idr = video_request_idr;
  // The hooks cast their user pointer back to the connection, so both user fields must hold c.
  vs->connection_user = c;
  vs->fec_failure_event = video_fec_failure;
  vs->event_user = c;
  vexlin_video_receiver_init(c->video_receiver, vs, &c->packet_stats);
  return VEXLIN_ERR_SUCCESS;
}

// ---- BIG ----------------------------------------------------------------------------------

VexlinErrorCode send_big(vexlin_stream_connection_t *c) {
  vexlin_session_t *s = c->session;
  vexlin_launch_spec_t spec{};
  spec.target = s->target;
  spec.mtu = s->mtu_in;
  // Whole milliseconds, rounded down: 12700 us becomes 12, and anything below 1000 us becomes 0.
  spec.rtt = static_cast<uint32_t>(s->rtt_us / 1000);
  spec.handshake_key = s->handshake_key;
  spec.width = s->video_profile.width;
  spec.height = s->video_profile.height;
  spec.max_fps = s->video_profile.max_fps;
  spec.codec = s->video_profile.codec;
  spec.bw_kbps_sent = s->video_profile.bitrate;
  spec.adaptive = s->adaptive_stream;

  char json[VEXLIN_LAUNCHSPEC_JSON_SIZE];
  const int json_len = vexlin_launchspec_format(json, sizeof json, &spec);
  if (json_len < 0) {
    VEXLIN_LOGE(c->log, "StreamConnection failed to format LaunchSpec json");
    return VEXLIN_ERR_UNKNOWN;
  }
  VEXLIN_LOGI(c->log, "quality_offered adaptive=%d json_bytes=%d", spec.adaptive ? 1 : 0, json_len);
  VEXLIN_LOGI(c->log, "stream_quality payload=requested_profile width=%u height=%u fps=%u bitrate_kbps=%u codec=%d",
              spec.width, spec.height, spec.max_fps, spec.bw_kbps_sent, static_cast<int>(spec.codec));

  char launch_spec[VEXLIN_LAUNCHSPEC_BASE64_SIZE];
  VexlinErrorCode err =
      vexlin_launchspec_seal(&s->rpcrypt, json, static_cast<size_t>(json_len), launch_spec, sizeof launch_spec);
  // This comes before err is examined, so that the plain text is wiped on the failing path too.
  OPENSSL_cleanse(json, sizeof json);  // it carries the handshake key
  if (err != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(c->log, err == VEXLIN_ERR_BUF_TOO_SMALL ? "StreamConnection failed to encode LaunchSpec as base64"
                                                        : "StreamConnection failed to encrypt LaunchSpec");
    return err;
  }

  uint8_t pub_key[kEcdhKeyBufSize];
  size_t pub_key_size = sizeof pub_key;
  uint8_t sig[kEcdhSigBufSize];
  size_t sig_size = sizeof sig;
  // Both sizes go in as the capacities of the buffers and are used below as the lengths of the key
  // and the signature.
  err = vexlin_ecdh_get_local_pub_key(&s->ecdh, pub_key, &pub_key_size, s->handshake_key, sig, &sig_size);
  if (err != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(c->log, "StreamConnection failed to get ECDH key and sig");
    return err;
  }

  // The encode callbacks read through these pointers only while the message is being encoded, so
  // the wrappers and the arrays behind them must live until the encode call below has returned.
  vexlin_pb_buf_t pub_key_buf{pub_key_size, pub_key};
  vexlin_pb_buf_t sig_buf{sig_size, sig};
  tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
  msg.type = VEXLIN_TAKION_MSG_BIG;
  msg.has_big_payload = true;
  msg.big_payload.client_version = c->takion.protocol_version;
  msg.big_payload.session_key = {{.encode = vexlin_pb_encode_string}, s->session_id};
  msg.big_payload.launch_spec = {{.encode = vexlin_pb_encode_string}, launch_spec};
  msg.big_payload.encrypted_key.funcs.encode = vexlin_pb_encode_zero_encrypted_key;
  msg.big_payload.ecdh_pub_key = {{.encode = vexlin_pb_encode_buf}, &pub_key_buf};
  msg.big_payload.ecdh_sig = {{.encode = vexlin_pb_encode_buf}, &sig_buf};
  uint8_t buf[kBigSize];
  size_t size = 0;
  if (!vexlin_stream_connection_encode(&msg, buf, sizeof buf, &size)) {
    VEXLIN_LOGE(c->log, "StreamConnection big protobuf encoding failed");
    return VEXLIN_ERR_UNKNOWN;
  }
  return vexlin_stream_connection_send_split(c, buf, size);
}

// Best effort: a failed encoding is logged and the send's result is dropped. What the run returns
// does not depend on whether this message went out.
void send_disconnect(vexlin_stream_connection_t *c) {
  tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
  msg.type = VEXLIN_TAKION_MSG_DISCONNECT;
  msg.has_disconnect_payload = true;
  msg.disconnect_payload.reason = {{.encode = vexlin_pb_encode_string}, const_cast<char *>("Client Disconnecting")};
  uint8_t buf[kDisconnectSize];
  size_t size = 0;
  if (!vexlin_stream_connection_encode(&msg, buf, sizeof buf, &size)) {
    VEXLIN_LOGE(c->log, "StreamConnection disconnect protobuf encoding failed");
    return;
  }
  VEXLIN_LOGI(c->log, "StreamConnection sending Disconnect");
  vexlin_stream_connection_send_whole(c, kChannelControl, buf, size);
}

// A heartbeat that cannot be sent is logged and does not end the stream; stream_until_end judges
// the connection by what arrives, not by what was sent.
void send_heartbeat(vexlin_stream_connection_t *c) {
  tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
  msg.type = VEXLIN_TAKION_MSG_HEARTBEAT;
  uint8_t buf[kHeartbeatSize];
  size_t size = 0;
  if (!vexlin_stream_connection_encode(&msg, buf, sizeof buf, &size)) {
    VEXLIN_LOGE(c->log, "StreamConnection heartbeat protobuf encoding failed");
    VEXLIN_LOGE(c->log, "StreamConnection failed to send heartbeat");
    return;
  }
  if (vexlin_stream_connection_send_whole(c, kChannelControl, buf, size) != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(c->log, "StreamConnection failed to send heartbeat");
    return;
  }
  VEXLIN_LOGV(c->log, "StreamConnection sent heartbeat");
}

// The console's address with the stream port, in a copy of our own (null without memory).
sockaddr *stream_address(const struct addrinfo *ai, socklen_t *len) {
  auto *sa = static_cast<sockaddr *>(malloc(ai->ai_addrlen));
  if (!sa) return nullptr;
  memcpy(sa, ai->ai_addr, ai->ai_addrlen);
  // The port sits in a different struct for each family and is stored in network byte order. An
  // address of another family keeps the port it came with.
  if (sa->sa_family == AF_INET)
    reinterpret_cast<sockaddr_in *>(sa)->sin_port = htons(VEXLIN_STREAM_CONNECTION_PORT);
  else if (sa->sa_family == AF_INET6)
    reinterpret_cast<sockaddr_in6 *>(sa)->sin6_port = htons(VEXLIN_STREAM_CONNECTION_PORT);
  *len = ai->ai_addrlen;
  return sa;
}

}  // namespace

// ---- public ---------------------------------------------------------------------------------

VexlinErrorCode vexlin_stream_connection_send_split(vexlin_stream_connection_t *c, const uint8_t *buf, size_t size) {
  // Example with both MTUs at 1454 and 4000 bytes to send: the first piece takes 1454 - 76 = 1378
  // bytes and leaves 2622. That is more than a piece of 1379, so one middle piece goes out and
  // leaves 1243, which travel as the last piece with kFlagsEnd.
  const vexlin_session_t *s = c->session;
  // Signed 64-bit values, so that an MTU below the overhead gives a negative first piece instead
  // of wrapping around.
  const int64_t m = static_cast<int64_t>(s->mtu_in < s->mtu_out ? s->mtu_in : s->mtu_out);
  const int64_t n = static_cast<int64_t>(size);
  const int64_t first = m - VEXLIN_STREAM_CONNECTION_BIG_OVERHEAD;
  // The same test as n <= first, because 26 + 50 is the overhead of 76. The split below therefore
  // has at least one byte left after the first piece. An empty message that passes the test counts
  // as sent.
  if (n + 26 <= m - 50) return n ? vexlin_stream_connection_send_whole(c, kChannelControl, buf, size) : VEXLIN_ERR_SUCCESS;
  // A negative length would turn into a huge size_t in the casts below.
  if (first <= 0) return VEXLIN_ERR_BUF_TOO_SMALL;  // a path too small for any piece

  // Continuation pieces carry one byte more than the first, which also holds the data type.
  const int64_t piece = first + 1;
  vexlin_takion_send_message_data(&c->takion, kFlagsMore, kChannelControl, buf, static_cast<size_t>(first), nullptr);
  int64_t offset = first;
  int64_t rest = n - first;
  // Stops while the remainder still fits one piece, so that the last piece (flags 1) always
  // goes out, also when the remainder is exactly a piece long.
  while (rest > piece) {
    vexlin_takion_send_message_data_cont(&c->takion, kFlagsMore, kChannelControl, buf + offset,
                                         static_cast<size_t>(piece), nullptr);
    offset += piece;
    rest -= piece;
  }
  return vexlin_takion_send_message_data_cont(&c->takion, kFlagsEnd, kChannelControl, buf + offset,
                                              static_cast<size_t>(rest), nullptr);
}

// Overwrites the whole struct before anything else, so it must not be called on a connection that
// still owns memory or locks: their pointers would be lost.
VexlinErrorCode vexlin_stream_connection_init(vexlin_stream_connection_t *c, vexlin_session_t *session,
                                              double packet_loss_max) {
  *c = vexlin_stream_connection_t{};
  c->session = session;
  c->log = session->log;
  c->packet_loss_max = packet_loss_max;
  c->bitrate_measure_time_us = vexlin_time_now_monotonic_us();
  c->haptic_intensity = VEXLIN_INTENSITY_STRONG;
  c->trigger_intensity = VEXLIN_INTENSITY_STRONG;

  VexlinErrorCode err = vexlin_mutex_init(&c->state_mutex, false);
  if (err != VEXLIN_ERR_SUCCESS) return err;
  err = vexlin_cond_init(&c->state_cond);
  if (err != VEXLIN_ERR_SUCCESS) goto error_state_mutex;
  err = vexlin_packet_stats_init(&c->packet_stats);
  if (err != VEXLIN_ERR_SUCCESS) goto error_state_cond;
  err = vexlin_mutex_init(&c->quality_mutex, false);
  if (err != VEXLIN_ERR_SUCCESS) goto error_packet_stats;
  // This mutex is made here and destroyed in fini, not along with the congestion control thread
  // that the run starts and stops.
  err = vexlin_mutex_init(&c->congestion_control.external_loss_mutex, false);
  if (err != VEXLIN_ERR_SUCCESS) goto error_quality_mutex;
  c->congestion_control.external_loss_enabled = true;
  c->state = STREAM_CONNECTION_STATE_IDLE;
  return VEXLIN_ERR_SUCCESS;

// The labels fall through, from the newest resource to the oldest. If quality_mutex cannot be
// made, the jump goes to error_packet_stats: the statistics, the condition and state_mutex are
// undone, and the mutex that failed is left alone.
error_quality_mutex:
  vexlin_mutex_fini(&c->quality_mutex);
error_packet_stats:
  vexlin_packet_stats_fini(&c->packet_stats);
error_state_cond:
  vexlin_cond_fini(&c->state_cond);
error_state_mutex:
  vexlin_mutex_fini(&c->state_mutex);
  return err;
}

// Takes no lock and destroys the mutexes, so the run must have returned and no other thread may
// still use the connection.
VexlinErrorCode vexlin_stream_connection_fini(vexlin_stream_connection_t *c) {
  free(c->remote_disconnect_reason);
  c->remote_disconnect_reason = nullptr;
  free(c->failure_reason);
  c->failure_reason = nullptr;
  free(c->streaminfo_early);
  c->streaminfo_early = nullptr;
  if (c->gkcrypt_remote) {
    vexlin_gkcrypt_fini(c->gkcrypt_remote);
    free(c->gkcrypt_remote);
    c->gkcrypt_remote = nullptr;
  }
  if (c->gkcrypt_local) {
    vexlin_gkcrypt_fini(c->gkcrypt_local);
    free(c->gkcrypt_local);
    c->gkcrypt_local = nullptr;
  }
  if (c->ecdh_secret) {
    // The secret is wiped before its memory goes back to the heap. OPENSSL_cleanse is used because
    // a plain memset just before free may be optimized away.
    OPENSSL_cleanse(c->ecdh_secret, VEXLIN_ECDH_SECRET_SIZE);
    free(c->ecdh_secret);
    c->ecdh_secret = nullptr;
  }
  // The run stops the thread it started, so this covers one that is still marked as started. It
  // must end before packet_stats, which it was given, is destroyed.
  if (c->congestion_control.thread_started) vexlin_congestion_control_stop(&c->congestion_control);
  c->congestion_control.external_loss_enabled = false;
  vexlin_mutex_fini(&c->congestion_control.external_loss_mutex);
  VexlinErrorCode err = vexlin_packet_stats_fini(&c->packet_stats);
  VexlinErrorCode e = vexlin_mutex_fini(&c->quality_mutex);
  // A failure does not cut the cleanup short. The last failure wins: if both the statistics and
  // state_mutex fail, the caller gets the code of state_mutex.
  if (e != VEXLIN_ERR_SUCCESS) err = e;
  e = vexlin_cond_fini(&c->state_cond);
  if (e != VEXLIN_ERR_SUCCESS) err = e;
  e = vexlin_mutex_fini(&c->state_mutex);
  if (e != VEXLIN_ERR_SUCCESS) err = e;
  return err;
}

namespace {

// ---- the run's stages ----------------------------------------------------------------------
//
// Run in order by vexlin_stream_connection_run, each with state_mutex held; each says what it
// waits for. One that returns false ends the run with *err; the run then undoes what the
// stages before it set up, in reverse.

// The transport's connect information: the console's stream address (owned by *sa, null over
// the reliable UDP) and our callback.
VexlinErrorCode takion_connect_info(vexlin_stream_connection_t *c, void *rudp, vexlin_takion_connect_info_t *info,
                                    sockaddr **sa) {
  vexlin_session_t *s = c->session;
  socklen_t sa_len = 0;
  *sa = nullptr;
  if (!rudp) {
    // An address is required only without rudp. On either error return *sa is null, so the caller
    // has nothing to free.
    if (!s->selected_addrinfo) return VEXLIN_ERR_INVALID_DATA;
    *sa = stream_address(s->selected_addrinfo, &sa_len);
    if (!*sa) return VEXLIN_ERR_MEMORY;
  }
  *info = vexlin_takion_connect_info_t{};
  info->log = c->log;
  // Borrowed: the run owns this copy and frees it after the transport is closed.
  info->sa = *sa;
  info->sa_len = sa_len;
  info->ip_dontfrag = s->dont_fragment;
  info->cb = vexlin_stream_connection_takion_cb;
  // The callback receives the connection itself, so c must stay valid until the run has closed the
  // transport.
  info->cb_user = c;
  info->av_flags = s->audio_video_disabled;
  info->enable_crypt = true;
  // VEXLIN_TARGET_GEN5_UNKNOWN itself already counts as the newer side and gets 12.
  info->protocol_version = s->target < VEXLIN_TARGET_GEN5_UNKNOWN ? 9 : 12;
  info->close_socket_on_end = true;
  info->tunnel_handle = s->tunnel_handle;
  return VEXLIN_ERR_SUCCESS;
}

// Starts the transport's connect; its receive thread runs the handshake.
bool connect_takion(vexlin_stream_connection_t *c, const vexlin_takion_connect_info_t *info, void *rudp,
                    VexlinErrorCode *err) {
  // The state is set before the connect, because the transport's callback depends on it. The run
  // holds state_mutex until its first wait, so a quick handshake cannot be recorded and then
  // overwritten here.
  c->state_finished = false;
  c->state = STREAM_CONNECTION_STATE_TAKION_CONNECT;
  c->streaminfo_early_handled = false;
  c->streaminfo_early_finished = false;
  // A text left from an earlier run would make await_streaminfo fail this one.
  free(c->failure_reason);
  c->failure_reason = nullptr;
  *err = vexlin_takion_connect(&c->takion, info, static_cast<struct vexlin_rudp_t *>(rudp));
  if (*err == VEXLIN_ERR_SUCCESS) return true;
  VEXLIN_LOGE(c->log, "StreamConnection connect failed");
  return false;
}

// Must succeed before the feedback sender starts, because that sender is given
// congestion_control.send. In the teardown the order is reversed: run_connected stops the feedback
// sender, and only then does the run stop congestion control.
bool start_congestion_control(vexlin_stream_connection_t *c, VexlinErrorCode *err) {
  const vexlin_stream_send_t send = vexlin_takion_stream_send(&c->takion);
  *err = vexlin_congestion_control_start(&c->congestion_control, c->log, &send, &c->packet_stats, c->packet_loss_max);
  if (*err == VEXLIN_ERR_SUCCESS) return true;
  VEXLIN_LOGE(c->log, "StreamConnection failed to start Congestion Control");
  return false;
}

// Waits for the transport's handshake. A stop ends the run without BIG and without Disconnect;
// the wait's result stands then.
bool await_takion_connected(vexlin_stream_connection_t *c, VexlinErrorCode *err) {
  *err = vexlin_cond_timedwait_pred(&c->state_cond, &c->state_mutex, VEXLIN_STREAM_CONNECTION_WAIT_MS, pred_state, c);
  // pred_state is true for a stop as well, so a successful wait alone does not prove that the
  // handshake is done.
  if (c->should_stop) return false;
  if (*err == VEXLIN_ERR_SUCCESS) return true;
  VEXLIN_LOGE(c->log, "StreamConnection Takion connect failed");
  return false;
}

// Sends BIG and waits for the console's BANG.
bool exchange_big_bang(vexlin_stream_connection_t *c, VexlinErrorCode *err) {
  VEXLIN_LOGI(c->log, "StreamConnection sending big");
  // The expected state is in place before BIG leaves. state_mutex stays held through the send, so
  // a fast BANG is recorded only once the wait below releases the lock, and resetting
  // state_finished cannot erase it.
  c->state = STREAM_CONNECTION_STATE_EXPECT_BANG;
  c->state_finished = false;
  *err = send_big(c);
  if (*err != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(c->log, "StreamConnection failed to send big");
    return false;
  }
  *err = vexlin_cond_timedwait_pred(&c->state_cond, &c->state_mutex, VEXLIN_STREAM_CONNECTION_WAIT_MS, pred_state, c);
  if (c->should_stop) return false;
  // The wait also ends on a remote disconnect, and then with success, so only state_finished
  // proves that the BANG was handled. In that case the unknown error set here is replaced in
  // disconnect() by VEXLIN_ERR_DISCONNECTED.
  if (!c->state_finished) {
    if (*err == VEXLIN_ERR_TIMEOUT) VEXLIN_LOGE(c->log, "StreamConnection bang receive timeout");
    VEXLIN_LOGE(c->log, "StreamConnection didn't receive bang or failed to handle it");
    *err = VEXLIN_ERR_UNKNOWN;
    return false;
  }
  VEXLIN_LOGI(c->log, "StreamConnection successfully received bang");
  return true;
}

// Waits for STREAMINFO, unless it came with or just after the BANG.
bool await_streaminfo(vexlin_stream_connection_t *c, VexlinErrorCode *err) {
  c->state = STREAM_CONNECTION_STATE_EXPECT_STREAMINFO;
  // Until now state_finished spoke of the BANG. The transport thread may have handled STREAMINFO
  // before this thread woke up; simply clearing the flag would then wait the full 5000 ms for a
  // message that has already come.
  c->state_finished = c->streaminfo_early_handled && c->streaminfo_early_finished;
  if (c->state_finished) {
    // An early STREAMINFO that failed (a stream in another codec) fails the stream as a late one does.
    if (!c->should_stop && c->failure_reason) *err = VEXLIN_ERR_INVALID_DATA;
    return !c->should_stop && !c->failure_reason;
  }
  *err = vexlin_cond_timedwait_pred(&c->state_cond, &c->state_mutex, VEXLIN_STREAM_CONNECTION_WAIT_MS, pred_state, c);
  if (c->should_stop) return false;
  // Tested before state_finished, so that a stream refused for its codec is reported as invalid
  // data and not logged as a missing STREAMINFO.
  if (c->failure_reason) {
    *err = VEXLIN_ERR_INVALID_DATA;
    return false;
  }
  if (!c->state_finished) {
    if (*err == VEXLIN_ERR_TIMEOUT) VEXLIN_LOGE(c->log, "StreamConnection streaminfo receive timeout");
    VEXLIN_LOGE(c->log, "StreamConnection didn't receive streaminfo");
    *err = VEXLIN_ERR_UNKNOWN;
    return false;
  }
  return true;
}

// The controller's feedback, from the state the session holds now.
bool start_feedback_sender(vexlin_stream_connection_t *c, VexlinErrorCode *err) {
  VEXLIN_LOGI(c->log, "StreamConnection successfully received streaminfo");
  vexlin_session_t *s = c->session;
  // Taken while state_mutex is held, which is the required lock order. It covers both init and the
  // first state, so a controller update from another thread cannot meet a half-made sender or slip
  // in between the two.
  vexlin_mutex_guard_t controller(&s->controller_mutex);
  *err = vexlin_feedback_sender_init(&c->feedback_sender, c->log, &c->congestion_control.send);
  if (*err != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(c->log, "StreamConnection failed to start Feedback Sender");
    return false;
  }
  // From here on controller updates are forwarded. Earlier ones were not, which is why the
  // session's current state is handed over next.
  c->feedback_sender_active = true;
  vexlin_feedback_sender_set_controller_state(&c->feedback_sender, &s->controller_state);
  return true;
}

// Clearing the flag and destroying the sender happen under one hold of the controller lock. An
// update, whose caller holds the same lock, therefore reaches a live sender or finds the flag
// false.
void stop_feedback_sender(vexlin_stream_connection_t *c) {
  vexlin_mutex_guard_t controller(&c->session->controller_mutex);
  c->feedback_sender_active = false;
  vexlin_feedback_sender_fini(&c->feedback_sender);
}

// How long nothing has come from the console that passed the transport's checks.
uint64_t console_silence_ms(const vexlin_stream_connection_t *c) {
  const uint64_t last_us = vexlin_takion_last_receive_us(&c->takion);
  const uint64_t now_us = vexlin_time_now_monotonic_us();
  // The comparison keeps the unsigned subtraction from wrapping. Example: last 2400000 us and now
  // 12500000 us give 10100 ms, which is over the limit of 10000.
  return now_us > last_us ? (now_us - last_us) / 1000 : 0;
}

// Connected: raises the event and sends a heartbeat while nothing ends the stream; a console
// silent for the limit ends it as a time-out.
bool stream_until_end(vexlin_stream_connection_t *c, VexlinErrorCode *err) {
  // Still true from STREAMINFO; left that way, it would satisfy pred_state and end the stream at
  // the first wait.
  c->state_finished = false;
  c->state = STREAM_CONNECTION_STATE_IDLE;
  // The event is raised without the lock, so that a handler may call
  // vexlin_stream_connection_stop, which needs state_mutex. A stop made in this gap is not lost:
  // should_stop stays set and the wait's predicate sees it.
  vexlin_mutex_unlock(&c->state_mutex);
  vexlin_event_t event{};
  event.type = VEXLIN_EVENT_CONNECTED;
  vexlin_session_send_event(c->session, &event);
  vexlin_mutex_lock(&c->state_mutex);
  // A time-out is the normal tick here; any other result leaves the loop. Silence is measured only
  // on ticks, so the end can come up to about one interval late: if the last packet came 300 ms
  // after a tick, the following ticks see 700, 1700 and so on to 9700 ms, and the one at 10700
  // ends the stream.
  while (vexlin_cond_timedwait_pred(&c->state_cond, &c->state_mutex, VEXLIN_STREAM_CONNECTION_HEARTBEAT_MS,
                                    pred_state, c) == VEXLIN_ERR_TIMEOUT) {
    const uint64_t silence_ms = console_silence_ms(c);
    if (silence_ms >= VEXLIN_STREAM_CONNECTION_SILENCE_LIMIT_MS) {
      VEXLIN_LOGE(c->log, "StreamConnection received nothing from the console for %llu ms, giving up",
                  static_cast<unsigned long long>(silence_ms));
      *err = VEXLIN_ERR_TIMEOUT;
      return false;
    }
    send_heartbeat(c);
  }
  *err = VEXLIN_ERR_SUCCESS;
  return true;
}

// Says goodbye to the console; a stop or the console's own disconnect decides the result.
void disconnect(vexlin_stream_connection_t *c, VexlinErrorCode *err) {
  VEXLIN_LOGI(c->log, "StreamConnection is disconnecting");
  // Drops a STREAMINFO copy that is still stored, so that it does not carry over into another run.
  free(c->streaminfo_early);
  c->streaminfo_early = nullptr;
  c->streaminfo_early_size = 0;
  send_disconnect(c);
  // A stop takes precedence when the console has disconnected as well. With neither flag set, *err
  // keeps the code of the stage that ended the stream, for example the time-out of a silent
  // console.
  if (c->should_stop) {
    VEXLIN_LOGI(c->log, "StreamConnection was requested to stop");
    *err = VEXLIN_ERR_CANCELED;
  } else if (c->remote_disconnected) {
    VEXLIN_LOGI(c->log, "StreamConnection closing after Remote disconnected");
    *err = VEXLIN_ERR_DISCONNECTED;
  }
}

// Everything once the handshake is done, Disconnect included.
void run_connected(vexlin_stream_connection_t *c, VexlinErrorCode *err) {
  // The chain stops at the first stage that fails, and stop_feedback_sender runs only if the
  // sender was started. Disconnect is sent in every case, because the transport's handshake is
  // complete by now.
  if (exchange_big_bang(c, err) && await_streaminfo(c, err) && start_feedback_sender(c, err)) {
    // The return value is not needed: the feedback sender must be stopped either way, and err
    // carries the outcome.
    stream_until_end(c, err);
    stop_feedback_sender(c);
  }
  disconnect(c, err);
}

}  // namespace

VexlinErrorCode vexlin_stream_connection_run(vexlin_stream_connection_t *c, void *rudp) {
  vexlin_takion_connect_info_t info;
  sockaddr *sa = nullptr;
  VexlinErrorCode err = takion_connect_info(c, rudp, &info, &sa);
  if (err != VEXLIN_ERR_SUCCESS) return err;

  vexlin_mutex_lock(&c->state_mutex);
  // The receivers are made before the connect, so they are there when the transport's callback
  // begins to deliver packets.
  err = create_receivers(c);
  if (err != VEXLIN_ERR_SUCCESS) {
    vexlin_mutex_unlock(&c->state_mutex);
    free(sa);
    return err;
  }
  bool congestion_started = false;
  if (connect_takion(c, &info, rudp, &err)) {
    if (start_congestion_control(c, &err)) {
      if (await_takion_connected(c, &err)) run_connected(c, &err);
      // Congestion control sends through the transport, so it is stopped while the transport is
      // still open.
      vexlin_congestion_control_stop(&c->congestion_control);
      congestion_started = true;
    }
    c->state = STREAM_CONNECTION_STATE_IDLE;
    // The callback on the transport's thread can need state_mutex to finish, so the lock is
    // released before the close.
    vexlin_mutex_unlock(&c->state_mutex);
    vexlin_takion_close(&c->takion);
    if (congestion_started) VEXLIN_LOGI(c->log, "StreamConnection closed takion");
  } else {
    c->state = STREAM_CONNECTION_STATE_IDLE;
    vexlin_mutex_unlock(&c->state_mutex);
  }
  // Only now, with the transport closed or never connected, can the receivers go, because its
  // callback feeds them. state_mutex is no longer held, hence true.
  destroy_receivers(c, true);
  free(sa);
  return err;
}

// Only asks for the end and does not wait for it; the run notices at its next check of
// should_stop. The run does not clear the flag, so a stop made before the run starts still ends
// it, at the latest after its first wait.
VexlinErrorCode vexlin_stream_connection_stop(vexlin_stream_connection_t *c) {
  VexlinErrorCode err = vexlin_mutex_lock(&c->state_mutex);
  if (err != VEXLIN_ERR_SUCCESS) return err;
  c->should_stop = true;
  // Sent with the lock held, so it cannot fall between the run's check of the predicate and its
  // going to sleep.
  err = vexlin_cond_broadcast(&c->state_cond);
  VexlinErrorCode unlock_err = vexlin_mutex_unlock(&c->state_mutex);
  // The unlock is attempted even after a failed broadcast, and the earlier error is the one
  // reported.
  return err != VEXLIN_ERR_SUCCESS ? err : unlock_err;
}

void vexlin_stream_connection_get_quality(vexlin_stream_connection_t *c, vexlin_stream_quality_snapshot_t *out) {
  if (!c || !out) return;
  // The snapshot is copied whole under the lock, so the caller does not get a mix of two updates.
  vexlin_mutex_lock(&c->quality_mutex);
  *out = c->quality;
  vexlin_mutex_unlock(&c->quality_mutex);
}

void vexlin_stream_connection_controller_state_locked(vexlin_stream_connection_t *c,
                                                      const vexlin_controller_state_t *state) {
  // While the sender is inactive the state is dropped here; start_feedback_sender takes the
  // session's current one when it begins.
  if (c->feedback_sender_active) vexlin_feedback_sender_set_controller_state(&c->feedback_sender, state);
}

VexlinErrorCode vexlin_stream_connection_send_idr_request(vexlin_stream_connection_t *c) {
  if (!c->session) return VEXLIN_ERR_UNKNOWN;
  {
    // Check and update share one hold of the lock, so two threads asking at the same moment send
    // one request. The block ends before the send, which keeps quality_mutex from being held
    // together with another lock.
    vexlin_mutex_guard_t lock(&c->quality_mutex);
    const uint64_t now = vexlin_time_now_monotonic_ms();
    // 0 stands for no request yet, so the first one passes. After a request at 5000 ms, one at
    // 5999 is 999 ms later and sends nothing, while one at 6000 goes out. The caller sees success
    // either way.
    if (c->idr_last_request_ms != 0 && now - c->idr_last_request_ms < VEXLIN_STREAM_CONNECTION_IDR_INTERVAL_MS)
      return VEXLIN_ERR_SUCCESS;
    c->idr_last_request_ms = now;
  }

  tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
  msg.type = VEXLIN_TAKION_MSG_IDRREQUEST;
  uint8_t buf[kIdrSize];
  size_t size = 0;
  if (!vexlin_stream_connection_encode(&msg, buf, sizeof buf, &size)) {
    VEXLIN_LOGE(c->log, "StreamConnection IDR request protobuf encoding failed");
    return VEXLIN_ERR_UNKNOWN;
  }
  VEXLIN_LOGI(c->log, "StreamConnection requesting IDR frame");
  return vexlin_stream_connection_send_whole(c, kChannelVideoControl, buf, size);
}

// Unlike the IDR request, this has no minimum interval: each call that encodes is sent.
VexlinErrorCode vexlin_stream_connection_send_corrupt_frame(vexlin_stream_connection_t *c, uint16_t first, uint16_t last) {
  tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
  msg.type = VEXLIN_TAKION_MSG_CORRUPTFRAME;
  msg.has_corrupt_payload = true;
  msg.corrupt_payload.start = first;
  msg.corrupt_payload.end = last;
  uint8_t buf[kCorruptFrameSize];
  size_t size = 0;
  if (!vexlin_stream_connection_encode(&msg, buf, sizeof buf, &size)) return VEXLIN_ERR_UNKNOWN;
  VEXLIN_LOGW(c->log, "StreamConnection reporting corrupt frame(s) from %u to %u", unsigned{first}, unsigned{last});
  return vexlin_stream_connection_send_whole(c, kChannelVideoControl, buf, size);
}
