// Web requests of the remote-connection path: the process-wide web setting (base URLs and an
// optional extra trust file), the response collector and one blocking HTTPS request. Every
// function runs on its caller's thread; the setting is guarded by a lock of its own.
#pragma once
#include <cstddef>
#include <curl/curl.h>
#include <string>

#include "vexlin/common.h"
#include "vexlin/log.h"

// Where the remote-connection path sends its web requests. Base URLs are scheme and host
// (and port), without a trailing slash. ca_file, when not empty, is a PEM bundle trusted
// in place of the system's store; certificates are always checked.
typedef struct vexlin_holepunch_web_config_t {
  std::string web_api_base_url;
  std::string push_lookup_base_url;
  std::string base_url_lookup_base_url;
  std::string ca_file;
} vexlin_holepunch_web_config_t;

// Replaces the setting; null restores the built-in defaults.
void vexlin_holepunch_set_web_config(const vexlin_holepunch_web_config_t *config);
vexlin_holepunch_web_config_t vexlin_holepunch_get_web_config(void);

// The host (and port) of a base URL: what follows "://" up to the first "/".
std::string vexlin_holepunch_url_host(const std::string &base_url);

// The collected body of a response; data is a heap block with a NUL behind len bytes.
typedef struct vexlin_holepunch_response_buffer_t {
  char *data;
  size_t len;
} vexlin_holepunch_response_buffer_t;

VexlinErrorCode vexlin_holepunch_response_buffer_init(vexlin_holepunch_response_buffer_t *buf);
void vexlin_holepunch_response_buffer_fini(vexlin_holepunch_response_buffer_t *buf);

// The HTTP library's write callback: appends size * nmemb bytes; 0 (abort) when out of memory.
size_t vexlin_holepunch_curl_write_cb(void *ptr, size_t size, size_t nmemb, void *userdata);

typedef enum {
  VEXLIN_HOLEPUNCH_HTTP_GET,
  VEXLIN_HOLEPUNCH_HTTP_POST,
  VEXLIN_HOLEPUNCH_HTTP_DELETE,
} VexlinHolepunchHttpMethod;

// One request as the path's conventions want it: failing on status 400 or above, the body
// collected into response, a failed option logged as "<op>: CURL setopt <OPTION> failed with
// CURL error %s" and skipped. Returns 0 for status 200, VEXLIN_ERR_HTTP_NONOK for an error or
// other status (*status_out set), VEXLIN_ERR_NETWORK for any other transfer failure (*curl_out
// set), VEXLIN_ERR_MEMORY when no request handle can be made. The caller logs the outcome.
typedef struct vexlin_holepunch_http_request_t {
  const char *op;  // operation name for the option warnings
  VexlinHolepunchHttpMethod method;
  const char *url;
  struct curl_slist *headers;
  const char *body;  // POST body, may be null
  long timeout_s;
} vexlin_holepunch_http_request_t;

VexlinErrorCode vexlin_holepunch_http_perform(vexlin_log_t *log, const vexlin_holepunch_http_request_t *req,
                                              vexlin_holepunch_response_buffer_t *response, long *status_out,
                                              CURLcode *curl_out);

// Applies the trust setting to a request handle (also used by the push WebSocket).
CURLcode vexlin_holepunch_apply_trust(CURL *curl);
