// Prints our stream cipher's key stream or GMAC for a given AES key and IV, so that a script
// can compare them with the openssl program.
//   gkcrypt_tool keystream <key hex> <iv hex> <key pos> <length>
//       the key stream bytes at any key position, in hex
//   gkcrypt_tool gmac <key hex> <iv hex> <key pos> <data hex>
//       "<GMAC key hex> <GMAC hex>": the key used at that position and the 4-byte GMAC
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gkcrypt.h"

namespace {

bool parse_hex(const char *text, std::vector<uint8_t> *out) {
  size_t n = strlen(text);
  if (n % 2) return false;
  out->clear();
  for (size_t i = 0; i < n; i += 2) {
    char pair[3] = {text[i], text[i + 1], 0};
    char *end = nullptr;
    unsigned long v = strtoul(pair, &end, 16);
    if (*end) return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

void print_hex(const uint8_t *b, size_t n) {
  for (size_t i = 0; i < n; i++) printf("%02x", b[i]);
}

int usage() {
  fprintf(stderr,
          "usage: gkcrypt_tool keystream <key hex> <iv hex> <key pos> <length>\n"
          "       gkcrypt_tool gmac <key hex> <iv hex> <key pos> <data hex>\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 6) return usage();
  std::vector<uint8_t> key, iv;
  if (!parse_hex(argv[2], &key) || key.size() != 16 || !parse_hex(argv[3], &iv) || iv.size() != 16)
    return usage();
  uint64_t key_pos = strtoull(argv[4], nullptr, 0);

  vexlin_log_t log;
  vexlin_log_init(&log, VEXLIN_LOG_ERROR, vexlin_log_cb_print, nullptr);
  uint8_t handshake_key[16] = {}, secret[32] = {};
  vexlin_gkcrypt_t gk;
  if (vexlin_gkcrypt_init(&gk, &log, 0, VEXLIN_GKCRYPT_INDEX_LOCAL, handshake_key, secret)) return 1;
  memcpy(gk.key_base, key.data(), 16);
  memcpy(gk.iv, iv.data(), 16);
  if (vexlin_gkcrypt_gen_gmac_key(0, gk.key_base, gk.iv, gk.key_gmac_base)) return 1;
  memcpy(gk.key_gmac_current, gk.key_gmac_base, 16);

  int rc = 0;
  if (!strcmp(argv[1], "keystream")) {
    std::vector<uint8_t> buf(strtoull(argv[5], nullptr, 0), 0);
    if (vexlin_gkcrypt_decrypt(&gk, key_pos, buf.data(), buf.size())) rc = 1;
    print_hex(buf.data(), buf.size());
    printf("\n");
  } else if (!strcmp(argv[1], "gmac")) {
    std::vector<uint8_t> data;
    if (!parse_hex(argv[5], &data)) return usage();
    uint8_t gmac_key[16], gmac[4];
    if (vexlin_gkcrypt_gen_tmp_gmac_key(&gk, vexlin_gkcrypt_gmac_index(key_pos), gmac_key) ||
        vexlin_gkcrypt_gmac(&gk, key_pos, data.data(), data.size(), gmac))
      rc = 1;
    print_hex(gmac_key, 16);
    printf(" ");
    print_hex(gmac, 4);
    printf("\n");
  } else {
    rc = usage();
  }
  vexlin_gkcrypt_fini(&gk);
  return rc;
}
