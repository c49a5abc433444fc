// The candidate offer against our loopback STUN server and fake web API: the sockets, the
// OFFER message and its candidate lists, the second offer of a session, STUN failure; and
// the list shapes, guessed ports and local address choice on their own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "clock_ticker.h"
#include "igd.h"
#include "punch_fixture.h"

using punchtest::local_port;

namespace {

class Offer : public punchtest::PunchSession {};

TEST_F(Offer, NatThatKeepsPortsGivesStaticAndLocal) {
  ASSERT_EQ(vexlin_holepunch_session_create_offer(session), VEXLIN_ERR_SUCCESS);
  ASSERT_NE(session->ipv4_sock, VEXLIN_INVALID_SOCKET);
  EXPECT_EQ(session->ipv6_sock, VEXLIN_INVALID_SOCKET) << "the console takes no IPv6";
  EXPECT_TRUE(fcntl(session->ipv4_sock, F_GETFL) & O_NONBLOCK);
  const uint16_t L = local_port(session->ipv4_sock);
  EXPECT_EQ(session->upnp_ctrl_port, L);
  EXPECT_EQ(session->upnp_data_port, 0);

  auto *msg = session->our_offer_msg;
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->action, VEXLIN_HOLEPUNCH_SESSION_MESSAGE_ACTION_OFFER);
  EXPECT_EQ(msg->req_id, 1);
  EXPECT_EQ(msg->error, 0);
  ASSERT_NE(msg->conn_request, nullptr);
  EXPECT_EQ(msg->conn_request->sid, session->sid_local);
  EXPECT_EQ(msg->conn_request->peer_sid, 0u);
  EXPECT_EQ(msg->conn_request->nat_type, 2);
  EXPECT_EQ(memcmp(msg->conn_request->local_hashed_id, session->hashed_id_local, 20), 0);

  std::vector<platform::Adapter> adapters;
  int err = 0;
  ASSERT_TRUE(platform::adapters_list(&adapters, &err));
  const std::string local = vexlin_holepunch_pick_local_address(adapters);
  auto list = offered();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].type, VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC);
  EXPECT_STREQ(list[0].addr, "127.0.0.1");
  EXPECT_EQ(list[0].port, L);
  EXPECT_STREQ(list[0].addr_mapped, "0.0.0.0");
  EXPECT_EQ(list[0].port_mapped, 0);
  EXPECT_EQ(list[1].type, VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_LOCAL);
  EXPECT_EQ(list[1].addr, local);
  EXPECT_EQ(list[1].port, L);
  EXPECT_STREQ(session->client_local_ip, local.c_str());
  ASSERT_NE(session->local_candidate, nullptr);
  ASSERT_NE(session->external_candidate, nullptr);
  EXPECT_EQ(session->local_candidate->type, VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_LOCAL);
  EXPECT_EQ(session->external_candidate->type, VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC);

  EXPECT_EQ(session->stun_allocation_increment, 0);
  EXPECT_FALSE(session->stun_random_allocation);
  EXPECT_EQ(stun.requests().size(), 4u) << "the allocation test asks four servers";
  EXPECT_EQ(session->num_stun_servers, 4u);
  timeval tv{};
  socklen_t len = sizeof tv;
  getsockopt(session->ipv4_sock, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
  EXPECT_EQ(tv.tv_sec, 0) << "the STUN receive limit is removed";
}

TEST_F(Offer, SecondOfferTakesTheDataPortAndMeasuresNoMore) {
  ASSERT_EQ(vexlin_holepunch_session_create_offer(session), VEXLIN_ERR_SUCCESS);
  const uint16_t first = session->upnp_ctrl_port;
  const size_t list_fetches = web.request_count("GET", "/stun/v4.txt");
  ASSERT_EQ(vexlin_holepunch_session_create_offer(session), VEXLIN_ERR_SUCCESS);
  EXPECT_TRUE(lines.has("Overwriting previously unsent offer message. Make sure you're punching the control hole "
                        "before the data hole!"));
  EXPECT_TRUE(lines.has("Overwriting previously unused message."));
  EXPECT_EQ(session->upnp_ctrl_port, first);
  EXPECT_EQ(session->upnp_data_port, local_port(session->ipv4_sock));
  EXPECT_EQ(session->our_offer_msg->req_id, 2);
  EXPECT_EQ(web.request_count("GET", "/stun/v4.txt"), list_fetches) << "lists are fetched for the first offer only";
  EXPECT_EQ(stun.requests().size(), 5u) << "one query for a later offer";
}

