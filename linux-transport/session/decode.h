// Strict decoders for text that reaches the tunnel from outside: base64 (standard with padding,
// and URL-safe without), hexadecimal, RFC 3339 times and host:port pairs. Each accepts exactly
// one spelling of a value and refuses everything else. Pure functions; any thread.
#pragma once
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace transport::session {

// Base64url without padding (RFC 4648 section 5); unused trailing bits must be zero, and
// padding, white space and line breaks are refused.
bool DecodeBase64URL(std::string_view text, std::vector<uint8_t> *out);
// Standard base64 with "=" padding; the same strictness.
bool DecodeBase64(std::string_view text, std::vector<uint8_t> *out);
std::string EncodeBase64(const uint8_t *data, size_t len);

// Hexadecimal digits of either case, two per byte.
bool DecodeHex(std::string_view text, std::vector<uint8_t> *out);

// A point in time: seconds since 1970-01-01T00:00:00Z and nanoseconds within the second.
struct Timestamp {
  int64_t sec = 0;
  int32_t nsec = 0;  // 0 to 999 999 999

  static Timestamp Now();  // the system's wall clock
  Timestamp AddSeconds(int64_t s) const { return {sec + s, nsec}; }
  auto operator<=>(const Timestamp &) const = default;
};

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" with "T" and "Z" in upper case, a fraction
// of 1 to 9 digits, real calendar days, no leap second, offsets below 24 hours.
bool ParseRFC3339(std::string_view text, Timestamp *out);

// "host:port" split at the last colon, or "[host]:port" for a host with colons (IPv6).
// Brackets elsewhere, a colon in an unbracketed host, or no colon at all are refused.
// The parts are not checked further.
bool SplitHostPort(std::string_view text, std::string_view *host, std::string_view *port);
// A decimal port of 1 to 65 535: digits only.
bool ParsePort(std::string_view text, uint16_t *port);

}  // namespace transport::session
