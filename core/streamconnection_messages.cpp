// What the console sends on the stream, on the transport's thread "Vexlin Takion": the protobuf
// control messages by state (BANG, STREAMINFO, then the connected state's quality, disconnect
// and corrupt-frame messages), rumble, pad information, trigger effects, and the decrypted audio,
// haptics and video packets for the receivers. Every protobuf message is handled under
// state_mutex; see vexlin/streamconnection.h for the locks.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openssl/crypto.h>

#include "audioreceiver.h"
#include "launchspec.h"
#include "protobuf.h"
#include "streamconnection_internal.h"
#include "takion_internal.h"
#include "vexlin/audio.h"
#include "ecdh.h"
#include "session_internal.h"
#include "streamconnection.h"
#include "videoreceiver.h"

using namespace vexlin_stream_connection_layout;

namespace {

// What one decode of a control message collects besides the plain fields.
struct Decoded {
  // Zeroed first, so a field the message leaves out reads as 0 or false, which the has_... checks
  // further down count on.
  tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
  char reason[VEXLIN_STREAM_CONNECTION_DISCONNECT_REASON_MAX + 1] = {};
  // The capacity is one byte less than the array, which keeps room for the terminator that
  // handle_disconnect writes at the decoded length. This and the other buffers point into the
  // struct itself, so a Decoded must not be copied or moved: the copy's buffers would still write
  // into the original.
  vexlin_pb_decode_buf_t reason_buf{VEXLIN_STREAM_CONNECTION_DISCONNECT_REASON_MAX, 0,
                                    reinterpret_cast<uint8_t *>(reason)};
  // The key and signature arrays are filled only in a decode made with with_bang. Their sizes
  // start at 0 and so also tell handle_bang whether the field came at all.
  uint8_t ecdh_key[kEcdhKeyBufSize] = {};
  vexlin_pb_decode_buf_t ecdh_key_buf{sizeof ecdh_key, 0, ecdh_key};
  uint8_t ecdh_sig[kEcdhSigBufSize] = {};
  vexlin_pb_decode_buf_t ecdh_sig_buf{sizeof ecdh_sig, 0, ecdh_sig};
  uint8_t audio_header[VEXLIN_AUDIO_HEADER_SIZE] = {};
  vexlin_pb_decode_buf_t audio_header_buf{sizeof audio_header, 0, audio_header};
  // Holds codec headers on the heap once a STREAMINFO has been decoded. The struct has no
  // destructor, so whoever decodes with with_streaminfo must free the list or hand the headers on.
  vexlin_pb_resolution_list_t resolutions{};
};

// Decodes with the callbacks of the current state; false (logged) when the message is broken.
// The codec headers of a failed decode are freed here.
bool decode(vexlin_stream_connection_t *c, const uint8_t *buf, size_t size, Decoded *d, bool with_bang,
            bool with_streaminfo) {
  // Set for all states, because a disconnect can arrive in any of them. The callbacks keep
  // pointers into *d, which therefore has to outlive the pb_decode call.
  d->msg.disconnect_payload.reason = {{.decode = vexlin_pb_decode_buf}, &d->reason_buf};
  // Without a callback nanopb skips such a field without an error. A BANG or STREAMINFO that comes
  // in another state still decodes, but its key, signature or headers are not collected.
  if (with_bang) {
    d->msg.bang_payload.ecdh_pub_key = {{.decode = vexlin_pb_decode_buf}, &d->ecdh_key_buf};
    d->msg.bang_payload.ecdh_sig = {{.decode = vexlin_pb_decode_buf}, &d->ecdh_sig_buf};
  }
  if (with_streaminfo) {
    d->resolutions.log = c->log;
    d->msg.stream_info_payload.resolution = {{.decode = vexlin_pb_decode_resolution}, &d->resolutions};
    d->msg.stream_info_payload.audio_header = {{.decode = vexlin_pb_decode_buf}, &d->audio_header_buf};
  }
  pb_istream_t stream = pb_istream_from_buffer(buf, size);
  if (pb_decode(&stream, tkproto_TakionMessage_fields, &d->msg)) return true;
  // The callback may have stored some profiles before the decoder met the broken part, and the
  // callers return at once on false without freeing anything.
  vexlin_pb_resolution_list_free(&d->resolutions);
  VEXLIN_LOGE(c->log, "StreamConnection failed to decode data protobuf");
  return false;
}

// Under state_mutex.
void handle_disconnect(vexlin_stream_connection_t *c, Decoded *d) {
  // The size is at most VEXLIN_STREAM_CONNECTION_DISCONNECT_REASON_MAX, the last index of the
  // array. When the message has no reason the size is 0 and the text becomes empty.
  d->reason[d->reason_buf.size] = '\0';
  VEXLIN_LOGI(c->log, "Remote disconnected from StreamConnection with reason \"%s\"", d->reason);
  c->remote_disconnected = true;
  // A second disconnect message replaces the text of the first. The connection owns the strdup
  // copy, since the decoded text lives on the caller's stack.
  free(c->remote_disconnect_reason);
  c->remote_disconnect_reason = strdup(d->reason);
  // Wakes the waiting thread without setting state_finished, so a waiter has to look at
  // remote_disconnected as well.
  vexlin_cond_broadcast(&c->state_cond);
}

// Parses the raw bytes a second time, because decode collects nothing for the quality snapshot.
// The callers hold state_mutex and quality_mutex is taken inside it. Code that needs both must
// lock in that order, or the two threads can block each other.
void handle_quality(vexlin_stream_connection_t *c, const uint8_t *buf, size_t size) {
  VexlinStreamQualityKind kind = VEXLIN_STREAM_QUALITY_KIND_NONE;
  vexlin_stream_quality_snapshot_t parsed{};
  VexlinErrorCode err = vexlin_stream_quality_parse_message(buf, size, &kind, &parsed);
  if (err != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGW(c->log, "stream_quality decode_failed error=%s", vexlin_error_string(err));
    return;
  }
  // Decides only the log level below: a change is logged as info, a repetition as verbose, so
  // regular reports do not flood the log.
  bool notable = false;
  vexlin_mutex_lock(&c->quality_mutex);
  if (kind == VEXLIN_STREAM_QUALITY_KIND_CONNECTION_QUALITY && parsed.connection_quality_present) {
    // Has to be worked out before the update overwrites the old values. With targets 10000, 10000
    // and 8000 in a row, the first is notable because nothing was stored yet, the second is not,
    // and the third is because it differs. After the first report, one without a target bitrate is
    // never notable.
    notable = !c->quality.connection_quality_present ||
              (parsed.has_cq_target_bitrate &&
               (!c->quality.has_cq_target_bitrate || c->quality.cq_target_bitrate != parsed.cq_target_bitrate));
  }
  vexlin_stream_quality_snapshot_update(&c->quality, kind, &parsed);
  vexlin_mutex_unlock(&c->quality_mutex);

  // Logging uses the local copy, so quality_mutex is already released and readers of the snapshot
  // do not wait for the log.
  if (kind == VEXLIN_STREAM_QUALITY_KIND_INFO) {
    if (parsed.info_present)
      VEXLIN_LOGI(c->log,
                  "stream_quality payload=info payload_present=1 effective_bw_raw=%u bitrate_raw=%u "
                  "min_bitrate_raw=%u target_bitrate_raw=%u fps_raw=%u min_fps_raw=%u monitor_interval_raw=%u",
                  parsed.effective_bw, parsed.bitrate, parsed.min_bitrate, parsed.target_bitrate, parsed.fps,
                  parsed.min_fps, parsed.monitor_interval);
    else
      VEXLIN_LOGW(c->log, "stream_quality payload=info payload_present=0");
  } else if (kind == VEXLIN_STREAM_QUALITY_KIND_CONNECTION_QUALITY) {
    if (parsed.connection_quality_present)
      vexlin_log(c->log, notable ? VEXLIN_LOG_INFO : VEXLIN_LOG_VERBOSE,
                 "stream_quality payload=connection_quality payload_present=1 target_bitrate_present=%d "
                 "target_bitrate_raw=%u upstream_bitrate_present=%d upstream_bitrate_raw=%u "
                 "upstream_loss_present=%d upstream_loss_raw=%.6f rtt_present=%d rtt_raw=%.6f loss_present=%d "
                 "loss_raw=%llu",
                 parsed.has_cq_target_bitrate, parsed.cq_target_bitrate, parsed.has_upstream_bitrate,
                 parsed.upstream_bitrate, parsed.has_upstream_loss, static_cast<double>(parsed.upstream_loss),
                 parsed.has_rtt, parsed.rtt, parsed.has_loss, static_cast<unsigned long long>(parsed.loss));
    else
      VEXLIN_LOGW(c->log, "stream_quality payload=connection_quality payload_present=0");
  }
}

// Under state_mutex. Checks the console's answer, derives the shared secret, builds one cipher per
// direction and hands both to the transport. A refusal or failure returns without setting
// state_finished, so the caller can tell from that flag whether the ciphers are in place.
void handle_bang(vexlin_stream_connection_t *c, Decoded *d) {
  vexlin_session_t *s = c->session;
  const tkproto_BangPayload &bang = d->msg.bang_payload;
  VEXLIN_LOGI(c->log, "BANG received");
  if (!bang.version_accepted) {
    VEXLIN_LOGE(c->log, "StreamConnection bang remote didn't accept version");
    return;
  }
  if (!bang.encrypted_key_accepted) {
    VEXLIN_LOGE(c->log, "StreamConnection bang remote didn't accept encrypted key");
    return;
  }
  if (!d->ecdh_key_buf.size) {
    VEXLIN_LOGE(c->log, "StreamConnection didn't get remote ECDH pub key from bang");
    return;
  }
  if (!d->ecdh_sig_buf.size) {
    VEXLIN_LOGE(c->log, "StreamConnection didn't get remote ECDH sig from bang");
    return;
  }
  // A repeated BANG replaces nothing: the ciphers of the first one are installed.
  if (c->gkcrypt_local || c->ecdh_secret) {
    VEXLIN_LOGE(c->log, "StreamConnection failed to init crypt after receiving bang");
    return;
  }
  c->ecdh_secret = static_cast<uint8_t *>(malloc(VEXLIN_ECDH_SECRET_SIZE));
  if (!c->ecdh_secret) {
    VEXLIN_LOGE(c->log, "StreamConnection failed to alloc ECDH secret memory");
    return;
  }
  // The secret comes from our own key pair in the session, the console's public key and the
  // handshake key; the signature that came with the public key goes in too.
  if (vexlin_ecdh_derive_secret(&s->ecdh, c->ecdh_secret, d->ecdh_key, d->ecdh_key_buf.size, s->handshake_key,
                                d->ecdh_sig, d->ecdh_sig_buf.size) != VEXLIN_ERR_SUCCESS) {
    free(c->ecdh_secret);
    // Reset to null, since the check above takes a non-null secret as a sign that a BANG was
    // already processed. A later BANG can then still be tried.
    c->ecdh_secret = nullptr;
    VEXLIN_LOGE(c->log, "StreamConnection failed to derive secret from bang");
    return;
  }
  auto *local = static_cast<vexlin_gkcrypt_t *>(calloc(1, sizeof(vexlin_gkcrypt_t)));
  auto *remote = static_cast<vexlin_gkcrypt_t *>(calloc(1, sizeof(vexlin_gkcrypt_t)));
  // From here on ok carries the result through both initialisations, so that a failed allocation
  // ends in the same cleanup as a failed init.
  bool ok = local && remote;
  if (ok && vexlin_gkcrypt_init(local, c->log, kKeyBufChunks, VEXLIN_GKCRYPT_INDEX_LOCAL, s->handshake_key,
                                c->ecdh_secret) != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(c->log, "StreamConnection failed to initialize local GKCrypt with index 2");
    free(local);
    // Null after the free, because the common cleanup below frees both pointers again and
    // free(nullptr) does nothing.
    local = nullptr;
    ok = false;
  }
  if (ok && vexlin_gkcrypt_init(remote, c->log, kKeyBufChunks, VEXLIN_GKCRYPT_INDEX_REMOTE, s->handshake_key,
                                c->ecdh_secret) != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(c->log, "StreamConnection failed to initialize remote GKCrypt with index 3");
    free(remote);
    remote = nullptr;
    ok = false;
  }
  if (!ok) {
    if (local && remote) vexlin_gkcrypt_fini(local);  // local was initialised when remote failed
    free(local);
    free(remote);
    // Wipes the key material before the memory goes back to the heap. A plain memset right before
    // free could be optimised away; OPENSSL_cleanse is made not to be.
    OPENSSL_cleanse(c->ecdh_secret, VEXLIN_ECDH_SECRET_SIZE);
    free(c->ecdh_secret);
    c->ecdh_secret = nullptr;
    VEXLIN_LOGE(c->log, "StreamConnection failed to init crypt after receiving bang");
    return;
  }
  // Stored only when both ciphers are ready, so the connection never holds one without the other
  // here. handle_av drops packets as long as gkcrypt_remote is null.
  c->gkcrypt_local = local;
  c->gkcrypt_remote = remote;
  vexlin_takion_set_crypt(&c->takion, local, remote);
  if (s->gateway_frames) vexlin_takion_arm_gateway_key_share(&c->takion, s->handshake_key, c->ecdh_secret);
  // Comes last: the thread that waits for BANG may go on as soon as it gets state_mutex, and must
  // then find the ciphers installed.
  c->state_finished = true;
  vexlin_cond_broadcast(&c->state_cond);
}

void handle_expect_streaminfo(vexlin_stream_connection_t *c, const uint8_t *buf, size_t size);

// Under state_mutex, on the transport thread, right after BANG was handled: the STREAMINFO that
// came before it is handled here, where the media arrive, so the receivers it sets up are never
// written while this thread feeds them. BANG's wait still ends; the run finds the outcome when
// it moves to the STREAMINFO state.
void handle_early_streaminfo(vexlin_stream_connection_t *c) {
  // The handler reports success only through state_finished, so the flag is borrowed as its return
  // value: cleared, set by the handler or not, then copied. state_mutex is held throughout, so the
  // waiting thread cannot see the false in between.
  c->state_finished = false;
  handle_expect_streaminfo(c, c->streaminfo_early, c->streaminfo_early_size);
  c->streaminfo_early_finished = c->state_finished;
  // Stops a further STREAMINFO from being saved while the state is still EXPECT_BANG; it goes to
  // the warning branch instead.
  c->streaminfo_early_handled = true;
  free(c->streaminfo_early);
  c->streaminfo_early = nullptr;
  c->streaminfo_early_size = 0;
  // Restores the result of BANG whatever became of the STREAMINFO. If enabling the microphone
  // failed, for example, streaminfo_early_finished is false while state_finished is true again.
  c->state_finished = true;
}

// Under state_mutex, in state EXPECT_BANG.
void handle_expect_bang(vexlin_stream_connection_t *c, const uint8_t *buf, size_t size) {
  Decoded d;
  if (!decode(c, buf, size, &d, true, false)) return;
  const uint32_t type = d.msg.type;
  if (type == VEXLIN_TAKION_MSG_BANG && d.msg.has_bang_payload) {
    handle_bang(c, &d);
    // handle_bang returns nothing, so state_finished tells whether it succeeded. After a failed
    // BANG the early copy stays stored for a later one.
    if (c->state_finished && c->streaminfo_early) handle_early_streaminfo(c);
  } else if (type == VEXLIN_TAKION_MSG_INFO || type == VEXLIN_TAKION_MSG_CONNECTIONQUALITY) {
    handle_quality(c, buf, size);
  } else if (type == VEXLIN_TAKION_MSG_DISCONNECT) {
    handle_disconnect(c, &d);
  } else if (type == VEXLIN_TAKION_MSG_STREAMINFO && !c->streaminfo_early && !c->streaminfo_early_handled) {
    // The raw bytes are kept, because this decode ran without the STREAMINFO callbacks and has no
    // headers to save. The size is raised to at least 1, since malloc(0) may return null, which
    // would look like a failed allocation.
    c->streaminfo_early = static_cast<uint8_t *>(malloc(size ? size : 1));
    if (!c->streaminfo_early) return;
    if (size) memcpy(c->streaminfo_early, buf, size);
    c->streaminfo_early_size = size;
    VEXLIN_LOGI(c->log, "StreamConnection received streaminfo early, saving ...");
    // BANG is already handled and only the connection's thread has not moved on yet: the
    // console sent STREAMINFO right after our acknowledgement, so it is handled now (kept for
    // later, it would never be looked at again and the stream would time out).
    if (c->state_finished) handle_early_streaminfo(c);
  } else {
    VEXLIN_LOGW(c->log, "StreamConnection expected bang payload but received something else: %d",
                static_cast<int>(type));
    vexlin_log_hexdump(c->log, VEXLIN_LOG_WARNING, buf, size);
  }
}

// Tells the console that a controller is connected and of which type, chosen by the session's
// enable_hapticpad. An encoding failure gives VEXLIN_ERR_UNKNOWN; otherwise the result is that of
// the send.
VexlinErrorCode send_controller_connection(vexlin_stream_connection_t *c) {
  tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
  msg.type = VEXLIN_TAKION_MSG_CONTROLLERCONNECTION;
  msg.has_controller_connection_payload = true;
  // nanopb writes an optional field only when its has_ flag is set, so each value needs its flag
  // or it is silently left out.
  msg.controller_connection_payload.has_connected = true;
  msg.controller_connection_payload.connected = true;
  msg.controller_connection_payload.has_controller_type = true;
  msg.controller_connection_payload.controller_type =
      c->session->enable_hapticpad ? kControllerTypeHapticPad : kControllerTypeClassicPad;
  uint8_t buf[kControllerConnectionSize];
  size_t size = 0;
  if (!vexlin_stream_connection_encode(&msg, buf, sizeof buf, &size)) {
    VEXLIN_LOGE(c->log, "StreamConnection controller connection protobuf encoding failed");
    return VEXLIN_ERR_UNKNOWN;
  }
  return vexlin_stream_connection_send_whole(c, kChannelControl, buf, size);
}

// Sends a STREAMINFO in the other direction: our message carries only the audio header of the
// microphone stream, with no resolutions.
VexlinErrorCode enable_microphone(vexlin_stream_connection_t *c) {
  static const uint8_t header[VEXLIN_AUDIO_HEADER_SIZE] = VEXLIN_STREAM_CONNECTION_MIC_HEADER;
  vexlin_pb_buf_t header_buf{sizeof header, header};
  tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
  msg.type = VEXLIN_TAKION_MSG_STREAMINFO;
  msg.has_stream_info_payload = true;
  // The callback reads header_buf during the encode call, not here, so header_buf has to stay
  // alive until the message is encoded.
  msg.stream_info_payload.audio_header = {{.encode = vexlin_pb_encode_buf}, &header_buf};
  uint8_t buf[kControllerConnectionSize];
  size_t size = 0;
  if (!vexlin_stream_connection_encode(&msg, buf, sizeof buf, &size)) return VEXLIN_ERR_UNKNOWN;
  return vexlin_stream_connection_send_whole(c, kChannelControl, buf, size);
}

// The codec a profile's codec header is in, by its first unit: an H.264 header begins with its
// sequence parameter set (type 7), an H.265 header with its video parameter set (type 32).
// -1 when it begins with neither.
int header_codec(const vexlin_video_profile_t &profile) {
  const uint8_t *h = profile.header;
  size_t at = 0;
  while (h && at < profile.header_size && h[at] == 0) at++;
  // Expects a start code, at least two zero bytes and then a 1. For 00 00 00 01 67 the loop stops
  // at index 3. The test of at + 1 against the size makes sure the byte after the 1 can be read.
  if (!h || at < 2 || at + 1 >= profile.header_size || h[at] != 1) return -1;
  const uint8_t unit = h[at + 1];
  // H.264 keeps the unit type in the low five bits: 0x67 & 0x1f is 7.
  if ((unit & 0x1f) == 7) return VEXLIN_CODEC_H264;
  // H.265 keeps it in the six bits above the lowest one: 0x40 >> 1 is 32. The same byte gives 0 in
  // the H.264 test, so it is not mistaken for the other codec.
  if (((unit >> 1) & 0x3f) == 32) return VEXLIN_CODEC_H265;
  return -1;
}

const char *codec_name(bool hevc) { return hevc ? "H.265" : "H.264"; }

// A stream in another codec than the session asked for would only feed the decoder garbage:
// the stream ends instead, with a text that says so.
bool codec_mismatch(vexlin_stream_connection_t *c, const vexlin_video_profile_t *profiles, size_t count) {
  // Any codec setting other than plain H.264 counts as H.265 here, so variants of H.265 are not
  // told apart.
  const bool asked_hevc = c->session->video_profile.codec != VEXLIN_CODEC_H264;
  for (size_t i = 0; i < count; i++) {
    const int codec = header_codec(profiles[i]);
    // A header that cannot be recognised is let through, because only a definite contradiction
    // ends the stream. If H.264 was asked for and the header is H.265, the comparison is true ==
    // false, so the loop does not continue and the mismatch is reported.
    if (codec < 0 || (codec == VEXLIN_CODEC_H265) == asked_hevc) continue;
    char text[128];
    snprintf(text, sizeof text, "The console streams %s, but this session asked for %s",
             codec_name(codec == VEXLIN_CODEC_H265), codec_name(asked_hevc));
    VEXLIN_LOGE(c->log, "StreamConnection: %s", text);
    // An earlier text is replaced; free accepts the null of a first failure. The connection owns
    // the new copy.
    free(c->failure_reason);
    c->failure_reason = strdup(text);
    return true;
  }
  return false;
}

// Under state_mutex, on the transport thread: in state EXPECT_STREAMINFO, and for the early copy.
void handle_expect_streaminfo(vexlin_stream_connection_t *c, const uint8_t *buf, size_t size) {
  Decoded d;
  if (!decode(c, buf, size, &d, false, true)) return;
  const uint32_t type = d.msg.type;
  if (type == VEXLIN_TAKION_MSG_INFO || type == VEXLIN_TAKION_MSG_CONNECTIONQUALITY) {
    // Until the video receiver takes the headers over, each early return has to free the list
    // itself.
    vexlin_pb_resolution_list_free(&d.resolutions);
    handle_quality(c, buf, size);
    return;
  }
  if (type == VEXLIN_TAKION_MSG_DISCONNECT) {
    vexlin_pb_resolution_list_free(&d.resolutions);
    handle_disconnect(c, &d);
    return;
  }
  if (type != VEXLIN_TAKION_MSG_STREAMINFO || !d.msg.has_stream_info_payload) {
    vexlin_pb_resolution_list_free(&d.resolutions);
    VEXLIN_LOGW(c->log, "StreamConnection expected streaminfo payload but received something else");
    vexlin_log_hexdump(c->log, VEXLIN_LOG_WARNING, buf, size);
    return;
  }

  VEXLIN_LOGI(c->log, "StreamConnection received audio header:");
  vexlin_log_hexdump(c->log, VEXLIN_LOG_DEBUG, d.audio_header, d.audio_header_buf.size);
  // The audio header must have exactly the expected size, because vexlin_audio_header_load gets no
  // length. This test and the codec test come before either receiver is touched, so a rejected
  // STREAMINFO leaves both as they were.
  if (d.resolutions.count == 0 || d.audio_header_buf.size != VEXLIN_AUDIO_HEADER_SIZE) {
    vexlin_pb_resolution_list_free(&d.resolutions);
    VEXLIN_LOGE(c->log, "StreamConnection received invalid audio header in streaminfo");
    return;
  }
  if (codec_mismatch(c, d.resolutions.profiles, d.resolutions.count)) {
    vexlin_pb_resolution_list_free(&d.resolutions);
    c->state_finished = true;  // the wait ends at once, with the failure
    vexlin_cond_broadcast(&c->state_cond);
    return;
  }
  vexlin_audio_header_t header{};
  vexlin_audio_header_load(&header, d.audio_header);
  vexlin_audio_receiver_stream_info(c->audio_receiver, &header);
  // The video receiver takes over the codec headers.
  vexlin_video_receiver_stream_info(c->video_receiver, d.resolutions.profiles, d.resolutions.count);
  // The headers now belong to the receiver, so the list must no longer claim them. Freeing them
  // here too would release them twice.
  d.resolutions.count = 0;

  tkproto_TakionMessage ack = tkproto_TakionMessage_init_zero;
  // Only the type is set, which is why the small ack buffer is enough. If the encoding fails, that
  // is logged and the setup goes on, unlike the two sends that follow.
  ack.type = VEXLIN_TAKION_MSG_STREAMINFOACK;
  uint8_t ack_buf[kStreamInfoAckSize];
  size_t ack_size = 0;
  if (vexlin_stream_connection_encode(&ack, ack_buf, sizeof ack_buf, &ack_size))
    vexlin_stream_connection_send_whole(c, kChannelStreamInfoAck, ack_buf, ack_size);
  else
    VEXLIN_LOGE(c->log, "StreamConnection streaminfo ack protobuf encoding failed");

  // A failure here or below leaves state_finished unset although the receivers are already
  // configured, so the step does not count as done.
  if (send_controller_connection(c) != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(c->log, "StreamConnection failed to send controller connection");
    return;
  }
  if (enable_microphone(c) != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(c->log, "StreamConnection failed to enable microphone input");
    return;
  }
  c->state_finished = true;
  vexlin_cond_broadcast(&c->state_cond);
}

// Takion thread only (the AV packets that count the bytes arrive there too).
void measure_bitrate(vexlin_stream_connection_t *c) {
  // Covers the time since the previous connection quality message. Bits divided by microseconds
  // give megabits per second directly: 1250000 bytes in 1000000 us are 10.0.
  const uint64_t now = vexlin_time_now_monotonic_us();
  const uint64_t previous = c->bitrate_measure_time_us;
  c->bitrate_measure_time_us = now;
  // The comparison guards the unsigned subtraction and the division: two measurements in the same
  // microsecond give 0.0.
  c->measured_bitrate_mbps =
      previous < now ? static_cast<double>(c->video_bytes) * 8.0 / static_cast<double>(now - previous) : 0.0;
  VEXLIN_LOGV(c->log, "StreamConnection measured bitrate: %.4f MBit/s", c->measured_bitrate_mbps);
  // Starts the next interval. Without the reset the bytes would pile up while the time is counted
  // anew.
  c->video_bytes = 0;
}

// Under state_mutex, while streaming (and while the transport connects).
void handle_idle(vexlin_stream_connection_t *c, const uint8_t *buf, size_t size) {
  Decoded d;
  if (!decode(c, buf, size, &d, false, false)) {
    vexlin_log_hexdump(c->log, VEXLIN_LOG_ERROR, buf, size);
    return;
  }
  VEXLIN_LOGV(c->log, "StreamConnection received data with msg.type == %d", static_cast<int>(d.msg.type));
  vexlin_log_hexdump(c->log, VEXLIN_LOG_VERBOSE, buf, size);
  switch (d.msg.type) {
    case VEXLIN_TAKION_MSG_INFO: handle_quality(c, buf, size); break;
    case VEXLIN_TAKION_MSG_CORRUPTFRAME:
      VEXLIN_LOGE(c->log, "StreamConnection received corrupt frame from %d to %d",
                  static_cast<int>(d.msg.corrupt_payload.start), static_cast<int>(d.msg.corrupt_payload.end));
      break;
    case VEXLIN_TAKION_MSG_DISCONNECT: handle_disconnect(c, &d); break;
    case VEXLIN_TAKION_MSG_STREAMINFOACK: VEXLIN_LOGV(c->log, "StreamConnection received streaminfo ack"); break;
    case VEXLIN_TAKION_MSG_CONNECTIONQUALITY:
      // The bitrate is measured only here, not when a quality message arrives during the
      // handshake, so these messages set the length of the interval.
      handle_quality(c, buf, size);
      measure_bitrate(c);
      break;
    default: break;
  }
}

// Runs without state_mutex, as do the pad information and trigger effects handlers. Bytes after
// the third are ignored.
void handle_rumble(vexlin_stream_connection_t *c, const uint8_t *buf, size_t size) {
  if (size < kRumbleSize) {
    VEXLIN_LOGE(c->log, "StreamConnection got rumble packet with size %#llx < 3", static_cast<unsigned long long>(size));
    return;
  }
  vexlin_event_t event{};
  event.type = VEXLIN_EVENT_RUMBLE;
  event.rumble.unknown = buf[0];
  event.rumble.left = buf[1];
  event.rumble.right = buf[2];
  vexlin_session_send_event(c->session, &event);
}

void handle_trigger_effects(vexlin_stream_connection_t *c, const uint8_t *buf, size_t size) {
  if (size < kTriggerEffectsSize) {
    VEXLIN_LOGE(c->log, "StreamConnection got trigger effects packet with size %#llx < 25",
                static_cast<unsigned long long>(size));
    return;
  }
  vexlin_event_t event{};
  event.type = VEXLIN_EVENT_TRIGGER_EFFECTS;
  // Bytes 0, 3 and 4 are not used.
  event.trigger_effects.left_type = buf[1];
  event.trigger_effects.right_type = buf[2];
  // The left block starts at byte 5 and the right one at 15. The size check of 25 covers the right
  // block only while VEXLIN_TRIGGER_EFFECT_SIZE is at most 10, so change the two together.
  memcpy(event.trigger_effects.left, buf + 5, VEXLIN_TRIGGER_EFFECT_SIZE);
  memcpy(event.trigger_effects.right, buf + 15, VEXLIN_TRIGGER_EFFECT_SIZE);
  vexlin_session_send_event(c->session, &event);
}

// Takion thread only: the stored values are not shared.
void handle_pad_info(vexlin_stream_connection_t *c, const uint8_t *buf, size_t size) {
  VEXLIN_LOGV(c->log, "Pad info packet: ");
  vexlin_log_hexdump(c->log, VEXLIN_LOG_VERBOSE, buf, size);
  // The long form is the short one with 8 bytes in front (0x19 - 0x11 = 8). With base added, one
  // set of offsets serves both: the trigger intensity is at byte 13 of a short packet and at byte
  // 21 of a long one.
  size_t base = 0;
  if (size == kPadInfoLong)
    base = 8;
  else if (size != kPadInfoShort) {
    VEXLIN_LOGE(c->log, "StreamConnection got pad info with size %#llx not equal to 0x19 or 0x11",
                static_cast<unsigned long long>(size));
    return;
  }
  const uint8_t player_index = buf[base];
  const uint8_t red = buf[base + 1], green = buf[base + 2], blue = buf[base + 3];
  const bool motion_reset = buf[base + 4] != 0;
  const int haptic = buf[base + 12];
  const int trigger = buf[base + 13];

  // Each value is compared with the stored one and then stored, before any event goes out. The
  // order within each pair matters: storing first would hide the change.
  const bool haptic_changed = haptic != c->haptic_intensity;
  c->haptic_intensity = haptic;
  const bool trigger_changed = trigger != c->trigger_intensity;
  c->trigger_intensity = trigger;
  const bool player_changed = player_index != c->player_index;
  c->player_index = player_index;
  const bool led_changed = red != c->led_red || green != c->led_green || blue != c->led_blue;
  c->led_red = red;
  c->led_green = green;
  c->led_blue = blue;

  // Only the long form has the leading bytes with these numbers. They are big-endian: 01 2c is
  // 300.
  if (size == kPadInfoLong && motion_reset) {
    const unsigned seq_num = (unsigned{buf[0]} << 8) | buf[1];
    const unsigned seconds = (unsigned{buf[4]} << 8) | buf[5];
    VEXLIN_LOGV(c->log,
                "StreamConnection received motion reset request in response to feedback packet with seqnum %ux , "
                "%u seconds after stream began",
                seq_num, seconds);
  }
  vexlin_event_t event{};
  // Unlike the events below, this one does not depend on a change: each packet with the byte set
  // asks for a reset.
  if (motion_reset) {
    VEXLIN_LOGI(c->log, "Setting motion control origin to current position");
    event.type = VEXLIN_EVENT_MOTION_RESET;
    vexlin_session_send_event(c->session, &event);
  }
  if (haptic_changed) {
    VEXLIN_LOGI(c->log, "Set haptic intensity to: %s", vexlin_stream_connection_intensity_text(haptic));
    // The one event variable is reused, so it is cleared to keep values of the previous event out
    // of this one.
    event = {};
    event.type = VEXLIN_EVENT_HAPTIC_INTENSITY;
    event.intensity = static_cast<VexlinIntensity>(haptic);
    vexlin_session_send_event(c->session, &event);
  }
  if (trigger_changed) {
    VEXLIN_LOGI(c->log, "Set adaptive trigger intensity to: %s", vexlin_stream_connection_intensity_text(trigger));
    event = {};
    event.type = VEXLIN_EVENT_TRIGGER_INTENSITY;
    event.intensity = static_cast<VexlinIntensity>(trigger);
    vexlin_session_send_event(c->session, &event);
  }
  // One event carries all three colours, even if only one of them changed.
  if (led_changed) {
    VEXLIN_LOGV(c->log, "Set LED state to - red: %x, green: %x, blue: %x", red, green, blue);
    event = {};
    event.type = VEXLIN_EVENT_LED_COLOR;
    event.led_state = {red, green, blue};
    vexlin_session_send_event(c->session, &event);
  }
  if (player_changed) {
    VEXLIN_LOGV(c->log, "Set player index to - %d", player_index);
    event = {};
    event.type = VEXLIN_EVENT_PLAYER_INDEX;
    event.player_index = player_index;
    vexlin_session_send_event(c->session, &event);
  }
}

// Decrypts the packet in place and passes it to the receiver for its kind. It takes no
// state_mutex; a packet whose receiver does not exist is dropped.
void handle_av(vexlin_stream_connection_t *c, vexlin_takion_av_packet_t *packet) {
  // The transport hands packets over only once the ciphers are installed.
  if (!c->gkcrypt_remote) return;
  // An empty packet has nothing to decrypt but still goes on to its receiver.
  if (packet->data_size &&
      vexlin_gkcrypt_decrypt(c->gkcrypt_remote, packet->key_pos + 16, packet->data, packet->data_size) !=
          VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(c->log, "StreamConnection failed to decrypt AV packet");
    return;
  }
  if (packet->is_video) {
    // Counted before the receiver check, so the measured bitrate includes video that nobody takes.
    // Packets that failed to decrypt are not counted.
    c->video_bytes += packet->data_size;
    if (!c->video_receiver) return;
    // The exchange reads and clears the request in one step, so a request made by another thread
    // at the same moment is not lost and each is acted on once. The receiver is told before it
    // gets the packet, so this packet is already treated as one that arrives while waiting.
    if (std::atomic_ref<bool>(c->idr_wait_pending).exchange(false, std::memory_order_acq_rel))
      vexlin_video_receiver_set_waiting_for_idr(c->video_receiver, true);
    vexlin_video_receiver_av_packet(c->video_receiver, packet);
  } else if (packet->is_haptics) {
    if (c->haptics_receiver) vexlin_audio_receiver_av_packet(c->haptics_receiver, packet);
  } else if (c->audio_receiver) {
    vexlin_audio_receiver_av_packet(c->audio_receiver, packet);
  }
}

}  // namespace