TEST_F(Offer, StepsOfAPortChangingNatAreOffered) {
  uint16_t next = 40000;
  stun.set_responder([&next](const stunpeer::Request &r) {
    auto m = stunpeer::success(r.bytes, "198.51.100.1", next);
    next = static_cast<uint16_t>(next + 2);
    return std::vector<stunpeer::Bytes>{m};
  });
  ASSERT_EQ(vexlin_holepunch_session_create_offer(session), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(session->stun_allocation_increment, 2);
  auto list = offered();
  ASSERT_EQ(list.size(), 10u);
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(list[i].type, VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_STUN);
    EXPECT_STREQ(list[i].addr, "198.51.100.1");
    EXPECT_EQ(list[i].port, 40006 + 2 * (i + 1));
  }
  EXPECT_EQ(list[8].type, VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC);
  EXPECT_STREQ(list[8].addr, "198.51.100.1");
  EXPECT_EQ(list[8].port, local_port(session->ipv4_sock));
  EXPECT_STREQ(session->external_candidate->addr, "198.51.100.1");
  EXPECT_EQ(session->external_candidate->port, 40008);
}

TEST_F(Offer, NoStunAnswerFailsAndClosesTheSockets) {
  stun.set_silent(true);
  ClockTicker ticker(50'000);
  EXPECT_EQ(vexlin_holepunch_session_create_offer(session), VEXLIN_ERR_UNKNOWN);
  EXPECT_TRUE(lines.has("holepunch_session_create_offer: Could not get remote address from STUN"));
  EXPECT_TRUE(lines.has("holepunch_session_create_offer: Could not get remote address"));
  EXPECT_EQ(session->ipv4_sock, VEXLIN_INVALID_SOCKET);
  EXPECT_EQ(session->ipv6_sock, VEXLIN_INVALID_SOCKET);
  EXPECT_EQ(session->our_offer_msg, nullptr);
  EXPECT_EQ(session->local_candidate, nullptr);
  EXPECT_EQ(session->stun_allocation_increment, -1) << "the next offer measures again";
}

// ---- UPnP, against our gateway on loopback ----

class OfferUpnp : public punchtest::PunchSession {
 protected:
  void SetUp() override {
    PunchSession::SetUp();
    ASSERT_TRUE(gateway.start());
    vexlin_holepunch_set_upnp_discovery("127.0.0.1", gateway.ssdp_socket_path().c_str());
  }
  void TearDown() override {
    PunchSession::TearDown();
    vexlin_holepunch_set_upnp_discovery(nullptr, nullptr);
    gateway.stop();
  }
  const igdpeer::SoapCall *call(const std::string &action) {
    calls = gateway.calls();
    for (const auto &c : calls)
      if (c.action == action) return &c;
    return nullptr;
  }
  igdpeer::Gateway gateway;
  std::vector<igdpeer::SoapCall> calls;
};

TEST_F(OfferUpnp, GatewayMapsThePortAndNoStunIsAsked) {
  ASSERT_EQ(vexlin_holepunch_upnp_discover(session), VEXLIN_ERR_SUCCESS);
  ASSERT_EQ(session->gateway_status, VEXLIN_HOLEPUNCH_GATEWAY_STATUS_FOUND);
  EXPECT_STREQ(session->upnp_gateway_lan_addr, "127.0.0.1");
  ASSERT_EQ(vexlin_holepunch_session_create_offer(session), VEXLIN_ERR_SUCCESS);
  const uint16_t L = local_port(session->ipv4_sock);
  auto list = offered();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].type, VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC);
  EXPECT_STREQ(list[0].addr, "1.2.3.4");
  EXPECT_EQ(list[0].port, L);
  EXPECT_EQ(list[1].type, VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_LOCAL);
  EXPECT_STREQ(list[1].addr, "127.0.0.1");
  EXPECT_EQ(list[1].port, L);
  EXPECT_STREQ(session->client_local_ip, "127.0.0.1");
  EXPECT_TRUE(stun.requests().empty()) << "no STUN query with a mapped port";
  EXPECT_EQ(web.request_count("GET", "/stun/v4.txt"), 0u);
  EXPECT_EQ(session->stun_allocation_increment, -1) << "the next offer measures";
  EXPECT_TRUE(lines.has("holepunch_session_create_offer: Added local UPNP port mapping to port " + std::to_string(L)));

  const igdpeer::SoapCall *add = call("AddPortMapping");
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add->args.at("NewExternalPort"), std::to_string(L));
  EXPECT_EQ(add->args.at("NewInternalPort"), std::to_string(L));
  EXPECT_EQ(add->args.at("NewInternalClient"), "127.0.0.1");
  EXPECT_EQ(add->args.at("NewProtocol"), "UDP");
  EXPECT_EQ(add->args.at("NewPortMappingDescription"), "Vexlin Streaming");
  EXPECT_EQ(add->args.at("NewLeaseDuration"), "0");
  EXPECT_EQ(add->args.at("NewRemoteHost"), "");

  // Leaving the session removes the mapping.
  vexlin_holepunch_session_fini(session);
  free(session);
  session = vexlin_holepunch_session_init("token", &log);
  const igdpeer::SoapCall *del = call("DeletePortMapping");
  ASSERT_NE(del, nullptr);
  EXPECT_EQ(del->args.at("NewExternalPort"), std::to_string(L));
  EXPECT_EQ(del->args.at("NewProtocol"), "UDP");
  EXPECT_TRUE(lines.has("Deleted UPNP local port ctrl mapping"));
}

