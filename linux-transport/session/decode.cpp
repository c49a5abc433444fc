// Strict decoders of outside text; pure functions, any thread.
#include "session/decode.h"

#include <chrono>

namespace transport::session {
namespace {

// Converts outside text to bytes, times and host/port parts, refusing anything that does not match
// the expected form in full. Both base64 variants share DecodeBody and differ only in alphabet and
// padding, while ParseRFC3339 moves one cursor through the text with Digits and Expect and then
// counts days with DaysFromCivil. The byte decoders clear their output first and may leave a
// partial result on failure, so the return value must be checked before the output is used.
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int SextetOf(const char *alphabet, char c) {
  // The fixed bound of 64 keeps the array's terminating NUL from matching a NUL character in the
  // input.
  for (int i = 0; i < 64; ++i) {
    if (alphabet[i] == c) return i;
  }
  return -1;
}

// Decodes the unpadded body: length mod 4 is 0, 2 or 3, and the bits that a shorter last
// group leaves over are zero.
bool DecodeBody(const char *alphabet, std::string_view text, std::vector<uint8_t> *out) {
  out->clear();
  // One character left over carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return false;
  out->reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = SextetOf(alphabet, c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // At most one byte is ready per character. For "TQ" the values 19 and 16 make acc 1232;
    // shifting by 4 yields 77 ("M") and leaves 0. "TR" leaves 1 and is refused at the end.
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return acc == 0;  // leftover bits must be zero
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly n decimal digits at text[*pos].
bool Digits(std::string_view text, size_t *pos, size_t n, int *value) {
  // On failure neither the cursor nor *value changes.
  if (*pos + n > text.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = text[*pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *pos += n;
  *value = v;
  return true;
}

bool Expect(std::string_view text, size_t *pos, char c) {
  if (*pos >= text.size() || text[*pos] != c) return false;
  ++*pos;
  return true;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12, as it indexes the table directly.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so a leap day falls at the end of a year and January and
  // February belong to the previous one. 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306 and
  // doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first. January of year 0000 gets
  // here as -1 and must land in era -1.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

bool DecodeBase64URL(std::string_view text, std::vector<uint8_t> *out) { return DecodeBody(kURL, text, out); }

bool DecodeBase64(std::string_view text, std::vector<uint8_t> *out) {
  out->clear();
  if (text.size() % 4 != 0) return false;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // At most two "=" are stripped; a third stays in the body and is refused, since "=" is not in
  // the alphabet.
  return DecodeBody(kStd, text.substr(0, text.size() - pad), out);
}

std::string EncodeBase64(const uint8_t *data, size_t len) {
  std::string out;
  out.reserve((len + 2) / 3 * 4);
  for (size_t i = 0; i < len; i += 3) {
    uint32_t v = static_cast<uint32_t>(data[i]) << 16;
    if (i + 1 < len) v |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (i + 2 < len) v |= data[i + 2];
    out.push_back(kStd[(v >> 18) & 63]);
    out.push_back(kStd[(v >> 12) & 63]);
    // A last group of one byte yields two characters and "==", one of two bytes three characters
    // and "=".
    out.push_back(i + 1 < len ? kStd[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < len ? kStd[v & 63] : '=');
  }
  return out;
}

bool DecodeHex(std::string_view text, std::vector<uint8_t> *out) {
  out->clear();
  if (text.size() % 2 != 0) return false;
  out->reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexDigit(text[i]);
    int lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

Timestamp Timestamp::Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  int64_t sec = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  // Before 1970 the remainder is negative. One nanosecond before the epoch becomes sec -1 and nsec
  // 999999999, which keeps nsec within its range.
  if (rem < 0) {
    rem += 1000000000;
    --sec;
  }
  return {sec, static_cast<int32_t>(rem)};
}

bool ParseRFC3339(std::string_view t, Timestamp *out) {
  size_t p = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(t, &p, 4, &year) || !Expect(t, &p, '-') || !Digits(t, &p, 2, &month) || !Expect(t, &p, '-') ||
      !Digits(t, &p, 2, &day) || !Expect(t, &p, 'T') || !Digits(t, &p, 2, &hour) || !Expect(t, &p, ':') ||
      !Digits(t, &p, 2, &minute) || !Expect(t, &p, ':') || !Digits(t, &p, 2, &second)) {
    return false;
  }
  // The month is tested before DaysIn uses it as an index.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 || minute > 59 || second > 59) {
    return false;
  }
  int32_t nsec = 0;
  if (p < t.size() && t[p] == '.') {
    ++p;
    size_t n = 0;
    int32_t scale = 100000000;
    while (p < t.size() && t[p] >= '0' && t[p] <= '9') {
      if (++n > 9) return false;
      // Each digit is weighted by its place, so ".25" adds 200000000 and 50000000 without any
      // padding.
      nsec += (t[p] - '0') * scale;
      scale /= 10;
      ++p;
    }
    if (n == 0) return false;
  }
  int64_t offset = 0;
  if (p < t.size() && t[p] == 'Z') {
    ++p;
  } else if (p < t.size() && (t[p] == '+' || t[p] == '-')) {
    bool minus = t[p] == '-';
    ++p;
    int oh, om;
    if (!Digits(t, &p, 2, &oh) || !Expect(t, &p, ':') || !Digits(t, &p, 2, &om) || oh > 23 || om > 59) return false;
    offset = (oh * 60 + om) * 60;
    if (minus) offset = -offset;
  } else {
    return false;
  }
  if (p != t.size()) return false;
  int64_t days = DaysFromCivil(year, month, day);
  // The offset is subtracted because local time runs ahead of UTC when it is positive:
  // 01:00:00+02:00 is 23:00:00Z of the day before.
  out->sec = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  out->nsec = nsec;
  return true;
}

bool SplitHostPort(std::string_view text, std::string_view *host, std::string_view *port) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    // The closing bracket must sit right before the last colon. In "[::1]" without a port the last
    // colon lies inside the brackets, so the text is refused.
    if (close == std::string_view::npos || close + 1 != colon) return false;
    h = text.substr(1, close - 1);
    if (h.find('[') != std::string_view::npos) return false;
  } else {
    h = text.substr(0, colon);
    // Refuses a bare IPv6 address such as "::1:80", where the split between host and port would be
    // ambiguous.
    if (h.find(':') != std::string_view::npos) return false;
  }
  if (h.find_first_of("[]") != std::string_view::npos) return false;
  std::string_view rest = text.substr(colon + 1);
  if (rest.find_first_of("[]") != std::string_view::npos) return false;
  *host = h;
  *port = rest;
  return true;
}

bool ParsePort(std::string_view text, uint16_t *port) {
  // Five digits reach at most 99999, so v cannot overflow before the range test.
  if (text.empty() || text.size() > 5) return false;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v < 1 || v > 65535) return false;
  *port = static_cast<uint16_t>(v);
  return true;
}

}  // namespace transport::session
