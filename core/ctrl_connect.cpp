// The control channel's connect: the socket through the bridge, the request with its encrypted
// header values, and the console's answer with the server type that bounds the video profile.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include "base64.h"
#include "ctrl_internal.h"
#include "http.h"
#include "privatesocket.h"
#include "vexlin/log.h"
#include "session_internal.h"
#include "platform/socket.h"

using vexlin_ctrl_layout::kTimeoutMs;

namespace {

constexpr size_t kRequestSize = 512;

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

const char *ctrl_path(VexlinTarget target) {
  if (target == VEXLIN_TARGET_GEN4_8 || target == VEXLIN_TARGET_GEN4_9) return "/cn0/rp/session/ctrl";
  if (vexlin_target_is_gen5(target)) return "/cn/gen5/rp/sess/ctrl";
  return "/cn/gen4/rp/sess/ctrl";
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
  sockaddr_storage addr;
  if (!vexlin_private_address_with_port(ai, VEXLIN_SESSION_PORT, &addr)) {
    VEXLIN_LOGE(s->log, "Ctrl got invalid sockaddr");
    return VEXLIN_ERR_INVALID_DATA;
  }

  vexlin_socket_t sock = socket(ai->ai_family, SOCK_STREAM, IPPROTO_TCP);
  if (sock == VEXLIN_INVALID_SOCKET) {
    VEXLIN_LOGE(s->log, "Session ctrl socket creation failed.");
    vexlin_ctrl_session_failed(ctrl, VEXLIN_QUIT_REASON_CTRL_UNKNOWN);
    return VEXLIN_ERR_NETWORK;
  }
  if (vexlin_socket_set_nonblock(sock, true) != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(s->log, "Failed to set ctrl socket to non-blocking: %s", strerror(errno));
    vexlin_private_socket_close(sock);
    vexlin_ctrl_session_failed(ctrl, VEXLIN_QUIT_REASON_CTRL_UNKNOWN);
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
    vexlin_ctrl_session_failed(ctrl, rc == VEXLIN_ERR_CONNECTION_REFUSED ? VEXLIN_QUIT_REASON_CTRL_CONNECTION_REFUSED
                                                                  : VEXLIN_QUIT_REASON_CTRL_UNKNOWN);
  }
  vexlin_private_socket_close(sock);
  return rc;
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

}  // namespace

// Senders on other threads use the socket under send_mutex.
void vexlin_ctrl_close_socket(vexlin_ctrl_t *ctrl) {
  vexlin_mutex_lock(&ctrl->send_mutex);
  if (ctrl->sock != VEXLIN_INVALID_SOCKET) vexlin_private_socket_close(ctrl->sock);
  ctrl->sock = VEXLIN_INVALID_SOCKET;
  vexlin_mutex_unlock(&ctrl->send_mutex);
}

// The request, its answer and the profile checks; notif_mutex held except around network waits.
VexlinErrorCode vexlin_ctrl_connect(vexlin_ctrl_t *ctrl) {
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
    vexlin_ctrl_close_socket(ctrl);
    return VEXLIN_ERR_UNKNOWN;
  }
  VEXLIN_LOGI(s->log, "Sending ctrl request");
  vexlin_log_hexdump(s->log, VEXLIN_LOG_VERBOSE, reinterpret_cast<const uint8_t *>(request), request_size);
  if (send_request(ctrl, request, request_size) != VEXLIN_ERR_SUCCESS) {
    vexlin_ctrl_close_socket(ctrl);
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
    vexlin_ctrl_close_socket(ctrl);
    rc = connect_socket(ctrl);
    if (rc != VEXLIN_ERR_SUCCESS) return rc;
    if (send_request(ctrl, request, request_size) != VEXLIN_ERR_SUCCESS) {
      vexlin_ctrl_close_socket(ctrl);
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
    vexlin_ctrl_close_socket(ctrl);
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
    vexlin_ctrl_close_socket(ctrl);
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
    vexlin_ctrl_close_socket(ctrl);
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
