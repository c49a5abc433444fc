// Hole punching between our session and the console's side of our own on loopback: the
// message exchange through the fake web API, the 88-byte probes both ways, the choice of a
// candidate and the errors around it. Waits of seconds run on the test clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <unistd.h>

#include "clock_ticker.h"
#include "punch_fixture.h"

using punchtest::local_port;

namespace {

uint16_t peer_port(int fd, std::string *addr) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) return 0;
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
  *addr = text;
  return ntohs(sa.sin_port);
}

class Punch : public punchtest::PunchSession {
 protected:
  uint32_t state() {
    vexlin_mutex_lock(&session->state_mutex);
    uint32_t s = session->state;
    vexlin_mutex_unlock(&session->state_mutex);
    return s;
  }
  // Offer, the console's OFFER, punch.
  VexlinErrorCode offer_and_punch(VexlinHolepunchPortType type, int console_req_id,
                                  std::vector<consolepunch::Candidate> console = {}) {
    EXPECT_EQ(vexlin_holepunch_session_create_offer(session), VEXLIN_ERR_SUCCESS);
    client_port = session->ipv4_sock != VEXLIN_INVALID_SOCKET ? local_port(session->ipv4_sock) : 0;
    signal->send_offer(console.empty() ? console_at_probe() : console, console_req_id);
    return vexlin_holepunch_session_punch_hole(session, type);
  }
  uint16_t client_port = 0;
};

