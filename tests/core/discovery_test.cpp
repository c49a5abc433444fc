// LAN discovery and wake-up against the console's side on loopback: binding, datagram texts,
// answer parsing, the receive thread, wake-ups and the host-record functions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string_view>
#include <sys/un.h>
#include <thread>

#include "discovery_console.h"
#include "discovery_fixture.h"
#include "vexlin/discovery.h"

using namespace discovery_test;
using namespace std::string_view_literals;

namespace {

class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body, but gtest still runs TearDown, so TearDown has to
    // cope with a console that was not started.
    ASSERT_EQ(vexlin_lib_init(), VEXLIN_ERR_SUCCESS);
    // Comes before use_free_range, which passes the console's actual ports on to discovery.
    ASSERT_TRUE(console.start("127.0.0.1", 0, 0));
    first = use_free_range(console.gen4_port(), console.gen5_port());
    // With 0 nothing was set, and the test would run against whatever ports discovery had before.
    ASSERT_NE(first, 0);
  }
  void TearDown() override {
    console.stop();
    // The port setting belongs to no discovery object, so this test's ports would otherwise
    // outlive it and reach the next one.
    vexlin_discovery_ports_set(nullptr);
  }

  peers::DiscoveryConsole console;
  // gtest builds a new fixture for each test, so counts start from zero. As a member it also
  // outlives the discovery objects in the test bodies, which are given a pointer to it.
  LogLines log;
  // In host byte order, like the result of local_port().
  uint16_t first = 0;
};

// Gives back the formatter's own result: the length of the whole text without its NUL, or -1. The
// length can exceed what fits in `buf`, and `text` then gets only the part that did. On -1 `text`
// keeps its old value.
int fmt_len(VexlinDiscoveryCmd cmd, const char *version, uint64_t credential, std::string *text = nullptr) {
  vexlin_discovery_packet_t packet{cmd, version, credential};
  char buf[512];
  int n = vexlin_discovery_packet_fmt(buf, sizeof buf, &packet);
  if (text && n >= 0) *text = buf;
  return n;
}

}  // namespace

