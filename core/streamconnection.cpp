// The stream connection: BIG/BANG, STREAMINFO, the connected state with its heartbeats, and the
// dispatch of everything the console sends on the stream. The run executes on the session
// thread, the transport callback on "Vexlin Takion"; see vexlin/streamconnection.h for the locks.
#include "vexlin/streamconnection.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <openssl/crypto.h>

#include "vexlin/audio.h"
#include "audioreceiver.h"
#include "vexlin/ecdh.h"
#include "launchspec.h"
#include "protobuf.h"
#include "vexlin/session.h"
#include "vexlin/videoreceiver.h"

namespace {

constexpr uint8_t kFlagsEnd = 1;
constexpr uint8_t kFlagsMore = 0;
constexpr uint16_t kChannelControl = 1;
constexpr uint16_t kChannelVideoControl = 2;
constexpr uint16_t kChannelStreamInfoAck = 9;
constexpr size_t kBigSize = 3072;
constexpr size_t kHeartbeatSize = 8;
constexpr size_t kStreamInfoAckSize = 3;
constexpr size_t kIdrSize = 16;
constexpr size_t kCorruptFrameSize = 16;
constexpr size_t kDisconnectSize = 26;
constexpr size_t kControllerConnectionSize = 2048;
constexpr size_t kEcdhKeyBufSize = 128;
constexpr size_t kEcdhSigBufSize = 32;
constexpr size_t kKeyBufChunks = 64;
constexpr uint32_t kControllerTypeHapticPad = 6;
constexpr uint32_t kControllerTypeClassicPad = 2;
constexpr uint8_t kDataTypeProtobuf = 0;
constexpr uint8_t kDataTypeRumble = 7;
constexpr uint8_t kDataTypePadInfo = 9;
constexpr uint8_t kDataTypeTriggerEffects = 11;
constexpr size_t kPadInfoShort = 0x11;
constexpr size_t kPadInfoLong = 0x19;
constexpr size_t kTriggerEffectsSize = 25;
constexpr size_t kRumbleSize = 3;

uint64_t now_ms() { return vexlin_time_now_monotonic_us() / 1000; }

bool pred_state(void *user) {
  auto *c = static_cast<vexlin_stream_connection_t *>(user);
  return c->state_finished || c->should_stop || c->remote_disconnected;
}

const char *intensity_text(int value) {
  switch (value) {
    case 0: return "Off";
    case 1: return "Strong";
    case 2: return "Medium";
    case 3: return "Weak";
    default: return "Invalid";
  }
}

void send_event(vexlin_stream_connection_t *c, vexlin_event_t *event) { vexlin_session_send_event(c->session, event); }

// Encodes a message into a buffer of `cap` bytes; false when it does not fit.
bool encode(const tkproto_TakionMessage *msg, uint8_t *buf, size_t cap, size_t *size) {
  pb_ostream_t stream = pb_ostream_from_buffer(buf, cap);
  if (!pb_encode(&stream, tkproto_TakionMessage_fields, msg)) return false;
  *size = stream.bytes_written;
  return true;
}

VexlinErrorCode send_whole(vexlin_stream_connection_t *c, uint16_t channel, const uint8_t *buf, size_t size) {
  return vexlin_takion_send_message_data(&c->takion, kFlagsEnd, channel, buf, size, nullptr);
}

// ---- receiving ----------------------------------------------------------------------------

// What one decode of a control message collects besides the plain fields.
struct Decoded {
  tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
  char reason[VEXLIN_STREAM_CONNECTION_DISCONNECT_REASON_MAX + 1] = {};
  vexlin_pb_decode_buf_t reason_buf{VEXLIN_STREAM_CONNECTION_DISCONNECT_REASON_MAX, 0,
                                    reinterpret_cast<uint8_t *>(reason)};
  uint8_t ecdh_key[kEcdhKeyBufSize] = {};
  vexlin_pb_decode_buf_t ecdh_key_buf{sizeof ecdh_key, 0, ecdh_key};
  uint8_t ecdh_sig[kEcdhSigBufSize] = {};
  vexlin_pb_decode_buf_t ecdh_sig_buf{sizeof ecdh_sig, 0, ecdh_sig};
  uint8_t audio_header[VEXLIN_AUDIO_HEADER_SIZE] = {};
  vexlin_pb_decode_buf_t audio_header_buf{sizeof audio_header, 0, audio_header};
  vexlin_pb_resolution_list_t resolutions{};
};

// Decodes with the callbacks of the current state; false (logged) when the message is broken.
// The codec headers of a failed decode are freed here.
bool decode(vexlin_stream_connection_t *c, const uint8_t *buf, size_t size, Decoded *d, bool with_bang,
            bool with_streaminfo) {
  d->msg.disconnect_payload.reason = {{.decode = vexlin_pb_decode_buf}, &d->reason_buf};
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
  vexlin_pb_resolution_list_free(&d->resolutions);
  VEXLIN_LOGE(c->log, "StreamConnection failed to decode data protobuf");
  return false;
}

// Under state_mutex.
void handle_disconnect(vexlin_stream_connection_t *c, Decoded *d) {
  d->reason[d->reason_buf.size] = '\0';
  VEXLIN_LOGI(c->log, "Remote disconnected from StreamConnection with reason \"%s\"", d->reason);
  c->remote_disconnected = true;
  free(c->remote_disconnect_reason);
  c->remote_disconnect_reason = strdup(d->reason);
  vexlin_cond_broadcast(&c->state_cond);
}

void handle_quality(vexlin_stream_connection_t *c, const uint8_t *buf, size_t size) {
  VexlinStreamQualityKind kind = VEXLIN_STREAM_QUALITY_KIND_NONE;
  vexlin_stream_quality_snapshot_t parsed{};
  VexlinErrorCode err = vexlin_stream_quality_parse_message(buf, size, &kind, &parsed);
  if (err != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGW(c->log, "stream_quality decode_failed error=%s", vexlin_error_string(err));
    return;
  }
  bool notable = false;
  vexlin_mutex_lock(&c->quality_mutex);
  if (kind == VEXLIN_STREAM_QUALITY_KIND_CONNECTION_QUALITY && parsed.connection_quality_present) {
    notable = !c->quality.connection_quality_present ||
              (parsed.has_cq_target_bitrate &&
               (!c->quality.has_cq_target_bitrate || c->quality.cq_target_bitrate != parsed.cq_target_bitrate));
  }
  vexlin_stream_quality_snapshot_update(&c->quality, kind, &parsed);
  vexlin_mutex_unlock(&c->quality_mutex);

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
  if (vexlin_ecdh_derive_secret(&s->ecdh, c->ecdh_secret, d->ecdh_key, d->ecdh_key_buf.size, s->handshake_key,
                                d->ecdh_sig, d->ecdh_sig_buf.size) != VEXLIN_ERR_SUCCESS) {
    free(c->ecdh_secret);
    c->ecdh_secret = nullptr;
    VEXLIN_LOGE(c->log, "StreamConnection failed to derive secret from bang");
    return;
  }
  auto *local = static_cast<vexlin_gkcrypt_t *>(calloc(1, sizeof(vexlin_gkcrypt_t)));
  auto *remote = static_cast<vexlin_gkcrypt_t *>(calloc(1, sizeof(vexlin_gkcrypt_t)));
  bool ok = local && remote;
  if (ok && vexlin_gkcrypt_init(local, c->log, kKeyBufChunks, VEXLIN_GKCRYPT_INDEX_LOCAL, s->handshake_key,
                                c->ecdh_secret) != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(c->log, "StreamConnection failed to initialize local GKCrypt with index 2");
    free(local);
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
    OPENSSL_cleanse(c->ecdh_secret, VEXLIN_ECDH_SECRET_SIZE);
    free(c->ecdh_secret);
    c->ecdh_secret = nullptr;
    VEXLIN_LOGE(c->log, "StreamConnection failed to init crypt after receiving bang");
    return;
  }
  c->gkcrypt_local = local;
  c->gkcrypt_remote = remote;
  vexlin_takion_set_crypt(&c->takion, local, remote);
  if (s->gateway_frames) vexlin_takion_arm_gateway_key_share(&c->takion, s->handshake_key, c->ecdh_secret);
  c->state_finished = true;
  vexlin_cond_broadcast(&c->state_cond);
}

void handle_expect_streaminfo(vexlin_stream_connection_t *c, const uint8_t *buf, size_t size);

// Under state_mutex, on the transport thread, right after BANG was handled: the STREAMINFO that
// came before it is handled here, where the media arrive, so the receivers it sets up are never
// written while this thread feeds them. BANG's wait still ends; the run finds the outcome when
// it moves to the STREAMINFO state.
void handle_early_streaminfo(vexlin_stream_connection_t *c) {
  c->state_finished = false;
  handle_expect_streaminfo(c, c->streaminfo_early, c->streaminfo_early_size);
  c->streaminfo_early_finished = c->state_finished;
  c->streaminfo_early_handled = true;
  free(c->streaminfo_early);
  c->streaminfo_early = nullptr;
  c->streaminfo_early_size = 0;
  c->state_finished = true;
}

// Under state_mutex, in state EXPECT_BANG.
void handle_expect_bang(vexlin_stream_connection_t *c, const uint8_t *buf, size_t size) {
  Decoded d;
  if (!decode(c, buf, size, &d, true, false)) return;
  const uint32_t type = d.msg.type;
  if (type == VEXLIN_TAKION_MSG_BANG && d.msg.has_bang_payload) {
    handle_bang(c, &d);
    if (c->state_finished && c->streaminfo_early) handle_early_streaminfo(c);
  } else if (type == VEXLIN_TAKION_MSG_INFO || type == VEXLIN_TAKION_MSG_CONNECTIONQUALITY) {
    handle_quality(c, buf, size);
  } else if (type == VEXLIN_TAKION_MSG_DISCONNECT) {
    handle_disconnect(c, &d);
  } else if (type == VEXLIN_TAKION_MSG_STREAMINFO && !c->streaminfo_early && !c->streaminfo_early_handled) {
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

VexlinErrorCode send_controller_connection(vexlin_stream_connection_t *c) {
  tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
  msg.type = VEXLIN_TAKION_MSG_CONTROLLERCONNECTION;
  msg.has_controller_connection_payload = true;
  msg.controller_connection_payload.has_connected = true;
  msg.controller_connection_payload.connected = true;
  msg.controller_connection_payload.has_controller_type = true;
  msg.controller_connection_payload.controller_type =
      c->session->enable_hapticpad ? kControllerTypeHapticPad : kControllerTypeClassicPad;
  uint8_t buf[kControllerConnectionSize];
  size_t size = 0;
  if (!encode(&msg, buf, sizeof buf, &size)) {
    VEXLIN_LOGE(c->log, "StreamConnection controller connection protobuf encoding failed");
    return VEXLIN_ERR_UNKNOWN;
  }
  return send_whole(c, kChannelControl, buf, size);
}

VexlinErrorCode enable_microphone(vexlin_stream_connection_t *c) {
  static const uint8_t header[VEXLIN_AUDIO_HEADER_SIZE] = VEXLIN_STREAM_CONNECTION_MIC_HEADER;
  vexlin_pb_buf_t header_buf{sizeof header, header};
  tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
  msg.type = VEXLIN_TAKION_MSG_STREAMINFO;
  msg.has_stream_info_payload = true;
  msg.stream_info_payload.audio_header = {{.encode = vexlin_pb_encode_buf}, &header_buf};
  uint8_t buf[kControllerConnectionSize];
  size_t size = 0;
  if (!encode(&msg, buf, sizeof buf, &size)) return VEXLIN_ERR_UNKNOWN;
  return send_whole(c, kChannelControl, buf, size);
}

// Under state_mutex, on the transport thread: in state EXPECT_STREAMINFO, and for the early copy.
void handle_expect_streaminfo(vexlin_stream_connection_t *c, const uint8_t *buf, size_t size) {
  Decoded d;
  if (!decode(c, buf, size, &d, false, true)) return;
  const uint32_t type = d.msg.type;
  if (type == VEXLIN_TAKION_MSG_INFO || type == VEXLIN_TAKION_MSG_CONNECTIONQUALITY) {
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
  if (d.resolutions.count == 0 || d.audio_header_buf.size != VEXLIN_AUDIO_HEADER_SIZE) {
    vexlin_pb_resolution_list_free(&d.resolutions);
    VEXLIN_LOGE(c->log, "StreamConnection received invalid audio header in streaminfo");
    return;
  }
  vexlin_audio_header_t header{};
  vexlin_audio_header_load(&header, d.audio_header);
  vexlin_audio_receiver_stream_info(c->audio_receiver, &header);
  // The video receiver takes over the codec headers.
  vexlin_video_receiver_stream_info(c->video_receiver, d.resolutions.profiles, d.resolutions.count);
  d.resolutions.count = 0;

  tkproto_TakionMessage ack = tkproto_TakionMessage_init_zero;
  ack.type = VEXLIN_TAKION_MSG_STREAMINFOACK;
  uint8_t ack_buf[kStreamInfoAckSize];
  size_t ack_size = 0;
  if (encode(&ack, ack_buf, sizeof ack_buf, &ack_size))
    send_whole(c, kChannelStreamInfoAck, ack_buf, ack_size);
  else
    VEXLIN_LOGE(c->log, "StreamConnection streaminfo ack protobuf encoding failed");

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
  const uint64_t now = vexlin_time_now_monotonic_us();
  const uint64_t previous = c->bitrate_measure_time_us;
  c->bitrate_measure_time_us = now;
  c->measured_bitrate_mbps =
      previous < now ? static_cast<double>(c->video_bytes) * 8.0 / static_cast<double>(now - previous) : 0.0;
  VEXLIN_LOGV(c->log, "StreamConnection measured bitrate: %.4f MBit/s", c->measured_bitrate_mbps);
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
      handle_quality(c, buf, size);
      measure_bitrate(c);
      break;
    default: break;
  }
}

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
  send_event(c, &event);
}

void handle_trigger_effects(vexlin_stream_connection_t *c, const uint8_t *buf, size_t size) {
  if (size < kTriggerEffectsSize) {
    VEXLIN_LOGE(c->log, "StreamConnection got trigger effects packet with size %#llx < 25",
                static_cast<unsigned long long>(size));
    return;
  }
  vexlin_event_t event{};
  event.type = VEXLIN_EVENT_TRIGGER_EFFECTS;
  event.trigger_effects.left_type = buf[1];
  event.trigger_effects.right_type = buf[2];
  memcpy(event.trigger_effects.left, buf + 5, VEXLIN_TRIGGER_EFFECT_SIZE);
  memcpy(event.trigger_effects.right, buf + 15, VEXLIN_TRIGGER_EFFECT_SIZE);
  send_event(c, &event);
}

// Takion thread only: the stored values are not shared.
void handle_pad_info(vexlin_stream_connection_t *c, const uint8_t *buf, size_t size) {
  VEXLIN_LOGV(c->log, "Pad info packet: ");
  vexlin_log_hexdump(c->log, VEXLIN_LOG_VERBOSE, buf, size);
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

  if (size == kPadInfoLong && motion_reset) {
    const unsigned seq_num = (unsigned{buf[0]} << 8) | buf[1];
    const unsigned seconds = (unsigned{buf[4]} << 8) | buf[5];
    VEXLIN_LOGV(c->log,
                "StreamConnection received motion reset request in response to feedback packet with seqnum %ux , "
                "%u seconds after stream began",
                seq_num, seconds);
  }
  vexlin_event_t event{};
  if (motion_reset) {
    VEXLIN_LOGI(c->log, "Setting motion control origin to current position");
    event.type = VEXLIN_EVENT_MOTION_RESET;
    send_event(c, &event);
  }
  if (haptic_changed) {
    VEXLIN_LOGI(c->log, "Set haptic intensity to: %s", intensity_text(haptic));
    event = {};
    event.type = VEXLIN_EVENT_HAPTIC_INTENSITY;
    event.intensity = static_cast<VexlinIntensity>(haptic);
    send_event(c, &event);
  }
  if (trigger_changed) {
    VEXLIN_LOGI(c->log, "Set adaptive trigger intensity to: %s", intensity_text(trigger));
    event = {};
    event.type = VEXLIN_EVENT_TRIGGER_INTENSITY;
    event.intensity = static_cast<VexlinIntensity>(trigger);
    send_event(c, &event);
  }
  if (led_changed) {
    VEXLIN_LOGV(c->log, "Set LED state to - red: %x, green: %x, blue: %x", red, green, blue);
    event = {};
    event.type = VEXLIN_EVENT_LED_COLOR;
    event.led_state = {red, green, blue};
    send_event(c, &event);
  }
  if (player_changed) {
    VEXLIN_LOGV(c->log, "Set player index to - %d", player_index);
    event = {};
    event.type = VEXLIN_EVENT_PLAYER_INDEX;
    event.player_index = player_index;
    send_event(c, &event);
  }
}

void handle_av(vexlin_stream_connection_t *c, vexlin_takion_av_packet_t *packet) {
  // The transport hands packets over only once the ciphers are installed.
  if (!c->gkcrypt_remote) return;
  if (packet->data_size &&
      vexlin_gkcrypt_decrypt(c->gkcrypt_remote, packet->key_pos + 16, packet->data, packet->data_size) !=
          VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(c->log, "StreamConnection failed to decrypt AV packet");
    return;
  }
  if (packet->is_video) {
    c->video_bytes += packet->data_size;
    if (c->video_receiver) vexlin_video_receiver_av_packet(c->video_receiver, packet);
  } else if (packet->is_haptics) {
    if (c->haptics_receiver) vexlin_audio_receiver_av_packet(c->haptics_receiver, packet);
  } else if (c->audio_receiver) {
    vexlin_audio_receiver_av_packet(c->audio_receiver, packet);
  }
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
  send_event(c, &event);
}

// ---- the receivers ---------------------------------------------------------------------------

void destroy_receivers(vexlin_stream_connection_t *c, bool lock) {
  if (lock) vexlin_mutex_lock(&c->state_mutex);
  if (c->video_receiver) {
    vexlin_video_receiver_fini(c->video_receiver);
    free(c->video_receiver);
    c->video_receiver = nullptr;
  }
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
    free(c->audio_receiver);
    c->audio_receiver = nullptr;
    VEXLIN_LOGE(c->log, "StreamConnection failed to initialize Audio Receiver");
    return VEXLIN_ERR_UNKNOWN;
  }
  c->haptics_receiver = static_cast<vexlin_audio_receiver_t *>(calloc(1, sizeof(vexlin_audio_receiver_t)));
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
  err = vexlin_ecdh_get_local_pub_key(&s->ecdh, pub_key, &pub_key_size, s->handshake_key, sig, &sig_size);
  if (err != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(c->log, "StreamConnection failed to get ECDH key and sig");
    return err;
  }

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
  if (!encode(&msg, buf, sizeof buf, &size)) {
    VEXLIN_LOGE(c->log, "StreamConnection big protobuf encoding failed");
    return VEXLIN_ERR_UNKNOWN;
  }
  return vexlin_stream_connection_send_split(c, buf, size);
}

void send_disconnect(vexlin_stream_connection_t *c) {
  tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
  msg.type = VEXLIN_TAKION_MSG_DISCONNECT;
  msg.has_disconnect_payload = true;
  msg.disconnect_payload.reason = {{.encode = vexlin_pb_encode_string}, const_cast<char *>("Client Disconnecting")};
  uint8_t buf[kDisconnectSize];
  size_t size = 0;
  if (!encode(&msg, buf, sizeof buf, &size)) {
    VEXLIN_LOGE(c->log, "StreamConnection disconnect protobuf encoding failed");
    return;
  }
  VEXLIN_LOGI(c->log, "StreamConnection sending Disconnect");
  send_whole(c, kChannelControl, buf, size);
}

void send_heartbeat(vexlin_stream_connection_t *c) {
  tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
  msg.type = VEXLIN_TAKION_MSG_HEARTBEAT;
  uint8_t buf[kHeartbeatSize];
  size_t size = 0;
  if (!encode(&msg, buf, sizeof buf, &size)) {
    VEXLIN_LOGE(c->log, "StreamConnection heartbeat protobuf encoding failed");
    VEXLIN_LOGE(c->log, "StreamConnection failed to send heartbeat");
    return;
  }
  if (send_whole(c, kChannelControl, buf, size) != VEXLIN_ERR_SUCCESS) {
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
  const vexlin_session_t *s = c->session;
  const int64_t m = static_cast<int64_t>(s->mtu_in < s->mtu_out ? s->mtu_in : s->mtu_out);
  const int64_t n = static_cast<int64_t>(size);
  const int64_t first = m - VEXLIN_STREAM_CONNECTION_BIG_OVERHEAD;
  if (n + 26 <= m - 50) return n ? send_whole(c, kChannelControl, buf, size) : VEXLIN_ERR_SUCCESS;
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

void vexlin_stream_connection_takion_cb(vexlin_takion_event_t *event, void *user) {
  auto *c = static_cast<vexlin_stream_connection_t *>(user);
  switch (event->type) {
    case VEXLIN_TAKION_EVENT_TYPE_CONNECTED:
    case VEXLIN_TAKION_EVENT_TYPE_DISCONNECTED:
      vexlin_mutex_lock(&c->state_mutex);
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
        case kDataTypeProtobuf:
          vexlin_mutex_lock(&c->state_mutex);
          if (c->state == STREAM_CONNECTION_STATE_EXPECT_BANG)
            handle_expect_bang(c, buf, size);
          else if (c->state == STREAM_CONNECTION_STATE_EXPECT_STREAMINFO)
            handle_expect_streaminfo(c, buf, size);
          else
            handle_idle(c, buf, size);
          vexlin_mutex_unlock(&c->state_mutex);
          break;
        case kDataTypeRumble: handle_rumble(c, buf, size); break;
        case kDataTypePadInfo: handle_pad_info(c, buf, size); break;
        case kDataTypeTriggerEffects: handle_trigger_effects(c, buf, size); break;
        default: break;
      }
      break;
    }
    case VEXLIN_TAKION_EVENT_TYPE_AV: handle_av(c, event->av); break;
    default: break;
  }
}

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
  err = vexlin_mutex_init(&c->congestion_control.external_loss_mutex, false);
  if (err != VEXLIN_ERR_SUCCESS) goto error_quality_mutex;
  c->congestion_control.external_loss_enabled = true;
  c->state = STREAM_CONNECTION_STATE_IDLE;
  return VEXLIN_ERR_SUCCESS;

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

VexlinErrorCode vexlin_stream_connection_fini(vexlin_stream_connection_t *c) {
  free(c->remote_disconnect_reason);
  c->remote_disconnect_reason = nullptr;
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
    OPENSSL_cleanse(c->ecdh_secret, VEXLIN_ECDH_SECRET_SIZE);
    free(c->ecdh_secret);
    c->ecdh_secret = nullptr;
  }
  if (c->congestion_control.thread_started) vexlin_congestion_control_stop(&c->congestion_control);
  c->congestion_control.external_loss_enabled = false;
  vexlin_mutex_fini(&c->congestion_control.external_loss_mutex);
  VexlinErrorCode err = vexlin_packet_stats_fini(&c->packet_stats);
  VexlinErrorCode e = vexlin_mutex_fini(&c->quality_mutex);
  if (e != VEXLIN_ERR_SUCCESS) err = e;
  e = vexlin_cond_fini(&c->state_cond);
  if (e != VEXLIN_ERR_SUCCESS) err = e;
  e = vexlin_mutex_fini(&c->state_mutex);
  if (e != VEXLIN_ERR_SUCCESS) err = e;
  return err;
}

