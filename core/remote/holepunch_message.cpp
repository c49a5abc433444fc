// Session messages between the client and the console over the session manager: the
// message text inside a push notification, its parsing, the message the client posts, and
// the wait for a message of given actions.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <json-c/json.h>
#include <string>

#include "holepunch_internal.h"
#include "base64.h"
#include "vexlin/holepunch.h"
#include "remote/holepunch_web.h"

namespace {
constexpr const char *kPayloadPrefix = "ver=1.0, type=text, body=";
constexpr const char *kLocalPeerAddrKey = "\"localPeerAddr\":";
constexpr const char *kSessionMessagePathFmt = "/api/sessionManager/v1/remoteStreamSessions/%s/sessionMessage";
constexpr long kWebTimeoutS = 10;
constexpr uint64_t kMessageWaitMs = 30000;

const char *action_name(VexlinHolepunchSessionMessageAction action) {
  switch (action) {
    case VEXLIN_HOLEPUNCH_SESSION_MESSAGE_ACTION_OFFER: return "OFFER";
    case VEXLIN_HOLEPUNCH_SESSION_MESSAGE_ACTION_RESULT: return "RESULT";
    case VEXLIN_HOLEPUNCH_SESSION_MESSAGE_ACTION_ACCEPT: return "ACCEPT";
    case VEXLIN_HOLEPUNCH_SESSION_MESSAGE_ACTION_TERMINATE: return "TERMINATE";
    default: return "UNKNOWN";
  }
}

VexlinHolepunchSessionMessageAction action_from_name(const char *name) {
  if (strcmp(name, "OFFER") == 0) return VEXLIN_HOLEPUNCH_SESSION_MESSAGE_ACTION_OFFER;
  if (strcmp(name, "RESULT") == 0) return VEXLIN_HOLEPUNCH_SESSION_MESSAGE_ACTION_RESULT;
  if (strcmp(name, "ACCEPT") == 0) return VEXLIN_HOLEPUNCH_SESSION_MESSAGE_ACTION_ACCEPT;
  if (strcmp(name, "TERMINATE") == 0) return VEXLIN_HOLEPUNCH_SESSION_MESSAGE_ACTION_TERMINATE;
  return VEXLIN_HOLEPUNCH_SESSION_MESSAGE_ACTION_UNKNOWN;
}

const char *candidate_type_name(VexlinHolepunchCandidateType type) {
  switch (type) {
    case VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC: return "STATIC";
    case VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_LOCAL: return "LOCAL";
    case VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_STUN: return "STUN";
    case VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_DERIVED: return "DERIVED";
    default: return nullptr;
  }
}

VexlinHolepunchCandidateType candidate_type_from_name(const char *name) {
  if (strcmp(name, "LOCAL") == 0) return VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_LOCAL;
  if (strcmp(name, "STUN") == 0) return VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_STUN;
  if (strcmp(name, "DERIVED") == 0) return VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_DERIVED;
  return VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC;
}

// Every double quote preceded by a backslash: the text travels inside a JSON string.
std::string escape_quotes(const std::string &text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  for (char c : text) {
    if (c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

bool get_member(json_object *obj, const char *key, json_type type, json_object **out) {
  return json_object_object_get_ex(obj, key, out) && json_object_is_type(*out, type);
}

void copy_text(char *dst, size_t dst_size, const char *src) { snprintf(dst, dst_size, "%s", src); }

bool all_zero(const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

void free_conn_request(vexlin_holepunch_connection_request_t *req) {
  if (!req) return;
  free(req->candidates);
  free(req);
}

json_object *parse_text(const char *text) {
  json_tokener *tok = json_tokener_new();
  if (!tok) return nullptr;
  json_object *doc = json_tokener_parse_ex(tok, text, static_cast<int>(strlen(text)));
  if (json_tokener_get_error(tok) != json_tokener_success && doc) {
    json_object_put(doc);
    doc = nullptr;
  }
  json_tokener_free(tok);
  return doc;
}

// The connection request: 1 on a wrong shape (after its own line, if any), the decoder's code
// for a key that doesn't decode, 4 without memory.
VexlinErrorCode parse_conn_request(vexlin_log_t *log, json_object *cr, vexlin_holepunch_connection_request_t *req) {
  json_object *v = nullptr;
  if (!get_member(cr, "sid", json_type_int, &v)) {
    VEXLIN_LOGE(log, "Coudln't parse sid field from connection request json.");
    return VEXLIN_ERR_UNKNOWN;
  }
  req->sid = static_cast<uint32_t>(json_object_get_int64(v));
  if (!get_member(cr, "peerSid", json_type_int, &v)) {
    VEXLIN_LOGE(log, "Coudln't parse peer sid field from connection request json.");
    return VEXLIN_ERR_UNKNOWN;
  }
  req->peer_sid = static_cast<uint32_t>(json_object_get_int64(v));
  if (!get_member(cr, "skey", json_type_string, &v)) {
    VEXLIN_LOGE(log, "Coudln't parse skey field from connection request json.");
    return VEXLIN_ERR_UNKNOWN;
  }
  {
    const char *skey = json_object_get_string(v);
    size_t size = sizeof(req->skey);
    VexlinErrorCode rc = vexlin_base64_decode(skey, strlen(skey), req->skey, &size);
    if (rc != VEXLIN_ERR_SUCCESS) {
      // The value itself is key material and stays out of the log.
      VEXLIN_LOGE(log, "session_message_parse: Failed to decode skey: '%s'", "***");
      return rc;
    }
  }
  if (!get_member(cr, "natType", json_type_int, &v)) return VEXLIN_ERR_UNKNOWN;
  req->nat_type = static_cast<uint8_t>(json_object_get_int(v));
  if (!get_member(cr, "defaultRouteMacAddr", json_type_string, &v)) {
    VEXLIN_LOGE(log, "Coudln't parse defaultRouteMacAddr field from connection request json.");
    return VEXLIN_ERR_UNKNOWN;
  }
  {
    const char *mac = json_object_get_string(v);
    if (strlen(mac) == 17) {
      for (int i = 0; i < 6; i++) {
        const char *p = mac + 3 * i;
        uint8_t b = 0;
        if (!vexlin_holepunch_hex_to_bytes(p, &b, 1) || (i < 5 && p[2] != ':')) return VEXLIN_ERR_UNKNOWN;
        req->default_route_mac_addr[i] = b;
      }
    }
  }
  if (!get_member(cr, "localHashedId", json_type_string, &v)) {
    VEXLIN_LOGE(log, "Coudln't parse localHashedId field from connection request json.");
    return VEXLIN_ERR_UNKNOWN;
  }
  {
    const char *hashed = json_object_get_string(v);
    size_t size = sizeof(req->local_hashed_id);
    VexlinErrorCode rc = vexlin_base64_decode(hashed, strlen(hashed), req->local_hashed_id, &size);
    if (rc != VEXLIN_ERR_SUCCESS) {
      VEXLIN_LOGE(log, "session_message_parse: Failed to decode localHashedId: '%s'", hashed);
      return rc;
    }
  }
  json_object *cands = nullptr;
  if (!get_member(cr, "candidate", json_type_array, &cands)) {
    VEXLIN_LOGE(log, "Coudln't parse candidate field from connection request json.");
    return VEXLIN_ERR_UNKNOWN;
  }
  const size_t n = json_object_array_length(cands);
  req->num_candidates = n;
  req->candidates = static_cast<vexlin_holepunch_candidate_t *>(calloc(n ? n : 1, sizeof(vexlin_holepunch_candidate_t)));
  if (!req->candidates) return VEXLIN_ERR_MEMORY;
  for (size_t i = 0; i < n; i++) {
    json_object *c = json_object_array_get_idx(cands, i);
    vexlin_holepunch_candidate_t *cand = &req->candidates[i];
    if (!get_member(c, "type", json_type_string, &v)) {
      VEXLIN_LOGE(log, "Coudln't parse type field from candidate json.");
      return VEXLIN_ERR_UNKNOWN;
    }
    cand->type = candidate_type_from_name(json_object_get_string(v));
    if (!get_member(c, "addr", json_type_string, &v)) {
      VEXLIN_LOGE(log, "Coudln't parse addr field from candidate json.");
      return VEXLIN_ERR_UNKNOWN;
    }
    copy_text(cand->addr, sizeof(cand->addr), json_object_get_string(v));
    if (!get_member(c, "mappedAddr", json_type_string, &v)) {
      VEXLIN_LOGE(log, "Coudln't parse mappedAddr field from candidate json.");
      return VEXLIN_ERR_UNKNOWN;
    }
    copy_text(cand->addr_mapped, sizeof(cand->addr_mapped), json_object_get_string(v));
    if (!get_member(c, "port", json_type_int, &v)) {
      VEXLIN_LOGE(log, "Coudln't parse port field from candidate json.");
      return VEXLIN_ERR_UNKNOWN;
    }
    cand->port = static_cast<uint16_t>(json_object_get_int(v));
    if (!get_member(c, "mappedPort", json_type_int, &v)) {
      VEXLIN_LOGE(log, "Coudln't parse mapped port field from candidate json.");
      return VEXLIN_ERR_UNKNOWN;
    }
    cand->port_mapped = static_cast<uint16_t>(json_object_get_int(v));
  }
  return VEXLIN_ERR_SUCCESS;
}

// The message JSON the client sends; false (nothing to send) after logging the fault.
bool serialize_message(vexlin_holepunch_session_t *session, const vexlin_holepunch_session_message_t *message,
                       bool ack, std::string *out) {
  std::string conn = "{}";
  const vexlin_holepunch_connection_request_t *req = message->conn_request;
  if (!ack && req) {
    char buf[512];
    snprintf(buf, sizeof(buf), "{\"accountId\":\"%" PRId64 "\",\"platform\":\"REMOTE_STREAM\"}", session->account_id);
    const std::string local_peer_addr = buf;
    std::string candidates;
    for (size_t i = 0; i < req->num_candidates; i++) {
      const vexlin_holepunch_candidate_t *c = &req->candidates[i];
      const char *type = candidate_type_name(c->type);
      if (!type) {
        VEXLIN_LOGE(session->log, "Undefined candidate type %d", static_cast<int>(c->type));
        return false;
      }
      snprintf(buf, sizeof(buf), "{\"type\":\"%s\",\"addr\":\"%s\",\"mappedAddr\":\"%s\",\"port\":%u,\"mappedPort\":%u}",
               type, c->addr, c->addr_mapped, static_cast<unsigned>(c->port), static_cast<unsigned>(c->port_mapped));
      if (i) candidates += ",";
      candidates += buf;
    }
    char hashed[64] = "";
    if (!all_zero(req->local_hashed_id, sizeof(req->local_hashed_id)) &&
        vexlin_base64_encode(req->local_hashed_id, sizeof(req->local_hashed_id), hashed, sizeof(hashed)) !=
            VEXLIN_ERR_SUCCESS) {
      VEXLIN_LOGE(session->log, "session_message_serialize: Could not encode hashed_id into base64.");
      return false;
    }
    char skey[64];
    if (vexlin_base64_encode(req->skey, sizeof(req->skey), skey, sizeof(skey)) != VEXLIN_ERR_SUCCESS) {
      VEXLIN_LOGE(session->log, "session_message_serialize: Could not encode skey into base64.");
      return false;
    }
    snprintf(buf, sizeof(buf), "{\"sid\":%u,\"peerSid\":%u,\"skey\":\"%s\",\"natType\":%u,\"candidate\":[", req->sid,
             req->peer_sid, skey, static_cast<unsigned>(req->nat_type));
    conn = buf;
    conn += candidates;
    conn += "],\"defaultRouteMacAddr\":\"\",\"localPeerAddr\":" + local_peer_addr + ",\"localHashedId\":\"" + hashed + "\"}";
  }
  char head[128];
  snprintf(head, sizeof(head), "{\"action\":\"%s\",\"reqId\":%u,\"error\":%u,\"connRequest\":", action_name(message->action),
           static_cast<unsigned>(message->req_id), static_cast<unsigned>(message->error));
  *out = std::string(head) + conn + "}";
  return true;
}
}  // namespace

json_object *vexlin_holepunch_session_message_get_payload(vexlin_log_t *log, json_object *notification_json) {
  json_object *payload = nullptr;
  if (json_pointer_get(notification_json, "/body/data/sessionMessage/payload", &payload) != 0 || !payload) {
    VEXLIN_LOGE(log, "session_message_get_payload: Failed to get payload");
    VEXLIN_LOGV(log, "%s", vexlin_holepunch_redact_secrets(json_object_to_json_string_ext(notification_json,
                                                                                   JSON_C_TO_STRING_PRETTY)).c_str());
    return nullptr;
  }
  if (!json_object_is_type(payload, json_type_string)) {
    VEXLIN_LOGE(log, "session_message_get_payload: Payload is not a string");
    return nullptr;
  }
  const std::string text = json_object_get_string(payload);
  const size_t body_pos = text.find("body=");
  if (body_pos == std::string::npos) {
    VEXLIN_LOGE(log, "session_message_get_payload: Failed to find body of payload");
    VEXLIN_LOGV(log, "%s", vexlin_holepunch_redact_secrets(text).c_str());
    return nullptr;
  }
  std::string body = text.substr(body_pos + 5);
  const size_t key = body.find(kLocalPeerAddrKey);
  if (key == std::string::npos) return parse_text(body.c_str());
  const size_t value = key + strlen(kLocalPeerAddrKey);
  std::string fixed = body;
  const bool needs_fix = value >= body.size() || body[value] != '{';
  // The console sends the member without a value at times; an empty object stands in for it.
  if (needs_fix) fixed.insert(value, "{}");
  json_object *doc = parse_text(fixed.c_str());
  if (!doc) {
    if (needs_fix) {
      VEXLIN_LOGE(log, "Couldn't parse the following fixed json: %s", vexlin_holepunch_redact_secrets(fixed).c_str());
      VEXLIN_LOGE(log, "%s", vexlin_holepunch_redact_secrets(text).c_str());
    }
    VEXLIN_LOGE(log, "Couldn't parse the following json: %s", vexlin_holepunch_redact_secrets(body).c_str());
    VEXLIN_LOGE(log, "%s", vexlin_holepunch_redact_secrets(text).c_str());
  }
  return doc;
}

VexlinErrorCode vexlin_holepunch_session_message_parse(vexlin_log_t *log, json_object *message_json,
                                      vexlin_holepunch_session_message_t **message) {
  *message = nullptr;
  auto *msg = static_cast<vexlin_holepunch_session_message_t *>(calloc(1, sizeof(vexlin_holepunch_session_message_t)));
  if (!msg) return VEXLIN_ERR_MEMORY;
  VexlinErrorCode rc = VEXLIN_ERR_UNKNOWN;
  json_object *v = nullptr, *cr = nullptr;
  if (!get_member(message_json, "action", json_type_string, &v)) goto fail;
  msg->action = action_from_name(json_object_get_string(v));
  if (!get_member(message_json, "reqId", json_type_int, &v)) {
    VEXLIN_LOGE(log, "Coudln't parse reqid field from message json.");
    goto fail;
  }
  msg->req_id = static_cast<uint16_t>(json_object_get_int(v));
  if (!get_member(message_json, "error", json_type_int, &v)) {
    VEXLIN_LOGE(log, "Coudln't parse error field from message json.");
    goto fail;
  }
  msg->error = static_cast<uint16_t>(json_object_get_int(v));
  if (!get_member(message_json, "connRequest", json_type_object, &cr)) {
    VEXLIN_LOGE(log, "Coudln't parse connRequest field from message json.");
    goto fail;
  }
  if (json_object_object_length(cr) == 0) {
    *message = msg;
    return VEXLIN_ERR_SUCCESS;
  }
  msg->conn_request =
      static_cast<vexlin_holepunch_connection_request_t *>(calloc(1, sizeof(vexlin_holepunch_connection_request_t)));
  if (!msg->conn_request) {
    rc = VEXLIN_ERR_MEMORY;
    goto fail;
  }
  rc = parse_conn_request(log, cr, msg->conn_request);
  if (rc != VEXLIN_ERR_SUCCESS) goto fail;
  *message = msg;
  return VEXLIN_ERR_SUCCESS;
fail:
  if (rc != VEXLIN_ERR_MEMORY) {
    VEXLIN_LOGE(log, "session_message_parse: Unexpected JSON schema for holepunch session message.");
    VEXLIN_LOGV(log, "%s", vexlin_holepunch_redact_secrets(json_object_to_json_string_ext(message_json, JSON_C_TO_STRING_PRETTY)).c_str());
  }
  vexlin_holepunch_session_message_free(msg);
  return rc;
}

void vexlin_holepunch_session_message_free(vexlin_holepunch_session_message_t *message) {
  if (!message) return;
  free_conn_request(message->conn_request);
  free(message);
}

VexlinErrorCode vexlin_holepunch_http_send_session_message(vexlin_holepunch_session_t *session,
                                          vexlin_holepunch_session_message_t *message, bool ack) {
  std::string msg_json;
  if (!serialize_message(session, message, ack, &msg_json)) return VEXLIN_ERR_UNKNOWN;
  char head[64];
  snprintf(head, sizeof(head), "%" PRId64, session->account_id);
  const std::string envelope = std::string("{\"channel\":\"remote_stream:1\",\"payload\":\"") + kPayloadPrefix +
                               escape_quotes(msg_json) + "\",\"to\":[{\"accountId\":\"" + head +
                               "\",\"deviceUniqueId\":\"" + vexlin_holepunch_duid_hex(session->console_duid) +
                               "\",\"platform\":\"" +
                               (session->console_type == VEXLIN_HOLEPUNCH_CONSOLE_TYPE_GEN5 ? "Gen5" : "Gen4") + "\"}]}";
  VEXLIN_LOGV(session->log, "Message to send: %s", vexlin_holepunch_redact_secrets(envelope).c_str());

  char path[256];
  snprintf(path, sizeof(path), kSessionMessagePathFmt, session->session_id);
  const std::string url = vexlin_holepunch_get_web_config().web_api_base_url + path;
  struct curl_slist *headers = curl_slist_append(nullptr, session->oauth_header);
  struct curl_slist *h2 = headers ? curl_slist_append(headers, "Content-Type: application/json; charset=utf-8") : nullptr;
  if (!h2) {
    curl_slist_free_all(headers);
    return VEXLIN_ERR_MEMORY;
  }
  vexlin_holepunch_response_buffer_t body;
  if (vexlin_holepunch_response_buffer_init(&body) != VEXLIN_ERR_SUCCESS) {
    curl_slist_free_all(headers);
    return VEXLIN_ERR_MEMORY;
  }
  vexlin_holepunch_http_request_t req{"http_send_session_message", VEXLIN_HOLEPUNCH_HTTP_POST, url.c_str(), headers,
                                      envelope.c_str(), kWebTimeoutS};
  long status = 0;
  CURLcode curl_rc = CURLE_OK;
  VexlinErrorCode rc = vexlin_holepunch_http_perform(session->log, &req, &body, &status, &curl_rc);
  curl_slist_free_all(headers);
  if (rc == VEXLIN_ERR_MEMORY) {
    VEXLIN_LOGE(session->log, "Curl could not init");
  } else if (rc == VEXLIN_ERR_HTTP_NONOK) {
    VEXLIN_LOGE(session->log, "http_send_session_message: Sending holepunch session message failed with HTTP code %ld.",
                status);
    VEXLIN_LOGV(session->log, "Request Body: %s.", vexlin_holepunch_redact_secrets(envelope).c_str());
  } else if (rc == VEXLIN_ERR_NETWORK) {
    VEXLIN_LOGE(session->log, "http_send_session_message: Sending holepunch session message failed with CURL error %s.",
                curl_easy_strerror(curl_rc));
  }
  vexlin_holepunch_response_buffer_fini(&body);
  return rc;
}

VexlinErrorCode vexlin_holepunch_wait_for_session_message(vexlin_holepunch_session_t *session,
                                         vexlin_holepunch_session_message_t **message, uint32_t types) {
  *message = nullptr;
  for (;;) {
    vexlin_holepunch_notification_t *n = nullptr;
    VexlinErrorCode rc = vexlin_holepunch_wait_for_notification(session, &n, VEXLIN_HOLEPUNCH_NOTIFICATION_TYPE_SESSION_MESSAGE_CREATED,
                                               kMessageWaitMs);
    if (rc == VEXLIN_ERR_TIMEOUT) {
      VEXLIN_LOGE(session->log, "Timed out waiting for holepunch session message notification.");
      return VEXLIN_ERR_TIMEOUT;
    }
    if (rc != VEXLIN_ERR_SUCCESS) {
      VEXLIN_LOGE(session->log, "Failed to wait for holepunch session message notification.");
      return VEXLIN_ERR_CANCELED;
    }
    vexlin_mutex_lock(&session->cancel_mutex);
    const bool canceled = session->main_should_stop;
    session->main_should_stop = false;
    vexlin_mutex_unlock(&session->cancel_mutex);
    if (canceled) return VEXLIN_ERR_CANCELED;

    vexlin_holepunch_session_message_t *msg = nullptr;
    json_object *payload = vexlin_holepunch_session_message_get_payload(session->log, n->json);
    rc = payload ? vexlin_holepunch_session_message_parse(session->log, payload, &msg) : VEXLIN_ERR_UNKNOWN;
    if (payload) json_object_put(payload);
    if (rc != VEXLIN_ERR_SUCCESS) {
      // Dropped: left in the queue it would meet, and fail, every later wait from its head.
      VEXLIN_LOGE(session->log, "Failed to parse holepunch session message");
      vexlin_holepunch_clear_notification(session, n);
      continue;
    }
    if (msg->action == VEXLIN_HOLEPUNCH_SESSION_MESSAGE_ACTION_TERMINATE) {
      VEXLIN_LOGW(session->log, "Holepunch session received Terminate message, terminating %d", static_cast<int>(msg->action));
      vexlin_holepunch_session_message_free(msg);
      return VEXLIN_ERR_CANCELED;
    }
    if (msg->action & types) {
      msg->notification = n;
      *message = msg;
      return VEXLIN_ERR_SUCCESS;
    }
    VEXLIN_LOGV(session->log, "Ignoring holepunch session message with action %d", static_cast<int>(msg->action));
    vexlin_holepunch_session_message_free(msg);
    vexlin_holepunch_clear_notification(session, n);
  }
}