TEST_F(Discovery, FirstFreePortOfTheRangeIsBound) {
  // Taken: the first port; then every port of the range.
  int blocker = bind_udp_any(AF_INET, first);
  // The blocker is bound to the wildcard address, so it collides with an IPv4 bind of the same
  // port on any address.
  ASSERT_GE(blocker, 0);
  vexlin_discovery_t d;
  ASSERT_EQ(vexlin_discovery_init(&d, &log.log, AF_INET), VEXLIN_ERR_SUCCESS);
  // One port is taken, so exactly one step up is expected, and no fallback to a random port.
  EXPECT_EQ(local_port(d), first + 1);
  EXPECT_EQ(log.count("trying one higher"), 1u);
  EXPECT_EQ(log.count("trying random"), 0u);
  vexlin_discovery_fini(&d);
  EXPECT_EQ(d.socket, VEXLIN_INVALID_SOCKET);
  vexlin_discovery_fini(&d);  // closing twice is harmless

  // The blocker stays open and still holds the first port, which is why the loop below starts at
  // first + 1. That port is free again since the fini above.
  std::vector<int> held{blocker};
  for (uint16_t p = first + 1; p < first + kRangeSize; p++) held.push_back(bind_udp_any(AF_INET, p));
  for (int s : held) ASSERT_GE(s, 0);
  // Drops the lines of the first init, so that the counts below cover the second one alone.
  log.lines.clear();
  ASSERT_EQ(vexlin_discovery_init(&d, &log.log, AF_INET), VEXLIN_ERR_SUCCESS);
  // This reads the address kept in the object, so it also shows that the object learns the port
  // the system really gave, not the 0 that was asked for.
  const uint16_t picked = local_port(d);
  EXPECT_NE(picked, 0);
  EXPECT_TRUE(picked < first || picked >= first + kRangeSize) << picked;
  // One line for each step from a taken port to the next: a range of ten ports would give nine.
  // The last port has no higher neighbour and leads to the random try instead.
  EXPECT_EQ(log.count("trying one higher"), kRangeSize - 1u);
  auto random = log.matching("trying random");
  ASSERT_EQ(random.size(), 1u);
  // Port 0 in a bind leaves the choice of a free port to the system.
  EXPECT_NE(random[0].find("port 0,"), std::string::npos) << random[0];
  vexlin_discovery_fini(&d);
  // Must happen before the next part, which expects the first port to be free again.
  for (int s : held) close(s);

  // The IPv6 socket takes the range's first port beside an IPv4 one.
  vexlin_discovery_t v4, v6;
  // Both sockets can hold the same port because the IPv6 one is limited to IPv6; a dual-stack
  // socket would collide with the IPv4 one. free_local_range() probed the ports under the same
  // condition.
  ASSERT_EQ(vexlin_discovery_init(&v4, &log.log, AF_INET), VEXLIN_ERR_SUCCESS);
  ASSERT_EQ(vexlin_discovery_init(&v6, &log.log, AF_INET6), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(local_port(v4), first);
  EXPECT_EQ(local_port(v6), first);
  EXPECT_EQ(v6.local_addr.ss_family, AF_INET6);
  vexlin_discovery_fini(&v4);
  vexlin_discovery_fini(&v6);
}

TEST_F(Discovery, InitRefusesOtherFamilies) {
  vexlin_discovery_t d;
  EXPECT_EQ(vexlin_discovery_init(&d, &log.log, AF_UNIX), VEXLIN_ERR_INVALID_DATA);
  // `d` was not initialised before the call, so this value comes from the refusing init itself. It
  // is also the value that fini leaves behind.
  EXPECT_EQ(d.socket, VEXLIN_INVALID_SOCKET);
}

TEST_F(Discovery, DatagramTexts) {
  std::string text;
  // 16 characters of request line, 34 of key and colon, 8 of version and a line feed make 59. The
  // terminating NUL is not counted.
  EXPECT_EQ(fmt_len(VEXLIN_DISCOVERY_CMD_SRCH, "00030010", 0, &text), 59);
  EXPECT_EQ(text, "SRCH * HTTP/1.1\ndevice-discovery-protocol-version:00030010\n");
  EXPECT_EQ(fmt_len(VEXLIN_DISCOVERY_CMD_WAKEUP, "00020020", 0, &text), 125);
  EXPECT_EQ(text,
            "WAKEUP * HTTP/1.1\nclient-type:vr\nauth-type:R\nmodel:w\napp-type:r\nuser-credential:0\n"
            "device-discovery-protocol-version:00020020\n");
  // The largest credential has 20 digits where the text above had one, hence 125 + 19 = 144. It
  // must be printed as an unsigned number, or it would come out as -1.
  EXPECT_EQ(fmt_len(VEXLIN_DISCOVERY_CMD_WAKEUP, "00030010", UINT64_MAX, &text), 144);
  EXPECT_NE(text.find("user-credential:18446744073709551615\n"), std::string::npos);
  // A null version and an unknown command are both answered with -1, which send turns into an
  // error of its own.
  EXPECT_EQ(fmt_len(VEXLIN_DISCOVERY_CMD_SRCH, nullptr, 0), -1);
  EXPECT_EQ(fmt_len(static_cast<VexlinDiscoveryCmd>(7), "00020020", 0), -1);
  // The count is the whole text's even when the buffer is too small.
  vexlin_discovery_packet_t packet{VEXLIN_DISCOVERY_CMD_SRCH, "00030010", 0};
  char small[8];
  // As with snprintf, a result not below the buffer size means that the text was cut; what was
  // written still ends in a NUL.
  EXPECT_EQ(vexlin_discovery_packet_fmt(small, sizeof small, &packet), 59);
  EXPECT_EQ(small[7], '\0');
}

TEST_F(Discovery, SendPutsTextAndNulInOneDatagram) {
  vexlin_discovery_t d;
  ASSERT_EQ(vexlin_discovery_init(&d, &log.log, AF_INET), VEXLIN_ERR_SUCCESS);
  sockaddr_in to = loopback4(console.gen5_port());
  sockaddr_in6 to6 = loopback6(console.gen5_port());
  // The one valid packet of the refusal checks: only the address is wrong in the first call, since
  // an IPv6 destination doesn't match the IPv4 socket.
  vexlin_discovery_packet_t srch{VEXLIN_DISCOVERY_CMD_SRCH, "00030010", 0};
  // Refusals first: none of them may put anything on the wire.
  EXPECT_EQ(vexlin_discovery_send(&d, &srch, reinterpret_cast<sockaddr *>(&to6), sizeof to6),
            VEXLIN_ERR_INVALID_DATA);
  // The formatter fails on the null version, and send reports that as an unknown error rather than
  // as invalid data.
  vexlin_discovery_packet_t none{VEXLIN_DISCOVERY_CMD_SRCH, nullptr, 0};
  EXPECT_EQ(vexlin_discovery_send(&d, &none, reinterpret_cast<sockaddr *>(&to), sizeof to), VEXLIN_ERR_UNKNOWN);
  // 461 characters of version plus 51 fixed ones are 512, and the NUL would be byte 513, one more
  // than may be sent.
  std::string long_version(512 - 51, 'x');  // 51 characters of fixed text: 512 in all
  vexlin_discovery_packet_t too_long{VEXLIN_DISCOVERY_CMD_SRCH, long_version.c_str(), 0};
  EXPECT_EQ(fmt_len(VEXLIN_DISCOVERY_CMD_SRCH, long_version.c_str(), 0), 512);
  EXPECT_EQ(vexlin_discovery_send(&d, &too_long, reinterpret_cast<sockaddr *>(&to), sizeof to),
            VEXLIN_ERR_BUF_TOO_SMALL);
  // One character less: 511 of text and the NUL fill the 512 bytes exactly, so this is the longest
  // search that still goes out.
  std::string longest_version(511 - 51, 'y');
  vexlin_discovery_packet_t longest{VEXLIN_DISCOVERY_CMD_SRCH, longest_version.c_str(), 0};
  EXPECT_EQ(vexlin_discovery_send(&d, &longest, reinterpret_cast<sockaddr *>(&to), sizeof to), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(vexlin_discovery_send(&d, &srch, reinterpret_cast<sockaddr *>(&to), sizeof to), VEXLIN_ERR_SUCCESS);

  ASSERT_TRUE(console.wait_searches(2));
  auto got = console.received();
  // Two datagrams, in the order of the two successful sends. Had a refused packet gone out, it
  // would have come first and upset the count or the sizes below.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size, 512u);
  // The 59 characters of the text and its NUL.
  EXPECT_EQ(got[1].size, 60u);
  EXPECT_EQ(got[1].text, "SRCH * HTTP/1.1\ndevice-discovery-protocol-version:00030010\n");
  EXPECT_TRUE(got[1].on_gen5_port);
  // The search leaves from the discovery socket's own port, which is where the console's answer
  // has to arrive for the receive thread to read it.
  EXPECT_EQ(ntohs(got[1].from.sin_port), first);
  vexlin_discovery_fini(&d);
}

// A send that fails must say so for either family (a wake-up that never left is no success).
TEST_F(Discovery, SendFailureIsReportedForBothFamilies) {
  // Each family gets its own object, since a socket takes destinations of its own family alone.
  // The trace names the family in a failure message.
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family);
    vexlin_discovery_t d;
    ASSERT_EQ(vexlin_discovery_init(&d, &log.log, family), VEXLIN_ERR_SUCCESS);
    vexlin_discovery_packet_t srch{VEXLIN_DISCOVERY_CMD_SRCH, "00020020", 0};
    // Port 0 is no destination: the system refuses the send.
    sockaddr_in to4 = loopback4(0);
    sockaddr_in6 to6 = loopback6(0);
    const sockaddr *to = family == AF_INET ? reinterpret_cast<sockaddr *>(&to4) : reinterpret_cast<sockaddr *>(&to6);
    socklen_t len = family == AF_INET ? sizeof to4 : sizeof to6;
    EXPECT_EQ(vexlin_discovery_send(&d, &srch, to, len), VEXLIN_ERR_NETWORK);
    vexlin_discovery_fini(&d);
  }
  // One line for each family, so neither failure went unlogged.
  EXPECT_EQ(log.count("Discovery failed to send"), 2u);
}

