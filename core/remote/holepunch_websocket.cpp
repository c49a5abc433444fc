// The push WebSocket of a remote-connection session: one thread keeps it open, answers the
// server's pings, sends its own keep-alive and queues every notification for the session's
// waits. The HTTP library makes the TLS connection; the upgrade and the frames (RFC 6455,
// client side) are our own, over that connection.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <json-c/json.h>
#include <openssl/evp.h>
#include <string>

#include "holepunch_internal.h"
#include "base64.h"
#include "vexlin/holepunch.h"
#include "remote/holepunch_web.h"

namespace {
constexpr size_t kMaxFqdnLen = 127 - sizeof("wss:///np/pushNotification") + 1;
constexpr size_t kFrameBufferSize = 65536;
constexpr uint64_t kKeepAliveUs = 5 * 1000 * 1000;
constexpr uint64_t kSelectTimeoutMs = 5000;
constexpr const char *kWsGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

enum Opcode : uint8_t { kCont = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };
constexpr uint16_t kCloseProtocolError = 1002;

struct NotificationKind {
  const char *data_type;
  VexlinHolepunchNotificationType type;
};

constexpr NotificationKind kKinds[] = {
    {"consolenet:sessionManager:sys:remoteStreamSession:created", VEXLIN_HOLEPUNCH_NOTIFICATION_TYPE_SESSION_CREATED},
    {"consolenet:sessionManager:sys:rps:members:created", VEXLIN_HOLEPUNCH_NOTIFICATION_TYPE_MEMBER_CREATED},
    {"consolenet:sessionManager:sys:rps:members:deleted", VEXLIN_HOLEPUNCH_NOTIFICATION_TYPE_MEMBER_DELETED},
    {"consolenet:sessionManager:sys:rps:customData1:updated", VEXLIN_HOLEPUNCH_NOTIFICATION_TYPE_CUSTOM_DATA1_UPDATED},
    {"consolenet:sessionManager:sys:rps:sessionMessage:created", VEXLIN_HOLEPUNCH_NOTIFICATION_TYPE_SESSION_MESSAGE_CREATED},
    {"consolenet:sessionManager:sys:remoteStreamSession:deleted", VEXLIN_HOLEPUNCH_NOTIFICATION_TYPE_SESSION_DELETED},
};

uint64_t now_us() { return vexlin_time_now_monotonic_us(); }

bool stop_requested(vexlin_holepunch_session_t *session) {
  vexlin_mutex_lock(&session->cancel_mutex);
  const bool stop = session->ws_thread_should_stop;
  vexlin_mutex_unlock(&session->cancel_mutex);
  return stop;
}

// One connection: the library's handle, its socket and the bytes read but not yet framed.
struct WsConn {
  CURL *curl = nullptr;
  curl_socket_t sock = CURL_SOCKET_BAD;
  std::string in;
  std::string fragments;  // payload of a message still missing its final fragment
  uint8_t fragment_opcode = 0;
};

// Sends everything, waiting for writability on the stop pipe between partial sends.
CURLcode send_all(vexlin_holepunch_session_t *session, WsConn *ws, const std::string &data) {
  size_t off = 0;
  for (int waits = 0; off < data.size();) {
    size_t sent = 0;
    CURLcode rc = curl_easy_send(ws->curl, data.data() + off, data.size() - off, &sent);
    if (rc == CURLE_AGAIN) {
      if (++waits > 100 || vexlin_stop_pipe_select_single(&session->select_pipe, ws->sock, true, kSelectTimeoutMs) !=
                               VEXLIN_ERR_SUCCESS)
        return CURLE_SEND_ERROR;
      continue;
    }
    if (rc != CURLE_OK) return rc;
    off += sent;
  }
  return CURLE_OK;
}

// A client frame: FIN set, masked with a fresh random key.
CURLcode send_frame(vexlin_holepunch_session_t *session, WsConn *ws, uint8_t opcode, const uint8_t *payload, size_t len) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  if (len < 126) {
    f.push_back(static_cast<char>(0x80 | len));
  } else if (len <= 0xffff) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(len >> 8));
    f.push_back(static_cast<char>(len & 0xff));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; i--) f.push_back(static_cast<char>((static_cast<uint64_t>(len) >> (8 * i)) & 0xff));
  }
  uint8_t mask[4];
  if (vexlin_random_bytes_crypt(mask, sizeof(mask)) != VEXLIN_ERR_SUCCESS) return CURLE_SEND_ERROR;
  f.append(reinterpret_cast<char *>(mask), 4);
  for (size_t i = 0; i < len; i++) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return send_all(session, ws, f);
}