TEST_F(OfferUpnp, GatewayFailuresFallBackToStun) {
  struct Case {
    const char *name;
    int add_error, ip_error;
    const char *line;
  } cases[] = {
      {"mapping refused", 718, 0, "holepunch_session_create_offer: Adding upnp port mapping failed"},
      {"no external address", 0, 501, "UPNP error getting external IP Address: "},
  };
  size_t stun_queries = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    gateway.set_add_error(c.add_error);
    gateway.set_external_ip_error(0);
    ASSERT_EQ(vexlin_holepunch_upnp_discover(session), VEXLIN_ERR_SUCCESS);
    ASSERT_EQ(session->gateway_status, VEXLIN_HOLEPUNCH_GATEWAY_STATUS_FOUND);
    // The discovery asks for the external address too; only the offer's request fails.
    gateway.set_external_ip_error(c.ip_error);
    session->stun_allocation_increment = -1;
    ASSERT_EQ(vexlin_holepunch_session_create_offer(session), VEXLIN_ERR_SUCCESS);
    EXPECT_TRUE(lines.has(c.line));
    EXPECT_GT(stun.requests().size(), stun_queries) << "STUN stands in";
    stun_queries = stun.requests().size();
    auto list = offered();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_STREQ(list[0].addr, "127.0.0.1") << "what our STUN server saw";
    EXPECT_STREQ(list[1].addr, "127.0.0.1") << "the gateway's view of our LAN address";
    EXPECT_STREQ(session->client_local_ip, "127.0.0.1");
    vexlin_holepunch_session_message_free(session->our_offer_msg);
    session->our_offer_msg = nullptr;
    free(session->local_candidate);
    free(session->external_candidate);
    session->local_candidate = session->external_candidate = nullptr;
  }
}

