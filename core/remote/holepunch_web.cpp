// Web requests of the remote-connection path: the web setting, the response collector and
// one blocking HTTPS request with the path's conventions. Runs on the caller's thread.
#include "remote/holepunch_web.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "holepunch_internal.h"
#include "protocol_constants.h"

namespace {
std::mutex g_config_mutex;

vexlin_holepunch_web_config_t default_config() {
  vexlin_holepunch_web_config_t c;
  c.web_api_base_url = vexlin_constants::kHolepunchWebApiBaseUrl;
  c.push_lookup_base_url = vexlin_constants::kHolepunchPushLookupBaseUrl;
  c.base_url_lookup_base_url = vexlin_constants::kHolepunchBaseUrlLookupBaseUrl;
  return c;
}

vexlin_holepunch_web_config_t &config() {
  static vexlin_holepunch_web_config_t c = default_config();
  return c;
}

void warn_setopt(vexlin_log_t *log, const char *op, const char *option, CURLcode rc) {
  VEXLIN_LOGW(log, "%s: CURL setopt %s failed with CURL error %s", op, option, curl_easy_strerror(rc));
}
}  // namespace

void vexlin_holepunch_set_web_config(const vexlin_holepunch_web_config_t *c) {
  std::lock_guard<std::mutex> lock(g_config_mutex);
  config() = c ? *c : default_config();
}

vexlin_holepunch_web_config_t vexlin_holepunch_get_web_config(void) {
  std::lock_guard<std::mutex> lock(g_config_mutex);
  return config();
}

std::string vexlin_holepunch_url_host(const std::string &base_url) {
  size_t start = base_url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = base_url.find('/', start);
  return base_url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

VexlinErrorCode vexlin_holepunch_response_buffer_init(vexlin_holepunch_response_buffer_t *buf) {
  buf->len = 0;
  buf->data = static_cast<char *>(malloc(1));
  if (!buf->data) return VEXLIN_ERR_MEMORY;
  buf->data[0] = '\0';
  return VEXLIN_ERR_SUCCESS;
}

void vexlin_holepunch_response_buffer_fini(vexlin_holepunch_response_buffer_t *buf) {
  free(buf->data);
  buf->data = nullptr;
  buf->len = 0;
}

size_t vexlin_holepunch_curl_write_cb(void *ptr, size_t size, size_t nmemb, void *userdata) {
  auto *buf = static_cast<vexlin_holepunch_response_buffer_t *>(userdata);
  const size_t n = size * nmemb;
  char *grown = static_cast<char *>(realloc(buf->data, buf->len + n + 1));
  if (!grown) {
    // The transfer is aborted; nothing half-collected is kept.
    free(buf->data);
    buf->data = nullptr;
    buf->len = 0;
    fprintf(stderr, "curl_write_cb: realloc failed\n");
    return 0;
  }
  buf->data = grown;
  if (n) memcpy(buf->data + buf->len, ptr, n);
  buf->len += n;
  buf->data[buf->len] = '\0';
  return n;
}

CURLcode vexlin_holepunch_apply_trust(CURL *curl) {
  const std::string ca = vexlin_holepunch_get_web_config().ca_file;
  if (ca.empty()) return CURLE_OK;
  return curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
}

VexlinErrorCode vexlin_holepunch_http_perform(vexlin_log_t *log, const vexlin_holepunch_http_request_t *req,
                                              vexlin_holepunch_response_buffer_t *response, long *status_out,
                                              CURLcode *curl_out) {
  *status_out = 0;
  *curl_out = CURLE_OK;
  CURL *curl = curl_easy_init();
  if (!curl) return VEXLIN_ERR_MEMORY;
  CURLcode rc;
#define HP_SETOPT(opt, val) \
  if ((rc = curl_easy_setopt(curl, opt, val)) != CURLE_OK) warn_setopt(log, req->op, #opt, rc)
  HP_SETOPT(CURLOPT_FAILONERROR, 1L);
  HP_SETOPT(CURLOPT_TIMEOUT, req->timeout_s);
  HP_SETOPT(CURLOPT_URL, req->url);
  HP_SETOPT(CURLOPT_HTTPHEADER, req->headers);
  HP_SETOPT(CURLOPT_NOSIGNAL, 1L);
  if (req->method == VEXLIN_HOLEPUNCH_HTTP_POST) {
    HP_SETOPT(CURLOPT_POST, 1L);
    HP_SETOPT(CURLOPT_POSTFIELDS, req->body ? req->body : "");
  } else if (req->method == VEXLIN_HOLEPUNCH_HTTP_DELETE) {
    HP_SETOPT(CURLOPT_CUSTOMREQUEST, "DELETE");
  }
  HP_SETOPT(CURLOPT_WRITEFUNCTION, vexlin_holepunch_curl_write_cb);
  HP_SETOPT(CURLOPT_WRITEDATA, response);
#undef HP_SETOPT
  if ((rc = vexlin_holepunch_apply_trust(curl)) != CURLE_OK) warn_setopt(log, req->op, "CURLOPT_CAINFO", rc);

  VexlinErrorCode result = VEXLIN_ERR_SUCCESS;
  rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  *status_out = status;
  *curl_out = rc;
  if (rc == CURLE_HTTP_RETURNED_ERROR || (rc == CURLE_OK && status != 200))
    result = VEXLIN_ERR_HTTP_NONOK;
  else if (rc != CURLE_OK)
    result = VEXLIN_ERR_NETWORK;
  curl_easy_cleanup(curl);
  return result;
}

std::string vexlin_holepunch_bytes_hex(const uint8_t *p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; i++) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 0xf]);
  }
  return out;
}

std::string vexlin_holepunch_duid_hex(const uint8_t duid[VEXLIN_HOLEPUNCH_DUID_SIZE]) {
  return vexlin_holepunch_bytes_hex(duid, VEXLIN_HOLEPUNCH_DUID_SIZE);
}

bool vexlin_holepunch_hex_to_bytes(const char *text, uint8_t *out, size_t size) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < size; i++) {
    const int hi = value(text[2 * i]);
    const int lo = hi < 0 ? -1 : value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::string vexlin_holepunch_redact_secrets(const std::string &text) {
  static constexpr const char *kSecretKeys[] = {"data1", "data2", "skey", "customData1"};
  std::string out = text;
  for (const char *key : kSecretKeys) {
    const std::string quoted = std::string("\"") + key;
    size_t pos = 0;
    while ((pos = out.find(quoted, pos)) != std::string::npos) {
      size_t p = pos + quoted.size();
      if (p < out.size() && out[p] == '\\') p++;  // \"key\" inside a quoted text
      if (p >= out.size() || out[p] != '"') {
        pos = p;
        continue;
      }
      p++;
      while (p < out.size() && out[p] == ' ') p++;
      if (p >= out.size() || out[p] != ':') {
        pos += quoted.size();
        continue;
      }
      p++;
      while (p < out.size() && out[p] == ' ') p++;
      if (p < out.size() && out[p] == '\\') p++;
      if (p >= out.size() || out[p] != '"') {
        pos = p;
        continue;
      }
      const size_t start = p + 1;
      size_t end = start;
      // Up to the closing quote, plain or backslash-quoted; "\/" (an escaped slash) is inside.
      while (end < out.size() && out[end] != '"' && !(out[end] == '\\' && end + 1 < out.size() && out[end + 1] == '"'))
        end++;
      out.replace(start, end - start, "***");
      pos = start + 3;
    }
  }
  return out;
}