enum class Recv { kFrame, kAgain, kError, kProtocolError };

// The RFC 6455 rules a server's frame header must keep (5.1, 5.4, 5.5); null when it does, else
// what it broke. A frame that breaks one fails the connection.
const char *frame_header_fault(const WsConn *ws, bool fin, uint8_t op, bool masked, uint64_t len) {
  if (masked) return "masked server frame";
  if (op >= kClose) {
    if (!fin) return "fragmented control frame";
    if (len > 125) return "control frame over 125 bytes";
    return nullptr;
  }
  const bool message_open = ws->fragment_opcode != 0;
  if (op == kCont && !message_open) return "continuation frame with no message open";
  if (op != kCont && message_open) return "new data frame inside a fragmented message";
  return nullptr;
}

// Pulls what the connection has and cuts one complete message out of it. Control frames come
// out on their own; data fragments are joined. Payloads above the frame buffer are refused.
Recv recv_frame(WsConn *ws, uint8_t *opcode, std::string *payload, CURLcode *err, const char **fault) {
  for (;;) {
    // A complete frame in the buffer?
    if (ws->in.size() >= 2) {
      const auto *h = reinterpret_cast<const uint8_t *>(ws->in.data());
      const bool fin = h[0] & 0x80;
      const uint8_t op = h[0] & 0x0f;
      const bool masked = h[1] & 0x80;
      uint64_t len = h[1] & 0x7f;
      size_t off = 2;
      bool have_header = true;
      if (len == 126) {
        have_header = ws->in.size() >= 4;
        if (have_header) len = static_cast<uint64_t>(h[2]) << 8 | h[3];
        off = 4;
      } else if (len == 127) {
        have_header = ws->in.size() >= 10;
        if (have_header) {
          len = 0;
          for (int i = 0; i < 8; i++) len = len << 8 | h[2 + i];
        }
        off = 10;
      }
      if (have_header) {
        if ((*fault = frame_header_fault(ws, fin, op, masked, len))) return Recv::kProtocolError;
        if (len > kFrameBufferSize || ws->fragments.size() + len > kFrameBufferSize) {
          *err = CURLE_RECV_ERROR;
          return Recv::kError;
        }
        const size_t mask_off = off;
        if (masked) off += 4;
        if (ws->in.size() >= off + len) {
          std::string data = ws->in.substr(off, static_cast<size_t>(len));
          if (masked)
            for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(data[i] ^ ws->in[mask_off + i % 4]);
          ws->in.erase(0, off + static_cast<size_t>(len));
          if (op >= kClose) {  // control frames are never fragmented
            *opcode = op;
            *payload = std::move(data);
            return Recv::kFrame;
          }
          if (op != kCont) ws->fragment_opcode = op;
          ws->fragments += data;
          if (fin) {
            *opcode = ws->fragment_opcode;
            ws->fragment_opcode = 0;  // no message open any more
            payload->swap(ws->fragments);
            ws->fragments.clear();
            return Recv::kFrame;
          }
          continue;
        }
      }
    }
    char buf[16384];
    size_t n = 0;
    CURLcode rc = curl_easy_recv(ws->curl, buf, sizeof(buf), &n);
    if (rc == CURLE_AGAIN) return Recv::kAgain;
    if (rc != CURLE_OK || n == 0) {
      *err = rc != CURLE_OK ? rc : CURLE_GOT_NOTHING;
      return Recv::kError;
    }
    ws->in.append(buf, n);
  }
}

int connect_progress_cb(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return stop_requested(static_cast<vexlin_holepunch_session_t *>(user)) ? 1 : 0;
}

std::string accept_key_for(const std::string &key) {
  const std::string in = key + kWsGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  EVP_Digest(in.data(), in.size(), digest, &dlen, EVP_sha1(), nullptr);
  char out[64];
  if (vexlin_base64_encode(digest, dlen, out, sizeof(out)) != VEXLIN_ERR_SUCCESS) return "";
  return out;
}

