// The remote-connection session's web requests: the push server's host, the session's
// creation, start and diagnostics on the session manager, the Gen4 wake-up command and the
// leave at the end. The steps that wait for the console's answers are in holepunch_session.cpp.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <json-c/json.h>
#include <random>
#include <string>

#include "holepunch_internal.h"
#include "base64.h"
#include "vexlin/holepunch.h"
#include "vexlin/holepunch_offer.h"
#include "remote/holepunch_web.h"
#include "platform/socket.h"

namespace {
constexpr long kWebTimeoutS = 10;
constexpr size_t kMaxWakeupUrlLen = 127;
constexpr const char *kContentType = "Content-Type: application/json; charset=utf-8";
constexpr const char *kUserAgent = "User-Agent: RpNetHttpUtilImpl";
constexpr const char *kSessionsPath = "/api/sessionManager/v1/remoteStreamSessions";
constexpr const char *kCommandPath = "/api/cloudAssistedNavigation/v2/users/me/commands";

struct Headers {
  struct curl_slist *list = nullptr;
  bool ok = true;
  void add(const std::string &h) {
    if (!ok) return;
    struct curl_slist *n = curl_slist_append(list, h.c_str());
    if (!n) ok = false;
    else list = n;
  }
  ~Headers() { curl_slist_free_all(list); }
};

// One request of the session with its outcome; the caller logs by the result.
struct WebCall {
  VexlinErrorCode rc = VEXLIN_ERR_SUCCESS;
  long status = 0;
  CURLcode curl = CURLE_OK;
  std::string body;
};

WebCall perform(vexlin_holepunch_session_t *session, const char *op, VexlinHolepunchHttpMethod method,
                const std::string &url, Headers &headers, const char *body) {
  WebCall call;
  if (!headers.ok) {
    call.rc = VEXLIN_ERR_MEMORY;
    return call;
  }
  vexlin_holepunch_response_buffer_t buf;
  if (vexlin_holepunch_response_buffer_init(&buf) != VEXLIN_ERR_SUCCESS) {
    call.rc = VEXLIN_ERR_MEMORY;
    return call;
  }
  vexlin_holepunch_http_request_t req{op, method, url.c_str(), headers.list, body, kWebTimeoutS};
  call.rc = vexlin_holepunch_http_perform(session->log, &req, &buf, &call.status, &call.curl);
  if (buf.data) call.body.assign(buf.data, buf.len);
  vexlin_holepunch_response_buffer_fini(&buf);
  return call;
}

// Logs why a call failed: no request could be made, the server's status, or curl's error, each
// behind `what` (and the status or error behind it, then its end text).
void log_failure(vexlin_holepunch_session_t *session, const WebCall &call, const std::string &what,
                 const char *http_end = "", const char *curl_end = "") {
  if (call.rc == VEXLIN_ERR_MEMORY)
    VEXLIN_LOGE(session->log, "Curl could not init");
  else if (call.rc == VEXLIN_ERR_HTTP_NONOK)
    VEXLIN_LOGE(session->log, "%s failed with HTTP code %ld%s", what.c_str(), call.status, http_end);
  else if (call.rc != VEXLIN_ERR_SUCCESS)
    VEXLIN_LOGE(session->log, "%s failed with CURL error %s%s", what.c_str(), curl_easy_strerror(call.curl), curl_end);
}

std::string web_api() { return vexlin_holepunch_get_web_config().web_api_base_url; }

json_object *parse_json(const std::string &text, bool *no_tokener) {
  *no_tokener = false;
  json_tokener *tok = json_tokener_new();
  if (!tok) {
    *no_tokener = true;
    return nullptr;
  }
  json_object *doc = json_tokener_parse_ex(tok, text.c_str(), static_cast<int>(text.size()));
  if (doc && json_tokener_get_error(tok) != json_tokener_success) {
    json_object_put(doc);
    doc = nullptr;
  }
  json_tokener_free(tok);
  return doc;
}

// The call's body as JSON; null with *rc set (and the reason logged behind fn) when it is none.
json_object *parse_body(vexlin_holepunch_session_t *session, const WebCall &call, const char *fn, VexlinErrorCode *rc) {
  bool no_tokener = false;
  json_object *doc = parse_json(call.body, &no_tokener);
  if (no_tokener) {
    VEXLIN_LOGE(session->log, "Couldn't create new json tokener");
    *rc = VEXLIN_ERR_MEMORY;
  } else if (!doc) {
    VEXLIN_LOGE(session->log, "%s: Parsing JSON failed", fn);
    *rc = VEXLIN_ERR_UNKNOWN;
  }
  return doc;
}

// A refused command's request (its secrets redacted) and response, for the verbose log.
void log_bodies(vexlin_holepunch_session_t *session, const std::string &request, const WebCall &call) {
  VEXLIN_LOGV(session->log, "Request Body: %s.", vexlin_holepunch_redact_secrets(request).c_str());
  VEXLIN_LOGV(session->log, "Response Body: %.*s.", static_cast<int>(call.body.size()), call.body.c_str());
}

}  // namespace

