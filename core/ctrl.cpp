// The control channel: the connect with its encrypted request, the "Vexlin Ctrl" thread that
// reads and answers the console's messages, and the senders that the control, session and GUI
// threads use. Every message's "next counter, encrypt, write" runs under send_mutex.
#include "vexlin/ctrl.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include "base64.h"
#include "http.h"
#include "vexlin/log.h"
#include "privatesocket.h"
#include "vexlin/session.h"
#include "platform/wire.h"

namespace wire = platform::wire;

namespace {

constexpr uint64_t kTimeoutMs = 5000;
constexpr size_t kRequestSize = 512;
constexpr size_t kSessionIdMin = 24;
constexpr size_t kSessionIdMax = 78;
constexpr size_t kFallbackRandomSize = 48;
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
const char kOsType[] = "Win10.0.0";  // sent with its terminating NUL
static_assert(sizeof kOsType == 10);

const char kRequestFormat[] =
    "GET %s HTTP/1.1\r\n"
    "Host: %s:%d\r\n"
    "User-Agent: remotestream Windows\r\n"
    "Connection: keep-alive\r\n"
    "Content-Length: 0\r\n"
    "RP-Auth: %s\r\n"
    "RP-Version: %s\r\n"
    "RP-Did: %s\r\n"
    "RP-ControllerType: 3\r\n"
    "RP-ClientType: 11\r\n"
    "RP-OSType: %s\r\n"
    "RP-ConPath: 1\r\n"
    "%s%s%s%s%s%s"
    "\r\n";



void free_pin(uint8_t **pin, size_t *size) {
  if (*pin) {
    OPENSSL_cleanse(*pin, *size);
    free(*pin);
  }
  *pin = nullptr;
  *size = 0;
}

const char *ctrl_path(VexlinTarget target) {
  if (target == VEXLIN_TARGET_GEN4_8 || target == VEXLIN_TARGET_GEN4_9) return "/cn0/rp/session/ctrl";
  if (vexlin_target_is_gen5(target)) return "/cn/gen5/rp/sess/ctrl";
  return "/cn/gen4/rp/sess/ctrl";
}

// Marks the session's control channel as failed with a quit reason and wakes the session.
void session_ctrl_failed(vexlin_ctrl_t *ctrl, VexlinQuitReason reason) {
  vexlin_session_t *s = ctrl->session;
  vexlin_mutex_lock(&s->state_mutex);
  s->ctrl_failed = true;
  s->quit_reason = reason;
  vexlin_cond_broadcast(&s->state_cond);
  vexlin_mutex_unlock(&s->state_mutex);
}

// Text typed into the console's keyboard can be a password: its messages are never dumped.
bool carries_keyboard_text(uint16_t type) {
  return type == VEXLIN_CTRL_KEYBOARD_TEXT || type == VEXLIN_CTRL_KEYBOARD_OPEN ||
         type == VEXLIN_CTRL_KEYBOARD_TEXT_CHANGE;
}

// One whole message, its payload encrypted with the next sending counter value.
VexlinErrorCode message_send(vexlin_ctrl_t *ctrl, uint16_t type, const uint8_t *payload, size_t size) {
  vexlin_log_t *log = ctrl->session->log;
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
    enc = static_cast<uint8_t *>(malloc(size));
    if (!enc) return VEXLIN_ERR_MEMORY;
  }
  uint8_t header[VEXLIN_CTRL_MESSAGE_HEADER_SIZE] = {};
  wire::put_be32(header, static_cast<uint32_t>(size));
  header[4] = static_cast<uint8_t>(type >> 8);
  header[5] = static_cast<uint8_t>(type);

