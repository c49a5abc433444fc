// STUN client against our own STUN servers on loopback: the request on the wire, decoding
// of (XOR-)MAPPED-ADDRESS, every response check fed a hostile datagram, and the port
// allocation test over scripted answers. Unanswered queries wait on the test clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "clock_ticker.h"
#include "fakewebapi.h"
#include "log_lines.h"
#include "stunserver.h"
#include "remote/holepunch_web.h"
#include "remote/stun.h"

using stunpeer::Bytes;

namespace {

using Captured = logtest::LogLines;

char kLoopback[] = "127.0.0.1";

// The zeroed address means any interface and port 0, so the kernel picks a free port, and
// getsockname reads back which one. The caller owns the socket and has to close it.
int udp_socket(uint16_t *port = nullptr) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(s, reinterpret_cast<sockaddr *>(&sa), &len);
  if (port) *port = ntohs(sa.sin_port);
  return s;
}

// Gives each test its own answering server, bound socket and log capture. The built-in server
// table is shared by the whole process, so it is saved before a test and restored afterwards;
// otherwise a redirected table would leak into the tests that follow.
class Stun : public ::testing::Test {
 protected:
  void SetUp() override {
    vexlin_log_init(&log, VEXLIN_LOG_ALL, Captured::cb, &lines);
    // Copied before the ASSERT below can end SetUp early: googletest still runs TearDown then, and
    // TearDown writes this copy back.
    memcpy(saved, vexlin_stun_servers, sizeof saved);
    sock = udp_socket(&local_port);
    ASSERT_TRUE(server.start());
  }
  void TearDown() override {
    // The client may already have closed the socket after a failed send and stored the invalid
    // value here.
    if (sock >= 0) close(sock);
    memcpy(vexlin_stun_servers, saved, sizeof saved);
  }
  // Sends one query through the fixture's socket and leaves the result in addr and port. The
  // socket goes in by pointer because the client closes and invalidates it when sending fails. The
  // last argument is true for this IPv4 socket; the IPv6 test passes false.
  bool ask(stunpeer::StunServer &srv) {
    vexlin_holepunch_stun_server_t entry{kLoopback, srv.port()};
    return vexlin_stun_get_external_address_from_server(&log, &entry, addr, &port, &sock, true);
  }
  Captured lines;
  vexlin_log_t log;
  vexlin_holepunch_stun_server_t saved[VEXLIN_STUN_BUILTIN_SERVERS];
  int sock = -1;
  uint16_t local_port = 0;
  stunpeer::StunServer server;
  char addr[VEXLIN_STUN_ADDR_SIZE] = {};
  uint16_t port = 0;
};

// RFC 5769's sample transaction id and its XOR-MAPPED-ADDRESS values.
const uint8_t kRfcTid[12] = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// The decoding tests below build their answers with this encoder, so it is first checked against
// fixed values. For the port, 32853 is 0x8055, and XOR with the cookie's upper half 0x2112 gives
// 0xa147. The address c0 00 02 01 XOR 21 12 a4 42 gives e1 12 a6 43.
TEST(StunPeer, EncodesTheRfcSampleAddresses) {
  EXPECT_EQ(stunpeer::mapped_address_value("192.0.2.1", 32853, true, kRfcTid),
            (Bytes{0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43}));
  // An IPv6 address needs a 16-byte mask, the 4-byte cookie followed by the 12-byte transaction
  // id, so this result depends on the id while the IPv4 one does not.
  EXPECT_EQ(stunpeer::mapped_address_value("2001:db8:1234:5678:11:2233:4455:6677", 32853, true, kRfcTid),
            (Bytes{0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe,
                   0xd2, 0xb9, 0xd9}));
}

TEST_F(Stun, SendsABindingRequestAndReadsTheSendersAddress) {
  ASSERT_TRUE(ask(server));
  EXPECT_STREQ(addr, "127.0.0.1");
  // Loopback has no address translation, so the port the server sees is the one the socket was
  // bound to.
  EXPECT_EQ(port, local_port);
  ASSERT_TRUE(ask(server));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto &r : reqs) {
    ASSERT_EQ(r.bytes.size(), 20u);
    // These eight bytes are the same in each request: the type, a length of 0 because no
    // attributes follow, and the cookie. The other 12 bytes are the transaction id.
    EXPECT_EQ(Bytes(r.bytes.begin(), r.bytes.begin() + 8), (Bytes{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42}));
    // The request has to leave from the caller's own socket, since a mapped port says nothing
    // about any other socket.
    EXPECT_EQ(r.from_port, local_port);
  }
  EXPECT_NE(Bytes(reqs[0].bytes.begin() + 8, reqs[0].bytes.end()), Bytes(reqs[1].bytes.begin() + 8, reqs[1].bytes.end()))
      << "each request carries a fresh transaction id";
}

