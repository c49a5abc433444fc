// The session request over TCP 9295, run by the session thread with the session's
// state_mutex held except around its network waits.
#include "sessionrequest.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <strings.h>
#include <sys/socket.h>

#include "base64.h"
#include "http.h"
#include "vexlin/log.h"
#include "privatesocket.h"
#include "session_internal.h"

namespace {

constexpr size_t kRequestSize = 512;
constexpr size_t kResponseSize = 512;
constexpr uint64_t kTimeoutMs = 5000;
constexpr size_t kRegistKeyTextSize = VEXLIN_SESSION_AUTH_SIZE * 2 + 1;

const char kRequestFormat[] =
    "GET %s HTTP/1.1\r\n"
    "Host: %s:%d\r\n"
    "User-Agent: remotestream Windows\r\n"
    "Connection: close\r\n"
    "Content-Length: 0\r\n"
    "RP-Registkey: %s\r\n"
    "Rp-Version: %s\r\n"
    "\r\n";

const char *request_path(VexlinTarget target) {
  if (target == VEXLIN_TARGET_GEN4_8 || target == VEXLIN_TARGET_GEN4_9) return "/cn0/rp/session";
  if (vexlin_target_is_gen5(target)) return "/cn/gen5/rp/sess/init";
  return "/cn/gen4/rp/sess/init";
}

// Two characters per byte up to the first zero byte, high nibble first; nibbles 10..15 are
// written as 'a' plus their value, the console's own spelling.
void regist_key_text(const char *key, char *out) {
  size_t n = 0;
  while (n < VEXLIN_SESSION_AUTH_SIZE && key[n] != '\0') n++;
  for (size_t i = 0; i < n; i++) {
    uint8_t b = static_cast<uint8_t>(key[i]);
    for (int half = 0; half < 2; half++) {
      uint8_t nib = half == 0 ? b >> 4 : b & 0xf;
      out[i * 2 + half] = static_cast<char>(nib < 10 ? '0' + nib : 'a' + nib);
    }
  }
  out[n * 2] = '\0';
}

void set_quit(vexlin_session_t *session, VexlinQuitReason reason) { session->quit_reason = reason; }

// Connects to the first address of the session's list that accepts; the socket or invalid.
vexlin_socket_t connect_any(vexlin_session_t *session) {
  for (struct addrinfo *ai = session->addrinfos; ai; ai = ai->ai_next) {
    sockaddr_storage addr;
    if (!vexlin_private_address_with_port(ai, VEXLIN_SESSION_PORT, &addr)) continue;

    int gai = getnameinfo(reinterpret_cast<sockaddr *>(&addr), ai->ai_addrlen, session->hostname,
                          sizeof session->hostname, nullptr, 0, NI_NUMERICHOST);
    if (gai != 0) {
      VEXLIN_LOGE(session->log, "getnameinfo failed with %s, filling the hostname with fallback", gai_strerror(gai));
      snprintf(session->hostname, sizeof session->hostname, "unknown");
    }
    VEXLIN_LOGI(session->log, "Trying to request session from %s:%d", session->hostname, VEXLIN_SESSION_PORT);

    vexlin_socket_t sock = socket(ai->ai_family, SOCK_STREAM, IPPROTO_TCP);
    if (sock == VEXLIN_INVALID_SOCKET) {
      VEXLIN_LOGE(session->log, "Failed to create socket to request session");
      continue;
    }
    if (vexlin_socket_set_nonblock(sock, true) != VEXLIN_ERR_SUCCESS) {
      VEXLIN_LOGE(session->log, "Failed to set session socket to non-blocking: %s", strerror(errno));
      vexlin_private_socket_close(sock);
      continue;
    }

    vexlin_mutex_unlock(&session->state_mutex);
    VexlinErrorCode rc = vexlin_private_connect_with_stop(session->tunnel_handle, sock,
                                                          reinterpret_cast<sockaddr *>(&addr),
                                                          static_cast<socklen_t>(ai->ai_addrlen), &session->stop_pipe);
    vexlin_mutex_lock(&session->state_mutex);
    if (rc == VEXLIN_ERR_SUCCESS) {
      session->selected_addrinfo = ai;
      VEXLIN_LOGI(session->log, "Connected to %s:%d", session->hostname, VEXLIN_SESSION_PORT);
      return sock;
    }
    vexlin_private_socket_close(sock);
    if (rc == VEXLIN_ERR_CANCELED) {
      VEXLIN_LOGI(session->log, "Session stopped while connecting for session request");
      set_quit(session, VEXLIN_QUIT_REASON_STOPPED);
      break;
    }
    VEXLIN_LOGE(session->log, "Session request connect failed: %s", vexlin_error_string(rc));
    set_quit(session, rc == VEXLIN_ERR_CONNECTION_REFUSED ? VEXLIN_QUIT_REASON_SESSION_REQUEST_CONNECTION_REFUSED
                                                          : VEXLIN_QUIT_REASON_NONE);
  }
  VEXLIN_LOGE(session->log, "Session request connect failed eventually.");
  if (session->quit_reason == VEXLIN_QUIT_REASON_NONE) set_quit(session, VEXLIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN);
  return VEXLIN_INVALID_SOCKET;
}

// The version handling of a mismatch: sets *target_out and, when no retry makes sense, the
// quit reason.
void handle_version_mismatch(vexlin_session_t *session, const char *ours, const char *server,
                             VexlinTarget *target_out) {
  VEXLIN_LOGI(session->log, "Reported RP-Version mismatch. ours = %s, server = %s", ours, server);
  VexlinTarget wanted = vexlin_rp_version_parse(server, session->gen5);
  *target_out = wanted;
  if (wanted != VEXLIN_TARGET_GEN4_UNKNOWN && wanted != VEXLIN_TARGET_GEN5_UNKNOWN) {
    VEXLIN_LOGI(session->log, "Detected Server RP-Version %s", server);
    return;
  }
  if (strcmp(server, "5.0") == 0) {
    VEXLIN_LOGI(session->log, "Reported Server RP-Version is 5.0. This is probably nonsense, let's try with 9.0");
    *target_out = VEXLIN_TARGET_GEN4_9;
    return;
  }
  VEXLIN_LOGE(session->log, "Server RP-Version is unknown");
  set_quit(session, VEXLIN_QUIT_REASON_SESSION_REQUEST_RP_VERSION_MISMATCH);
}

}  // namespace

