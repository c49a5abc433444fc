// The strict decoders shared by the authorization and the control requests: base64 in both
// forms, RFC 3339 times, host:port, and the JSON reader with its member tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/decode.h"
#include "session/json.h"

using namespace transport::session;

namespace {

std::string Str(const std::vector<uint8_t> &v) { return std::string(v.begin(), v.end()); }

}  // namespace

TEST(Base64, StrictForms) {
  struct Case {
    const char *text;
    bool url;  // base64url without padding, else standard with padding
    const char *decoded;  // nullptr: refused
  };
  const Case cases[] = {
      {"", true, ""},
      {"Zg", true, "f"},
      {"Zm8", true, "fo"},
      {"Zm9v", true, "foo"},
      {"Zh", true, nullptr},     // unused bits set
      {"Zm9", true, nullptr},    // unused bits set
      {"Z", true, nullptr},      // one character left over
      {"Zg==", true, nullptr},   // padding
      {"Zm9v\n", true, nullptr},
      {" Zm9v", true, nullptr},
      {"-_-_", true, "\xfb\xff\xbf"},
      {"+/+/", true, nullptr},   // standard alphabet
      {"Zg==", false, "f"},
      {"Zm8=", false, "fo"},
      {"Zm9v", false, "foo"},
      {"Zg", false, nullptr},    // padding missing
      {"Zg=", false, nullptr},
      {"Zh==", false, nullptr},  // unused bits set
      {"Z===", false, nullptr},
      {"====", false, nullptr},
      {"Zg==Zm9v", false, nullptr},  // padding inside
      {"-_-_", false, nullptr},
      {"+/+/", false, "\xfb\xff\xbf"},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(std::string(tc.text) + (tc.url ? " (url)" : " (standard)"));
    std::vector<uint8_t> out;
    bool ok = tc.url ? DecodeBase64URL(tc.text, &out) : DecodeBase64(tc.text, &out);
    ASSERT_EQ(ok, tc.decoded != nullptr);
    if (ok) {
      EXPECT_EQ(Str(out), tc.decoded);
    }
  }
  for (size_t n = 0; n < 70; ++n) {  // every length round-trips
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
    std::vector<uint8_t> back;
    ASSERT_TRUE(DecodeBase64(EncodeBase64(data.data(), data.size()), &back));
    EXPECT_EQ(back, data);
  }
}

TEST(RFC3339, Table) {
  struct Case {
    const char *text;
    bool ok;
    int64_t sec;
    int32_t nsec;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", true, 0, 0},
      {"2026-12-31T12:00:00Z", true, 1798718400, 0},
      {"2026-12-31T13:30:00+01:30", true, 1798718400, 0},
      {"2026-12-31T10:00:00-02:00", true, 1798718400, 0},
      {"2026-12-31T12:00:00.5Z", true, 1798718400, 500000000},
      {"2026-12-31T12:00:00.123456789Z", true, 1798718400, 123456789},
      {"2024-02-29T00:00:00Z", true, 1709164800, 0},
      {"1969-12-31T23:59:59Z", true, -1, 0},
      {"2026-12-31T12:00:00.1234567891Z", false, 0, 0},  // 10 fraction digits
      {"2026-12-31T12:00:00.Z", false, 0, 0},
      {"2025-02-29T00:00:00Z", false, 0, 0},  // not a leap year
      {"2026-04-31T00:00:00Z", false, 0, 0},
      {"2026-13-01T00:00:00Z", false, 0, 0},
      {"2026-00-01T00:00:00Z", false, 0, 0},
      {"2026-12-00T00:00:00Z", false, 0, 0},
      {"2026-12-31T24:00:00Z", false, 0, 0},
      {"2026-12-31T23:60:00Z", false, 0, 0},
      {"2026-12-31T23:59:60Z", false, 0, 0},  // no leap second
      {"2026-12-31T12:00:00+24:00", false, 0, 0},
      {"2026-12-31T12:00:00+01:60", false, 0, 0},
      {"2026-12-31T12:00:00+0100", false, 0, 0},
      {"2026-12-31T12:00:00", false, 0, 0},  // no zone
      {"2026-12-31t12:00:00Z", false, 0, 0},
      {"2026-12-31T12:00:00z", false, 0, 0},
      {"2026-12-31 12:00:00Z", false, 0, 0},
      {"2026-12-31T12:00:00Z ", false, 0, 0},
      {"26-12-31T12:00:00Z", false, 0, 0},
      {"2026-1-31T12:00:00Z", false, 0, 0},
      {"+2026-12-31T12:00:00Z", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.text);
    Timestamp t{42, 42};
    ASSERT_EQ(ParseRFC3339(tc.text, &t), tc.ok);
    if (tc.ok) {
      EXPECT_EQ(t.sec, tc.sec);
      EXPECT_EQ(t.nsec, tc.nsec);
    }
  }
}