const char *vexlin_holepunch_json_pretty(json_object *obj) {
  return json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE);
}

std::string vexlin_holepunch_make_push_context_id() {
  // A plain generator seeded with the time is enough: the id only tells our pushes apart.
  std::minstd_rand rng(static_cast<unsigned>(time(nullptr)));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(36, '0');
  for (size_t i = 0; i < 36; i++) {
    if (i == 8 || i == 13 || i == 18 || i == 23)
      id[i] = '-';
    else if (i == 14)
      id[i] = '4';
    else if (i == 19)
      id[i] = "89ab"[rng() % 4];
    else
      id[i] = kHex[rng() % 16];
  }
  return id;
}

VexlinErrorCode vexlin_holepunch_http_get_websocket_fqdn(vexlin_holepunch_session_t *session) {
  const std::string url = vexlin_holepunch_get_web_config().push_lookup_base_url +
                          "/np/serveraddr?version=2.1&fields=keepAliveStatus&keepAliveStatusType=3";
  Headers h;
  h.add(session->oauth_header);
  WebCall call = perform(session, "get_websocket_fqdn", VEXLIN_HOLEPUNCH_HTTP_GET, url, h, nullptr);
  if (call.rc != VEXLIN_ERR_SUCCESS) {
    log_failure(session, call, "get_websocket_fqdn: Fetching websocket FQDN from " + url);
    return call.rc;
  }
  VexlinErrorCode rc = VEXLIN_ERR_SUCCESS;
  json_object *doc = parse_body(session, call, "get_websocket_fqdn", &rc);
  if (!doc) return rc;
  json_object *fqdn = nullptr;
  if (!json_object_object_get_ex(doc, "fqdn", &fqdn)) {
    VEXLIN_LOGE(session->log, "get_websocket_fqdn: JSON does not contain \"fqdn\" field");
    rc = VEXLIN_ERR_UNKNOWN;
  } else if (!json_object_is_type(fqdn, json_type_string)) {
    VEXLIN_LOGE(session->log, "get_websocket_fqdn: JSON \"fqdn\" field is not a string");
    rc = VEXLIN_ERR_UNKNOWN;
  } else {
    free(session->ws_fqdn);
    session->ws_fqdn = strdup(json_object_get_string(fqdn));
    if (!session->ws_fqdn) rc = VEXLIN_ERR_MEMORY;
  }
  json_object_put(doc);
  return rc;
}

