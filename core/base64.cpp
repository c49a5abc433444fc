// Standard base64 with "=" padding; decoding skips line feeds and stops at "=".
#include "base64.h"

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for a symbol, -1 line feed (skipped), -2 padding (end), -3 anything else.
int symbol(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '\n') return -1;
  if (c == '=') return -2;
  return -3;
}
}  // namespace

VexlinErrorCode vexlin_base64_encode(const uint8_t *in, size_t in_size, char *out, size_t out_size) {
  size_t o = 0;
  auto put = [&](char c) {
    if (o >= out_size) return false;
    out[o++] = c;
    return true;
  };
  for (size_t i = 0; i < in_size; i += 3) {
    uint32_t v = static_cast<uint32_t>(in[i]) << 16;
    size_t rem = in_size - i;
    if (rem > 1) v |= static_cast<uint32_t>(in[i + 1]) << 8;
    if (rem > 2) v |= in[i + 2];
    if (!put(kAlphabet[(v >> 18) & 63]) || !put(kAlphabet[(v >> 12) & 63]) ||
        !put(rem > 1 ? kAlphabet[(v >> 6) & 63] : '=') || !put(rem > 2 ? kAlphabet[v & 63] : '='))
      return VEXLIN_ERR_BUF_TOO_SMALL;
  }
  if (!put('\0')) return VEXLIN_ERR_BUF_TOO_SMALL;
  return VEXLIN_ERR_SUCCESS;
}

VexlinErrorCode vexlin_base64_decode(const char *in, size_t in_size, uint8_t *out, size_t *out_size) {
  const size_t cap = *out_size;
  size_t o = 0;
  uint32_t acc = 0;
  int pending = 0;
  for (size_t i = 0; i < in_size; i++) {
    int s = symbol(static_cast<unsigned char>(in[i]));
    if (s == -1) continue;
    if (s == -2) break;
    if (s == -3) return VEXLIN_ERR_INVALID_DATA;
    acc = (acc << 6) | static_cast<uint32_t>(s);
    if (++pending == 4) {
      if (cap - o < 3) return VEXLIN_ERR_BUF_TOO_SMALL;
      out[o++] = static_cast<uint8_t>(acc >> 16);
      out[o++] = static_cast<uint8_t>(acc >> 8);
      out[o++] = static_cast<uint8_t>(acc);
      acc = 0;
      pending = 0;
    }
  }
  if (pending == 3) {
    if (cap - o < 2) return VEXLIN_ERR_BUF_TOO_SMALL;
    out[o++] = static_cast<uint8_t>(acc >> 10);
    out[o++] = static_cast<uint8_t>(acc >> 2);
  } else if (pending == 2) {
    if (cap - o < 1) return VEXLIN_ERR_BUF_TOO_SMALL;
    out[o++] = static_cast<uint8_t>(acc >> 4);
  }
  *out_size = o;
  return VEXLIN_ERR_SUCCESS;
}