// Answers each request with attrs built from its transaction id.
void answer_with(stunpeer::StunServer &srv, std::function<Bytes(const uint8_t *tid)> attrs) {
  // attrs is captured by copy because the responder stays installed after this function has
  // returned.
  srv.set_responder([attrs](const stunpeer::Request &r) {
    // The id follows the type (2 bytes), the length (2) and the cookie (4). The answer must repeat
    // it, or the client drops the answer as an invalid transaction.
    const uint8_t *tid = r.bytes.data() + 8;
    return std::vector<Bytes>{stunpeer::message(0x0101, tid, attrs(tid))};
  });
}

TEST_F(Stun, DecodesMappedAddressesOfBothFamilies) {
  struct Case {
    const char *name;
    std::function<Bytes(const uint8_t *)> attrs;
    const char *addr;
    uint16_t port;
  } cases[] = {
      {"xor ipv4", [](const uint8_t *t) { return stunpeer::attribute(0x20, stunpeer::mapped_address_value("192.0.2.1", 32853, true, t)); },
       "192.0.2.1", 32853},
      {"xor ipv6",
       [](const uint8_t *t) {
         return stunpeer::attribute(0x20, stunpeer::mapped_address_value("2001:db8:1234:5678:11:2233:4455:6677", 32853, true, t));
       },
       "2001:db8:1234:5678:11:2233:4455:6677", 32853},
      {"plain ipv4", [](const uint8_t *t) { return stunpeer::attribute(0x01, stunpeer::mapped_address_value("203.0.113.9", 40000, false, t)); },
       "203.0.113.9", 40000},
      {"plain ipv6", [](const uint8_t *t) { return stunpeer::attribute(0x01, stunpeer::mapped_address_value("fd00::1", 1, false, t)); },
       "fd00::1", 1},
      {"software of 5 bytes first",
       [](const uint8_t *t) {
         // STUN pads values to a multiple of four, so the address attribute starts 4 + 5 + 3 = 12
         // bytes after this one. A decoder that stepped by the bare length would look at offset 9
         // and miss it.
         Bytes a = stunpeer::attribute(0x8022, Bytes{'a', 'b', 'c', 'd', 'e'});
         Bytes b = stunpeer::attribute(0x20, stunpeer::mapped_address_value("198.51.100.7", 50123, true, t));
         a.insert(a.end(), b.begin(), b.end());
         return a;
       },
       "198.51.100.7", 50123},
      {"first address attribute wins",
       [](const uint8_t *t) {
         // Both attributes are valid but disagree. The order in the datagram decides, not the XOR
         // form, so 1111 is expected and not 2222.
         Bytes a = stunpeer::attribute(0x01, stunpeer::mapped_address_value("198.51.100.1", 1111, false, t));
         Bytes b = stunpeer::attribute(0x20, stunpeer::mapped_address_value("198.51.100.2", 2222, true, t));
         a.insert(a.end(), b.begin(), b.end());
         return a;
       },
       "198.51.100.1", 1111},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    answer_with(server, c.attrs);
    ASSERT_TRUE(ask(server));
    // No two cases expect the same address, so a result left over from the previous round cannot
    // pass.
    EXPECT_STREQ(addr, c.addr);
    EXPECT_EQ(port, c.port);
  }
}