TEST_F(Punch, ControlThenDataOverLoopback) {
  ASSERT_EQ(offer_and_punch(VEXLIN_HOLEPUNCH_PORT_CTRL, 7), VEXLIN_ERR_SUCCESS);
  const uint16_t ctrl_client_port = client_port;
  EXPECT_TRUE(state() & VEXLIN_HOLEPUNCH_SESSION_STATE_CTRL_OFFER_RECEIVED);
  EXPECT_TRUE(state() & VEXLIN_HOLEPUNCH_SESSION_STATE_CTRL_ESTABLISHED);
  ASSERT_NE(session->ctrl_sock, VEXLIN_INVALID_SOCKET);
  std::string peer;
  EXPECT_EQ(peer_port(session->ctrl_sock, &peer), probe.port());
  EXPECT_EQ(peer, "127.0.0.1");
  EXPECT_EQ(local_port(session->ctrl_sock), ctrl_client_port) << "the offer's socket was punched";
  char ps_ip[VEXLIN_HOLEPUNCH_ADDR_SIZE];
  vexlin_get_ps_selected_addr(session, ps_ip);
  EXPECT_STREQ(ps_ip, "127.0.0.1");
  EXPECT_EQ(vexlin_get_ps_ctrl_port(session), probe.port());
  EXPECT_EQ(session->sid_console, consolepunch::kConsoleSid);
  EXPECT_EQ(memcmp(session->hashed_id_console, consolepunch::kConsoleHashedId, 20), 0);
  EXPECT_EQ(session->our_offer_msg, nullptr);
  EXPECT_EQ(session->local_candidate, nullptr);
  EXPECT_EQ(session->ipv4_sock, VEXLIN_INVALID_SOCKET) << "the punched socket moved to the control slot";

  // What the console heard: RESULT for its OFFER, our OFFER, our ACCEPT, RESULT for its ACCEPT.
  auto msgs = signal->messages();
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0].action, "RESULT");
  EXPECT_EQ(msgs[0].req_id, 7);
  EXPECT_NE(msgs[0].json.find("\"connRequest\":{}"), std::string::npos);
  EXPECT_EQ(msgs[1].action, "OFFER");
  ASSERT_EQ(msgs[1].candidates.size(), 2u);
  EXPECT_EQ(msgs[1].candidates[0].type, "STATIC");
  EXPECT_EQ(msgs[1].candidates[0].port, ctrl_client_port);
  EXPECT_EQ(msgs[2].action, "ACCEPT");
  EXPECT_EQ(msgs[2].req_id, msgs[1].req_id + 1);
  ASSERT_EQ(msgs[2].candidates.size(), 1u);
  EXPECT_EQ(msgs[2].candidates[0].type, "STATIC");
  EXPECT_EQ(msgs[2].candidates[0].addr, "127.0.0.1");
  EXPECT_EQ(msgs[2].candidates[0].port, probe.port());
  EXPECT_EQ(msgs[2].candidates[0].mapped_addr, "127.0.0.1") << "our external candidate";
  EXPECT_EQ(msgs[2].candidates[0].mapped_port, ctrl_client_port);
  EXPECT_NE(msgs[2].json.find("\"natType\":0"), std::string::npos);
  EXPECT_NE(msgs[2].json.find("\"sid\":" + std::to_string(session->sid_local) +
                              ",\"peerSid\":" + std::to_string(consolepunch::kConsoleSid)),
            std::string::npos);
  EXPECT_NE(msgs[2].json.find("\"localHashedId\":\"\""), std::string::npos);
  EXPECT_EQ(msgs[3].action, "RESULT");
  EXPECT_EQ(msgs[3].req_id, 100);

  // Our probes, byte by byte, and our answers to the console's probes.
  std::vector<consolepunch::Datagram> requests;
  for (const auto &d : probe.received())
    if (d.bytes.size() == 88 && d.bytes[0] == 0x06) requests.push_back(d);
  ASSERT_FALSE(requests.empty());
  for (const auto &d : requests) {
    const uint8_t *b = d.bytes.data();
    EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{0x06, 0, 0, 0}));
    EXPECT_EQ(memcmp(b + 4, session->hashed_id_local, 20), 0);
    EXPECT_EQ(memcmp(b + 36, consolepunch::kConsoleHashedId, 20), 0);
    EXPECT_EQ(b[68] << 8 | b[69], session->sid_local);
    EXPECT_EQ(b[70] << 8 | b[71], consolepunch::kConsoleSid);
    for (size_t z : {24, 35, 56, 67, 72, 73, 74, 80, 81, 82, 83, 84, 85, 86, 87}) EXPECT_EQ(b[z], 0) << "offset " << z;
    EXPECT_EQ(memcmp(b + 75, requests[0].bytes.data() + 75, 5), 0) << "one request id per punch";
  }
  EXPECT_TRUE(probe.responses_name_us()) << "our responses name the console's address and port";

  const size_t ctrl_requests = requests.size();
  ASSERT_EQ(offer_and_punch(VEXLIN_HOLEPUNCH_PORT_DATA, 8), VEXLIN_ERR_SUCCESS);
  EXPECT_TRUE(state() & VEXLIN_HOLEPUNCH_SESSION_STATE_DATA_OFFER_RECEIVED);
  EXPECT_TRUE(state() & VEXLIN_HOLEPUNCH_SESSION_STATE_DATA_ESTABLISHED);
  ASSERT_NE(session->data_sock, VEXLIN_INVALID_SOCKET);
  EXPECT_EQ(peer_port(session->data_sock, &peer), probe.port());
  EXPECT_FALSE(lines.has("Overwriting previously")) << "the control punch used up its offer";
  EXPECT_EQ(session->upnp_data_port, client_port);
  size_t all_requests = 0;
  for (const auto &d : probe.received()) all_requests += d.bytes.size() == 88 && d.bytes[0] == 0x06;
  EXPECT_GT(all_requests, ctrl_requests);
  msgs = signal->messages();
  ASSERT_EQ(msgs.size(), 8u);
  EXPECT_EQ(msgs[4].req_id, 8);
}

TEST_F(Punch, OutOfOrderCallsFailAtOnce) {
  EXPECT_EQ(vexlin_holepunch_session_punch_hole(session, VEXLIN_HOLEPUNCH_PORT_DATA), VEXLIN_ERR_UNKNOWN);
  EXPECT_TRUE(lines.has("vexlin_holepunch_session_punch_holes: Control port not open yet."));
  vexlin_holepunch_session_t *fresh = vexlin_holepunch_session_init("token", &log);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(vexlin_holepunch_session_punch_hole(fresh, VEXLIN_HOLEPUNCH_PORT_CTRL), VEXLIN_ERR_UNKNOWN);
  EXPECT_TRUE(lines.has("vexlin_holepunch_session_punch_holes: customData1 not received yet."));
  vexlin_holepunch_session_fini(fresh);
  free(fresh);
  // With custom data but no prepared offer there is no socket to punch with.
  EXPECT_EQ(vexlin_holepunch_session_punch_hole(session, VEXLIN_HOLEPUNCH_PORT_CTRL), VEXLIN_ERR_UNKNOWN);
  EXPECT_TRUE(web.requests().empty());
}

