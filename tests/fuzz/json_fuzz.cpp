// libFuzzer target: the JSON reader, its member tables and the other text decoders.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "session/decode.h"
#include "session/json.h"

using namespace transport::session;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  json::Value v;
  if (json::Parse(text, &v)) {
    std::string back;
    // Only a string value is written back, so the quoting works on text the reader has accepted.
    if (v.kind == json::Kind::String) json::AppendQuoted(&back, v.text);
  }
  std::string s;
  int64_t n = 0;
  bool b = false;
  std::vector<std::string> list;
  // One member for each destination type, tried even when Parse refused the text.
  json::DecodeObject(text, {{"command", &s}, {"mtu", &n}, {"success", &b}, {"allowedIps", &list}});
  Timestamp t;
  ParseRFC3339(text, &t);
  std::vector<uint8_t> bytes;
  DecodeBase64URL(text, &bytes);
  // bytes is not cleared between the three decoders, so a later one may be handed a filled vector.
  DecodeBase64(text, &bytes);
  DecodeHex(text, &bytes);
  std::string_view host, port;
  uint16_t p;
  if (SplitHostPort(text, &host, &port)) ParsePort(port, &p);
  return 0;
}