TEST_F(Stun, RefusesHostileResponses) {
  // A valid attribute of 4 + 8 = 12 bytes, which makes a complete answer of 32 bytes. Cases built
  // on it spoil one thing in an otherwise good answer, so the logged line points to the check that
  // refused it.
  auto xor4 = [](const uint8_t *t) { return stunpeer::attribute(0x20, stunpeer::mapped_address_value("192.0.2.1", 9, true, t)); };
  // The lengths in the expected texts count the 20-byte header. The oversized answer is 20 + 4 +
  // 280 = 304 bytes, of which the client takes in 256.
  struct Case {
    const char *name;
    std::function<Bytes(const Bytes &req)> datagram;
    const char *line;  // expected Error text, or null for a refusal without any Error line
  } cases[] = {
      {"19 bytes", [](const Bytes &req) { return Bytes(req.begin(), req.begin() + 19); }, "Received message is too small"},
      {"error response type",
       [&](const Bytes &req) { return stunpeer::message(0x0111, req.data() + 8, xor4(req.data() + 8)); },
       "invalid message type"},
      {"the request echoed", [](const Bytes &req) { return req; }, "invalid message type"},
      {"length field too large",
       [&](const Bytes &req) {
         Bytes m = stunpeer::message(0x0101, req.data() + 8, xor4(req.data() + 8));
         // Low byte of the length field: 12 becomes 16, so the client expects 20 + 16 = 36 bytes
         // and has 32.
         m[3] += 4;
         return m;
       },
       "invalid length: 32 received, 36 expected"},
      {"longer than 256 bytes",
       [&](const Bytes &req) { return stunpeer::message(0x0101, req.data() + 8, stunpeer::attribute(0x8022, Bytes(280, 'x'))); },
       "invalid length: 256 received, 304 expected"},
      {"wrong cookie",
       [&](const Bytes &req) {
         Bytes m = stunpeer::message(0x0101, req.data() + 8, xor4(req.data() + 8));
         m[4] ^= 0x01;
         return m;
       },
       "invalid magic cookie"},
      {"foreign transaction id",
       [&](const Bytes &req) {
         Bytes m = stunpeer::message(0x0101, req.data() + 8, xor4(req.data() + 8));
         // Changes one bit in the last byte of the id, so a comparison that stopped short of all
         // 12 bytes would accept the answer.
         m[19] ^= 0x80;
         return m;
       },
       "invalid transaction ID"},
      {"no attribute", [](const Bytes &req) { return stunpeer::message(0x0101, req.data() + 8, {}); }, nullptr},
      {"attribute beyond the datagram",
       [](const Bytes &req) { return stunpeer::message(0x0101, req.data() + 8, Bytes{0x00, 0x20, 0x00, 0x09, 0, 1, 0, 0, 1, 2, 3, 4}); },
       "Received STUN response with invalid data"},
      {"only unknown attributes",
       [](const Bytes &req) { return stunpeer::message(0x0101, req.data() + 8, stunpeer::attribute(0x8028, Bytes{1, 2, 3, 4})); },
       nullptr},
      {"ipv4 of 12 bytes",
       [](const Bytes &req) { return stunpeer::message(0x0101, req.data() + 8, stunpeer::attribute(0x20, Bytes{0, 1, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8})); },
       "STUN_MAPPED_ADDR_FAMILY_IPV4 with invalid data!"},
      {"ipv6 of 8 bytes",
       [](const Bytes &req) { return stunpeer::message(0x0101, req.data() + 8, stunpeer::attribute(0x20, Bytes{0, 2, 0, 9, 1, 2, 3, 4})); },
       "Expected atribute length: 20. Received attribute length 8"},
      {"family 3",
       [](const Bytes &req) { return stunpeer::message(0x0101, req.data() + 8, stunpeer::attribute(0x01, Bytes{0, 3, 0, 9, 1, 2, 3, 4})); },
       "invalid address family: 3"},
      {"empty address attribute at the end",
       [](const Bytes &req) { return stunpeer::message(0x0101, req.data() + 8, Bytes{0x00, 0x20, 0x00, 0x00}); },
       "invalid address family: 0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, an error from an earlier case could satisfy has(), or spoil the count of zero
    // for the silent refusals.
    lines.lines.clear();
    auto make = c.datagram;
    // The answer is built from the bytes of the live request, because its transaction id is not
    // known before the client sends it.
    server.set_responder([make](const stunpeer::Request &r) { return std::vector<Bytes>{make(r.bytes)}; });
    EXPECT_FALSE(ask(server));
    // An answer that is well formed but carries no known address attribute is no error, so for
    // those cases the log must hold no Error line at all.
    if (c.line)
      EXPECT_TRUE(lines.has(c.line));
    else
      EXPECT_EQ(lines.count(VEXLIN_LOG_ERROR), 0u);
    // The cases share one socket, so each later case also relies on this.
    EXPECT_NE(sock, VEXLIN_INVALID_SOCKET) << "a bad answer keeps the socket";
  }
}

TEST(StunIpv6, QueriesAnIpv6ServerFromAnIpv6Socket) {
  stunpeer::StunServer server6;
  // A machine without IPv6 loopback cannot run this test, so it is skipped there and does not
  // fail.
  if (!server6.start("::1")) GTEST_SKIP() << "no IPv6 loopback";
  int s6 = socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  ASSERT_EQ(bind(s6, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
  socklen_t len = sizeof any;
  getsockname(s6, reinterpret_cast<sockaddr *>(&any), &len);
  vexlin_log_t log;
  vexlin_log_init(&log, 0, nullptr, nullptr);
  char host[] = "::1";
  vexlin_holepunch_stun_server_t entry{host, server6.port()};
  char addr[VEXLIN_STUN_ADDR_SIZE] = {};
  uint16_t port = 0;
  ASSERT_TRUE(vexlin_stun_get_external_address_from_server(&log, &entry, addr, &port, &s6, false));
  EXPECT_STREQ(addr, "::1");
  // getsockname has overwritten the zero port in this struct with the one the kernel chose.
  EXPECT_EQ(port, ntohs(any.sin6_port));
  close(s6);
}

TEST_F(Stun, SilentServerTimesOutOnTheTestClock) {
  server.set_silent(true);
  // Must be running before ask, which blocks until the receive limit has passed on the test clock.
  ClockTicker ticker;
  EXPECT_FALSE(ask(server));
  EXPECT_TRUE(lines.has("Failed to receive STUN response"));
  EXPECT_NE(sock, VEXLIN_INVALID_SOCKET);
  timeval tv{};
  socklen_t len = sizeof tv;
  ASSERT_EQ(getsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
  // The option is set on the caller's socket and not put back, so later reads on it also give up
  // after 5 seconds unless the caller changes the limit.
  EXPECT_EQ(tv.tv_sec, 5) << "the receive limit stays on the socket";
}

TEST_F(Stun, FailedSendClosesTheSocket) {
  close(sock);
  sock = socket(AF_INET, SOCK_STREAM, 0);  // not connected: every send fails
  EXPECT_FALSE(ask(server));
  EXPECT_TRUE(lines.has("Failed to send STUN request"));
  // The caller learns of the close through the pointer it passed in. Here that also keeps TearDown
  // from closing the same descriptor again.
  EXPECT_EQ(sock, VEXLIN_INVALID_SOCKET);
}

TEST(StunTable, ShuffleKeepsTheFirstEntryAndEveryEntry) {
  vexlin_holepunch_stun_server_t before[VEXLIN_STUN_BUILTIN_SERVERS];
  memcpy(before, vexlin_stun_servers, sizeof before);
  EXPECT_EQ(vexlin_stun_servers[0].port, 3478);
  // A single shuffle could leave the first entry in place by chance. Each round shuffles the
  // result of the one before, so fifty rounds make such luck practically impossible.
  for (int round = 0; round < 50; round++) {
    vexlin_stun_shuffle_builtin_servers();
    EXPECT_EQ(vexlin_stun_servers[0].host, before[0].host);
    EXPECT_EQ(vexlin_stun_servers[0].port, 3478);
    int p19302 = 0, p19305 = 0;
    for (const auto &e : vexlin_stun_servers) {
      p19302 += e.port == 19302;
      p19305 += e.port == 19305;
    }
    // Together with entry 0 this accounts for all 11 entries: 1 + 5 + 5.
    EXPECT_EQ(p19302, 5);
    EXPECT_EQ(p19305, 5);
  }
}

// ---- Allocation test ----

// Four answering servers with scripted mapped addresses, a silent one for the rest, the
// built-in table pointed at the silent one (entry 0 at a fifth answering server).
class StunAllocation : public Stun {
 protected:
  void SetUp() override {
    // Has to come first: it saves the real table that the last line of this function overwrites.
    Stun::SetUp();
    for (auto &s : live) ASSERT_TRUE(s.start());
    ASSERT_TRUE(silent.start());
    silent.set_silent(true);
    // Answers every request with an error response: a server that gives no address, at once.
    ASSERT_TRUE(refusing.start());
    // The client refuses this answer type at once, as the error response case above shows, so a
    // test can have servers that give no address without moving the clock.
    refusing.set_responder([](const stunpeer::Request &r) {
      return std::vector<Bytes>{stunpeer::message(0x0111, r.bytes.data() + 8, {})};
    });
    // Keeps queries that fall back to the built-in table on this machine, and makes them visible
    // in the request list of silent.
    for (auto &e : vexlin_stun_servers) e = {kLoopback, silent.port()};
  }
  struct Answer {
    const char *addr;  // null: the server stays silent
    uint16_t port;
  };
  // The fetched list: one entry per answer, in order; no answer is a server that never
  // answers (dead_port).
  bool run(std::vector<Answer> answers) {
    // The order of the list matters, because the test derives port steps from consecutive answers.
    // There are five live servers, so at most five answers fit.
    std::vector<vexlin_holepunch_stun_server_t> list;
    for (size_t i = 0; i < answers.size(); i++) {
      if (answers[i].addr) {
        // The server is picked by position in the answers, so a null entry leaves the live server
        // at its index unused.
        live[i].set_mapped(answers[i].addr, answers[i].port);
        list.push_back({kLoopback, live[i].port()});
      } else {
        list.push_back({kLoopback, dead_port ? dead_port : silent.port()});
      }
    }
    return vexlin_stun_port_allocation_test(&log, addr, &port, &increment, &random, list.data(), list.size(), &sock);
  }
  stunpeer::StunServer live[5];
  stunpeer::StunServer silent, refusing;
  // No case expects a step of -1, so an output that was never written stands out.
  int32_t increment = -1;
  bool random = false;
  uint16_t dead_port = 0;
};

TEST_F(StunAllocation, FourAnswersFromOneAddress) {
  // The step is the difference between neighbouring ports, taken across the 16-bit wrap: from
  // 65535 to 1 is 2. If two of the three steps agree, that one is reported, so 5, 2, 2 gives 2. If
  // all differ, the allocation counts as random and the first step that is not zero is reported:
  // 1, 2, 7 gives 1, and 0, 3, 7 gives 3.
  struct Case {
    const char *name;
    uint16_t p[4];
    int32_t increment;
    bool random;
  } cases[] = {
      {"steady step 2", {40000, 40002, 40004, 40006}, 2, false},
      {"steady across the wrap", {65533, 65535, 1, 3}, 2, false},
      {"two of three agree", {40000, 40001, 40002, 40010}, 1, false},
      {"only the later two agree", {40000, 40005, 40007, 40009}, 2, false},
      {"all differ", {40000, 40001, 40003, 40010}, 1, true},
      {"all differ, first zero", {40000, 40000, 40003, 40010}, 3, true},
      {"falling ports", {40006, 40004, 40002, 40000}, -2, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case, so the results of the previous one cannot pass for new ones.
    increment = -1;
    random = false;
    ASSERT_TRUE(run({{"198.51.100.1", c.p[0]}, {"198.51.100.1", c.p[1]}, {"198.51.100.1", c.p[2]}, {"198.51.100.1", c.p[3]}}));
    EXPECT_STREQ(addr, "198.51.100.1");
    // With four answers the port is the last one as received; no step is added to it.
    EXPECT_EQ(port, c.p[3]);
    EXPECT_EQ(increment, c.increment);
    EXPECT_EQ(random, c.random);
  }
  EXPECT_TRUE(silent.requests().empty()) << "four answers end the test";
}

TEST_F(StunAllocation, FourAnswersFromSeveralAddresses) {
  const char *A = "198.51.100.1", *B = "203.0.113.5", *C = "192.0.2.77", *D = "192.0.2.88";
  // Only answers from the same address are compared, and a gap is divided by the number of queries
  // it spans. A B A A with 1000, 1004, 1006 gives 4 / 2 = 2 and then 2, so the step is steady. A B
  // C A gives 10 / 3, cut down to 3. When two such steps differ the first is reported and random
  // is set: A A B A with 100, 102, 112 gives 2 against 10 / 2 = 5. Four different addresses give
  // 0.
  struct Case {
    const char *name;
    const char *a[4];
    uint16_t p[4];
    int32_t increment;
    bool random;
  } cases[] = {
      {"A A A B", {A, A, A, B}, {100, 103, 106, 5000}, 3, false},
      {"A A A B, steps differ", {A, A, A, B}, {100, 103, 110, 5000}, 3, true},
      {"A A B A", {A, A, B, A}, {100, 102, 5000, 106}, 2, false},
      {"A A B A, steps differ", {A, A, B, A}, {100, 102, 5000, 112}, 2, true},
      {"A A B C", {A, A, B, C}, {100, 104, 5000, 6000}, 4, false},
      {"A B A A", {A, B, A, A}, {1000, 5000, 1004, 1006}, 2, false},
      {"A B A A, zero step", {A, B, A, A}, {1000, 5000, 1004, 1004}, 2, true},
      {"A B A C", {A, B, A, C}, {1000, 5000, 1007, 6000}, 3, false},
      {"A B C A", {A, B, C, A}, {1000, 5000, 6000, 1010}, 3, false},
      {"A B B B", {A, B, B, B}, {9000, 100, 105, 110}, 5, false},
      {"A B B C", {A, B, B, C}, {9000, 100, 107, 6000}, 7, false},
      {"A B C B", {A, B, C, B}, {9000, 100, 6000, 108}, 4, false},
      {"A B C C", {A, B, C, C}, {9000, 100, 6000, 6003}, 3, false},
      {"A B C D", {A, B, C, D}, {1, 2, 3, 4}, 0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    increment = -1;
    random = false;
    ASSERT_TRUE(run({{c.a[0], c.p[0]}, {c.a[1], c.p[1]}, {c.a[2], c.p[2]}, {c.a[3], c.p[3]}}));
    // Address and port come from the last answer even if the step was measured on another address:
    // A A A B reports B with port 5000 and a step of 3.
    EXPECT_STREQ(addr, c.a[3]);
    EXPECT_EQ(port, c.p[3]);
    EXPECT_EQ(increment, c.increment);
    EXPECT_EQ(random, c.random);
  }
}

TEST_F(StunAllocation, FewerAnswersProjectTheNextPort) {
  // Every other server refuses at once, so the answers are counted without waits.
  dead_port = refusing.port();
  // The fixture points the table at the silent server; left that way, each missing answer would
  // wait for the receive limit.
  for (auto &e : vexlin_stun_servers) e = {kLoopback, refusing.port()};
  // The port is carried forward to where a fourth answer would have been: last port + (4 -
  // answers) * step. Two answers 40000 and 40001 give 40001 + 2 * 1 = 40003, and three ending in
  // 40005 with step 1 give 40006. A refusing server does not count as a query in between, so 30000
  // and 30010 give step 10 and port 30030.
  struct Case {
    const char *name;
    std::vector<Answer> answers;
    const char *addr;
    uint16_t port;
    int32_t increment;
    bool random;
  } cases[] = {
      {"two from one address", {{"198.51.100.1", 40000}, {"198.51.100.1", 40001}}, "198.51.100.1", 40003, 1, false},
      {"two from two addresses", {{"198.51.100.1", 40000}, {"198.51.100.2", 40001}}, "198.51.100.2", 40001, 0, false},
      {"three, random", {{"198.51.100.1", 40000}, {"198.51.100.1", 40001}, {"198.51.100.1", 40005}}, "198.51.100.1", 40006, 1, true},
      {"three, A B A", {{"198.51.100.1", 40000}, {"198.51.100.9", 10}, {"198.51.100.1", 40004}}, "198.51.100.1", 40006, 2, false},
      {"one", {{"198.51.100.1", 40000}}, "198.51.100.1", 40000, 0, false},
      {"refusing ones are skipped", {{nullptr, 0}, {"198.51.100.1", 30000}, {nullptr, 0}, {"198.51.100.1", 30010}}, "198.51.100.1", 30030, 10, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    increment = -1;
    random = false;
    ASSERT_TRUE(run(c.answers));
    EXPECT_STREQ(addr, c.addr);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(increment, c.increment);
    EXPECT_EQ(random, c.random);
  }
  // The log is not cleared between the cases, so these two lines may come from any of them.
  EXPECT_TRUE(lines.has("Only 2 STUN servers responded for packet allocation calculation."));
  EXPECT_TRUE(lines.has("Got different addresses between 2 responses, using 2nd one..."));
}

TEST_F(StunAllocation, AForeignTransactionIdMovesOnToTheNextServer) {
  live[0].set_responder([](const stunpeer::Request &r) {
    Bytes m = stunpeer::success(r.bytes, "198.51.100.1", 1);
    // Byte 8 is the first of the transaction id, so everything else in this answer is valid.
    m[8] ^= 0xff;
    return std::vector<Bytes>{m};
  });
  std::vector<vexlin_holepunch_stun_server_t> list = {{kLoopback, live[0].port()}};
  for (int i = 1; i < 5; i++) {
    // The mapped ports are 50001 to 50004. With the first server refused, these are exactly the
    // four answers needed, so the result is the last port with nothing projected.
    live[i].set_mapped("198.51.100.1", static_cast<uint16_t>(50000 + i));
    list.push_back({kLoopback, live[i].port()});
  }
  ASSERT_TRUE(vexlin_stun_port_allocation_test(&log, addr, &port, &increment, &random, list.data(), list.size(), &sock));
  EXPECT_TRUE(lines.has("invalid transaction ID"));
  EXPECT_EQ(port, 50004);
  EXPECT_EQ(increment, 1);
}

TEST_F(StunAllocation, EmptyListStartsWithTheBuiltInPort3478Entry) {
  // Entry 0 keeps its place through the shuffle; the other entries all reach live[1].
  vexlin_stun_servers[0] = {kLoopback, live[0].port()};
  for (int i = 1; i < VEXLIN_STUN_BUILTIN_SERVERS; i++) vexlin_stun_servers[i] = {kLoopback, live[1].port()};
  live[0].set_mapped("198.51.100.1", 7000);
  uint16_t next = 7100;
  // The responder holds a reference to next, which must stay in scope while the server answers.
  // Each request gets a port 100 higher: 7100, 7200, 7300.
  live[1].set_responder([&next](const stunpeer::Request &r) {
    Bytes m = stunpeer::success(r.bytes, "198.51.100.1", next);
    next = static_cast<uint16_t>(next + 100);
    return std::vector<Bytes>{m};
  });
  ASSERT_TRUE(vexlin_stun_port_allocation_test(&log, addr, &port, &increment, &random, nullptr, 0, &sock));
  EXPECT_EQ(live[0].requests().size(), 1u);
  EXPECT_EQ(live[1].requests().size(), 3u);
  // Entry 0 answers 7000, so asking it first gives three steps of 100. Asked second, it would make
  // the first two steps -100 and 200.
  EXPECT_EQ(increment, 100) << "the first answer came from entry 0";
  EXPECT_EQ(port, 7300);
}

TEST_F(StunAllocation, NobodyAnswers) {
  // The silent servers are asked one after another and each query runs into the receive limit, so
  // the clock has to keep moving until the last one.
  ClockTicker ticker(50'000);
  EXPECT_FALSE(run({{nullptr, 0}}));
  EXPECT_TRUE(lines.has("Failed to get external address from any STUN server."));
  EXPECT_EQ(silent.requests().size(), 12u) << "the list, then all 11 built-in entries";
  EXPECT_EQ(increment, -1) << "nothing written";
}

TEST_F(StunAllocation, ClosedSocketEndsTheTest) {
  close(sock);
  sock = socket(AF_INET, SOCK_STREAM, 0);
  // The send to the first server fails and closes the socket. With nothing left to send from,
  // neither the second list entry nor the built-in table may be tried, which the empty request
  // lists below confirm.
  EXPECT_FALSE(run({{"198.51.100.1", 1}, {"198.51.100.1", 2}}));
  EXPECT_EQ(sock, VEXLIN_INVALID_SOCKET);
  EXPECT_TRUE(live[1].requests().empty());
  EXPECT_TRUE(silent.requests().empty());
}

// ---- Server lists ----

TEST(StunLists, ParsesHostPortLines) {
  Captured lines;
  vexlin_log_t log;
  vexlin_log_init(&log, VEXLIN_LOG_ALL, Captured::cb, &lines);
  vexlin_holepunch_stun_server_t list[VEXLIN_HOLEPUNCH_STUN_SERVERS_MAX] = {};
  size_t count = 0;
  // The empty line at the end is skipped and is not an error.
  std::string body = "stun.a.test:3478\nstun.b.test:19302\n\n";
  ASSERT_EQ(vexlin_stun_parse_server_list(&log, body.data(), body.size(), list, &count), VEXLIN_ERR_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_STREQ(list[0].host, "stun.a.test");
  EXPECT_EQ(list[1].port, 19302);
  // The list owns the host strings once it is parsed, so it has to be freed before the same array
  // is filled again.
  vexlin_stun_free_server_list(list, &count);

  body.clear();
  // Twelve valid lines, h0:1000 to h11:1011. The two beyond the limit are dropped without turning
  // the result into an error.
  for (int i = 0; i < 12; i++) body += "h" + std::to_string(i) + ":" + std::to_string(1000 + i) + "\n";
  ASSERT_EQ(vexlin_stun_parse_server_list(&log, body.data(), body.size(), list, &count), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(count, 10u) << "at most 10 entries";
  vexlin_stun_free_server_list(list, &count);

  struct Bad {
    std::string body;
    // Parsing stops at the first bad line and keeps what came before it: in "a:1, noport, b:2"
    // only a is kept, although b:2 is valid.
    size_t kept;
    const char *line;
  } bad[] = {
      {"a:1\nnoport\nb:2\n", 1, "Problem reading stun server list host"},
      {"a:1\n:3478\n", 1, "Problem reading stun server list host"},
      {"a:1\nb:\n", 1, "Problem reading stun server list port"},
      {"a:1\nb:99999\n", 1, "Problem reading stun server list port"},
      {"a:x1\n", 0, "Problem reading stun server list port"},
  };
  for (const auto &b : bad) {
    SCOPED_TRACE(b.body);
    lines.lines.clear();
    EXPECT_EQ(vexlin_stun_parse_server_list(&log, b.body.data(), b.body.size(), list, &count), VEXLIN_ERR_INVALID_DATA);
    EXPECT_EQ(count, b.kept);
    EXPECT_TRUE(lines.has(b.line));
    // Needed after a failed parse too, because the entries kept from before the bad line still
    // hold their hosts.
    vexlin_stun_free_server_list(list, &count);
  }
}

TEST(StunLists, ParsesBracketedIpv6Lines) {
  Captured lines;
  vexlin_log_t log;
  vexlin_log_init(&log, VEXLIN_LOG_ALL, Captured::cb, &lines);
  vexlin_holepunch_stun_server_t list[VEXLIN_HOLEPUNCH_STUN_SERVERS_MAX] = {};
  size_t count = 0;
  // The address itself contains colons, so the brackets mark where the host ends; they are not
  // part of the stored host. The third line has no port, which fails the call but leaves the two
  // entries before it usable.
  std::string body = "[2001:db8::1]:3478\n[fd00:1:2:3:4:5:6:7]:19302\n[2001:db8::2]\n";
  EXPECT_EQ(vexlin_stun_parse_server_list_ipv6(&log, body.data(), body.size(), list, &count), VEXLIN_ERR_INVALID_DATA);
  ASSERT_EQ(count, 2u);
  EXPECT_STREQ(list[0].host, "2001:db8::1");
  EXPECT_EQ(list[0].port, 3478);
  EXPECT_STREQ(list[1].host, "fd00:1:2:3:4:5:6:7");
  EXPECT_EQ(list[1].port, 19302);
  vexlin_stun_free_server_list(list, &count);
  // Without the closing bracket the end of the host cannot be found, so the line is refused as a
  // bad host.
  body = "[2001:db8::1\n";
  EXPECT_EQ(vexlin_stun_parse_server_list_ipv6(&log, body.data(), body.size(), list, &count), VEXLIN_ERR_INVALID_DATA);
  EXPECT_TRUE(lines.has("Problem reading stun server list host"));
  EXPECT_EQ(count, 0u);
}

TEST(StunLists, FetchesBothListsOverHttps) {
  fakewebapi::FakeWebApi web;
  ASSERT_TRUE(web.start());
  // Starts from the current settings and replaces only the CA file, so the HTTPS client accepts
  // the certificate of the local server.
  vexlin_holepunch_web_config_t c = vexlin_holepunch_get_web_config();
  c.ca_file = web.ca_file();
  vexlin_holepunch_set_web_config(&c);
  web.set_handler([](const fakewebapi::Request &r) {
    if (r.path == "/v4.txt") return fakewebapi::Response{200, "stun.x.test:3478\nstun.y.test:19305\n", "text/plain"};
    if (r.path == "/v6.txt") return fakewebapi::Response{200, "[2001:db8::5]:3478\n", "text/plain"};
    return fakewebapi::Response{404, "", "text/plain"};
  });
  vexlin_holepunch_set_stun_list_urls((web.base_url() + "/v4.txt").c_str(), (web.base_url() + "/v6.txt").c_str());

  Captured lines;
  vexlin_log_t log;
  vexlin_log_init(&log, VEXLIN_LOG_ALL, Captured::cb, &lines);
  vexlin_holepunch_session_t session{};
  session.log = &log;
  vexlin_holepunch_fetch_stun_server_lists(&session);
  // Asserted, not just expected, because the next lines read entry 1.
  ASSERT_EQ(session.num_stun_servers, 2u);
  EXPECT_STREQ(session.stun_server_list[1].host, "stun.y.test");
  EXPECT_EQ(session.stun_server_list[1].port, 19305);
  ASSERT_EQ(session.num_stun_servers_ipv6, 1u);
  EXPECT_STREQ(session.stun_server_list_ipv6[0].host, "2001:db8::5");
  auto reqs = web.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].header("Authorization"), "") << "no other headers";

  // An error status is only a warning; the IPv4 list stays as read.
  vexlin_holepunch_set_stun_list_urls((web.base_url() + "/v4.txt").c_str(), (web.base_url() + "/gone").c_str());
  // Runs on a session whose lists are already filled. The new result replaces the old one: the
  // IPv4 count is 2 again and not 4, and the IPv6 entry from the first fetch is gone after the
  // 404.
  vexlin_holepunch_fetch_stun_server_lists(&session);
  EXPECT_EQ(session.num_stun_servers, 2u);
  EXPECT_EQ(session.num_stun_servers_ipv6, 0u);
  EXPECT_TRUE(lines.has("Getting IPV6 stun servers from " + web.base_url() + "/gone failed with HTTP code 404"));
  EXPECT_TRUE(lines.has("Getting stun servers returned error"));
  vexlin_stun_free_server_list(session.stun_server_list, &session.num_stun_servers);
  // The list addresses and the web configuration are not tied to the session, so they are reset
  // here before the local server stops and other tests run.
  vexlin_holepunch_set_stun_list_urls(nullptr, nullptr);
  vexlin_holepunch_set_web_config(nullptr);
  web.stop();
}

}  // namespace