VexlinErrorCode vexlin_holepunch_http_create_session(vexlin_holepunch_session_t *session) {
  const std::string body = std::string("{\"remoteStreamSessions\":[{\"members\":[{\"accountId\":\"me\",\"deviceUniqueId\":\"me\","
                                       "\"platform\":\"me\",\"pushContexts\":[{\"pushContextId\":\"") +
                           session->push_ctx_id + "\"}]}]}]}";
  Headers h;
  h.add(session->oauth_header);
  h.add(kContentType);
  VEXLIN_LOGV(session->log, "http_create_session: Sending JSON:\n%s", body.c_str());
  WebCall call = perform(session, "http_create_session", VEXLIN_HOLEPUNCH_HTTP_POST, web_api() + kSessionsPath, h,
                         body.c_str());
  if (call.rc != VEXLIN_ERR_SUCCESS) {
    log_failure(session, call, "http_create_session: Creating holepunch session");
    return call.rc;
  }
  VEXLIN_LOGV(session->log, "http_create_session: Received JSON:\n%s", call.body.c_str());
  VexlinErrorCode rc = VEXLIN_ERR_SUCCESS;
  json_object *doc = parse_body(session, call, "http_create_session", &rc);
  if (!doc) return rc;
  json_object *sid = nullptr, *account = nullptr;
  const bool sid_ok = json_pointer_get(doc, "/remoteStreamSessions/0/sessionId", &sid) == 0 &&
                      json_object_is_type(sid, json_type_string);
  const bool account_ok = json_pointer_get(doc, "/remoteStreamSessions/0/members/0/accountId", &account) == 0 &&
                          (json_object_is_type(account, json_type_string) || json_object_is_type(account, json_type_int));
  if (!sid_ok || !account_ok) {
    VEXLIN_LOGE(session->log, "http_create_session: Unexpected JSON schema, could not parse sessionId and accountId.");
    rc = VEXLIN_ERR_UNKNOWN;
  } else if (strlen(json_object_get_string(sid)) != VEXLIN_HOLEPUNCH_SESSION_ID_SIZE - 1) {
    VEXLIN_LOGE(session->log, "http_create_session: Unexpected JSON schema, sessionId is not a UUIDv4, was '%s'.",
                json_object_get_string(sid));
    rc = VEXLIN_ERR_UNKNOWN;
  } else {
    memcpy(session->session_id, json_object_get_string(sid), VEXLIN_HOLEPUNCH_SESSION_ID_SIZE);
    const std::string header = std::string("X-ConsoleNet-SESSION-MANAGER-SESSION-IDS: ") + session->session_id;
    free(session->session_id_header);
    session->session_id_header = strdup(header.c_str());
    session->account_id = json_object_is_type(account, json_type_int)
                              ? json_object_get_int64(account)
                              : strtoll(json_object_get_string(account), nullptr, 10);
    if (!session->session_id_header) rc = VEXLIN_ERR_MEMORY;
  }
  json_object_put(doc);
  return rc;
}

// Diagnostics only: the outcome never changes a result.
void vexlin_holepunch_http_check_session(vexlin_holepunch_session_t *session, bool view) {
  Headers h;
  h.add(session->oauth_header);
  if (session->session_id_header) h.add(session->session_id_header);
  const std::string url = web_api() + kSessionsPath + (view ? "?view=v1.0" : "");
  WebCall call = perform(session, "http_check_session", VEXLIN_HOLEPUNCH_HTTP_GET, url, h, nullptr);
  if (call.rc != VEXLIN_ERR_SUCCESS) {
    log_failure(session, call, "http_check_session: Creating holepunch session");
    return;
  }
  bool no_tokener = false;
  json_object *doc = parse_json(call.body, &no_tokener);
  if (no_tokener) {
    VEXLIN_LOGE(session->log, "http_check_session: Couldn't create new json tokener");
    return;
  }
  if (!doc) {
    VEXLIN_LOGE(session->log, "http_check_session: Parsing JSON failed");
    return;
  }
  VEXLIN_LOGV(session->log, "http_check_session: retrieved session data \n%s", vexlin_holepunch_redact_secrets(vexlin_holepunch_json_pretty(doc)).c_str());
  json_object_put(doc);
}

namespace {

bool encode_data(const uint8_t *data, char out[32]) {
  return vexlin_base64_encode(data, VEXLIN_HOLEPUNCH_DATA_SIZE, out, 32) == VEXLIN_ERR_SUCCESS;
}

}  // namespace