namespace {
// One answer and what the parser must make of it. The members behind `rc` are compared only when
// `rc` is success; in rows that expect an error they are fillers.
struct ParseCase {
  const char *name;
  // A plain literal turned into a string_view ends at its first NUL, so rows with a NUL inside
  // need the `sv` suffix to keep the bytes behind it.
  std::string_view answer;  // may hold NUL bytes
  VexlinErrorCode rc;
  VexlinDiscoveryHostState state;
  // 0 also stands for an answer without the key.
  uint16_t request_port;
  // In the text members nullptr demands a null field, which is not the same as an empty text.
  const char *host_id;
  const char *host_name;
  const char *system_version;
};

// Rows differ from a good answer in one respect, so a failing name points at the rule that broke.
// To add a rule, add a row: the loop in AnswerTable needs no change. Mind that a broken line
// anywhere spoils the whole answer, while an unknown key or an unreadable port number does not.
const ParseCase kParseCases[] = {
    {"ready, all keys",
     "HTTP/1.1 200 OK\nhost-id:A1\nhost-type:Gen5\nhost-name:Den\nhost-request-port:997\n"
     "device-discovery-protocol-version:00030010\nsystem-version:08050001\nrunning-app-titleid:T1\n"
     "running-app-name:Game\n",
     VEXLIN_ERR_SUCCESS, VEXLIN_DISCOVERY_HOST_STATE_READY, 997, "A1", "Den", "08050001"},
    {"standby, only the id", "HTTP/1.1 620 Server Standby\nhost-id:ABC\n", VEXLIN_ERR_SUCCESS,
     VEXLIN_DISCOVERY_HOST_STATE_STANDBY, 0, "ABC", nullptr, nullptr},
    {"other status", "HTTP/1.1 404 Not Found\nhost-id:X\n", VEXLIN_ERR_SUCCESS, VEXLIN_DISCOVERY_HOST_STATE_UNKNOWN, 0,
     "X", nullptr, nullptr},
    {"carriage returns", "HTTP/1.1 200 OK\r\nhost-id:CR\r\nhost-name:N\r\n", VEXLIN_ERR_SUCCESS,
     VEXLIN_DISCOVERY_HOST_STATE_READY, 0, "CR", "N", nullptr},
    {"first occurrence wins", "HTTP/1.1 200 OK\nhost-id:first\nhost-name:a\nhost-id:second\nhost-name:b\n",
     VEXLIN_ERR_SUCCESS, VEXLIN_DISCOVERY_HOST_STATE_READY, 0, "first", "a", nullptr},
    {"unknown keys ignored", "HTTP/1.1 200 OK\nx-other:1\nhost-id:K\nhost-name\x01:z\n", VEXLIN_ERR_SUCCESS,
     VEXLIN_DISCOVERY_HOST_STATE_READY, 0, "K", nullptr, nullptr},
    {"port in hexadecimal", "HTTP/1.1 200 OK\nhost-request-port:0x3e5\n", VEXLIN_ERR_SUCCESS,
     VEXLIN_DISCOVERY_HOST_STATE_READY, 997, nullptr, nullptr, nullptr},
    {"port in octal", "HTTP/1.1 200 OK\nhost-request-port:01745\n", VEXLIN_ERR_SUCCESS,
     VEXLIN_DISCOVERY_HOST_STATE_READY, 997, nullptr, nullptr, nullptr},
    {"port cut to 16 bits", "HTTP/1.1 200 OK\nhost-request-port:70000\n", VEXLIN_ERR_SUCCESS,
     VEXLIN_DISCOVERY_HOST_STATE_READY, 70000 & 0xffff, nullptr, nullptr, nullptr},
    {"status line only", "HTTP/1.1 200 OK\n", VEXLIN_ERR_INVALID_DATA, VEXLIN_DISCOVERY_HOST_STATE_UNKNOWN, 0,
     nullptr, nullptr, nullptr},
    {"search, not an answer", "SRCH * HTTP/1.1\ndevice-discovery-protocol-version:00020020\n",
     VEXLIN_ERR_INVALID_DATA, VEXLIN_DISCOVERY_HOST_STATE_UNKNOWN, 0, nullptr, nullptr, nullptr},
    {"older version", "HTTP/1.0 200 OK\nhost-id:A\n", VEXLIN_ERR_INVALID_DATA, VEXLIN_DISCOVERY_HOST_STATE_UNKNOWN, 0,
     nullptr, nullptr, nullptr},
    {"no status code", "HTTP/1.1 OK\nhost-id:A\n", VEXLIN_ERR_INVALID_DATA, VEXLIN_DISCOVERY_HOST_STATE_UNKNOWN, 0,
     nullptr, nullptr, nullptr},
    {"no line feed", "HTTP/1.1 200 OK host-id:A", VEXLIN_ERR_INVALID_DATA, VEXLIN_DISCOVERY_HOST_STATE_UNKNOWN, 0,
     nullptr, nullptr, nullptr},
    {"line without colon", "HTTP/1.1 200 OK\nhost-id:A\ngarbage\n", VEXLIN_ERR_INVALID_DATA,
     VEXLIN_DISCOVERY_HOST_STATE_UNKNOWN, 0, nullptr, nullptr, nullptr},
    {"empty value", "HTTP/1.1 200 OK\nhost-id:\n", VEXLIN_ERR_INVALID_DATA, VEXLIN_DISCOVERY_HOST_STATE_UNKNOWN, 0,
     nullptr, nullptr, nullptr},
    {"too short", "HTTP/1.1", VEXLIN_ERR_INVALID_DATA, VEXLIN_DISCOVERY_HOST_STATE_UNKNOWN, 0, nullptr, nullptr,
     nullptr},
    // Truncated: a key or value that runs into the end of the data spoils the whole answer.
    {"last value cut", "HTTP/1.1 200 OK\nhost-id:A1\nhost-name:De", VEXLIN_ERR_INVALID_DATA,
     VEXLIN_DISCOVERY_HOST_STATE_UNKNOWN, 0, nullptr, nullptr, nullptr},
    {"cut inside a key", "HTTP/1.1 200 OK\nhost-id:A1\nhost-na", VEXLIN_ERR_INVALID_DATA,
     VEXLIN_DISCOVERY_HOST_STATE_UNKNOWN, 0, nullptr, nullptr, nullptr},
    {"cut behind the colon", "HTTP/1.1 200 OK\nhost-id:", VEXLIN_ERR_INVALID_DATA,
     VEXLIN_DISCOVERY_HOST_STATE_UNKNOWN, 0, nullptr, nullptr, nullptr},
    {"cut inside the status code", "HTTP/1.1 62", VEXLIN_ERR_INVALID_DATA, VEXLIN_DISCOVERY_HOST_STATE_UNKNOWN, 0,
     nullptr, nullptr, nullptr},
    // Missing fields: valid, the fields stay empty (the service refuses a host without id).
    {"no host-id", "HTTP/1.1 200 OK\nhost-name:Den\n", VEXLIN_ERR_SUCCESS, VEXLIN_DISCOVERY_HOST_STATE_READY, 0,
     nullptr, "Den", nullptr},
    // Oversized or malformed numbers.
    {"port not a number", "HTTP/1.1 200 OK\nhost-request-port:abc\n", VEXLIN_ERR_SUCCESS,
     VEXLIN_DISCOVERY_HOST_STATE_READY, 0, nullptr, nullptr, nullptr},
    {"port with text behind", "HTTP/1.1 200 OK\nhost-request-port:997abc\n", VEXLIN_ERR_SUCCESS,
     VEXLIN_DISCOVERY_HOST_STATE_READY, 997, nullptr, nullptr, nullptr},
    {"negative port", "HTTP/1.1 200 OK\nhost-request-port:-1\n", VEXLIN_ERR_SUCCESS,
     VEXLIN_DISCOVERY_HOST_STATE_READY, 0xffff, nullptr, nullptr, nullptr},
    {"port beyond 64 bits", "HTTP/1.1 200 OK\nhost-request-port:99999999999999999999999\n", VEXLIN_ERR_SUCCESS,
     VEXLIN_DISCOVERY_HOST_STATE_READY, 0xffff, nullptr, nullptr, nullptr},
    {"status code beyond 32 bits", "HTTP/1.1 2147483648 OK\nhost-id:A\n", VEXLIN_ERR_INVALID_DATA,
     VEXLIN_DISCOVERY_HOST_STATE_UNKNOWN, 0, nullptr, nullptr, nullptr},
    {"status code with text behind", "HTTP/1.1 620abc\nhost-id:A\n", VEXLIN_ERR_SUCCESS,
     VEXLIN_DISCOVERY_HOST_STATE_STANDBY, 0, "A", nullptr, nullptr},
    {"huge status code", "HTTP/1.1 200000 OK\nhost-id:A\n", VEXLIN_ERR_SUCCESS, VEXLIN_DISCOVERY_HOST_STATE_UNKNOWN,
     0, "A", nullptr, nullptr},
    // Hostile bytes: a NUL ends the answer where it stands, the header it cuts is not taken.
    {"NUL inside a value", "HTTP/1.1 200 OK\nhost-name:N\nhost-id:A\0host-type:X\nsystem-version:1\n"sv,
     VEXLIN_ERR_SUCCESS, VEXLIN_DISCOVERY_HOST_STATE_READY, 0, nullptr, "N", nullptr},
    {"NUL inside a key", "HTTP/1.1 200 OK\nhost-id:A\nhost\0-name:B\n"sv, VEXLIN_ERR_SUCCESS,
     VEXLIN_DISCOVERY_HOST_STATE_READY, 0, "A", nullptr, nullptr},
    {"keys are case-sensitive", "HTTP/1.1 200 OK\nHOST-ID:A\nhost-id:b\n", VEXLIN_ERR_SUCCESS,
     VEXLIN_DISCOVERY_HOST_STATE_READY, 0, "b", nullptr, nullptr},
    {"one blank behind the colon is skipped", "HTTP/1.1 200 OK\nhost-id:  A\n", VEXLIN_ERR_SUCCESS,
     VEXLIN_DISCOVERY_HOST_STATE_READY, 0, " A", nullptr, nullptr},
    {"control and high bytes kept as they are", "HTTP/1.1 200 OK\nhost-id:I\nhost-name:\x1b[2J\x07\xff\xfe\n",
     VEXLIN_ERR_SUCCESS, VEXLIN_DISCOVERY_HOST_STATE_READY, 0, "I", "\x1b[2J\x07\xff\xfe", nullptr},
    {"value with a colon", "HTTP/1.1 200 OK\nhost-id:a:b\n", VEXLIN_ERR_SUCCESS, VEXLIN_DISCOVERY_HOST_STATE_READY,
     0, "a:b", nullptr, nullptr},
};

// Keeps null away from strcmp, which must not be given one. Two nulls are equal; a null and an
// empty text are not.
bool same_text(const char *a, const char *b) { return (!a && !b) || (a && b && strcmp(a, b) == 0); }
}  // namespace