TEST_F(OfferUpnp, OnlyAConnectedInternetGatewayCounts) {
  struct Case {
    const char *name;
    bool igd, connected;
  } cases[] = {{"not a gateway", false, true}, {"gateway not connected", true, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    lines.lines.clear();
    gateway.set_igd(c.igd);
    gateway.set_connected(c.connected);
    ASSERT_EQ(vexlin_holepunch_upnp_discover(session), VEXLIN_ERR_SUCCESS);
    EXPECT_EQ(session->gateway_status, VEXLIN_HOLEPUNCH_GATEWAY_STATUS_NOT_FOUND);
    EXPECT_TRUE(lines.has("Failed to discover internet gateway via UPnP: err="));
    EXPECT_EQ(session->upnp_urls, nullptr);
    EXPECT_EQ(session->upnp_data, nullptr);
  }
}

// ---- Steps on their own ----

std::vector<uint16_t> ports(const std::vector<vexlin_holepunch_candidate_t> &list) {
  std::vector<uint16_t> out;
  for (const auto &c : list) out.push_back(c.port);
  return out;
}

TEST(OfferLists, ShapesByIncrementAndFlags) {
  vexlin_log_t log;
  punchtest::LogLines lines;
  vexlin_log_init(&log, VEXLIN_LOG_ALL, punchtest::LogLines::cb, &lines);
  struct Case {
    const char *name;
    uint16_t S, L;
    int32_t I;
    bool random, force;
    int G;
    std::vector<uint16_t> ports;  // whole list, STATIC and LOCAL last
    int32_t I_after;
    bool random_after;
  } cases[] = {
      {"keeps ports", 5000, 5000, 0, false, false, 75, {5000, 5000}, 0, false},
      {"rewrites ports", 6000, 5000, 0, false, false, 75, {6000, 5000, 5000}, 0, false},
      {"rewrites ports, forced", 6000, 5000, 0, false, true, 4, {6000, 6001, 5999, 6002, 5000, 5000}, 1, true},
      {"steps", 6000, 5000, 3, false, false, 75, {6003, 6006, 6009, 6012, 6015, 6018, 6021, 6024, 5000, 5000}, 3, false},
      {"steps down below 1024", 1030, 5000, -4, false, false, 75, {1026, 65533, 65529, 65525, 65521, 65517, 65513, 65509, 5000, 5000}, -4, false},
      {"steps past 65535", 65530, 5000, 3, false, false, 75, {65533, 1025, 1028, 1031, 1034, 1037, 1040, 1043, 5000, 5000}, 3, false},
      {"random guesses", 1024, 5000, 1, true, false, 5, {1024, 1025, 65534, 1026, 65533, 5000, 5000}, 1, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    int32_t I = c.I;
    bool random = c.random;
    auto list = vexlin_holepunch_stun_candidates(&log, "203.0.113.1", c.S, "192.168.1.5", c.L, &I, &random, c.force, c.G);
    EXPECT_EQ(ports(list), c.ports);
    EXPECT_EQ(I, c.I_after);
    EXPECT_EQ(random, c.random_after);
    ASSERT_GE(list.size(), 2u);
    EXPECT_EQ(list[list.size() - 2].type, VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC);
    EXPECT_STREQ(list[list.size() - 2].addr, "203.0.113.1");
    EXPECT_EQ(list.back().type, VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_LOCAL);
    EXPECT_STREQ(list.back().addr, "192.168.1.5");
    for (const auto &cand : list) {
      EXPECT_STREQ(cand.addr_mapped, "0.0.0.0");
      EXPECT_EQ(cand.port_mapped, 0);
    }
  }
  EXPECT_TRUE(lines.has("Port rewriting NAT detected (local_port 5000 != stun_port 6000 with increment 0), forcing "
                        "random allocation with 4 guesses"));
  EXPECT_TRUE(lines.has("Initiating random allocation guesses with 5 guesses"));
}

TEST(OfferLists, SeventyFiveGuessesAroundTheStunPort) {
  vexlin_log_t log;
  vexlin_log_init(&log, 0, nullptr, nullptr);
  int32_t I = 7;
  bool random = true;
  auto list = vexlin_holepunch_stun_candidates(&log, "203.0.113.1", 40000, "10.0.0.2", 50000, &I, &random, false, 75);
  ASSERT_EQ(list.size(), 77u);
  const std::vector<uint16_t> all = ports(list);
  EXPECT_EQ(std::vector<uint16_t>(all.begin(), all.begin() + 5), (std::vector<uint16_t>{40000, 40001, 39999, 40002, 39998}));
  EXPECT_EQ(list[74].port, 40000 - 37);
  // Guesses near the ends of the port range fold back into it.
  EXPECT_EQ(vexlin_holepunch_guessed_port(1000, 0), 1000 + 64511);
  EXPECT_EQ(vexlin_holepunch_guessed_port(65535, 1), 65536 - 16384);
  EXPECT_EQ(vexlin_holepunch_guessed_port(1024, 2), 65534);
}

TEST(OfferLocalAddress, PicksAsTheAdapterScanSays) {
  using platform::Adapter;
  using platform::AdapterKind;
  struct Case {
    const char *name;
    std::vector<Adapter> adapters;
    const char *expected;
  } cases[] = {
      {"ethernet listed before wireless",
       {{"eth", AdapterKind::Ethernet, {"192.168.1.10"}}, {"wlan", AdapterKind::Wireless, {"192.168.1.20", "10.0.0.1"}}},
       "192.168.1.20"},
      {"wireless ends the scan",
       {{"wlan", AdapterKind::Wireless, {"10.0.0.1"}}, {"eth", AdapterKind::Ethernet, {"192.168.1.10"}}},
       "10.0.0.1"},
      {"a later ethernet adapter replaces an earlier one",
       {{"eth0", AdapterKind::Ethernet, {"192.168.1.10", "192.168.1.11"}}, {"eth1", AdapterKind::Ethernet, {"172.16.0.5"}}},
       "172.16.0.5"},
      {"empty and unspecified addresses and other kinds don't count",
       {{"lo", AdapterKind::Other, {"127.0.0.1"}},
        {"eth0", AdapterKind::Ethernet, {"", "0.0.0.0", "192.168.7.7"}},
        {"tun", AdapterKind::Other, {"10.8.0.1"}}},
       "192.168.7.7"},
      {"nothing usable", {{"lo", AdapterKind::Other, {"127.0.0.1"}}, {"eth0", AdapterKind::Ethernet, {"0.0.0.0"}}}, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vexlin_holepunch_pick_local_address(c.adapters), c.expected);
  }
}

}  // namespace