const char *vexlin_rp_application_reason_string(uint32_t reason) {
  switch (reason) {
    case VEXLIN_RP_APPLICATION_REASON_INVALID_CONSOLENET_ID: return "Invalid ConsoleNet ID";
    case VEXLIN_RP_APPLICATION_REASON_REGIST_FAILED: return "Regist failed, probably invalid PIN";
    case VEXLIN_RP_APPLICATION_REASON_RP_IN_USE: return "Remote is already in use";
    case VEXLIN_RP_APPLICATION_REASON_RP_VERSION: return "RP-Version mismatch";
    case VEXLIN_RP_APPLICATION_REASON_RP_CRASH: return "Remote Stream on Console crashed";
    default: return "unknown";
  }
}

VexlinErrorCode vexlin_session_request(vexlin_session_t *session, VexlinTarget *target_out) {
  // A wanted target belongs to one answer only; an answer without version handling must
  // not inherit the previous one.
  if (target_out) *target_out = VEXLIN_TARGET_GEN4_UNKNOWN;

  vexlin_socket_t sock = connect_any(session);
  if (sock == VEXLIN_INVALID_SOCKET) return VEXLIN_ERR_NETWORK;

  char key_text[kRegistKeyTextSize];
  regist_key_text(session->regist_key, key_text);
  const char *version = vexlin_rp_version_string(session->target);
  if (!version) {
    VEXLIN_LOGE(session->log, "Failed to get version for target, probably invalid target value");
    OPENSSL_cleanse(key_text, sizeof key_text);
    vexlin_private_socket_close(sock);
    set_quit(session, VEXLIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN);
    return VEXLIN_ERR_INVALID_DATA;
  }

  char request[kRequestSize];
  const char *path = request_path(session->target);
  int len = snprintf(request, sizeof request, kRequestFormat, path, session->hostname, VEXLIN_SESSION_PORT,
                     key_text, version);
  OPENSSL_cleanse(key_text, sizeof key_text);
  if (len < 0 || static_cast<size_t>(len) >= sizeof request) {
    OPENSSL_cleanse(request, sizeof request);
    vexlin_private_socket_close(sock);
    set_quit(session, VEXLIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN);
    return VEXLIN_ERR_UNKNOWN;
  }

  VEXLIN_LOGI(session->log, "Sending session request");
  {
    // The dump shows the request with the registration key left out.
    char shown[kRequestSize];
    int shown_len = snprintf(shown, sizeof shown, kRequestFormat, path, session->hostname, VEXLIN_SESSION_PORT,
                             "<redacted>", version);
    if (shown_len > 0 && static_cast<size_t>(shown_len) < sizeof shown)
      vexlin_log_hexdump(session->log, VEXLIN_LOG_VERBOSE, reinterpret_cast<const uint8_t *>(shown),
                         static_cast<size_t>(shown_len));
  }

  vexlin_mutex_unlock(&session->state_mutex);
  VexlinErrorCode rc = vexlin_private_socket_send_all(&session->stop_pipe, sock, request, static_cast<size_t>(len), kTimeoutMs);
  vexlin_mutex_lock(&session->state_mutex);
  OPENSSL_cleanse(request, sizeof request);
  if (rc != VEXLIN_ERR_SUCCESS) {
    if (rc == VEXLIN_ERR_CANCELED) {
      VEXLIN_LOGI(session->log, "Session stopped while sending session request");
      set_quit(session, VEXLIN_QUIT_REASON_STOPPED);
    } else {
      VEXLIN_LOGE(session->log, "Failed to send session request");
      set_quit(session, VEXLIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN);
    }
    vexlin_private_socket_close(sock);
    return rc;
  }

  char buf[kResponseSize];
  size_t header_size = 0, received_size = 0;
  vexlin_mutex_unlock(&session->state_mutex);
  rc = vexlin_recv_http_header(sock, buf, sizeof buf, &header_size, &received_size, &session->stop_pipe, kTimeoutMs);
  vexlin_mutex_lock(&session->state_mutex);
  if (rc != VEXLIN_ERR_SUCCESS) {
    if (rc == VEXLIN_ERR_CANCELED) {
      set_quit(session, VEXLIN_QUIT_REASON_STOPPED);
    } else {
      VEXLIN_LOGE(session->log, "Failed to receive session request response");
      set_quit(session, VEXLIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN);
    }
    vexlin_private_socket_close(sock);
    return VEXLIN_ERR_NETWORK;
  }

  VEXLIN_LOGV(session->log, "Session Response Header:");
  vexlin_log_hexdump(session->log, VEXLIN_LOG_VERBOSE, reinterpret_cast<const uint8_t *>(buf), header_size);

  vexlin_http_response_t response;
  if (vexlin_http_response_parse(&response, buf, header_size) != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(session->log, "Failed to parse session request response");
    vexlin_private_socket_close(sock);
    set_quit(session, VEXLIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN);
    return VEXLIN_ERR_NETWORK;
  }

  // The list runs backwards through the text: the last match is the first occurrence.
  const char *nonce = nullptr, *server_version = nullptr, *reason_text = nullptr;
  for (const vexlin_http_header_t *h = response.headers; h; h = h->next) {
    if (strcmp(h->key, "RP-Nonce") == 0) nonce = h->value;
    if (strcasecmp(h->key, "RP-Version") == 0) server_version = h->value;
    if (strcmp(h->key, "RP-Application-Reason") == 0) reason_text = h->value;
  }

  VexlinErrorCode result;
  if (response.code == 200 && nonce) {
    uint8_t decoded[VEXLIN_SESSION_AUTH_SIZE];
    size_t decoded_size = sizeof decoded;
    if (vexlin_base64_decode(nonce, strlen(nonce), decoded, &decoded_size) != VEXLIN_ERR_SUCCESS ||
        decoded_size != VEXLIN_SESSION_AUTH_SIZE) {
      VEXLIN_LOGE(session->log, "Nonce invalid");
      set_quit(session, VEXLIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN);
      result = VEXLIN_ERR_UNKNOWN;
    } else {
      memcpy(session->nonce, decoded, sizeof decoded);
      result = VEXLIN_ERR_SUCCESS;
    }
    OPENSSL_cleanse(decoded, sizeof decoded);
  } else {
    uint32_t reason = reason_text ? static_cast<uint32_t>(strtoull(reason_text, nullptr, 16)) : 0;
    const bool version_reason =
        reason == VEXLIN_RP_APPLICATION_REASON_RP_VERSION || reason == VEXLIN_RP_APPLICATION_REASON_UNKNOWN;
    if (version_reason && target_out && server_version && strcmp(server_version, version) != 0) {
      handle_version_mismatch(session, version, server_version, target_out);
      result = VEXLIN_ERR_VERSION_MISMATCH;
    } else {
      VEXLIN_LOGE(session->log, "Reported Application Reason: %#x (%s)", reason,
                  vexlin_rp_application_reason_string(reason));
      result = VEXLIN_ERR_UNKNOWN;
      switch (reason) {
        case VEXLIN_RP_APPLICATION_REASON_RP_IN_USE:
          set_quit(session, VEXLIN_QUIT_REASON_SESSION_REQUEST_RP_IN_USE);
          break;
        case VEXLIN_RP_APPLICATION_REASON_RP_CRASH:
          set_quit(session, VEXLIN_QUIT_REASON_SESSION_REQUEST_RP_CRASH);
          break;
        case VEXLIN_RP_APPLICATION_REASON_RP_VERSION:
          set_quit(session, VEXLIN_QUIT_REASON_SESSION_REQUEST_RP_VERSION_MISMATCH);
          result = VEXLIN_ERR_VERSION_MISMATCH;
          break;
        default:
          set_quit(session, VEXLIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN);
          break;
      }
    }
  }

  vexlin_http_response_fini(&response);
  vexlin_private_socket_close(sock);
  return result;
}
