// The account's console list from the console maker's web API, and the client device
// identifier of the login link. Runs on the caller's thread (the backend's pool thread).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <json-c/json.h>
#include <string>

#include "protocol_constants.h"
#include "vexlin/holepunch.h"
#include "remote/holepunch_web.h"

namespace {
constexpr const char *kListPath = "/api/cloudAssistedNavigation/v2/users/me/clients";
constexpr const char *kListQueryFmt = "platform=%s&includeFields=device&limit=10&offset=0";
constexpr long kListTimeoutS = 5;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads up to 64 hex digits two at a time; bytes a shorter text doesn't reach stay 0.
bool duid_from_hex(const char *text, uint8_t out[VEXLIN_HOLEPUNCH_DUID_SIZE]) {
  memset(out, 0, VEXLIN_HOLEPUNCH_DUID_SIZE);
  const size_t len = strnlen(text, 2 * VEXLIN_HOLEPUNCH_DUID_SIZE);
  for (size_t i = 0; i < len; i += 2) {
    const int hi = hex_value(text[i]);
    const int lo = i + 1 < len ? hex_value(text[i + 1]) : -1;
    if (hi < 0 || lo < 0) return false;
    out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// The member key of obj when it has the type (what: "a string", "an object", ...); false after
// its line when it is missing or of another type.
bool get_member(vexlin_log_t *log, json_object *obj, const char *key, json_type type, const char *what,
                json_object **out) {
  if (!json_object_object_get_ex(obj, key, out)) {
    VEXLIN_LOGE(log, "vexlin_holepunch_list_devices: JSON does not contain \"%s\" field", key);
    return false;
  }
  if (!json_object_is_type(*out, type)) {
    VEXLIN_LOGE(log, "vexlin_holepunch_list_devices: JSON \"%s\" field is not %s", key, what);
    return false;
  }
  return true;
}

// One element of "clients"; false after logging its fault.
bool parse_client(vexlin_log_t *log, json_object *client, vexlin_holepunch_device_info_t *info) {
  json_object *duid = nullptr, *device = nullptr, *features = nullptr, *name = nullptr;
  if (!get_member(log, client, "duid", json_type_string, "a string", &duid)) return false;
  if (!duid_from_hex(json_object_get_string(duid), info->device_uid)) {
    VEXLIN_LOGE(log, "vexlin_holepunch_list_devices: Could not convert duid to bytes");
    return false;
  }
  if (!get_member(log, client, "device", json_type_object, "an object", &device)) return false;
  if (!get_member(log, device, "enabledFeatures", json_type_array, "an array", &features)) return false;
  info->remote_stream_enabled = false;
  for (size_t i = 0; i < json_object_array_length(features); i++) {
    json_object *f = json_object_array_get_idx(features, i);
    if (json_object_is_type(f, json_type_string) && strcmp(json_object_get_string(f), "remoteStream") == 0) {
      info->remote_stream_enabled = true;
      break;
    }
  }
  if (!get_member(log, device, "name", json_type_string, "a string", &name)) return false;
  snprintf(info->device_name, sizeof(info->device_name), "%s", json_object_get_string(name));
  info->console_type = VEXLIN_HOLEPUNCH_CONSOLE_TYPE_GEN5;
  return true;
}

// Parses the body into the caller's list. When no parser can be made the call fails with 4:
// reporting success there would hand the caller a list that was never filled.
VexlinErrorCode parse_device_list(vexlin_log_t *log, const vexlin_holepunch_response_buffer_t *body,
                                  vexlin_holepunch_device_info_t **devices, size_t *device_count) {
  json_tokener *tok = json_tokener_new();
  if (!tok) {
    VEXLIN_LOGE(log, "Couldn't create new json tokener");
    return VEXLIN_ERR_MEMORY;
  }
  VexlinErrorCode result = VEXLIN_ERR_UNKNOWN;
  json_object *clients = nullptr;
  json_object *doc = json_tokener_parse_ex(tok, body->data ? body->data : "", static_cast<int>(body->len));
  if (!doc || json_tokener_get_error(tok) != json_tokener_success) {
    VEXLIN_LOGE(log, "vexlin_holepunch_list_devices: Parsing JSON failed");
    goto cleanup;
  }
  if (!json_object_object_get_ex(doc, "clients", &clients)) {
    VEXLIN_LOGE(log, "vexlin_holepunch_list_devices: JSON does not contain \"clients\" field");
    goto cleanup;
  }
  if (!json_object_is_type(clients, json_type_array)) {
    VEXLIN_LOGE(log, "vexlin_holepunch_list_devices: JSON \"clients\" field is not an array");
    goto cleanup;
  }
  {
    VEXLIN_LOGV(log, "Gen5 devices: ");
    VEXLIN_LOGV(log, "vexlin_holepunch_list_devices: retrieved devices \n%s",
                json_object_to_json_string_ext(clients, JSON_C_TO_STRING_PRETTY));
    const size_t n = json_object_array_length(clients);
    // calloc(0) may give null; one spare entry keeps an empty list a valid pointer.
    auto *list = static_cast<vexlin_holepunch_device_info_t *>(calloc(n ? n : 1, sizeof(vexlin_holepunch_device_info_t)));
    if (!list) {
      VEXLIN_LOGE(log, "vexlin_holepunch_list_devices: Memory could not be allocated for %zu devices", n);
      result = VEXLIN_ERR_MEMORY;
      goto cleanup;
    }
    *devices = list;
    *device_count = n;
    for (size_t i = 0; i < n; i++) {
      if (!parse_client(log, json_object_array_get_idx(clients, i), &list[i])) {
        vexlin_holepunch_free_device_list(devices);
        goto cleanup;
      }
    }
    result = VEXLIN_ERR_SUCCESS;
  }
cleanup:
  if (doc) json_object_put(doc);
  json_tokener_free(tok);
  return result;
}
}  // namespace

VexlinErrorCode vexlin_holepunch_list_devices(const char *consolenet_oauth2_token, VexlinHolepunchConsoleType console_type,
                                              vexlin_holepunch_device_info_t **devices, size_t *device_count,
                                              vexlin_log_t *log) {
  *devices = nullptr;
  if (console_type != VEXLIN_HOLEPUNCH_CONSOLE_TYPE_GEN5) {
    VEXLIN_LOGW(log, "Only Gen5 is supported by the list devices function!");
    return VEXLIN_ERR_INVALID_DATA;
  }
  char query[128];
  snprintf(query, sizeof(query), kListQueryFmt, "Gen5");
  const std::string url = vexlin_holepunch_get_web_config().web_api_base_url + kListPath + "?" + query;
  const std::string bearer = std::string("Authorization: Bearer ") + consolenet_oauth2_token;

  vexlin_holepunch_response_buffer_t body;
  if (vexlin_holepunch_response_buffer_init(&body) != VEXLIN_ERR_SUCCESS) return VEXLIN_ERR_MEMORY;
  struct curl_slist *headers = curl_slist_append(nullptr, "Accept-Language: jp");
  struct curl_slist *h2 = headers ? curl_slist_append(headers, bearer.c_str()) : nullptr;
  if (!h2) {
    curl_slist_free_all(headers);
    vexlin_holepunch_response_buffer_fini(&body);
    return VEXLIN_ERR_MEMORY;
  }
  vexlin_holepunch_http_request_t req{"vexlin_holepunch_list_devices", VEXLIN_HOLEPUNCH_HTTP_GET, url.c_str(),
                                      headers, nullptr, kListTimeoutS};
  long status = 0;
  CURLcode curl_rc = CURLE_OK;
  VexlinErrorCode result = vexlin_holepunch_http_perform(log, &req, &body, &status, &curl_rc);
  curl_slist_free_all(headers);
  if (result == VEXLIN_ERR_MEMORY) {
    VEXLIN_LOGE(log, "Curl could not init");
  } else if (result == VEXLIN_ERR_HTTP_NONOK) {
    VEXLIN_LOGE(log, "vexlin_holepunch_list_devices: Fetching device list from %s failed with HTTP code %ld",
                url.c_str(), status);
    VEXLIN_LOGV(log, "Response Body: %.*s.", static_cast<int>(body.len), body.data ? body.data : "");
  } else if (result == VEXLIN_ERR_NETWORK) {
    VEXLIN_LOGE(log, "vexlin_holepunch_list_devices: Fetching device list from %s failed with CURL error %s",
                url.c_str(), curl_easy_strerror(curl_rc));
  } else {
    result = parse_device_list(log, &body, devices, device_count);
  }
  vexlin_holepunch_response_buffer_fini(&body);
  return result;
}

void vexlin_holepunch_free_device_list(vexlin_holepunch_device_info_t **devices) {
  if (!devices) return;
  free(*devices);
  *devices = nullptr;
}

VexlinErrorCode vexlin_holepunch_generate_client_device_uid(char *out, size_t *out_size) {
  if (*out_size <= VEXLIN_HOLEPUNCH_CLIENT_DEVICE_UID_LEN) return VEXLIN_ERR_BUF_TOO_SMALL;
  uint8_t random[16];
  VexlinErrorCode rc = vexlin_random_bytes_crypt(random, sizeof(random));
  if (rc != VEXLIN_ERR_SUCCESS) return rc;
  static constexpr char kHex[] = "0123456789abcdef";
  memcpy(out, vexlin_constants::kClientDeviceUidPrefix, 16);
  for (size_t i = 0; i < sizeof(random); i++) {
    out[16 + 2 * i] = kHex[random[i] >> 4];
    out[16 + 2 * i + 1] = kHex[random[i] & 0xf];
  }
  out[VEXLIN_HOLEPUNCH_CLIENT_DEVICE_UID_LEN] = '\0';
  return VEXLIN_ERR_SUCCESS;
}
