// The WireGuard device's tables: the replay window, the allowed address prefixes and the
// strict text configuration.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "tunnel/wg_test_devices.h"
#include "wg_allowed_ips.h"
#include "wg_replay.h"
#include "wg_uapi.h"

namespace transport::wg {
namespace {

// Works out to 2^64 - 1 - 8192. Every Accept call in these tests passes it as the reject limit,
// and the steps below pin its edge: kLimit - 1 is still accepted, kLimit itself is not.
constexpr uint64_t kLimit = UINT64_MAX - (uint64_t{1} << 13);

// Replays are mixed with late arrivals because a window that only remembered the newest counter
// would pass the repeats of 0 and 5 yet wrongly refuse 3 and 4.
TEST(WgReplay, AcceptsEachCounterOnceInAnyOrderWithinTheWindow) {
  ReplayWindow w;
  w.Reset();
  EXPECT_TRUE(w.Accept(0, kLimit));
  EXPECT_FALSE(w.Accept(0, kLimit)) << "counter 0 again";
  EXPECT_TRUE(w.Accept(5, kLimit));
  EXPECT_TRUE(w.Accept(3, kLimit)) << "late but inside the window";
  EXPECT_FALSE(w.Accept(3, kLimit));
  EXPECT_FALSE(w.Accept(5, kLimit));
  EXPECT_TRUE(w.Accept(4, kLimit));
}

TEST(WgReplay, WindowEdgesAndJumps) {
  const uint64_t win = ReplayWindow::kWindowSize;  // 8128
  struct Step {
    uint64_t counter;
    bool accepted;
    const char *why;
  };
  // The rows share one window, so their order matters. After win + 10 = 8138, counter 10 lies
  // exactly 8128 behind and is accepted, while 9 lies 8129 behind and is not. After 3 * win =
  // 24384 the oldest acceptable counter is 16256, so win + 9 = 8137 is refused and 2 * win + 1 =
  // 16257 still fits.
  const std::vector<Step> steps = {
      {win + 10, true, "jump ahead"},
      {10, true, "exactly the window's depth behind"},
      {9, false, "one past the window"},
      {10, false, "replay at the edge"},
      {win + 9, true, "just behind the newest"},
      {win + 10, false, "the newest again"},
      {3 * win, true, "jump further than the ring"},
      {win + 9, false, "now far too old"},
      {2 * win + 1, true, "inside the window after the long jump"},
      {3 * win, false, "the newest again"},
      {kLimit - 1, true, "the last usable counter"},
      {kLimit, false, "at the reject limit"},
      {UINT64_MAX, false, "above the limit"},
  };
  ReplayWindow w;
  w.Reset();
  // EXPECT lets the remaining rows run after a mismatch, but a wrong answer early on can leave a
  // state that makes later rows fail too, so read the first failure first.
  for (const Step &s : steps) EXPECT_EQ(w.Accept(s.counter, kLimit), s.accepted) << s.counter << ": " << s.why;
}

TEST(WgReplay, LongSequenceWithReorderingLosesNothing) {
  // Every counter 0..19999 arrives exactly once, in pairs swapped, then all again.
  ReplayWindow w;
  w.Reset();
  // Counters arrive as 1, 0, 3, 2, 5, 4 and so on. None is more than one behind the newest, so
  // each must be accepted; ASSERT stops at the first loss instead of printing thousands of lines.
  for (uint64_t i = 0; i < 20000; i += 2) {
    ASSERT_TRUE(w.Accept(i + 1, kLimit)) << i + 1;
    ASSERT_TRUE(w.Accept(i, kLimit)) << i;
  }
  int again = 0;
  // The bool adds 0 or 1. The newest counter is now 19999, so 0 to 11870 must fail as too old and
  // 11871 to 19999 as already seen; the second pass covers both reasons for refusal.
  for (uint64_t i = 0; i < 20000; ++i) again += w.Accept(i, kLimit);
  EXPECT_EQ(again, 0);
}

// Parses a prefix that the test takes to be valid. It returns a value, so it has to use EXPECT:
// gtest's fatal ASSERT macros work only in functions returning void.
Prefix P(const char *text) {
  Prefix p;
  EXPECT_TRUE(ParsePrefix(text, &p)) << text;
  return p;
}

TEST(WgAllowedIps, ParsesStrictly) {
  struct Case {
    const char *text;
    bool ok;
  };
  // Length 0 is valid, but a leading zero is not: "/032" is refused although its value, 32, would
  // be in range. The other refused rows cover a missing part, a length out of range, a short or
  // oversized address, and stray characters at either end.
  for (Case c : {Case{"10.66.0.1/32", true}, Case{"0.0.0.0/0", true}, Case{"fd00::1/128", true},
                 Case{"10.66.0.1", false}, Case{"10.66.0.1/", false}, Case{"/32", false}, Case{"10.66.0.1/33", false},
                 Case{"10.66.0.1/032", false}, Case{"10.66.0.1/-1", false}, Case{"10.66.0.1/3x", false},
                 Case{"10.66.0/24", false}, Case{"fd00::1/129", false}, Case{" 10.66.0.1/32", false},
                 Case{"10.66.0.1/32 ", false}, Case{"10.66.0.256/32", false}}) {
    Prefix p;
    EXPECT_EQ(ParsePrefix(c.text, &p), c.ok) << c.text;
  }
  // A /16 keeps the bytes 10 and 66 and clears 7 and 9, so two spellings of one network compare
  // equal. Duplicate detection on insertion would otherwise depend on how the text was written.
  Prefix p = P("10.66.7.9/16");
  EXPECT_EQ(p, P("10.66.0.0/16")) << "host bits are cleared";
}

TEST(WgAllowedIps, MatchesOnlyInsideItsPrefixes) {
  AllowedIps a;
  a.Insert(P("10.66.0.1/32"));
  a.Insert(P("192.168.128.0/17"));
  a.Insert(P("fd00:1::/64"));
  // Repeats the first insertion, so four calls must leave three prefixes.
  a.Insert(P("10.66.0.1/32"));
  EXPECT_EQ(a.prefixes().size(), 3u) << "a repeated prefix is kept once";
  // Ip4 returns the address in network order, so the bytes at &x read 10, 66, 0, 1 in memory.
  // Converting to host order first would reverse them on a little-endian machine.
  auto v4 = [&](const char *s) {
    uint32_t x = transport::testing::Ip4(s);
    return a.Contains(AF_INET, reinterpret_cast<const uint8_t *>(&x));
  };
  // The text must be a valid IPv6 literal, because inet_pton fills x only on success.
  auto v6 = [&](const char *s) {
    uint8_t x[16];
    inet_pton(AF_INET6, s, x);
    return a.Contains(AF_INET6, x);
  };
  EXPECT_TRUE(v4("10.66.0.1"));
  EXPECT_FALSE(v4("10.66.0.2"));
  EXPECT_FALSE(v4("10.66.0.0"));
  // A /17 tests one bit of the third byte: 200 is 11001000 and has the top bit set like 128, while
  // 127 is 01111111 and has not.
  EXPECT_TRUE(v4("192.168.200.3"));
  EXPECT_FALSE(v4("192.168.127.255")) << "just below the /17";
  EXPECT_TRUE(v6("fd00:1::9"));
  EXPECT_FALSE(v6("fd00:2::9"));
  // A v4 prefix never matches a v6 address with the same leading bytes.
  uint8_t mapped[16] = {10, 66, 0, 1};
  EXPECT_FALSE(a.Contains(AF_INET6, mapped));
  a.Clear();
  EXPECT_FALSE(v4("10.66.0.1"));
}

// Both keys are written in lower case because the tests compare HexKey's output with these strings
// character by character.
const char kPriv[] = "e0b8ec0e7c2e5d0c1f3b5a6a2b9c8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3a2b5c";
const char kPub[] = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";

// ParseConfig gets its endpoint parser as an argument, so the endpoint rows below test the rules
// of ParseIpPort: no colon, port 0, a host name and an empty value are all turned down there.
Status Parse(const std::string &text, DeviceConfig *cfg) {
  return ParseConfig(text, transport::testing::ParseIpPort, cfg);
}

TEST(WgUapi, ParsesTheBringUpText) {
  DeviceConfig cfg;
  std::string text = std::string("private_key=") + kPriv + "\nreplace_peers=true\npublic_key=" + kPub +
                     "\nendpoint=172.31.0.1:51820\nallowed_ip=10.66.0.1/32\npersistent_keepalive_interval=25\n";
  Status st = Parse(text, &cfg);
  // The ASSERT checks in this test guard what follows them: reading an empty optional or indexing
  // an empty vector would crash the test instead of reporting a failure.
  ASSERT_TRUE(st.ok()) << st.error;
  ASSERT_TRUE(cfg.private_key.has_value());
  EXPECT_EQ(HexKey(*cfg.private_key), kPriv);
  EXPECT_TRUE(cfg.replace_peers);
  ASSERT_EQ(cfg.peers.size(), 1u);
  EXPECT_EQ(HexKey(cfg.peers[0].public_key), kPub);
  ASSERT_TRUE(cfg.peers[0].endpoint.has_value());
  ASSERT_EQ(cfg.peers[0].allowed_ips.size(), 1u);
  EXPECT_EQ(cfg.peers[0].allowed_ips[0], P("10.66.0.1/32"));
  EXPECT_EQ(cfg.peers[0].persistent_keepalive, 25);

  // The refresh text: the same peer, a new endpoint, nothing else.
  DeviceConfig refresh;
  ASSERT_TRUE(Parse(std::string("public_key=") + kPub + "\nendpoint=[fd00::7]:443\n", &refresh).ok());
  // Keys missing from the text must stay unset, so that a refresh can be told apart from a text
  // that sets a value.
  EXPECT_FALSE(refresh.private_key.has_value());
  EXPECT_FALSE(refresh.replace_peers);
  ASSERT_EQ(refresh.peers.size(), 1u);
  EXPECT_TRUE(refresh.peers[0].endpoint->is_v6());
  EXPECT_FALSE(refresh.peers[0].persistent_keepalive.has_value());

  // Upper-case hexadecimal and a closing blank line are accepted as well.
  DeviceConfig upper;
  // Also shows that the blank line itself is legal at the end; the refusal test below covers text
  // that follows it.
  EXPECT_TRUE(Parse(std::string("public_key=") + std::string(64, 'A') + "\n\n", &upper).ok());
}

TEST(WgUapi, RefusesEverythingElse) {
  const std::string peer = std::string("public_key=") + kPub + "\n";
  struct Case {
    const char *what;
    std::string text;
  };
  // Rows about peer keys start with a valid public_key line, so that the refusal comes from the
  // line under test and not from a missing peer. The numeric rows sit just outside the accepted
  // range: 63 and 65 digits around 64, and 65536, one more than 16 bits hold.
  const std::vector<Case> cases = {
      {"unknown device key", "listen_port=51820\n"},
      {"unknown peer key", peer + "preshared_key=" + std::string(64, '0') + "\n"},
      {"peer key before any peer", "endpoint=1.2.3.4:5\n"},
      {"device key after a peer", peer + "private_key=" + kPriv + "\n"},
      {"line without '='", "private_key\n"},
      {"empty key", "=1\n"},
      {"key with spaces", "private_key = " + std::string(kPriv) + "\n"},
      {"63 hex digits", std::string("private_key=") + std::string(kPriv).substr(1) + "\n"},
      {"65 hex digits", std::string("private_key=") + kPriv + "0\n"},
      {"non-hex digit", "private_key=" + std::string(63, '1') + "x\n"},
      {"all-zero private key", "private_key=" + std::string(64, '0') + "\n"},
      {"all-zero public key", "public_key=" + std::string(64, '0') + "\n"},
      {"replace_peers=false", "replace_peers=false\n"},
      {"endpoint without port", peer + "endpoint=1.2.3.4\n"},
      {"endpoint port 0", peer + "endpoint=1.2.3.4:0\n"},
      {"endpoint by name", peer + "endpoint=gateway.example:51820\n"},
      {"empty endpoint", peer + "endpoint=\n"},
      {"bad prefix", peer + "allowed_ip=10.66.0.1/33\n"},
      {"keep-alive 65536", peer + "persistent_keepalive_interval=65536\n"},
      {"keep-alive negative", peer + "persistent_keepalive_interval=-1\n"},
      {"keep-alive empty", peer + "persistent_keepalive_interval=\n"},
      {"keep-alive with sign", peer + "persistent_keepalive_interval=+5\n"},
      {"text after the blank line", peer + "\nendpoint=1.2.3.4:5\n"},
      {"carriage return", std::string("private_key=") + kPriv + "\r\n"},
  };
  for (const Case &c : cases) {
    // A fresh configuration for each row keeps a half-parsed one from influencing the next.
    DeviceConfig cfg;
    EXPECT_FALSE(Parse(c.text, &cfg).ok()) << c.what;
  }
}

}  // namespace
}  // namespace transport::wg