VexlinErrorCode vexlin_holepunch_http_start_session(vexlin_holepunch_session_t *session) {
  char data1[32], data2[32];
  if (!encode_data(session->data1, data1)) {
    VEXLIN_LOGE(session->log, "http_start_session: Could not encode data1 into base64.");
    return VEXLIN_ERR_UNKNOWN;
  }
  if (!encode_data(session->data2, data2)) {
    VEXLIN_LOGE(session->log, "http_start_session: Could not encode data2 into base64.");
    return VEXLIN_ERR_UNKNOWN;
  }
  char inner[348];
  snprintf(inner, sizeof(inner),
           "{\\\"accountId\\\":%" PRId64 ",\\\"roomId\\\":0,\\\"sessionId\\\":\\\"%s\\\",\\\"clientType\\\":\\\"Windows\\\","
           "\\\"data1\\\":\\\"%s\\\",\\\"data2\\\":\\\"%s\\\"}",
           session->account_id, session->session_id, data1, data2);
  const std::string body = std::string("{\"commandDetail\":{\"commandType\":\"remoteStream\",\"duid\":\"") +
                           vexlin_holepunch_duid_hex(session->console_duid) +
                           "\",\"messageDestination\":\"SQS\",\"parameters\":{\"initialParams\":\"" + inner +
                           "\"},\"platform\":\"Gen5\"}}";
  Headers h;
  h.add(session->oauth_header);
  h.add(kContentType);
  h.add(kUserAgent);
  VEXLIN_LOGV(session->log, "http_start_session: Sending JSON:\n%s", vexlin_holepunch_redact_secrets(body).c_str());
  WebCall call = perform(session, "http_start_session", VEXLIN_HOLEPUNCH_HTTP_POST, web_api() + kCommandPath, h,
                         body.c_str());
  if (call.rc != VEXLIN_ERR_SUCCESS) {
    log_failure(session, call, "http_start_session: Starting holepunch session", ".", ".");
    if (call.rc == VEXLIN_ERR_HTTP_NONOK) log_bodies(session, body, call);
  } else {
    VEXLIN_LOGV(session->log, "http_start_session: Received JSON:\n%.*s", static_cast<int>(call.body.size()),
                call.body.c_str());
    vexlin_holepunch_session_set_state(session, VEXLIN_HOLEPUNCH_SESSION_STATE_DATA_SENT);
  }
  return call.rc;
}

namespace {

// The host of a URL: without its first "https://" and "http://", cut at "/", "?" or "#".
std::string url_host(std::string url) {
  size_t p = url.find("https://");
  if (p != std::string::npos) url.erase(p, 8);
  p = url.find("http://");
  if (p != std::string::npos) url.erase(p, 7);
  p = url.find_first_of("/?#");
  if (p != std::string::npos) url.erase(p);
  return url;
}

}  // namespace

