// The registration's result: the console's answer body, decrypted, read line by line into the
// registered host (keys, MAC, nickname, access point); the first occurrence of a key wins.
#include <cstdlib>
#include <cstring>
#include <openssl/crypto.h>

#include "http.h"
#include "regist_internal.h"

namespace {

bool hex_value(char c, uint8_t *out) {
  if (c >= '0' && c <= '9') *out = static_cast<uint8_t>(c - '0');
  else if (c >= 'a' && c <= 'f') *out = static_cast<uint8_t>(c - 'a' + 10);
  else if (c >= 'A' && c <= 'F') *out = static_cast<uint8_t>(c - 'A' + 10);
  else return false;
  return true;
}

// An even number of hex digits, at most 2 * out_size of them (exactly `exact` when given).
bool parse_hex(const char *text, uint8_t *out, size_t out_size, size_t exact) {
  const size_t len = strlen(text);
  if (len % 2 != 0 || len > out_size * 2 || (exact && len != exact)) return false;
  uint8_t bytes[32] = {};
  for (size_t i = 0; i < len; i += 2) {
    uint8_t hi, lo;
    if (!hex_value(text[i], &hi) || !hex_value(text[i + 1], &lo)) return false;
    bytes[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  memset(out, 0, out_size);
  memcpy(out, bytes, len / 2);
  OPENSSL_cleanse(bytes, sizeof bytes);
  return true;
}

struct Validity {
  bool regist_key = false;
  bool rp_key = false;
  bool mac = false;
};

void copy_text(vexlin_log_t *log, const char *key, const char *value, char *field, size_t field_size) {
  if (strlen(value) >= field_size) {
    VEXLIN_LOGE(log, "Regist value for %s in response is too long", key);
    return;
  }
  strcpy(field, value);
}

// One line of the answer's body.
void take_line(vexlin_log_t *log, VexlinTarget target, vexlin_registered_host_t *host, const char *key, const char *value,
               Validity *valid) {
  const bool gen5 = vexlin_target_is_gen5(target);
  if (strcmp(key, "AP-Ssid") == 0) {
    copy_text(log, key, value, host->ap_ssid, sizeof host->ap_ssid);
  } else if (strcmp(key, "AP-Bssid") == 0) {
    copy_text(log, key, value, host->ap_bssid, sizeof host->ap_bssid);
  } else if (strcmp(key, "AP-Key") == 0) {
    copy_text(log, key, value, host->ap_key, sizeof host->ap_key);
  } else if (strcmp(key, "AP-Name") == 0) {
    copy_text(log, key, value, host->ap_name, sizeof host->ap_name);
  } else if (strcmp(key, gen5 ? "Gen5-Mac" : "Gen4-Mac") == 0) {
    valid->mac = parse_hex(value, host->server_mac, sizeof host->server_mac, 12);
    if (!valid->mac) {
      VEXLIN_LOGE(log, "Regist received invalid MAC Address in response");
      memset(host->server_mac, 0, sizeof host->server_mac);
    }
  } else if (strcmp(key, gen5 ? "Gen5-Nickname" : "Gen4-Nickname") == 0) {
    copy_text(log, key, value, host->server_nickname, sizeof host->server_nickname);
  } else if (strcmp(key, gen5 ? "Gen5-RegistKey" : "Gen4-RegistKey") == 0) {
    valid->regist_key =
        parse_hex(value, reinterpret_cast<uint8_t *>(host->rp_regist_key), sizeof host->rp_regist_key, 0);
    if (!valid->regist_key) {
      VEXLIN_LOGE(log, "Regist received invalid RegistKey in response");
      memset(host->rp_regist_key, 0, sizeof host->rp_regist_key);
    }
  } else if (strcmp(key, "RP-KeyType") == 0) {
    host->rp_key_type = static_cast<uint32_t>(strtoul(value, nullptr, 0));
  } else if (strcmp(key, "RP-Key") == 0) {
    valid->rp_key = parse_hex(value, host->rp_key, sizeof host->rp_key, 32);
    if (!valid->rp_key) {
      VEXLIN_LOGE(log, "Regist received invalid key in response");
      memset(host->rp_key, 0, sizeof host->rp_key);
    }
  } else if (strcmp(key, "RP-SupportCmd") == 0) {
    VEXLIN_LOGI(log, "RP-Support Cmd: %u", static_cast<unsigned>(strtoul(value, nullptr, 0)));
  } else {
    VEXLIN_LOGI(log, "Regist received unknown key %s in response payload", key);
  }
}

}  // namespace

bool vexlin_regist_parse_result(vexlin_log_t *log, vexlin_rpcrypt_t *crypt, VexlinTarget target, char *body,
                                size_t content_length, vexlin_registered_host_t *host) {
  if (vexlin_rpcrypt_decrypt(crypt, 0, reinterpret_cast<uint8_t *>(body), reinterpret_cast<uint8_t *>(body),
                             content_length) != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(log, "Regist failed to parse response payload");
    return false;
  }
  // The body holds the console's keys: only its length goes to the log.
  VEXLIN_LOGI(log, "Regist response payload (decrypted):");
  VEXLIN_LOGV(log, "%zu bytes, not shown: they carry the console's keys", content_length);

  vexlin_http_header_t *headers = nullptr;
  if (vexlin_http_header_parse(&headers, body, content_length) != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(log, "Regist failed to parse response payload HTTP header");
    VEXLIN_LOGE(log, "Regist failed to parse response payload");
    return false;
  }
  // The list runs against the text; walk it in text order so the first occurrence of a key wins.
  size_t count = 0;
  for (vexlin_http_header_t *h = headers; h; h = h->next) count++;
  auto **lines = static_cast<vexlin_http_header_t **>(calloc(count ? count : 1, sizeof(vexlin_http_header_t *)));
  if (!lines) {
    vexlin_http_header_free(headers);
    return false;
  }
  size_t i = count;
  for (vexlin_http_header_t *h = headers; h; h = h->next) lines[--i] = h;

  memset(host, 0, sizeof *host);
  host->target = target;
  Validity valid;
  for (i = 0; i < count; i++) {
    bool seen = false;
    for (size_t j = 0; j < i && !seen; j++) seen = strcmp(lines[j]->key, lines[i]->key) == 0;
    if (!seen) take_line(log, target, host, lines[i]->key, lines[i]->value, &valid);
  }
  free(lines);
  vexlin_http_header_free(headers);

  const char *missing = nullptr;
  if (!valid.regist_key)
    missing = "Regist response is missing RegistKey (or it was invalid)";
  else if (!valid.rp_key)
    missing = "Regist response is missing key (or it was invalid)";
  else if (!valid.mac)
    missing = "Regist response is missing MAC Adress (or it was invalid)";
  if (missing) {
    VEXLIN_LOGE(log, "%s", missing);
    VEXLIN_LOGE(log, "Regist failed to parse response payload");
    return false;
  }
  return true;
}