TEST(DiscoveryParse, AnswerTable) {
  // Just an address for the parser to turn into text; nothing is sent to it or received from it.
  sockaddr_in from = loopback4(987, "192.168.1.20");
  for (const ParseCase &c : kParseCases) {
    SCOPED_TRACE(c.name);
    // The parser takes a writable buffer, so the constant row is copied. The copy and `addr` stay
    // in scope until the last check, because `host` has plain pointers for its texts.
    std::vector<char> buf(c.answer.begin(), c.answer.end());
    // A NUL follows the data but is left out of the length passed below, so the rows that end in
    // mid-line are judged by their real end.
    buf.push_back('\0');
    char addr[VEXLIN_DISCOVERY_ADDR_TEXT_SIZE];
    vexlin_discovery_host_t host;
    // With this pattern a field the parser forgot to reset shows up as a wild value, instead of
    // passing for a null or a zero.
    memset(&host, 0xab, sizeof host);
    VexlinErrorCode rc = vexlin_discovery_srch_response_parse(&host, reinterpret_cast<sockaddr *>(&from), addr,
                                                              sizeof addr, buf.data(), buf.size() - 1);
    EXPECT_EQ(rc, c.rc);
    if (rc != VEXLIN_ERR_SUCCESS) continue;
    // 200 means ready and 620 standby; other codes that fit an int, such as 404 or 200000, give
    // unknown without failing the parse. 620abc counts as 620, while 2147483648 is one beyond the
    // largest int and makes the answer invalid.
    EXPECT_EQ(host.state, c.state);
    // The number is read with C prefixes and its low 16 bits are kept. 0x3e5 is 768 + 224 + 5 =
    // 997, and octal 01745 is 512 + 448 + 32 + 5 = 997. 70000 becomes 70000 - 65536 = 4464. -1
    // wraps to all ones and a number beyond 64 bits is clamped to the largest value, so both end
    // as 65535.
    EXPECT_EQ(host.host_request_port, c.request_port);
    // Null for the row with a NUL inside its host-id line: the line is cut before its line feed
    // and dropped, while the host-name line before it stays.
    EXPECT_TRUE(same_text(host.host_id, c.host_id)) << (host.host_id ? host.host_id : "(null)");
    EXPECT_TRUE(same_text(host.host_name, c.host_name));
    EXPECT_TRUE(same_text(host.system_version, c.system_version));
    EXPECT_TRUE(same_text(host.host_addr, "192.168.1.20"));
  }
}