TEST(HostPort, SplitAndPort) {
  struct Case {
    const char *text;
    const char *host;  // nullptr: refused
    const char *port;
  };
  const Case cases[] = {
      {"gw.example.test:51820", "gw.example.test", "51820"},
      {"203.0.113.5:1", "203.0.113.5", "1"},
      {"[2001:db8::1]:443", "2001:db8::1", "443"},
      {"[fe80::1%eth0]:443", "fe80::1%eth0", "443"},
      {":80", "", "80"},
      {"host:", "host", ""},
      {"host", nullptr, nullptr},
      {"2001:db8::1:443", nullptr, nullptr},
      {"[2001:db8::1]443", nullptr, nullptr},
      {"[2001:db8::1]", nullptr, nullptr},
      {"[[::1]]:443", nullptr, nullptr},
      {"a]:443", nullptr, nullptr},
      {"host:4[3", nullptr, nullptr},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.text);
    std::string_view host, port;
    ASSERT_EQ(SplitHostPort(tc.text, &host, &port), tc.host != nullptr);
    if (tc.host) {
      EXPECT_EQ(host, tc.host);
      EXPECT_EQ(port, tc.port);
    }
  }
  struct PortCase {
    const char *text;
    int port;  // 0: refused
  };
  const PortCase ports[] = {{"1", 1},     {"65535", 65535}, {"0", 0},   {"65536", 0}, {"", 0},
                            {"+80", 0},   {"-1", 0},        {" 80", 0}, {"80 ", 0},   {"0x50", 0},
                            {"000080", 0}, {"99999999999", 0}};
  for (const PortCase &tc : ports) {
    SCOPED_TRACE(tc.text);
    uint16_t p = 0;
    ASSERT_EQ(ParsePort(tc.text, &p), tc.port != 0);
    if (tc.port) {
      EXPECT_EQ(p, tc.port);
    }
  }
}

TEST(Json, Documents) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::string deep_ok = std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']');
  const std::string too_deep = std::string(json::kMaxDepth + 1, '[') + std::string(json::kMaxDepth + 1, ']');
  const Case cases[] = {
      {"{}", true},
      {" \t\r\n{} \t\r\n", true},
      {"[1,-0,0.5,1e3,-1.5E-2,true,false,null,\"x\"]", true},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\"", true},
      {"\"caf\xc3\xa9\"", true},
      {deep_ok, true},
      {too_deep, false},
      {"", false},
      {" ", false},
      {"{}{}", false},
      {"{} x", false},
      {"{\"a\":1,}", false},
      {"[1,]", false},
      {"{\"a\" 1}", false},
      {"{a:1}", false},
      {"{'a':1}", false},
      {"{\"a\":1,\"a\":2}", false},  // duplicate member
      {"01", false},
      {"1.", false},
      {".5", false},
      {"1e", false},
      {"+1", false},
      {"-", false},
      {"NaN", false},
      {"tru", false},
      {"nul", false},
      {"\"\\x41\"", false},
      {"\"\\u12\"", false},
      {"\"\\ud83d\"", false},         // lone high surrogate
      {"\"\\ude00\"", false},         // lone low surrogate
      {"\"\\ud83d\\u0041\"", false},  // high surrogate without its low half
      {"\"tab\there\"", false},       // raw control character
      {"\"abc", false},
      {"\"\xc3\"", false},            // truncated UTF-8
      {"\"\xc0\xaf\"", false},        // overlong
      {"\"\xed\xa0\x80\"", false},    // encoded surrogate
      {"\"\xf4\x90\x80\x80\"", false},  // above U+10FFFF
      {"\"\xff\"", false},
      {std::string("\"a\0b\"", 5), false},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.text.size() > 80 ? tc.text.substr(0, 80) + "..." : tc.text);
    json::Value v;
    EXPECT_EQ(json::Parse(tc.text, &v), tc.ok);
  }
  json::Value v;
  ASSERT_TRUE(json::Parse("\"\\u00e9\\ud83d\\ude00\"", &v));
  EXPECT_EQ(v.text, "\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(Json, MemberTables) {
  struct Case {
    const char *text;
    bool ok;
  };
  const Case cases[] = {
      {"{\"s\":\"x\",\"n\":-7,\"b\":true,\"list\":[\"a\",\"b\"]}", true},
      {"{}", true},  // missing members leave their targets alone
      {"{\"s\":1}", false},
      {"{\"s\":null}", false},
      {"{\"n\":\"1\"}", false},
      {"{\"n\":1.0}", false},
      {"{\"n\":1e2}", false},
      {"{\"n\":9223372036854775807}", true},
      {"{\"n\":9223372036854775808}", false},
      {"{\"n\":-9223372036854775808}", true},
      {"{\"b\":0}", false},
      {"{\"list\":[\"a\",1]}", false},
      {"{\"list\":\"a\"}", false},
      {"{\"list\":[[\"a\"]]}", false},
      {"{\"other\":1}", false},
      {"{\"S\":\"x\"}", false},
      {"[]", false},
      {"\"s\"", false},
      {"{\"s\":\"x\"} {}", false},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.text);
    std::string s = "unset";
    int64_t n = 0;
    bool b = false;
    std::vector<std::string> list;
    EXPECT_EQ(json::DecodeObject(tc.text, {{"s", &s}, {"n", &n}, {"b", &b}, {"list", &list}}), tc.ok);
  }
  std::string s = "unset";
  int64_t n = 0;
  bool b = false;
  std::vector<std::string> list;
  ASSERT_TRUE(json::DecodeObject("{\"s\":\"x\\n\",\"n\":-7,\"b\":true,\"list\":[\"a\",\"b\"]}",
                                 {{"s", &s}, {"n", &n}, {"b", &b}, {"list", &list}}));
  EXPECT_EQ(s, "x\n");
  EXPECT_EQ(n, -7);
  EXPECT_TRUE(b);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
}

TEST(Json, QuotedRoundTrips) {
  const std::string samples[] = {"", "plain", "quote \" and \\ back", std::string("\x01\x1f\n\t", 4),
                                 "caf\xc3\xa9", "autorizacao de rede invalida"};
  for (const std::string &s : samples) {
    std::string quoted;
    json::AppendQuoted(&quoted, s);
    json::Value v;
    ASSERT_TRUE(json::Parse(quoted, &v)) << quoted;
    EXPECT_EQ(v.kind, json::Kind::String);
    EXPECT_EQ(v.text, s);
  }
}