  VexlinErrorCode rc = VEXLIN_ERR_SUCCESS;
  vexlin_mutex_lock(&ctrl->send_mutex);
  if (size) {
    if (vexlin_rpcrypt_encrypt(&ctrl->session->rpcrypt, ctrl->crypt_counter_local, payload, enc, size) !=
        VEXLIN_ERR_SUCCESS) {
      VEXLIN_LOGE(log, "Ctrl failed to encrypt payload");
      rc = VEXLIN_ERR_UNKNOWN;
      goto unlock;
    }
    ctrl->crypt_counter_local++;
  }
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

// Encrypts a header value with the next sending counter value and writes it as base64.
bool header_value(vexlin_ctrl_t *ctrl, const uint8_t *value, size_t size, char *out, size_t out_size) {
  uint8_t enc[32];
  if (size > sizeof enc) return false;
  vexlin_mutex_lock(&ctrl->send_mutex);
  bool ok = vexlin_rpcrypt_encrypt(&ctrl->session->rpcrypt, ctrl->crypt_counter_local, value, enc, size) ==
            VEXLIN_ERR_SUCCESS;
  if (ok) ctrl->crypt_counter_local++;
  vexlin_mutex_unlock(&ctrl->send_mutex);
  ok = ok && vexlin_base64_encode(enc, size, out, out_size) == VEXLIN_ERR_SUCCESS;
  OPENSSL_cleanse(enc, sizeof enc);
  return ok;
}

// Formats the control request; its length, or 0 on failure.
size_t format_request(vexlin_ctrl_t *ctrl, char *request, size_t request_size) {
  vexlin_session_t *s = ctrl->session;
  char auth[64], did[64], os_type[64], bitrate[64] = "", streaming[64] = "";
  if (!header_value(ctrl, reinterpret_cast<const uint8_t *>(s->regist_key), sizeof s->regist_key, auth,
                    sizeof auth) ||
      !header_value(ctrl, s->did, sizeof s->did, did, sizeof did) ||
      !header_value(ctrl, reinterpret_cast<const uint8_t *>(kOsType), sizeof kOsType, os_type, sizeof os_type))
    return 0;
  const bool start_bitrate = s->target >= VEXLIN_TARGET_GEN4_10;
  const bool gen5 = vexlin_target_is_gen5(s->target);
  if (start_bitrate) {
    const uint8_t zero[4] = {};
    if (!header_value(ctrl, zero, sizeof zero, bitrate, sizeof bitrate)) return 0;
  }
  if (gen5) {
    uint8_t type[4] = {1, 0, 0, 0};
    if (s->video_profile.codec == VEXLIN_CODEC_H265) type[0] = 2;
    if (s->video_profile.codec == VEXLIN_CODEC_H265_HDR) type[0] = 3;
    if (!header_value(ctrl, type, sizeof type, streaming, sizeof streaming)) return 0;
  }
  const char *version = vexlin_rp_version_string(s->target);
  int len = snprintf(request, request_size, kRequestFormat, ctrl_path(s->target), s->hostname, VEXLIN_SESSION_PORT,
                     auth, version ? version : "", did, os_type, start_bitrate ? "RP-StartBitrate: " : "", bitrate,
                     start_bitrate ? "\r\n" : "", gen5 ? "RP-StreamingType: " : "", streaming, gen5 ? "\r\n" : "");
  if (len < 0 || static_cast<size_t>(len) >= request_size) return 0;
  return static_cast<size_t>(len);
}

// Creates the socket and connects it through the bridge (notif_mutex released meanwhile).
VexlinErrorCode connect_socket(vexlin_ctrl_t *ctrl) {
  vexlin_session_t *s = ctrl->session;
  const struct addrinfo *ai = s->selected_addrinfo;
  if (!ai || !ai->ai_addr || ai->ai_addrlen > sizeof(sockaddr_storage) ||
      (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)) {
    VEXLIN_LOGE(s->log, "Ctrl got invalid sockaddr");
    return VEXLIN_ERR_INVALID_DATA;
  }
  sockaddr_storage addr{};
  memcpy(&addr, ai->ai_addr, ai->ai_addrlen);
  if (ai->ai_family == AF_INET)
    reinterpret_cast<sockaddr_in *>(&addr)->sin_port = htons(VEXLIN_SESSION_PORT);
  else
    reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port = htons(VEXLIN_SESSION_PORT);

  vexlin_socket_t sock = socket(ai->ai_family, SOCK_STREAM, IPPROTO_TCP);
  if (sock == VEXLIN_INVALID_SOCKET) {
    VEXLIN_LOGE(s->log, "Session ctrl socket creation failed.");
    session_ctrl_failed(ctrl, VEXLIN_QUIT_REASON_CTRL_UNKNOWN);
    return VEXLIN_ERR_NETWORK;
  }
  if (vexlin_socket_set_nonblock(sock, true) != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(s->log, "Failed to set ctrl socket to non-blocking: %s", strerror(errno));
    vexlin_private_socket_close(sock);
    session_ctrl_failed(ctrl, VEXLIN_QUIT_REASON_CTRL_UNKNOWN);
    return VEXLIN_ERR_NETWORK;
  }

  vexlin_mutex_unlock(&ctrl->notif_mutex);
  VexlinErrorCode rc = vexlin_private_connect_with_stop(s->tunnel_handle, sock,
                                                        reinterpret_cast<sockaddr *>(&addr),
                                                        static_cast<socklen_t>(ai->ai_addrlen), &ctrl->stop_pipe);
  vexlin_mutex_lock(&ctrl->notif_mutex);
  if (rc == VEXLIN_ERR_SUCCESS) {
    vexlin_mutex_lock(&ctrl->send_mutex);
    ctrl->sock = sock;
    vexlin_mutex_unlock(&ctrl->send_mutex);
    VEXLIN_LOGI(s->log, "Ctrl connected to %s:%d", s->hostname, VEXLIN_SESSION_PORT);
    return rc;
  }
  if (rc == VEXLIN_ERR_CANCELED) {
    if (ctrl->should_stop)
      VEXLIN_LOGI(s->log, "Ctrl requested to stop while connecting");
    else
      VEXLIN_LOGE(s->log, "Ctrl notif pipe signaled without should_stop during connect");
  } else {
    VEXLIN_LOGE(s->log, "Ctrl connect failed: %s", vexlin_error_string(rc));
    session_ctrl_failed(ctrl, rc == VEXLIN_ERR_CONNECTION_REFUSED ? VEXLIN_QUIT_REASON_CTRL_CONNECTION_REFUSED
                                                                  : VEXLIN_QUIT_REASON_CTRL_UNKNOWN);
  }
  vexlin_private_socket_close(sock);
  return rc;
}

// Senders on other threads use the socket under send_mutex.
void close_socket(vexlin_ctrl_t *ctrl) {
  vexlin_mutex_lock(&ctrl->send_mutex);
  if (ctrl->sock != VEXLIN_INVALID_SOCKET) vexlin_private_socket_close(ctrl->sock);
  ctrl->sock = VEXLIN_INVALID_SOCKET;
  vexlin_mutex_unlock(&ctrl->send_mutex);
}

VexlinErrorCode send_request(vexlin_ctrl_t *ctrl, const char *request, size_t size) {
  ssize_t n = vexlin_private_socket_send(ctrl->sock, request, size, 0);
  if (n < 0 || static_cast<size_t>(n) != size) {
    VEXLIN_LOGE(ctrl->session->log, "Failed to send ctrl request");
    return VEXLIN_ERR_NETWORK;
  }
  return VEXLIN_ERR_SUCCESS;
}

// The server type the answer names, -1 when it names none we can use.
int32_t server_type(vexlin_ctrl_t *ctrl, const uint8_t *enc, bool valid) {
  vexlin_session_t *s = ctrl->session;
  uint8_t dec[16];
  if (valid) {
    if (vexlin_rpcrypt_decrypt(&s->rpcrypt, ctrl->crypt_counter_remote++, enc, dec, sizeof dec) !=
        VEXLIN_ERR_SUCCESS) {
      VEXLIN_LOGE(s->log, "Ctrl failed to decrypt RP-Server-Type");
      valid = false;
    }
  }
  if (!valid) {
    VEXLIN_LOGE(s->log, "No valid Server Type in ctrl response");
    return -1;
  }
  const uint8_t byte = dec[0];
  VEXLIN_LOGI(s->log, "Ctrl got Server Type: %u", byte);
  if (byte > 2) return -1;
  return (byte == 2) == s->gen5 ? byte : -1;
}

// Lowers the wished profile to what the server type can stream.
void apply_server_type(vexlin_session_t *s, int32_t type) {
  vexlin_connect_video_profile_t *p = &s->video_profile;
  if (type == 0 && p->height == 1080) {
    VEXLIN_LOGI(s->log, "1080p was selected but server would not support it. Downgrading.");
    const uint32_t bitrate = p->bitrate;
    vexlin_connect_video_profile_preset(p, VEXLIN_VIDEO_RESOLUTION_PRESET_720p,
                                        p->max_fps == 60 ? VEXLIN_VIDEO_FPS_PRESET_60 : VEXLIN_VIDEO_FPS_PRESET_30);
    p->bitrate = bitrate;
  }
  if ((type == 0 || type == 1) && p->codec != VEXLIN_CODEC_H264) {
    VEXLIN_LOGI(s->log, "A codec other than H264 was selected but server would not support it. Downgrading.");
    p->codec = VEXLIN_CODEC_H264;
  }
  const uint32_t cap_lines = type == 1 || type == 2 ? 1080 : 720;
  const uint32_t cap_fps = type == -1 ? 30 : 60;
  const uint32_t cap_width = cap_lines == 720 ? 1280 : 1920;
  if (p->height > cap_lines || p->width > cap_width) {
    p->height = cap_lines;
    p->width = cap_lines * 16 / 9;
  }
  if (p->max_fps > cap_fps) p->max_fps = cap_fps;
  if (p->bitrate > 30000) p->bitrate = 30000;
  if (type != 2) p->codec = VEXLIN_CODEC_H264;
}

// The request, its answer and the profile checks; notif_mutex held except around network waits.
VexlinErrorCode ctrl_connect(vexlin_ctrl_t *ctrl) {
  vexlin_session_t *s = ctrl->session;
  vexlin_mutex_lock(&ctrl->send_mutex);
  ctrl->crypt_counter_local = 0;
  vexlin_mutex_unlock(&ctrl->send_mutex);
  ctrl->crypt_counter_remote = 0;

  VexlinErrorCode rc = connect_socket(ctrl);
  if (rc != VEXLIN_ERR_SUCCESS) return rc;

  char request[kRequestSize];
  size_t request_size = format_request(ctrl, request, sizeof request);
  if (request_size == 0) {
    VEXLIN_LOGE(s->log, "Failed to format ctrl request");
    close_socket(ctrl);
    return VEXLIN_ERR_UNKNOWN;
  }
  VEXLIN_LOGI(s->log, "Sending ctrl request");
  vexlin_log_hexdump(s->log, VEXLIN_LOG_VERBOSE, reinterpret_cast<const uint8_t *>(request), request_size);
  if (send_request(ctrl, request, request_size) != VEXLIN_ERR_SUCCESS) {
    close_socket(ctrl);
    return VEXLIN_ERR_NETWORK;
  }

  char buf[VEXLIN_CTRL_RECV_BUF_SIZE];
  size_t header_size = 0, received = 0;
  bool resent = false;
  for (;;) {
    vexlin_mutex_unlock(&ctrl->notif_mutex);
    rc = vexlin_recv_http_header(ctrl->sock, buf, sizeof buf, &header_size, &received, &ctrl->stop_pipe, kTimeoutMs);
    vexlin_mutex_lock(&ctrl->notif_mutex);
    if (rc != VEXLIN_ERR_TIMEOUT || resent) break;
    VEXLIN_LOGW(s->log, "Initial ctrl startup request timed out, resending ...");
    resent = true;
    memset(buf, 0, sizeof buf);
    close_socket(ctrl);
    rc = connect_socket(ctrl);
    if (rc != VEXLIN_ERR_SUCCESS) return rc;
    if (send_request(ctrl, request, request_size) != VEXLIN_ERR_SUCCESS) {
      close_socket(ctrl);
      return VEXLIN_ERR_NETWORK;
    }
  }
  if (rc != VEXLIN_ERR_SUCCESS) {
    if (rc == VEXLIN_ERR_CANCELED) {
      VEXLIN_LOGI(s->log, "Ctrl canceled while receiving ctrl request response");
    } else {
      VEXLIN_LOGE(s->log, "Failed to receive ctrl request response: %s", vexlin_error_string(rc));
      if (rc == VEXLIN_ERR_NETWORK)
        VEXLIN_LOGE(s->log, "Ctrl request response network error: %d", platform::socket_error());
    }
    close_socket(ctrl);
    return rc;
  }

  VEXLIN_LOGI(s->log, "Ctrl received http header as response");
  vexlin_log_hexdump(s->log, VEXLIN_LOG_VERBOSE, reinterpret_cast<const uint8_t *>(buf), header_size);
  // What followed the header is the start of the message stream; keep it before parsing
  // changes the buffer.
  const size_t rest = received - header_size;
  memcpy(ctrl->recv_buf, buf + header_size, rest);
  ctrl->recv_buf_size = rest;

  vexlin_http_response_t response;
  rc = vexlin_http_response_parse(&response, buf, header_size);
  if (rc != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(s->log, "Failed to parse ctrl request response");
    close_socket(ctrl);
    return rc;
  }
  VEXLIN_LOGI(s->log, "Ctrl received ctrl request http response");

  bool ok = response.code == 200;
  uint8_t server_type_enc[16];
  bool server_type_valid = false;
  bool prohibit = false;
  for (const vexlin_http_header_t *h = response.headers; ok && h; h = h->next) {
    if (strcmp(h->key, "RP-Server-Type") == 0) {
      size_t size = sizeof server_type_enc;
      // The value's terminating NUL counts as input, as the console's own decoder sees it.
      if (vexlin_base64_decode(h->value, strlen(h->value) + 1, server_type_enc, &size) != VEXLIN_ERR_SUCCESS)
        ok = false;
      else
        server_type_valid = size == sizeof server_type_enc;
    } else if (strcmp(h->key, "RP-Prohibit") == 0 && strcmp(h->value, "1") == 0) {
      prohibit = true;
    }
  }
  if (!ok) {
    VEXLIN_LOGE(s->log, "Ctrl http response was not successful. HTTP code was %d", response.code);
    vexlin_http_response_fini(&response);
    close_socket(ctrl);
    return VEXLIN_ERR_UNKNOWN;
  }
  vexlin_http_response_fini(&response);

  const int32_t type = server_type(ctrl, server_type_enc, server_type_valid);
  apply_server_type(s, type);

  vexlin_event_t event{};
  event.type = VEXLIN_EVENT_VIDEO_PROFILE;
  event.video_profile.server_type = type;
  event.video_profile.profile = s->video_profile;
  vexlin_session_send_event(s, &event);
  if (prohibit && s->display_sink.cant_display_cb) s->display_sink.cant_display_cb(s->display_sink.user, true);
  return VEXLIN_ERR_SUCCESS;
}

// A NUL-terminated copy of the text at text_offset with its length at length_offset, bounded
// by the received payload; null when the length is 0 or the copy fails.
char *keyboard_text(const uint8_t *payload, size_t size, size_t length_offset, size_t text_offset) {
  uint32_t announced = 0;
  wire::get_be32(payload, size, length_offset, &announced);
  const uint64_t available = size - text_offset;
  const uint64_t length = announced < available ? announced : available;
  if (length == 0) return nullptr;
  char *text = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
  if (!text) return nullptr;
  memcpy(text, payload + text_offset, static_cast<size_t>(length));
  text[length] = '\0';
  return text;
}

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
  if (s->ctrl_session_id_received) {
    VEXLIN_LOGW(s->log, "Received another Session Id Message");
  } else {
    bool use_fallback = true;
    if (size < 2) {
      char shown[2] = {};  // the payload is not terminated: copy what there is
      if (size == 1) shown[0] = static_cast<char>(payload[0]);
      VEXLIN_LOGE(s->log, "Invalid Session Id \"%s\" received", shown);
    } else {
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

void handle_message(vexlin_ctrl_t *ctrl, uint16_t type, const uint8_t *payload, size_t size) {
  vexlin_session_t *s = ctrl->session;
  switch (type) {
    case VEXLIN_CTRL_DISPLAY_STATE: on_display_state(ctrl, payload, size); break;
    case VEXLIN_CTRL_PROHIBITED_CONTENT: on_prohibited_content(ctrl, payload, size); break;
    case VEXLIN_CTRL_LOGIN_PIN_REQUEST: on_login_pin_request(ctrl, size); break;
    case VEXLIN_CTRL_LOGIN: on_login(ctrl, payload, size); break;
    case VEXLIN_CTRL_KEYBOARD_OPEN:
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
  while (ctrl->recv_buf_size >= VEXLIN_CTRL_MESSAGE_HEADER_SIZE) {
    uint32_t payload_size = 0;
    uint16_t type = 0;
    wire::get_be32(ctrl->recv_buf, ctrl->recv_buf_size, 0, &payload_size);
    wire::get_be16(ctrl->recv_buf, ctrl->recv_buf_size, 4, &type);
    const uint64_t message_size = uint64_t{VEXLIN_CTRL_MESSAGE_HEADER_SIZE} + payload_size;
    if (message_size > VEXLIN_CTRL_RECV_BUF_SIZE) {
      VEXLIN_LOGE(s->log, "Ctrl buffer overflow!");
      return false;
    }
    if (message_size > ctrl->recv_buf_size) break;

    uint8_t *payload = ctrl->recv_buf + VEXLIN_CTRL_MESSAGE_HEADER_SIZE;
    const size_t size = static_cast<size_t>(payload_size);
    bool decrypted = true;
    if (size) {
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
    memmove(ctrl->recv_buf, ctrl->recv_buf + consumed, ctrl->recv_buf_size - consumed);
    ctrl->recv_buf_size -= consumed;
  }
  return true;
}

// Sends the queued messages in order, notif_mutex released around each send.
void send_queued(vexlin_ctrl_t *ctrl) {
  while (ctrl->send_queue) {
    vexlin_ctrl_message_queue_t *m = ctrl->send_queue;
    ctrl->send_queue = m->next;
    vexlin_mutex_unlock(&ctrl->notif_mutex);
    if (message_send(ctrl, m->type, m->payload, m->payload_size) != VEXLIN_ERR_SUCCESS)
      VEXLIN_LOGE(ctrl->session->log, "Failed to send queued Ctrl Message of type %#x", m->type);
    vexlin_mutex_lock(&ctrl->notif_mutex);
    free(m->payload);
    free(m);
  }
}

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
  vexlin_mutex_lock(&ctrl->notif_mutex);

  if (ctrl_connect(ctrl) != VEXLIN_ERR_SUCCESS) {
    vexlin_mutex_unlock(&ctrl->notif_mutex);
    session_ctrl_failed(ctrl, VEXLIN_QUIT_REASON_CTRL_CONNECT_FAILED);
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
      continue;
    }
    if (ctrl->should_stop) {
      VEXLIN_LOGI(s->log, "Ctrl requested to stop");
      break;
    }

    vexlin_stop_pipe_reset(&ctrl->notif_pipe);
    vexlin_mutex_unlock(&ctrl->notif_mutex);
    VexlinErrorCode rc = vexlin_stop_pipe_select_single(&ctrl->notif_pipe, ctrl->sock, false, VEXLIN_NO_TIMEOUT);
    vexlin_mutex_lock(&ctrl->notif_mutex);
    if (rc == VEXLIN_ERR_CANCELED) continue;
    if (rc != VEXLIN_ERR_SUCCESS) {
      VEXLIN_LOGE(s->log, "Ctrl select error: %s", vexlin_error_string(rc));
      break;
    }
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
    if (err == WSAEWOULDBLOCK || err == EINTR) continue;
    VEXLIN_LOGE(s->log, "Ctrl failed to recv: %d", err);
    failed = true;
    break;
  }

  vexlin_mutex_unlock(&ctrl->notif_mutex);
  if (failed) session_ctrl_failed(ctrl, VEXLIN_QUIT_REASON_CTRL_UNKNOWN);
  close_socket(ctrl);
  return nullptr;
}

}  // namespace

VexlinErrorCode vexlin_ctrl_init(vexlin_ctrl_t *ctrl, vexlin_session_t *session) {
  *ctrl = vexlin_ctrl_t{};
  ctrl->session = session;
  ctrl->sock = VEXLIN_INVALID_SOCKET;
  VexlinErrorCode rc = vexlin_mutex_init(&ctrl->notif_mutex, false);
  if (rc != VEXLIN_ERR_SUCCESS) return rc;
  rc = vexlin_mutex_init(&ctrl->send_mutex, true);
  if (rc != VEXLIN_ERR_SUCCESS) goto error_notif_mutex;
  rc = vexlin_stop_pipe_init(&ctrl->stop_pipe);
  if (rc != VEXLIN_ERR_SUCCESS) goto error_send_mutex;
  rc = vexlin_stop_pipe_init(&ctrl->notif_pipe);
  if (rc != VEXLIN_ERR_SUCCESS) goto error_stop_pipe;
  return VEXLIN_ERR_SUCCESS;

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
  ctrl->should_stop = true;
  vexlin_stop_pipe_stop(&ctrl->stop_pipe);
  vexlin_stop_pipe_stop(&ctrl->notif_pipe);
  vexlin_mutex_unlock(&ctrl->notif_mutex);
  return VEXLIN_ERR_SUCCESS;
}

VexlinErrorCode vexlin_ctrl_join(vexlin_ctrl_t *ctrl) { return vexlin_thread_join(&ctrl->thread, nullptr); }

void vexlin_ctrl_fini(vexlin_ctrl_t *ctrl) {
  vexlin_stop_pipe_fini(&ctrl->stop_pipe);
  vexlin_stop_pipe_fini(&ctrl->notif_pipe);
  free_pin(&ctrl->login_pin, &ctrl->login_pin_size);
  free_queue(ctrl);
  vexlin_mutex_fini(&ctrl->send_mutex);
  vexlin_mutex_fini(&ctrl->notif_mutex);
}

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
  if (length > UINT32_MAX - kKeyboardTextHeaderSize) return VEXLIN_ERR_INVALID_DATA;
  uint8_t *payload = static_cast<uint8_t *>(calloc(1, kKeyboardTextHeaderSize + length));
  if (!payload) return VEXLIN_ERR_MEMORY;
  vexlin_mutex_lock(&ctrl->notif_mutex);
  const uint32_t counter = ++ctrl->keyboard_text_counter;
  vexlin_mutex_unlock(&ctrl->notif_mutex);
  wire::put_be32(payload, counter);
  wire::put_be32(payload + 4, static_cast<uint32_t>(length));
  wire::put_be32(payload + 32, static_cast<uint32_t>(length));
  if (length) memcpy(payload + kKeyboardTextHeaderSize, text, length);
  VexlinErrorCode rc = vexlin_ctrl_send_message(ctrl, VEXLIN_CTRL_KEYBOARD_TEXT, payload, kKeyboardTextHeaderSize + length);
  free(payload);
  return rc;
}

VexlinErrorCode vexlin_ctrl_keyboard_accept(vexlin_ctrl_t *ctrl) {
  return vexlin_ctrl_send_message(ctrl, VEXLIN_CTRL_KEYBOARD_ACCEPT, kKeyboardAccept, sizeof kKeyboardAccept);
}

VexlinErrorCode vexlin_ctrl_keyboard_reject(vexlin_ctrl_t *ctrl) {
  return vexlin_ctrl_send_message(ctrl, VEXLIN_CTRL_KEYBOARD_ACCEPT, kKeyboardReject, sizeof kKeyboardReject);
}

void vexlin_ctrl_set_login_pin(vexlin_ctrl_t *ctrl, const uint8_t *pin, size_t pin_size) {
  uint8_t *copy = static_cast<uint8_t *>(malloc(pin_size ? pin_size : 1));
  if (!copy) return;
  if (pin_size) memcpy(copy, pin, pin_size);
  vexlin_mutex_lock(&ctrl->notif_mutex);
  free_pin(&ctrl->login_pin, &ctrl->login_pin_size);
  ctrl->login_pin = copy;
  ctrl->login_pin_size = pin_size;
  ctrl->login_pin_entered = true;
  vexlin_stop_pipe_stop(&ctrl->notif_pipe);
  vexlin_mutex_unlock(&ctrl->notif_mutex);
}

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

VexlinErrorCode vexlin_ctrl_toggle_microphone(vexlin_ctrl_t *ctrl, bool muted) {
  VEXLIN_LOGV(ctrl->session->log, "Ctrl sending toggle microphone mute message: %s", muted ? "unmute" : "mute");
  VexlinErrorCode rc = message_send(ctrl, VEXLIN_CTRL_MIC_TOGGLE, muted ? kMicUnmute : kMicMute, sizeof kMicMute);
  if (rc != VEXLIN_ERR_SUCCESS) VEXLIN_LOGE(ctrl->session->log, "Failed to toggle mic mute");
  return rc;
}

VexlinErrorCode vexlin_ctrl_set_fallback_session_id(vexlin_ctrl_t *ctrl) {
  vexlin_session_t *s = ctrl->session;
  uint8_t random[kFallbackRandomSize];
  VexlinErrorCode rc = vexlin_random_bytes_crypt(random, sizeof random);
  if (rc != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(s->log, "Couldn't generate random bytes to use for fallback session Id with error: %s.",
                vexlin_error_string(rc));
    return rc;
  }
  char encoded[(kFallbackRandomSize / 3) * 4 + 1];
  rc = vexlin_base64_encode(random, sizeof random, encoded, sizeof encoded);
  OPENSSL_cleanse(random, sizeof random);
  if (rc != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(s->log, "Couldn't base64 encode rand_bytes for fallback session Id with error: %s",
                vexlin_error_string(rc));
    return rc;
  }
  char id[VEXLIN_SESSION_ID_SIZE + 24];
  int len = snprintf(id, sizeof id, "%" PRIu64 "%s", vexlin_time_now_monotonic_us() / 1000000, encoded);
  if (len < 0 || static_cast<size_t>(len) >= VEXLIN_SESSION_ID_SIZE) return VEXLIN_ERR_BUF_TOO_SMALL;

  vexlin_mutex_lock(&s->state_mutex);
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
  vexlin_mutex_lock(&ctrl->send_mutex);
  if (ctrl->features_sent) {
    vexlin_mutex_unlock(&ctrl->send_mutex);
    return VEXLIN_ERR_SUCCESS;
  }
  ctrl->features_sent = true;
  VexlinErrorCode rc = VEXLIN_ERR_SUCCESS;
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
  vexlin_ctrl_toggle_microphone(ctrl, false);
  vexlin_ctrl_toggle_microphone(ctrl, false);
  rc = message_send(ctrl, VEXLIN_CTRL_FEATURES_END, kFeaturesEnd, sizeof kFeaturesEnd);
  vexlin_mutex_unlock(&ctrl->send_mutex);
  return rc;
}