// Entry point for what the transport reports; user is the connection. It sorts events by type and,
// for protobuf data, by the state of the handshake.
void vexlin_stream_connection_takion_cb(vexlin_takion_event_t *event, void *user) {
  auto *c = static_cast<vexlin_stream_connection_t *>(user);
  switch (event->type) {
    case VEXLIN_TAKION_EVENT_TYPE_CONNECTED:
    case VEXLIN_TAKION_EVENT_TYPE_DISCONNECTED:
      vexlin_mutex_lock(&c->state_mutex);
      // Outside the connect state these two events change nothing here. A disconnect while
      // connecting also wakes the waiter but leaves state_finished false, which is how it differs
      // from success.
      if (c->state == STREAM_CONNECTION_STATE_TAKION_CONNECT) {
        if (event->type == VEXLIN_TAKION_EVENT_TYPE_CONNECTED) c->state_finished = true;
        vexlin_cond_broadcast(&c->state_cond);
      }
      vexlin_mutex_unlock(&c->state_mutex);
      break;
    case VEXLIN_TAKION_EVENT_TYPE_DATA: {
      const uint8_t *buf = event->data.buf;
      const size_t size = event->data.buf_size;
      switch (event->data.data_type) {
        case vexlin_takion_data_type::kProtobuf:
          // Held for the whole handling, so the state cannot change between its check and the
          // handler's work. The handlers must therefore not lock state_mutex again.
          vexlin_mutex_lock(&c->state_mutex);
          if (c->state == STREAM_CONNECTION_STATE_EXPECT_BANG)
            handle_expect_bang(c, buf, size);
          else if (c->state == STREAM_CONNECTION_STATE_EXPECT_STREAMINFO)
            handle_expect_streaminfo(c, buf, size);
          else
            handle_idle(c, buf, size);
          vexlin_mutex_unlock(&c->state_mutex);
          break;
        case vexlin_takion_data_type::kRumble: handle_rumble(c, buf, size); break;
        case vexlin_takion_data_type::kPadInfo: handle_pad_info(c, buf, size); break;
        case vexlin_takion_data_type::kTriggerEffects: handle_trigger_effects(c, buf, size); break;
        default: break;
      }
      break;
    }
    // Goes without state_mutex, so media packets do not wait for a thread that holds it.
    case VEXLIN_TAKION_EVENT_TYPE_AV: handle_av(c, event->av); break;
    default: break;
  }
}