VexlinErrorCode vexlin_stream_connection_run(vexlin_stream_connection_t *c, void *rudp) {
  vexlin_session_t *s = c->session;
  VexlinErrorCode err = VEXLIN_ERR_SUCCESS;
  vexlin_takion_connect_info_t info{};
  info.log = c->log;
  socklen_t sa_len = 0;
  sockaddr *sa = nullptr;
  if (!rudp) {
    if (!s->selected_addrinfo) return VEXLIN_ERR_INVALID_DATA;
    sa = stream_address(s->selected_addrinfo, &sa_len);
    if (!sa) return VEXLIN_ERR_MEMORY;
  }
  info.sa = sa;
  info.sa_len = sa_len;
  info.ip_dontfrag = s->dont_fragment;
  info.cb = vexlin_stream_connection_takion_cb;
  info.cb_user = c;
  info.av_flags = s->audio_video_disabled;
  info.enable_crypt = true;
  info.protocol_version = s->target < VEXLIN_TARGET_GEN5_UNKNOWN ? 9 : 12;
  info.close_socket_on_end = true;
  info.tunnel_handle = s->tunnel_handle;

  vexlin_mutex_lock(&c->state_mutex);
  err = create_receivers(c);
  if (err != VEXLIN_ERR_SUCCESS) {
    vexlin_mutex_unlock(&c->state_mutex);
    free(sa);
    return err;
  }

  c->state_finished = false;
  c->state = STREAM_CONNECTION_STATE_TAKION_CONNECT;
  c->streaminfo_early_handled = false;
  c->streaminfo_early_finished = false;
  err = vexlin_takion_connect(&c->takion, &info, static_cast<struct vexlin_rudp_t *>(rudp));
  if (err != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(c->log, "StreamConnection connect failed");
    c->state = STREAM_CONNECTION_STATE_IDLE;
    vexlin_mutex_unlock(&c->state_mutex);
    destroy_receivers(c, true);
    free(sa);
    return err;
  }

  {
    const vexlin_stream_send_t send = vexlin_takion_stream_send(&c->takion);
    err = vexlin_congestion_control_start(&c->congestion_control, c->log, &send, &c->packet_stats,
                                          c->packet_loss_max);
  }
  if (err != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(c->log, "StreamConnection failed to start Congestion Control");
    c->state = STREAM_CONNECTION_STATE_IDLE;
    vexlin_mutex_unlock(&c->state_mutex);
    vexlin_takion_close(&c->takion);
    destroy_receivers(c, true);
    free(sa);
    return err;
  }

  err = vexlin_cond_timedwait_pred(&c->state_cond, &c->state_mutex, VEXLIN_STREAM_CONNECTION_WAIT_MS, pred_state, c);
  if (c->should_stop) goto close;  // no BIG and no Disconnect; the wait's result stands
  if (err != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(c->log, "StreamConnection Takion connect failed");
    goto close;
  }

  VEXLIN_LOGI(c->log, "StreamConnection sending big");
  c->state = STREAM_CONNECTION_STATE_EXPECT_BANG;
  c->state_finished = false;
  err = send_big(c);
  if (err != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(c->log, "StreamConnection failed to send big");
    goto disconnect;
  }

  err = vexlin_cond_timedwait_pred(&c->state_cond, &c->state_mutex, VEXLIN_STREAM_CONNECTION_WAIT_MS, pred_state, c);
  if (c->should_stop) goto disconnect;
  if (!c->state_finished) {
    if (err == VEXLIN_ERR_TIMEOUT) VEXLIN_LOGE(c->log, "StreamConnection bang receive timeout");
    VEXLIN_LOGE(c->log, "StreamConnection didn't receive bang or failed to handle it");
    err = VEXLIN_ERR_UNKNOWN;
    goto disconnect;
  }

  VEXLIN_LOGI(c->log, "StreamConnection successfully received bang");
  c->state = STREAM_CONNECTION_STATE_EXPECT_STREAMINFO;
  c->state_finished = c->streaminfo_early_handled && c->streaminfo_early_finished;
  if (!c->state_finished) {
    err = vexlin_cond_timedwait_pred(&c->state_cond, &c->state_mutex, VEXLIN_STREAM_CONNECTION_WAIT_MS, pred_state,
                                     c);
    if (c->should_stop) goto disconnect;
    if (!c->state_finished) {
      if (err == VEXLIN_ERR_TIMEOUT) VEXLIN_LOGE(c->log, "StreamConnection streaminfo receive timeout");
      VEXLIN_LOGE(c->log, "StreamConnection didn't receive streaminfo");
      err = VEXLIN_ERR_UNKNOWN;
      goto disconnect;
    }
  } else if (c->should_stop) {
    goto disconnect;
  }

  VEXLIN_LOGI(c->log, "StreamConnection successfully received streaminfo");
  vexlin_mutex_lock(&s->controller_mutex);
  err = vexlin_feedback_sender_init(&c->feedback_sender, c->log, &c->congestion_control.send);
  if (err != VEXLIN_ERR_SUCCESS) {
    vexlin_mutex_unlock(&s->controller_mutex);
    VEXLIN_LOGE(c->log, "StreamConnection failed to start Feedback Sender");
    goto disconnect;
  }
  c->feedback_sender_active = true;
  vexlin_feedback_sender_set_controller_state(&c->feedback_sender, &s->controller_state);
  vexlin_mutex_unlock(&s->controller_mutex);

  c->state_finished = false;
  c->state = STREAM_CONNECTION_STATE_IDLE;
  vexlin_mutex_unlock(&c->state_mutex);
  {
    vexlin_event_t event{};
    event.type = VEXLIN_EVENT_CONNECTED;
    send_event(c, &event);
  }
  vexlin_mutex_lock(&c->state_mutex);

  for (;;) {
    err = vexlin_cond_timedwait_pred(&c->state_cond, &c->state_mutex, VEXLIN_STREAM_CONNECTION_HEARTBEAT_MS,
                                     pred_state, c);
    if (err != VEXLIN_ERR_TIMEOUT) break;
    send_heartbeat(c);
  }
  err = VEXLIN_ERR_SUCCESS;

  vexlin_mutex_lock(&s->controller_mutex);
  c->feedback_sender_active = false;
  vexlin_feedback_sender_fini(&c->feedback_sender);
  vexlin_mutex_unlock(&s->controller_mutex);

disconnect:
  VEXLIN_LOGI(c->log, "StreamConnection is disconnecting");
  free(c->streaminfo_early);
  c->streaminfo_early = nullptr;
  c->streaminfo_early_size = 0;
  send_disconnect(c);
  if (c->should_stop) {
    VEXLIN_LOGI(c->log, "StreamConnection was requested to stop");
    err = VEXLIN_ERR_CANCELED;
  } else if (c->remote_disconnected) {
    VEXLIN_LOGI(c->log, "StreamConnection closing after Remote disconnected");
    err = VEXLIN_ERR_DISCONNECTED;
  }

close:
  vexlin_congestion_control_stop(&c->congestion_control);
  c->state = STREAM_CONNECTION_STATE_IDLE;
  vexlin_mutex_unlock(&c->state_mutex);
  vexlin_takion_close(&c->takion);
  VEXLIN_LOGI(c->log, "StreamConnection closed takion");
  destroy_receivers(c, true);
  free(sa);
  return err;
}