std::string header_value(const std::string &head, const char *name) {
  const size_t name_len = strlen(name);
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const size_t start = pos + 2;
    const size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.size() > name_len && strncasecmp(line.c_str(), name, name_len) == 0 && line[name_len] == ':') {
      size_t v = name_len + 1;
      while (v < line.size() && line[v] == ' ') v++;
      return line.substr(v);
    }
    pos = end;
  }
  return "";
}

// TLS connection, then the upgrade. False after logging; *ws is then released by the caller.
bool ws_connect(vexlin_holepunch_session_t *session, const std::string &url_text, WsConn *ws) {
  const std::string host = session->ws_fqdn;
  ws->curl = curl_easy_init();
  if (!ws->curl) {
    VEXLIN_LOGE(session->log, "websocket_thread_func: Connecting to push notification WebSocket %s failed with CURL error %s",
                url_text.c_str(), curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    return false;
  }
  const std::string https_url = "https://" + host + "/np/pushNotification";
  curl_easy_setopt(ws->curl, CURLOPT_URL, https_url.c_str());
  curl_easy_setopt(ws->curl, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(ws->curl, CURLOPT_NOSIGNAL, 1L);
  // The connection has no time limit; fini's stop request ends it (checked during the connect).
  curl_easy_setopt(ws->curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(ws->curl, CURLOPT_XFERINFOFUNCTION, connect_progress_cb);
  curl_easy_setopt(ws->curl, CURLOPT_XFERINFODATA, session);
  vexlin_holepunch_apply_trust(ws->curl);
  CURLcode rc = curl_easy_perform(ws->curl);
  if (rc != CURLE_OK) {
    VEXLIN_LOGE(session->log, "websocket_thread_func: Connecting to push notification WebSocket %s failed with CURL error %s",
                url_text.c_str(), curl_easy_strerror(rc));
    return false;
  }
  rc = curl_easy_getinfo(ws->curl, CURLINFO_ACTIVESOCKET, &ws->sock);
  if (rc != CURLE_OK || ws->sock == CURL_SOCKET_BAD) {
    VEXLIN_LOGE(session->log, "websocket_thread_func: Getting active socket failed with CURL error %s",
                curl_easy_strerror(rc != CURLE_OK ? rc : CURLE_UNSUPPORTED_PROTOCOL));
    return false;
  }

  uint8_t key_bytes[16];
  char key[32];
  if (vexlin_random_bytes_crypt(key_bytes, sizeof(key_bytes)) != VEXLIN_ERR_SUCCESS ||
      vexlin_base64_encode(key_bytes, sizeof(key_bytes), key, sizeof(key)) != VEXLIN_ERR_SUCCESS)
    return false;
  std::string req = "GET /np/pushNotification HTTP/1.1\r\nHost: " + host +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\n";
  req += std::string(session->oauth_header) + "\r\n";
  req += "Sec-WebSocket-Protocol: np-pushpacket\r\n"
         "User-Agent: WebSocket++/0.8.2\r\n"
         "X-ConsoleNet-APP-TYPE: REMOTE_STREAM\r\n"
         "X-ConsoleNet-APP-VER: RemoteStream/1.0\r\n"
         "X-ConsoleNet-KEEP-ALIVE-STATUS-TYPE: 3\r\n"
         "X-ConsoleNet-OS-VER: Windows/10.0\r\n"
         "X-ConsoleNet-PROTOCOL-VERSION: 2.1\r\n"
         "X-ConsoleNet-RECONNECTION: false\r\n\r\n";
  rc = send_all(session, ws, req);
  // The request carried the bearer header; its copy is not kept.
  std::fill(req.begin(), req.end(), '\0');
  if (rc != CURLE_OK) {
    VEXLIN_LOGE(session->log, "websocket_thread_func: Connecting to push notification WebSocket %s failed with CURL error %s",
                url_text.c_str(), curl_easy_strerror(rc));
    return false;
  }

  // The answer's head; whatever follows it already belongs to the frames.
  size_t head_end = std::string::npos;
  while ((head_end = ws->in.find("\r\n\r\n")) == std::string::npos) {
    if (ws->in.size() > kFrameBufferSize) {
      rc = CURLE_WEIRD_SERVER_REPLY;
      break;
    }
    char buf[4096];
    size_t n = 0;
    rc = curl_easy_recv(ws->curl, buf, sizeof(buf), &n);
    if (rc == CURLE_AGAIN) {
      VexlinErrorCode w = vexlin_stop_pipe_select_single(&session->select_pipe, ws->sock, false, VEXLIN_NO_TIMEOUT);
      if (w == VEXLIN_ERR_SUCCESS || w == VEXLIN_ERR_TIMEOUT) continue;
      rc = w == VEXLIN_ERR_CANCELED ? CURLE_ABORTED_BY_CALLBACK : CURLE_RECV_ERROR;
      break;
    }
    if (rc == CURLE_OK && n == 0) rc = CURLE_GOT_NOTHING;
    if (rc != CURLE_OK) break;
    ws->in.append(buf, n);
  }
  if (head_end == std::string::npos) {
    VEXLIN_LOGE(session->log, "websocket_thread_func: Connecting to push notification WebSocket %s failed with CURL error %s",
                url_text.c_str(), curl_easy_strerror(rc));
    return false;
  }
  const std::string head = ws->in.substr(0, head_end + 2);
  ws->in.erase(0, head_end + 4);
  long status = 0;
  if (sscanf(head.c_str(), "HTTP/%*s %ld", &status) != 1) status = 0;
  if (status != 101) {
    VEXLIN_LOGE(session->log, "websocket_thread_func: Connecting to push notification WebSocket %s failed with HTTP code %ld",
                url_text.c_str(), status);
    return false;
  }
  // A server that didn't take our key hasn't made this WebSocket.
  if (header_value(head, "Sec-WebSocket-Accept") != accept_key_for(key)) {
    VEXLIN_LOGE(session->log, "websocket_thread_func: Connecting to push notification WebSocket %s failed with CURL error %s",
                url_text.c_str(), curl_easy_strerror(CURLE_WEIRD_SERVER_REPLY));
    return false;
  }
  return true;
}

// Acknowledges a repeated OFFER while one of ours is being answered; false when the
// notification can't be read (it is then dropped).
bool ack_repeated_offer(vexlin_holepunch_session_t *session, vexlin_holepunch_notification_t *notification) {
  vexlin_mutex_lock(&session->state_mutex);
  const uint32_t state = session->state;
  vexlin_mutex_unlock(&session->state_mutex);
  const bool ctrl_pending = (state & VEXLIN_HOLEPUNCH_SESSION_STATE_CTRL_OFFER_RECEIVED) &&
                            !(state & VEXLIN_HOLEPUNCH_SESSION_STATE_CTRL_ESTABLISHED);
  const bool data_pending = state & VEXLIN_HOLEPUNCH_SESSION_STATE_DATA_OFFER_RECEIVED;
  if (!(ctrl_pending || data_pending) || notification->type != VEXLIN_HOLEPUNCH_NOTIFICATION_TYPE_SESSION_MESSAGE_CREATED)
    return true;
  vexlin_holepunch_session_message_t *msg = nullptr;
  json_object *payload = vexlin_holepunch_session_message_get_payload(session->log, notification->json);
  VexlinErrorCode rc = payload ? vexlin_holepunch_session_message_parse(session->log, payload, &msg) : VEXLIN_ERR_UNKNOWN;
  if (payload) json_object_put(payload);
  if (rc != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(session->log, "websocket_thread_func: Failed to parse session message for ACKing.");
    return false;
  }
  if (msg->action == VEXLIN_HOLEPUNCH_SESSION_MESSAGE_ACTION_OFFER) {
    vexlin_holepunch_session_message_t ack{};
    ack.action = VEXLIN_HOLEPUNCH_SESSION_MESSAGE_ACTION_RESULT;
    ack.req_id = msg->req_id;
    ack.error = 0;
    vexlin_holepunch_http_send_session_message(session, &ack, true);
  }
  vexlin_holepunch_session_message_free(msg);
  return true;
}

// One turn's frame; false when the thread must end.
bool handle_frame(vexlin_holepunch_session_t *session, WsConn *ws, json_tokener *tok, uint8_t opcode,
                  const std::string &payload, bool *pong_outstanding) {
  VEXLIN_LOGV(session->log, "websocket_thread_func: Received WebSocket frame of length %zu with flags %d", payload.size(),
              static_cast<int>(opcode));
  switch (opcode) {
    case kPong:
      *pong_outstanding = false;
      VEXLIN_LOGV(session->log, "websocket_thread_func: Received PONG.");
      return true;
    case kPing: {
      VEXLIN_LOGV(session->log, "websocket_thread_func: Received PING.");
      CURLcode rc = send_frame(session, ws, kPong, reinterpret_cast<const uint8_t *>(payload.data()), payload.size());
      if (rc != CURLE_OK) {
        VEXLIN_LOGE(session->log, "websocket_thread_func: Sending WebSocket PONG failed with CURL error %s",
                    curl_easy_strerror(rc));
        return false;
      }
      VEXLIN_LOGV(session->log, "websocket_thread_func: Sent PONG.");
      return true;
    }
    case kClose:
      VEXLIN_LOGE(session->log, "websocket_thread_func: WebSocket closed");
      return false;
    case kText:
    case kBinary: break;
    default: return true;
  }
  VEXLIN_LOGV(session->log, "websocket_thread_func: Received WebSocket frame with %zu bytes of payload.", payload.size());
  json_tokener_reset(tok);
  json_object *doc = json_tokener_parse_ex(tok, payload.data(), static_cast<int>(payload.size()));
  if (!doc || json_tokener_get_error(tok) != json_tokener_success) {
    if (doc) json_object_put(doc);
    VEXLIN_LOGE(session->log, "websocket_thread_func: Parsing JSON from payload failed");
    VEXLIN_LOGV(session->log, "websocket_thread_func: Payload was:\n%s", vexlin_holepunch_redact_secrets(payload).c_str());
    return true;
  }
  VEXLIN_LOGV(session->log, "%s",
              vexlin_holepunch_redact_secrets(
                  json_object_to_json_string_ext(doc, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE))
                  .c_str());
  const VexlinHolepunchNotificationType type = vexlin_holepunch_parse_notification_type(session->log, doc);
  VEXLIN_LOGV(session->log, "Received notification of type %d", static_cast<int>(type));

  auto *n = static_cast<vexlin_holepunch_notification_t *>(calloc(1, sizeof(vexlin_holepunch_notification_t)));
  char *raw = static_cast<char *>(malloc(payload.size() + 1));
  if (!n || !raw) {
    free(n);
    free(raw);
    json_object_put(doc);
    return false;
  }
  memcpy(raw, payload.data(), payload.size());
  raw[payload.size()] = '\0';
  n->type = type;
  n->json = doc;
  n->raw = raw;
  n->raw_len = payload.size();
  if (!ack_repeated_offer(session, n)) {
    vexlin_holepunch_notification_free(n);
    return true;
  }
  vexlin_holepunch_notification_enqueue(session, n);
  if (type == VEXLIN_HOLEPUNCH_NOTIFICATION_TYPE_SESSION_DELETED) {
    VEXLIN_LOGI(session->log, "websocket_thread_func: Holepunch session was deleted on ConsoleNet server, exiting....");
    return false;
  }
  return true;
}

void run(vexlin_holepunch_session_t *session, WsConn *ws, const std::string &url) {
  vexlin_mutex_lock(&session->cancel_mutex);
  session->ws_open = true;
  vexlin_mutex_unlock(&session->cancel_mutex);
  VEXLIN_LOGV(session->log, "websocket_thread_func: Connected to push notification WebSocket %s", url.c_str());
  vexlin_holepunch_session_set_state(session, VEXLIN_HOLEPUNCH_SESSION_STATE_WS_OPEN);

  json_tokener *tok = json_tokener_new();
  if (!tok) return;
  bool pong_outstanding = false;
  bool first_turn = true;
  uint64_t last_ping = 0;
  for (;;) {
    if (stop_requested(session)) break;
    const uint64_t now = now_us();
    if (pong_outstanding) {
      if (now - last_ping > kKeepAliveUs) {
        VEXLIN_LOGE(session->log, "websocket_thread_func: Did not receive PONG in time.");
        break;
      }
    } else if (first_turn || now - last_ping > kKeepAliveUs) {
      CURLcode rc = send_frame(session, ws, kPing, nullptr, 0);
      if (rc != CURLE_OK) {
        VEXLIN_LOGE(session->log, "websocket_thread_func: Sending WebSocket PING failed with CURL error %s.",
                    curl_easy_strerror(rc));
        break;
      }
      VEXLIN_LOGV(session->log, "websocket_thread_func: PING.");
      pong_outstanding = true;
      last_ping = now;
    }
    first_turn = false;

    uint8_t opcode = 0;
    std::string payload;
    CURLcode err = CURLE_OK;
    const char *fault = nullptr;
    const Recv r = recv_frame(ws, &opcode, &payload, &err, &fault);
    if (r == Recv::kAgain) {
      VexlinErrorCode w = vexlin_stop_pipe_select_single(&session->select_pipe, ws->sock, false, kSelectTimeoutMs);
      if (w == VEXLIN_ERR_SUCCESS || w == VEXLIN_ERR_TIMEOUT) continue;
      if (w == VEXLIN_ERR_CANCELED)
        VEXLIN_LOGE(session->log, "websocket_thread_func: Select canceled.");
      else
        VEXLIN_LOGE(session->log, "websocket_thread_func: Select failed.");
      break;
    }
    if (r == Recv::kProtocolError) {
      VEXLIN_LOGE(session->log, "websocket_thread_func: WebSocket protocol error: %s", fault);
      const uint8_t close_code[2] = {kCloseProtocolError >> 8, kCloseProtocolError & 0xff};
      send_frame(session, ws, kClose, close_code, sizeof close_code);  // the connection ends either way
      break;
    }
    if (r == Recv::kError) {
      VEXLIN_LOGE(session->log, "websocket_thread_func: Receiving WebSocket frame failed with CURL error %s",
                  curl_easy_strerror(err));
      break;
    }
    if (!handle_frame(session, ws, tok, opcode, payload, &pong_outstanding)) break;
  }
  json_tokener_free(tok);
}
}  // namespace

VexlinHolepunchNotificationType vexlin_holepunch_parse_notification_type(vexlin_log_t *log, json_object *json) {
  json_object *dt = nullptr;
  if (!json_object_object_get_ex(json, "dataType", &dt)) {
    VEXLIN_LOGE(log, "parse_notification_type: JSON does not contain \"datatype\" field\n");
    return VEXLIN_HOLEPUNCH_NOTIFICATION_TYPE_UNKNOWN;
  }
  if (!json_object_is_type(dt, json_type_string)) {
    VEXLIN_LOGE(log, "parse_notification_type: JSON \"datatype\" field is not a string\n");
    return VEXLIN_HOLEPUNCH_NOTIFICATION_TYPE_UNKNOWN;
  }
  const char *text = json_object_get_string(dt);
  for (const auto &k : kKinds)
    if (strcmp(text, k.data_type) == 0) return k.type;
  VEXLIN_LOGW(log, "parse_notification_type: Unknown notification type \"%s\"", text);
  VEXLIN_LOGV(log, "parse_notification_type: JSON was:\n%s",
              vexlin_holepunch_redact_secrets(json_object_to_json_string_ext(json, JSON_C_TO_STRING_PRETTY)).c_str());
  return VEXLIN_HOLEPUNCH_NOTIFICATION_TYPE_UNKNOWN;
}

void *vexlin_holepunch_websocket_thread(void *user) {
  auto *session = static_cast<vexlin_holepunch_session_t *>(user);
  vexlin_thread_set_affinity(VEXLIN_THREAD_KIND_HOLEPUNCH_WS);
  WsConn ws;
  const std::string host = session->ws_fqdn ? session->ws_fqdn : "";
  const std::string url = "wss://" + host + "/np/pushNotification";
  if (host.size() > kMaxFqdnLen) {
    VEXLIN_LOGE(session->log, "websocket_thread_func: Connecting to push notification WebSocket %s failed with CURL error %s",
                url.c_str(), curl_easy_strerror(CURLE_URL_MALFORMAT));
  } else if (ws_connect(session, url, &ws)) {
    run(session, &ws, url);
  }
  if (ws.curl) curl_easy_cleanup(ws.curl);
  vexlin_mutex_lock(&session->cancel_mutex);
  session->ws_open = false;
  vexlin_mutex_unlock(&session->cancel_mutex);
  // Wakes a create that waits for the socket to open: it will not open any more.
  vexlin_mutex_lock(&session->state_mutex);
  session->ws_thread_ended = true;
  vexlin_cond_broadcast(&session->state_cond);
  vexlin_mutex_unlock(&session->state_mutex);
  return nullptr;
}
