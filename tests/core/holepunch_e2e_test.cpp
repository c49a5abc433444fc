// The whole order of use of a remote-connection session against our fake web services, with
// the console's messages arriving over the push WebSocket: init, gateway search (none), create,
// offer, start, control punch, offer, data punch, fini.
#include <gtest/gtest.h>

#include <unistd.h>

#include "consolepunch.h"
#include "holepunch_fixture.h"
#include "igd.h"
#include "stunserver.h"
#include "vexlin/holepunch_offer.h"
#include "vexlin/holepunch_punch.h"
#include "remote/holepunch_internal.h"
#include "remote/stun.h"

namespace {

class HolepunchEndToEnd : public hptest::HolepunchFixture {
 protected:
  void SetUp() override {
    HolepunchFixture::SetUp();
    memcpy(saved_table, vexlin_stun_servers, sizeof saved_table);
    ASSERT_TRUE(stun.start());
    ASSERT_TRUE(silent.start());
    silent.set_silent(true);
    static char loopback[] = "127.0.0.1";
    for (auto &e : vexlin_stun_servers) e = {loopback, silent.port()};
    const std::string list = "127.0.0.1:" + std::to_string(stun.port()) + "\n";
    answer("GET", "/stun/v4.txt", 200, list + list + list + list);
    answer("GET", "/stun/v6.txt", 200, "");
    vexlin_holepunch_set_stun_list_urls((web.base_url() + "/stun/v4.txt").c_str(),
                                        (web.base_url() + "/stun/v6.txt").c_str());
    // No gateway: the search ends with nothing, on loopback only.
    ASSERT_TRUE(no_gateway.start());
    no_gateway.set_igd(false);
    vexlin_holepunch_set_upnp_discovery("127.0.0.1", no_gateway.ssdp_socket_path().c_str());
    ASSERT_TRUE(probe.start());
  }
  void TearDown() override {
    if (session) {
      for (vexlin_socket_t *s : {&session->ctrl_sock, &session->data_sock})
        if (*s != VEXLIN_INVALID_SOCKET) close(*s);
    }
    HolepunchFixture::TearDown();
    delete signal;
    probe.stop();
    no_gateway.stop();
    vexlin_holepunch_set_upnp_discovery(nullptr, nullptr);
    vexlin_holepunch_set_stun_list_urls(nullptr, nullptr);
    memcpy(vexlin_stun_servers, saved_table, sizeof saved_table);
  }
  stunpeer::StunServer stun, silent;
  igdpeer::Gateway no_gateway;
  consolepunch::Probe probe;
  consolepunch::Signal *signal = nullptr;
  vexlin_holepunch_stun_server_t saved_table[VEXLIN_STUN_BUILTIN_SERVERS];
};

TEST_F(HolepunchEndToEnd, WholeOrderOfUse) {
  make_session();
  signal = new consolepunch::Signal(session, &probe);
  signal->set_deliver([this](const std::string &n) { web.ws_send_text(n); });
  route("POST", hptest::session_path("/sessionMessage"), [this](const fakewebapi::Request &r) { return signal->handle(r); });

  ASSERT_EQ(vexlin_holepunch_upnp_discover(session), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(session->gateway_status, VEXLIN_HOLEPUNCH_GATEWAY_STATUS_NOT_FOUND);
  ASSERT_EQ(vexlin_holepunch_session_create(session), VEXLIN_ERR_SUCCESS) << lines.all();
  ASSERT_EQ(vexlin_holepunch_session_create_offer(session), VEXLIN_ERR_SUCCESS) << lines.all();
  ASSERT_EQ(vexlin_holepunch_session_start(session, duid, VEXLIN_HOLEPUNCH_CONSOLE_TYPE_GEN5), VEXLIN_ERR_SUCCESS)
      << lines.all();

  const std::vector<consolepunch::Candidate> console = {{"STATIC", "127.0.0.1", probe.port()},
                                                        {"LOCAL", "127.0.0.1", static_cast<uint16_t>(probe.port() + 1)}};
  signal->send_offer(console, 11);
  ASSERT_EQ(vexlin_holepunch_session_punch_hole(session, VEXLIN_HOLEPUNCH_PORT_CTRL), VEXLIN_ERR_SUCCESS) << lines.all();
  ASSERT_EQ(vexlin_holepunch_session_create_offer(session), VEXLIN_ERR_SUCCESS);
  signal->send_offer(console, 12);
  ASSERT_EQ(vexlin_holepunch_session_punch_hole(session, VEXLIN_HOLEPUNCH_PORT_DATA), VEXLIN_ERR_SUCCESS) << lines.all();

  EXPECT_TRUE(state() & VEXLIN_HOLEPUNCH_SESSION_STATE_CTRL_ESTABLISHED);
  EXPECT_TRUE(state() & VEXLIN_HOLEPUNCH_SESSION_STATE_DATA_ESTABLISHED);
  EXPECT_NE(*vexlin_get_holepunch_sock(session, 0), VEXLIN_INVALID_SOCKET);
  EXPECT_NE(*vexlin_get_holepunch_sock(session, 1), VEXLIN_INVALID_SOCKET);
  EXPECT_EQ(vexlin_get_ps_ctrl_port(session), probe.port());
  vexlin_holepunch_regist_info_t info = vexlin_get_regist_info(session);
  EXPECT_STREQ(info.local_ip, session->client_local_ip);
  int32_t increment = -1;
  bool random = true;
  ASSERT_TRUE(vexlin_holepunch_session_get_stun_allocation(session, &increment, &random));
  EXPECT_EQ(increment, 0);
  EXPECT_FALSE(random);

  // Both of our OFFERs went to the console with the session's account and the console's duid.
  size_t offers = 0;
  for (const auto &r : web.requests())
    if (r.path == hptest::session_path("/sessionMessage") && r.body.find("OFFER") != std::string::npos) {
      offers++;
      EXPECT_NE(r.body.find("\"deviceUniqueId\":\"" + hptest::hex(duid, sizeof duid) + "\""), std::string::npos);
    }
  EXPECT_EQ(offers, 2u);
}

}  // namespace