VexlinErrorCode vexlin_stream_connection_stop(vexlin_stream_connection_t *c) {
  VexlinErrorCode err = vexlin_mutex_lock(&c->state_mutex);
  if (err != VEXLIN_ERR_SUCCESS) return err;
  c->should_stop = true;
  err = vexlin_cond_broadcast(&c->state_cond);
  VexlinErrorCode unlock_err = vexlin_mutex_unlock(&c->state_mutex);
  return err != VEXLIN_ERR_SUCCESS ? err : unlock_err;
}

void vexlin_stream_connection_get_quality(vexlin_stream_connection_t *c, vexlin_stream_quality_snapshot_t *out) {
  if (!c || !out) return;
  vexlin_mutex_lock(&c->quality_mutex);
  *out = c->quality;
  vexlin_mutex_unlock(&c->quality_mutex);
}

void vexlin_stream_connection_controller_state_locked(vexlin_stream_connection_t *c,
                                                      const vexlin_controller_state_t *state) {
  if (c->feedback_sender_active) vexlin_feedback_sender_set_controller_state(&c->feedback_sender, state);
}

VexlinErrorCode vexlin_stream_connection_send_idr_request(vexlin_stream_connection_t *c) {
  if (!c->session) return VEXLIN_ERR_UNKNOWN;
  vexlin_mutex_lock(&c->quality_mutex);
  const uint64_t now = now_ms();
  if (c->idr_last_request_ms != 0 && now - c->idr_last_request_ms < VEXLIN_STREAM_CONNECTION_IDR_INTERVAL_MS) {
    vexlin_mutex_unlock(&c->quality_mutex);
    return VEXLIN_ERR_SUCCESS;
  }
  c->idr_last_request_ms = now;
  vexlin_mutex_unlock(&c->quality_mutex);

  tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
  msg.type = VEXLIN_TAKION_MSG_IDRREQUEST;
  uint8_t buf[kIdrSize];
  size_t size = 0;
  if (!encode(&msg, buf, sizeof buf, &size)) {
    VEXLIN_LOGE(c->log, "StreamConnection IDR request protobuf encoding failed");
    return VEXLIN_ERR_UNKNOWN;
  }
  VEXLIN_LOGI(c->log, "StreamConnection requesting IDR frame");
  return send_whole(c, kChannelVideoControl, buf, size);
}

VexlinErrorCode vexlin_stream_connection_send_corrupt_frame(vexlin_stream_connection_t *c, uint16_t first, uint16_t last) {
  tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
  msg.type = VEXLIN_TAKION_MSG_CORRUPTFRAME;
  msg.has_corrupt_payload = true;
  msg.corrupt_payload.start = first;
  msg.corrupt_payload.end = last;
  uint8_t buf[kCorruptFrameSize];
  size_t size = 0;
  if (!encode(&msg, buf, sizeof buf, &size)) return VEXLIN_ERR_UNKNOWN;
  VEXLIN_LOGW(c->log, "StreamConnection reporting corrupt frame(s) from %u to %u", unsigned{first}, unsigned{last});
  return send_whole(c, kChannelVideoControl, buf, size);
}