VexlinErrorCode vexlin_holepunch_http_gen4_session_wakeup(vexlin_holepunch_session_t *session) {
  const std::string lookup = vexlin_holepunch_get_web_config().base_url_lookup_base_url;
  Headers h;
  h.add(session->oauth_header);
  h.add("Host: " + vexlin_holepunch_url_host(lookup));
  h.add("Connection: Keep-Alive");
  h.add(kContentType);
  h.add(kUserAgent);
  WebCall call = perform(session, "http_gen4_session_wakeup", VEXLIN_HOLEPUNCH_HTTP_GET,
                         lookup + "/asm/v1/apps/me/baseUrls/userProfile", h, nullptr);
  if (call.rc != VEXLIN_ERR_SUCCESS) {
    log_failure(session, call, "http_gen4_session_wakeup: Retrieving profile information for Gen4 wakeup command", ".");
    return call.rc;
  }
  VEXLIN_LOGV(session->log, "http_gen4_session_wakeup: Received JSON:\n%.*s", static_cast<int>(call.body.size()),
              call.body.c_str());
  VexlinErrorCode rc = VEXLIN_ERR_SUCCESS;
  json_object *doc = parse_body(session, call, "http_gen4_session_wakeup", &rc);
  if (!doc) return rc;
  json_object *url_obj = nullptr;
  if (json_pointer_get(doc, "/url", &url_obj) != 0 || !json_object_is_type(url_obj, json_type_string)) {
    VEXLIN_LOGE(session->log, "http_gen4_session_wakeup: Unexpected JSON schema, could not parse user profile url");
    VEXLIN_LOGV(session->log, "%s", vexlin_holepunch_json_pretty(doc));
    json_object_put(doc);
    return VEXLIN_ERR_UNKNOWN;
  }
  const std::string profile_url = json_object_get_string(url_obj);
  json_object_put(doc);
  if (profile_url.empty()) {
    VEXLIN_LOGE(session->log, "http_gen4_session_wakeup: Could not extract user profile url string.");
    return VEXLIN_ERR_UNKNOWN;
  }

  char data1[32], data2[32];
  if (!encode_data(session->data1, data1)) {
    VEXLIN_LOGE(session->log, "http_gen4_session_wakeup: Could not encode data1 into base64.");
    return VEXLIN_ERR_UNKNOWN;
  }
  if (!encode_data(session->data2, data2)) {
    VEXLIN_LOGE(session->log, "http_gen4_session_wakeup: Could not encode data2 into base64.");
    return VEXLIN_ERR_UNKNOWN;
  }
  // The online id comes from the server's notification; it is escaped before it becomes part
  // of the path.
  char *online_id = curl_easy_escape(nullptr, session->online_id ? session->online_id : "", 0);
  if (!online_id) return VEXLIN_ERR_MEMORY;
  const std::string url = profile_url + "/v1/users/" + online_id + "/remoteConsole/wakeUp?platform=Gen4";
  curl_free(online_id);
  if (url.size() > kMaxWakeupUrlLen) {
    VEXLIN_LOGE(session->log, "http_gen4_session_wakeup: Wake-up URL is longer than %zu characters", kMaxWakeupUrlLen);
    return VEXLIN_ERR_UNKNOWN;
  }
  char body[280];
  snprintf(body, sizeof(body),
           "{\"data\":{\"clientType\":\"Windows\",\"data1\":\"%s\",\"data2\":\"%s\",\"roomId\":0,\"protocolVer\":\"10.0\","
           "\"sessionId\":\"%s\"},\"dataTypeSuffix\":\"remoteStream\"}",
           data1, data2, session->session_id);
  Headers h2;
  h2.add(session->oauth_header);
  h2.add("Host: " + url_host(profile_url));
  h2.add("Connection: Keep-Alive");
  h2.add(kContentType);
  h2.add(kUserAgent);
  VEXLIN_LOGV(session->log, "http_gen4_session_wakeup: Sending JSON:\n%s", vexlin_holepunch_redact_secrets(body).c_str());
  call = perform(session, "http_gen4_session_wakeup", VEXLIN_HOLEPUNCH_HTTP_POST, url, h2, body);
  if (call.rc != VEXLIN_ERR_SUCCESS) {
    log_failure(session, call, "http_gen4_session_wakeup: Waking up gen4 console", ".");
    if (call.rc == VEXLIN_ERR_HTTP_NONOK) log_bodies(session, body, call);
    if (call.rc == VEXLIN_ERR_HTTP_NONOK && call.status == 404)
      VEXLIN_LOGE(session->log,
                  "http_gen4_session_wakeup: Please make sure Gen4 is registered to your account and on or in rest mode.");
  } else {
    VEXLIN_LOGV(session->log, "http_gen4_session_wakeup: Received JSON:\n%.*s", static_cast<int>(call.body.size()),
                call.body.c_str());
    vexlin_holepunch_session_set_state(session, VEXLIN_HOLEPUNCH_SESSION_STATE_DATA_SENT);
  }
  return call.rc;
}

// Leaves the session on the session manager (the DELETE of our membership); failures are logged.
void vexlin_holepunch_http_leave_session(vexlin_holepunch_session_t *session) {
  char path[128];
  snprintf(path, sizeof(path), "/api/sessionManager/v1/remoteStreamSessions/%s/members/me", session->session_id);
  Headers h;
  h.add(session->oauth_header);
  h.add(kContentType);
  WebCall call = perform(session, "http_send_session_message", VEXLIN_HOLEPUNCH_HTTP_DELETE, web_api() + path, h, nullptr);
  log_failure(session, call, "http_send_session_message: Sending holepunch session message", ".", ".");
  if (call.rc != VEXLIN_ERR_SUCCESS)
    VEXLIN_LOGE(session->log, "Couldn't remove our holepunch session gracefully from console servers.");
}
