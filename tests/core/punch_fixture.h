// A remote-connection session ready for offers and hole punches, against peers of our own:
// the fake web API (session messages, the STUN host lists), a loopback STUN server and the
// console's probe endpoint with its session messages. No push WebSocket: the console's
// messages go to the session's queue directly.
#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "consolepunch.h"
#include "fakewebapi.h"
#include "log_lines.h"
#include "stunserver.h"
#include "vexlin/holepunch.h"
#include "vexlin/holepunch_offer.h"
#include "vexlin/holepunch_punch.h"
#include "remote/holepunch_internal.h"
#include "remote/holepunch_web.h"
#include "remote/stun.h"

namespace punchtest {

constexpr const char *kSessionId = "0a1b2c3d-0000-4000-8000-0123456789ab";

using logtest::LogLines;

// Gives the port the system bound the socket to, in host order. If getsockname fails the zeroed
// address is read, so the result is 0.
inline uint16_t local_port(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
  return ntohs(sa.sin_port);
}

// SetUp builds the peers first and the session next, then installs the web handler that ties them
// together. It changes process-wide settings, the STUN table, the web configuration and the list
// addresses, and TearDown undoes them so that the next test starts clean.
class PunchSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before the loop below overwrites the table, since TearDown restores from this
    // copy.
    memcpy(saved_table, vexlin_stun_servers, sizeof saved_table);
    ASSERT_TRUE(web.start());
    ASSERT_TRUE(stun.start());
    ASSERT_TRUE(silent.start());
    silent.set_silent(true);
    // Static, because the table keeps the pointer after SetUp has returned.
    static char loopback[] = "127.0.0.1";
    // The built-in servers all lead to the peer that doesn't answer, so a STUN reply can only come
    // from a server named in the downloaded list.
    for (auto &e : vexlin_stun_servers) e = {loopback, silent.port()};
    vexlin_holepunch_web_config_t c = vexlin_holepunch_get_web_config();
    c.web_api_base_url = web.base_url();
    c.ca_file = web.ca_file();
    vexlin_holepunch_set_web_config(&c);
    vexlin_holepunch_set_stun_list_urls((web.base_url() + "/stun/v4.txt").c_str(), (web.base_url() + "/stun/v6.txt").c_str());
    // The handler reads this string on each request, so a test can change it before the list is
    // fetched.
    stun_list = "";
    for (int i = 0; i < 4; i++) stun_list += "127.0.0.1:" + std::to_string(stun.port()) + "\n";

    vexlin_log_init(&log, VEXLIN_LOG_ALL, LogLines::cb, &lines);
    session = vexlin_holepunch_session_init("token", &log);
    ASSERT_NE(session, nullptr);
    snprintf(session->session_id, sizeof session->session_id, "%s", kSessionId);
    session->account_id = 1;
    session->console_type = VEXLIN_HOLEPUNCH_CONSOLE_TYPE_GEN5;
    session->gateway_status = VEXLIN_HOLEPUNCH_GATEWAY_STATUS_NOT_FOUND;
    // Sets the state bits directly, so no creation or joining exchange has to run first.
    vexlin_holepunch_session_set_state(session, VEXLIN_HOLEPUNCH_SESSION_STATE_CREATED |
                                             VEXLIN_HOLEPUNCH_SESSION_STATE_CLIENT_JOINED |
                                             VEXLIN_HOLEPUNCH_SESSION_STATE_CONSOLE_JOINED |
                                             VEXLIN_HOLEPUNCH_SESSION_STATE_CUSTOMDATA1_RECEIVED);
    ASSERT_TRUE(probe.start());
    // Needs both the session and the started probe, and must exist before the handler below can
    // pass requests to it.
    signal = new consolepunch::Signal(session, &probe);
    web.set_handler([this](const fakewebapi::Request &r) {
      if (r.path == "/stun/v4.txt") return fakewebapi::Response{200, stun_list, "text/plain"};
      if (r.path == "/stun/v6.txt") return fakewebapi::Response{200, "", "text/plain"};
      return signal->handle(r);
    });
  }
  void TearDown() override {
    // Stopped first, because its handler uses signal, which is deleted next.
    web.stop();
    delete signal;
    signal = nullptr;
    probe.stop();
    // Closes whichever sockets a test left open and marks them invalid, so the same descriptor
    // isn't closed twice.
    for (vexlin_socket_t *s : {&session->ctrl_sock, &session->data_sock, &session->ipv4_sock, &session->ipv6_sock})
      if (*s != VEXLIN_INVALID_SOCKET) {
        close(*s);
        *s = VEXLIN_INVALID_SOCKET;
      }
    vexlin_holepunch_session_fini(session);
    // fini releases what the session holds; the block itself is freed separately.
    free(session);
    vexlin_holepunch_set_stun_list_urls(nullptr, nullptr);
    vexlin_holepunch_set_web_config(nullptr);
    memcpy(vexlin_stun_servers, saved_table, sizeof saved_table);
  }
  // Empty while there is no offer or it has no connection request. The candidates are copied, so
  // the list stays usable if the session replaces its offer.
  std::vector<vexlin_holepunch_candidate_t> offered() {
    std::vector<vexlin_holepunch_candidate_t> out;
    if (!session->our_offer_msg || !session->our_offer_msg->conn_request) return out;
    auto *req = session->our_offer_msg->conn_request;
    out.assign(req->candidates, req->candidates + req->num_candidates);
    return out;
  }
  std::vector<consolepunch::Candidate> console_at_probe() {
    return {{"STATIC", "127.0.0.1", probe.port()}};
  }

  fakewebapi::FakeWebApi web;
  stunpeer::StunServer stun, silent;
  std::string stun_list;
  consolepunch::Probe probe;
  consolepunch::Signal *signal = nullptr;
  LogLines lines;
  vexlin_log_t log;
  vexlin_holepunch_session_t *session = nullptr;
  vexlin_holepunch_stun_server_t saved_table[VEXLIN_STUN_BUILTIN_SERVERS];
};

}  // namespace punchtest