TEST_F(Punch, WrongIdsAreLoggedAndTheRightOnesStillCount) {
  probe.set_wrong_id_first(true);
  signal->set_result_id(999);
  ASSERT_EQ(offer_and_punch(VEXLIN_HOLEPUNCH_PORT_CTRL, 7), VEXLIN_ERR_SUCCESS);
  EXPECT_TRUE(lines.has("wait_for_session_message_ack: Got ACK for unexpected request ID 999"));
  EXPECT_TRUE(lines.has("check_candidates: Received response with unexpected request ID from 127.0.0.1:" +
                        std::to_string(probe.port())));
  EXPECT_TRUE(lines.has("check_candidates: Request ID expected:"));
  std::string peer;
  EXPECT_EQ(peer_port(session->ctrl_sock, &peer), probe.port());
}

TEST_F(Punch, SilentConsoleTimesOutAfterTwentyResends) {
  probe.set_answer(false);
  signal->set_probe_count(0);
  ClockTicker ticker(20'000);
  EXPECT_EQ(offer_and_punch(VEXLIN_HOLEPUNCH_PORT_CTRL, 7), VEXLIN_ERR_HOST_UNREACH);
  EXPECT_TRUE(lines.has("TRY 20..."));
  EXPECT_FALSE(lines.has("TRY 21..."));
  EXPECT_TRUE(lines.has("check_candidates: Waiting for candidate responses timed out"));
  EXPECT_TRUE(lines.has("vexlin_holepunch_session_punch_holes: Failed to find reachable candidate for control connection."));
  EXPECT_EQ(probe.received().size(), 21u) << "the first round and 20 resends";
  EXPECT_EQ(session->ipv4_sock, VEXLIN_INVALID_SOCKET);
  EXPECT_EQ(session->ctrl_sock, VEXLIN_INVALID_SOCKET);
  EXPECT_EQ(session->our_offer_msg, nullptr);
  EXPECT_FALSE(state() & VEXLIN_HOLEPUNCH_SESSION_STATE_CTRL_ESTABLISHED);
  EXPECT_EQ(vexlin_holepunch_session_punch_hole(session, VEXLIN_HOLEPUNCH_PORT_DATA), VEXLIN_ERR_UNKNOWN);
}

TEST_F(Punch, AfterAnsweringTheConsoleOneGraceWaitEndsTheCheck) {
  probe.set_answer(false);  // the console probes us but never answers
  signal->set_probe_count(5);
  ClockTicker ticker(2'000);
  EXPECT_EQ(offer_and_punch(VEXLIN_HOLEPUNCH_PORT_CTRL, 7), VEXLIN_ERR_HOST_UNREACH);
  EXPECT_TRUE(lines.has("Sent response to 127.0.0.1:" + std::to_string(probe.port())));
  EXPECT_FALSE(lines.has("Resending requests to all candidates")) << "the grace wait comes before any resend";
  EXPECT_TRUE(lines.has("check_candidates: Waiting for candidate responses timed out"));
}

TEST_F(Punch, BadDatagramsFromAnOfferedCandidateEndTheCheck) {
  struct Case {
    const char *name;
    consolepunch::Bytes reply;
    VexlinErrorCode rc;
    const char *line;
  } cases[] = {
      {"short", consolepunch::Bytes(60, 0x07), VEXLIN_ERR_NETWORK, "Received response of unexpected size 60 from"},
      {"long", consolepunch::Bytes(100, 0x07), VEXLIN_ERR_NETWORK, "Received response of unexpected size 100 from"},
      {"unknown type", [] {
         consolepunch::Bytes b(88, 0);
         b[0] = 0x08;
         return b;
       }(),
       VEXLIN_ERR_UNKNOWN, "Received response of unexpected type 134217728 from"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    probe.set_reply(c.reply);
    vexlin_holepunch_session_set_state(session, VEXLIN_HOLEPUNCH_SESSION_STATE_CUSTOMDATA1_RECEIVED);
    EXPECT_EQ(offer_and_punch(VEXLIN_HOLEPUNCH_PORT_CTRL, 7), c.rc);
    EXPECT_TRUE(lines.has(c.line));
    EXPECT_EQ(session->ipv4_sock, VEXLIN_INVALID_SOCKET);
    EXPECT_EQ(session->ctrl_sock, VEXLIN_INVALID_SOCKET);
  }
}

TEST_F(Punch, JunkFromStrangersCannotHoldTheCheckOpen) {
  probe.set_answer(false);
  signal->set_probe_count(0);
  ASSERT_EQ(vexlin_holepunch_session_create_offer(session), VEXLIN_ERR_SUCCESS);
  const uint16_t L = local_port(session->ipv4_sock);
  std::atomic<bool> stop{false}, flood_ran_out{false};
  std::thread flood([&] {
    std::vector<int> fds;
    for (int i = 0; i < 5; i++) fds.push_back(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(L);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    uint8_t junk[88] = {0x09};
    for (int round = 0; round < 5000 && !stop; round++) {
      for (int fd : fds) sendto(fd, junk, sizeof junk, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    flood_ran_out = !stop;
    for (int fd : fds) close(fd);
  });
  signal->send_offer(console_at_probe(), 7);
  VexlinErrorCode rc;
  {
    ClockTicker ticker(20'000);
    rc = vexlin_holepunch_session_punch_hole(session, VEXLIN_HOLEPUNCH_PORT_CTRL);
  }
  EXPECT_FALSE(flood_ran_out) << "the check ended while the junk still came";
  stop = true;
  flood.join();
  EXPECT_EQ(rc, VEXLIN_ERR_HOST_UNREACH);
  EXPECT_TRUE(lines.has("TRY 20..."));
  EXPECT_EQ(lines.count("check_candidates: Received new candidate at"), 3u);
}

TEST_F(Punch, StrangersBecomeAtMostThreeDerivedCandidates) {
  ASSERT_EQ(vexlin_holepunch_session_create_offer(session), VEXLIN_ERR_SUCCESS);
  // Four senders the console never offered probe us before the check starts.
  consolepunch::send_foreign_requests("127.0.0.1", local_port(session->ipv4_sock), 4);
  signal->send_offer(console_at_probe(), 7);
  ASSERT_EQ(vexlin_holepunch_session_punch_hole(session, VEXLIN_HOLEPUNCH_PORT_CTRL), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(lines.count("check_candidates: Received new candidate at 127.0.0.1:"), 3u);
  EXPECT_TRUE(lines.has("check_candidates: Received more than 3 extra candidates skipping this one"));
  std::string peer;
  EXPECT_EQ(peer_port(session->ctrl_sock, &peer), probe.port()) << "the console's own answer still wins";
}

TEST_F(Punch, AnswerFromAnUnofferedPortSelectsADerivedCandidate) {
  probe.set_answer_from_other(true);
  ASSERT_EQ(offer_and_punch(VEXLIN_HOLEPUNCH_PORT_CTRL, 7), VEXLIN_ERR_SUCCESS);
  std::string peer;
  EXPECT_EQ(peer_port(session->ctrl_sock, &peer), probe.alt_port());
  EXPECT_EQ(vexlin_get_ps_ctrl_port(session), probe.alt_port());
  auto msgs = signal->messages();
  ASSERT_GE(msgs.size(), 3u);
  ASSERT_EQ(msgs[2].candidates.size(), 1u);
  EXPECT_EQ(msgs[2].candidates[0].type, "DERIVED");
  EXPECT_EQ(msgs[2].candidates[0].port, probe.alt_port());
  // 127.0.0.1 isn't a private LAN address: the console reaches us at our external candidate.
  EXPECT_EQ(msgs[2].candidates[0].mapped_addr, "127.0.0.1");
  EXPECT_EQ(msgs[2].candidates[0].mapped_port, client_port);
}

TEST_F(Punch, RandomAllocationProbesFromGuessingSockets) {
  session->stun_random_allocation = true;
  vexlin_holepunch_session_set_port_guessing_socks(session, 5);
  ASSERT_EQ(offer_and_punch(VEXLIN_HOLEPUNCH_PORT_CTRL, 7), VEXLIN_ERR_SUCCESS);
  EXPECT_TRUE(lines.has("check_candidates: Opened 5 NAT probing sockets"));
  std::set<uint16_t> sources;
  for (const auto &d : probe.received())
    if (d.bytes.size() == 88 && d.bytes[0] == 0x06) sources.insert(d.from_port);
  EXPECT_EQ(sources.size(), 6u) << "the offer's socket and five guessing sockets";
  std::string peer;
  EXPECT_EQ(peer_port(session->ctrl_sock, &peer), probe.port());
}

TEST_F(Punch, CancelBeforeTheOfferIsTakenEndsThePunch) {
  ASSERT_EQ(vexlin_holepunch_session_create_offer(session), VEXLIN_ERR_SUCCESS);
  signal->send_offer(console_at_probe(), 7);
  vexlin_holepunch_main_thread_cancel(session, false);
  EXPECT_EQ(vexlin_holepunch_session_punch_hole(session, VEXLIN_HOLEPUNCH_PORT_CTRL), VEXLIN_ERR_CANCELED);
  EXPECT_TRUE(lines.has("vexlin_holepunch_session_punch_holes: canceled"));
  EXPECT_EQ(session->ipv4_sock, VEXLIN_INVALID_SOCKET);
  EXPECT_EQ(session->our_offer_msg, nullptr);
}

TEST(PunchSteps, PrivateAddresses) {
  struct Case {
    const char *addr;
    bool priv;
  } cases[] = {{"10.1.2.3", true},       {"192.168.1.20", true},  {"172.16.0.1", true}, {"172.31.255.1", true},
               {"172.32.0.1", false},    {"172.15.0.1", false},   {"100.64.0.1", false}, {"127.0.0.1", false},
               {"fd00::1", true},        {"FC00::1", true},       {"fe80::1", false},    {"2001:db8::1", false},
               {"192.169.0.1", false}};
  for (const auto &c : cases) EXPECT_EQ(vexlin_holepunch_address_is_private(c.addr), c.priv) << c.addr;
}

TEST(PunchSteps, SelectedCandidateIsMappedToTheRightOwnCandidate) {
  vexlin_holepunch_session_t session{};
  vexlin_holepunch_candidate_t local{VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_LOCAL, "192.168.1.5", "0.0.0.0", 50000, 0};
  vexlin_holepunch_candidate_t external{VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC, "203.0.113.9", "0.0.0.0", 50000, 0};
  session.local_candidate = &local;
  session.external_candidate = &external;
  struct Case {
    VexlinHolepunchCandidateType type;
    const char *addr;
    const char *mapped;
  } cases[] = {
      {VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_LOCAL, "192.168.1.9", "192.168.1.5"},
      {VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_DERIVED, "192.168.1.20", "192.168.1.5"},
      {VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_DERIVED, "fd12::7", "192.168.1.5"},
      {VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_DERIVED, "198.51.100.4", "203.0.113.9"},
      {VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC, "10.0.0.8", "203.0.113.9"},
      {VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_STUN, "198.51.100.4", "203.0.113.9"},
  };
  for (const auto &c : cases) {
    vexlin_holepunch_candidate_t sel{};
    sel.type = c.type;
    snprintf(sel.addr, sizeof sel.addr, "%s", c.addr);
    vexlin_holepunch_fill_mapped_address(&session, &sel);
    EXPECT_STREQ(sel.addr_mapped, c.mapped) << c.addr;
    EXPECT_EQ(sel.port_mapped, 50000);
  }
}

TEST(PunchSteps, ResponseXorsTheRequesterWithTheSids) {
  vexlin_holepunch_probe_ids_t ids{};
  ids.client_sid = 0x1234;
  ids.console_sid = 0xabcd;
  const uint8_t id[5] = {1, 2, 3, 4, 5};
  sockaddr_in requester{};
  requester.sin_family = AF_INET;
  requester.sin_port = htons(9296);
  inet_pton(AF_INET, "192.0.2.10", &requester.sin_addr);
  uint8_t out[88];
  vexlin_holepunch_probe_build(out, &ids, id, &requester);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0x07, 0, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(out + 75, out + 80), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  // 192.0.2.10 ^ 12 34 ab cd, 9296 (0x2450) ^ 0x1234.
  EXPECT_EQ(std::vector<uint8_t>(out + 80, out + 88),
            (std::vector<uint8_t>{0xc0 ^ 0x12, 0x00 ^ 0x34, 0x02 ^ 0xab, 0x0a ^ 0xcd, 0x24 ^ 0x12, 0x50 ^ 0x34, 0, 0}));
}

}  // namespace