TEST(DiscoveryParse, EveryKeyLandsInItsField) {
  // A writable array rather than a pointer to a literal, since the parser takes its buffer as
  // non-const.
  char text[] =
      "HTTP/1.1 200 OK\nhost-id:A1\nhost-type:Gen5\nhost-name:Den\nhost-request-port:997\n"
      "device-discovery-protocol-version:00030010\nsystem-version:08050001\nrunning-app-titleid:T1\n"
      "running-app-name:Game\n";
  sockaddr_in6 from = loopback6(9302);
  char addr[VEXLIN_DISCOVERY_ADDR_TEXT_SIZE];
  vexlin_discovery_host_t h;
  ASSERT_EQ(vexlin_discovery_srch_response_parse(&h, reinterpret_cast<sockaddr *>(&from), addr, sizeof addr, text,
                                                 strlen(text)),
            VEXLIN_ERR_SUCCESS);
  // The sender's address alone, without its port 9302.
  EXPECT_STREQ(h.host_addr, "::1");
  EXPECT_STREQ(h.host_type, "Gen5");
  EXPECT_STREQ(h.device_discovery_protocol_version, "00030010");
  EXPECT_STREQ(h.running_app_titleid, "T1");
  EXPECT_STREQ(h.running_app_name, "Game");
  EXPECT_TRUE(vexlin_discovery_host_is_gen5(&h));
  // The version "08050001" must be read as decimal despite its leading zero. Read with C prefixes,
  // as the port is, it would be octal, stop at the 8 and give 0.
  EXPECT_EQ(vexlin_discovery_host_system_version_target(&h), VEXLIN_TARGET_GEN5_1);
}

TEST(DiscoveryParse, AddressTextOnlyForInternetSenders) {
  char text1[] = "HTTP/1.1 200 OK\nhost-id:A\n";
  sockaddr_un un{};
  // Any family besides IPv4 and IPv6 would do here. The parse must still succeed, with the address
  // left null.
  un.sun_family = AF_UNIX;
  char addr[VEXLIN_DISCOVERY_ADDR_TEXT_SIZE];
  vexlin_discovery_host_t h;
  ASSERT_EQ(vexlin_discovery_srch_response_parse(&h, reinterpret_cast<sockaddr *>(&un), addr, sizeof addr, text1,
                                                 strlen(text1)),
            VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(h.host_addr, nullptr);
  EXPECT_STREQ(h.host_id, "A");
  // A buffer too small for the text: no address rather than a cut one.
  char text2[] = "HTTP/1.1 200 OK\nhost-id:A\n";
  // This address takes 15 characters and a NUL, twice the 8 bytes of `tiny`.
  sockaddr_in from = loopback4(987, "192.168.100.200");
  char tiny[8];
  ASSERT_EQ(vexlin_discovery_srch_response_parse(&h, reinterpret_cast<sockaddr *>(&from), tiny, sizeof tiny, text2,
                                                 strlen(text2)),
            VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(h.host_addr, nullptr);
}

namespace {
// Takes the hosts that the receive thread reports. on_host runs on that thread while the test
// polls from its own, so both go through `mutex`. Texts are copied, so nothing here relies on the
// host record once the callback has returned.
struct Collected {
  std::mutex mutex;
  std::vector<std::pair<std::string, VexlinDiscoveryHostState>> hosts;  // host id, state
  std::vector<std::string> addrs;
  static void on_host(vexlin_discovery_host_t *host, void *user) {
    auto *self = static_cast<Collected *>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    // A missing id is stored as an empty text, because a std::string must not be built from a null
    // pointer.
    self->hosts.emplace_back(host->host_id ? host->host_id : "", host->state);
    self->addrs.emplace_back(host->host_addr ? host->host_addr : "");
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return hosts.size();
  }
  // Polls for at most 500 rounds of 10 ms, about five seconds. size() takes the mutex itself, so
  // this must not be called with it held.
  bool wait(size_t n) {
    for (int i = 0; i < 500 && size() < n; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return size() >= n;
  }
};
}  // namespace

TEST_F(Discovery, ReceiveThreadDeliversValidAnswersOnly) {
  vexlin_discovery_t d;
  ASSERT_EQ(vexlin_discovery_init(&d, &log.log, AF_INET), VEXLIN_ERR_SUCCESS);
  Collected got;
  vexlin_discovery_thread_t thread;
  ASSERT_EQ(vexlin_discovery_thread_start(&thread, &d, &Collected::on_host, &got), VEXLIN_ERR_SUCCESS);

  Sender sender("127.0.0.2");
  ASSERT_TRUE(sender.send(first, "garbage that is no answer"));
  // An empty datagram must neither end the thread nor be logged as an invalid answer: the count at
  // the end leaves room for two others only.
  ASSERT_TRUE(sender.send(first, ""));
  ASSERT_TRUE(sender.send(first, "HTTP/1.1 404 Not Found\nhost-id:lost\n"));
  ASSERT_TRUE(sender.send(first, std::string("HTTP/1.1 620 Standby\nhost-id:sleepy\n") + '\0'));
  // Longer than an answer may be: only its first 511 bytes are read, cut inside a line.
  std::string big = "HTTP/1.1 200 OK\nhost-id:big\nx-pad:" + std::string(600, 'p') + "\n";
  ASSERT_TRUE(sender.send(first, big));
  // The real console answers a search.
  vexlin_discovery_packet_t srch{VEXLIN_DISCOVERY_CMD_SRCH, "00020020", 0};
  sockaddr_in to = loopback4(console.gen4_port());
  ASSERT_EQ(vexlin_discovery_send(&d, &srch, reinterpret_cast<sockaddr *>(&to), sizeof to), VEXLIN_ERR_SUCCESS);

  ASSERT_TRUE(got.wait(3));
  // Time for a fourth host to turn up, if one of the bad datagrams were delivered after all.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Stopped before `got.hosts` is read without the lock below, and before fini closes the socket
  // that the thread receives on.
  EXPECT_EQ(vexlin_discovery_thread_stop(&thread), VEXLIN_ERR_SUCCESS);
  vexlin_discovery_fini(&d);

  ASSERT_EQ(got.hosts.size(), 3u);
  // Loopback keeps the order in which the datagrams were sent, and the console's answer comes last
  // because its search went out last.
  EXPECT_EQ(got.hosts[0], std::make_pair(std::string("lost"), VEXLIN_DISCOVERY_HOST_STATE_UNKNOWN));
  EXPECT_EQ(got.hosts[1], std::make_pair(std::string("sleepy"), VEXLIN_DISCOVERY_HOST_STATE_STANDBY));
  EXPECT_EQ(got.hosts[2], std::make_pair(std::string("0123456789AB"), VEXLIN_DISCOVERY_HOST_STATE_READY));
  EXPECT_EQ(got.addrs[0], "127.0.0.2");
  EXPECT_EQ(got.addrs[2], "127.0.0.1");
  // The garbage and the cut datagram (its last line has no end) are invalid.
  EXPECT_EQ(log.count("Discovery Response invalid"), 2u);
}

TEST_F(Discovery, StopEndsAnIdleReceiveThreadAndOneshotEndsItself) {
  vexlin_discovery_t d;
  ASSERT_EQ(vexlin_discovery_init(&d, &log.log, AF_INET), VEXLIN_ERR_SUCCESS);
  vexlin_discovery_thread_t thread;
  // Started without a callback: this part is only about stopping.
  ASSERT_EQ(vexlin_discovery_thread_start(&thread, &d, nullptr, nullptr), VEXLIN_ERR_SUCCESS);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vexlin_discovery_thread_stop(&thread), VEXLIN_ERR_SUCCESS);
  // Nothing arrives on the socket, so stop has to wake the waiting thread by itself. A stop that
  // waited for the next datagram would hang here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  Collected got;
  // Stopping the first thread left the socket open, so the same object serves a second one.
  ASSERT_EQ(vexlin_discovery_thread_start_oneshot(&thread, &d, &Collected::on_host, &got), VEXLIN_ERR_SUCCESS);
  Sender sender;
  // An invalid answer doesn't use up the one shot; the thread goes on to the valid one behind it.
  ASSERT_TRUE(sender.send(first, "not an answer"));
  ASSERT_TRUE(sender.send(first, "HTTP/1.1 200 OK\nhost-id:one\n"));
  ASSERT_TRUE(got.wait(1));
  // The thread has ended by itself: this answer stays unread.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(sender.send(first, "HTTP/1.1 200 OK\nhost-id:two\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Stop is still called for a thread that has already ended, and reports success.
  EXPECT_EQ(vexlin_discovery_thread_stop(&thread), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(got.size(), 1u);
  vexlin_discovery_fini(&d);
}

TEST_F(Discovery, WakeupReachesTheConsolesPortForItsProtocol) {
  // In standby, so that the wake-up's effect can be seen in the console's state and not just in
  // the datagram.
  console.set_standby(true);
  console.set_wake_credential(0x1234abcdULL);
  // Without a discovery object: a temporary one from the range's first free port.
  ASSERT_EQ(vexlin_discovery_wakeup(&log.log, nullptr, "127.0.0.1", 0x1234abcdULL, false), VEXLIN_ERR_SUCCESS);
  ASSERT_TRUE(console.wait_wakeups(1));
  EXPECT_FALSE(console.standby());

  vexlin_discovery_t d;
  ASSERT_EQ(vexlin_discovery_init(&d, &log.log, AF_INET), VEXLIN_ERR_SUCCESS);
  // Noted now, as the object is closed before the datagrams are compared.
  const uint16_t own = local_port(d);
  // Uses the caller's socket, and the last argument selects the Gen5 port and protocol version.
  ASSERT_EQ(vexlin_discovery_wakeup(&log.log, &d, "127.0.0.1", 0, true), VEXLIN_ERR_SUCCESS);
  ASSERT_TRUE(console.wait_wakeups(2));
  vexlin_discovery_fini(&d);

  auto got = console.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0].on_gen5_port);
  EXPECT_EQ(ntohs(got[0].from.sin_port), first);  // the temporary socket was closed again
  EXPECT_EQ(got[0].size, got[0].text.size() + 1);
  // The credential travels in decimal: 0x1234abcd is 0x1234 * 65536 + 0xabcd = 305397760 + 43981 =
  // 305441741.
  EXPECT_NE(got[0].text.find("user-credential:305441741\ndevice-discovery-protocol-version:00020020\n"),
            std::string::npos);
  EXPECT_TRUE(got[1].on_gen5_port);
  EXPECT_EQ(ntohs(got[1].from.sin_port), own);
  EXPECT_NE(got[1].text.find("user-credential:0\ndevice-discovery-protocol-version:00030010\n"), std::string::npos);
  EXPECT_EQ(console.wakeups(), (std::vector<uint64_t>{0x1234abcdULL, 0}));
}

TEST_F(Discovery, WakeupFailures) {
  vexlin_discovery_t v6;
  ASSERT_EQ(vexlin_discovery_init(&v6, &log.log, AF_INET6), VEXLIN_ERR_SUCCESS);
  // The host resolves to IPv4, which doesn't fit the caller's IPv6 socket; the wake-up is refused
  // instead of opening another one.
  EXPECT_EQ(vexlin_discovery_wakeup(&log.log, &v6, "127.0.0.1", 1, false), VEXLIN_ERR_INVALID_DATA);
  vexlin_discovery_fini(&v6);
  // A name the resolver rejects without asking anybody.
  EXPECT_EQ(vexlin_discovery_wakeup(&log.log, nullptr, "bad name!", 1, false), VEXLIN_ERR_NETWORK);
  // Checked before the next call, which fails to resolve as well and could add a line.
  EXPECT_EQ(log.count("DiscoveryManager failed to getaddrinfo for wakeup"), 1u);
  // A ":" asks for IPv6: an IPv4 text then fails to resolve.
  EXPECT_EQ(vexlin_discovery_wakeup(&log.log, nullptr, "127.0.0.1:987", 1, false), VEXLIN_ERR_NETWORK);
  // Lets a stray datagram arrive before the check that the console received nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(console.received().empty());
}

TEST(DiscoveryHost, StateTexts) {
  EXPECT_STREQ(vexlin_discovery_host_state_string(VEXLIN_DISCOVERY_HOST_STATE_UNKNOWN), "unknown");
  EXPECT_STREQ(vexlin_discovery_host_state_string(VEXLIN_DISCOVERY_HOST_STATE_READY), "ready");
  EXPECT_STREQ(vexlin_discovery_host_state_string(VEXLIN_DISCOVERY_HOST_STATE_STANDBY), "standby");
  // Values outside the enumeration get a text too, so callers need not check the state before
  // printing it.
  EXPECT_STREQ(vexlin_discovery_host_state_string(static_cast<VexlinDiscoveryHostState>(3)), "unknown");
  EXPECT_STREQ(vexlin_discovery_host_state_string(static_cast<VexlinDiscoveryHostState>(-1)), "unknown");
}

TEST(DiscoveryHost, TargetOfAConsole) {
  // `gen5` follows from the protocol alone, the target from both. With the Gen5 protocol, versions
  // above 8050000 give GEN5_1 and exactly 8050000 the unknown Gen5. Below that the Gen4 steps
  // apply to either protocol: from 8000000 it is 4_10, from 7000000 4_9, from 1 4_8. Zero,
  // negative or missing versions give the unknown Gen4, even for a Gen5 console.
  struct Case {
    const char *protocol;
    const char *version;
    VexlinTarget target;
    bool gen5;
  } cases[] = {
      {"00030010", "8050001", VEXLIN_TARGET_GEN5_1, true},
      {"00030010", "8050000", VEXLIN_TARGET_GEN5_UNKNOWN, true},
      {"00030010", "7500000", VEXLIN_TARGET_GEN4_9, true},
      {"00030010", "8049999", VEXLIN_TARGET_GEN4_10, true},
      {"00030010", nullptr, VEXLIN_TARGET_GEN4_UNKNOWN, true},
      {"00020020", "9000000", VEXLIN_TARGET_GEN4_10, false},
      {"00020020", "8000000", VEXLIN_TARGET_GEN4_10, false},
      {"00020020", "7999999", VEXLIN_TARGET_GEN4_9, false},
      {"00020020", "7000000", VEXLIN_TARGET_GEN4_9, false},
      {"00020020", "6999999", VEXLIN_TARGET_GEN4_8, false},
      {"00020020", "1", VEXLIN_TARGET_GEN4_8, false},
      {"00020020", "0", VEXLIN_TARGET_GEN4_UNKNOWN, false},
      {"00020020", "-5", VEXLIN_TARGET_GEN4_UNKNOWN, false},
      {nullptr, nullptr, VEXLIN_TARGET_GEN4_UNKNOWN, false},
      {nullptr, "8050001", VEXLIN_TARGET_GEN4_10, false},  // no protocol: taken for a Gen4
  };
  for (const Case &c : cases) {
    // Nulls are shown as "-", since a std::string can't be made from them.
    SCOPED_TRACE(std::string(c.protocol ? c.protocol : "-") + "/" + (c.version ? c.version : "-"));
    // Zeroed, so the texts not set below are null; both functions must manage with the protocol
    // and version alone.
    vexlin_discovery_host_t h{};
    h.device_discovery_protocol_version = c.protocol;
    h.system_version = c.version;
    EXPECT_EQ(vexlin_discovery_host_system_version_target(&h), c.target);
    EXPECT_EQ(vexlin_discovery_host_is_gen5(&h), c.gen5);
  }
}
