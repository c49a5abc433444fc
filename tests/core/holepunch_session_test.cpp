// The remote-connection session against the fake web services: creation, start for a Gen5 and
// a Gen4, the answers and notifications of the wrong shape, timeouts, cancel and fini.
#include <atomic>
#include <thread>

#include "holepunch_fixture.h"

using namespace hptest;

namespace {
size_t header_index(const fakewebapi::Request &r, const std::string &name) {
  for (size_t i = 0; i < r.headers.size(); i++)
    if (strcasecmp(r.headers[i].first.c_str(), name.c_str()) == 0) return i;
  return SIZE_MAX;
}

fakewebapi::Request last(fakewebapi::FakeWebApi &web, const std::string &method, const std::string &path) {
  fakewebapi::Request found;
  for (const auto &r : web.requests())
    if (r.method == method && r.path == path) found = r;
  return found;
}
}  // namespace

using HolepunchSession = HolepunchFixture;

TEST_F(HolepunchSession, Gen5FlowFromCreateToFini) {
  create_session();
  EXPECT_EQ(state() & 0x17u, 0x17u);  // INIT, WS_OPEN, CREATED, CLIENT_JOINED
  EXPECT_STREQ(session->session_id, kSessionId);
  EXPECT_EQ(session->account_id, 1234567890123);
  EXPECT_STREQ(session->online_id, kOnlineId);
  EXPECT_STREQ(session->session_id_header, (std::string("X-ConsoleNet-SESSION-MANAGER-SESSION-IDS: ") + kSessionId).c_str());

  // The push server lookup and the upgrade, as the servers want them.
  const auto lookup = last(web, "GET", "/np/serveraddr");
  EXPECT_EQ(lookup.query, "version=2.1&fields=keepAliveStatus&keepAliveStatusType=3");
  EXPECT_EQ(lookup.header("Authorization"), std::string("Bearer ") + kToken);
  const auto up = web.ws_upgrade_headers();
  const char *order[] = {"Authorization", "Sec-WebSocket-Protocol", "User-Agent", "X-ConsoleNet-APP-TYPE", "X-ConsoleNet-APP-VER",
                         "X-ConsoleNet-KEEP-ALIVE-STATUS-TYPE", "X-ConsoleNet-OS-VER", "X-ConsoleNet-PROTOCOL-VERSION", "X-ConsoleNet-RECONNECTION"};
  fakewebapi::Request upgrade;
  upgrade.headers = up;
  size_t prev = 0;
  for (const char *h : order) {
    const size_t i = header_index(upgrade, h);
    ASSERT_NE(i, SIZE_MAX) << h;
    EXPECT_GT(i + 1, prev) << h;
    prev = i + 1;
  }
  EXPECT_EQ(upgrade.header("Sec-WebSocket-Protocol"), "np-pushpacket");
  EXPECT_EQ(upgrade.header("X-ConsoleNet-RECONNECTION"), "false");

  // The creation request carries the push context id made at init (a version-4 UUID text).
  const auto create = last(web, "POST", kSessionsPath);
  const std::string ctx = session->push_ctx_id;
  ASSERT_EQ(ctx.size(), 36u);
  EXPECT_EQ(ctx[14], '4');
  EXPECT_NE(std::string("89ab").find(ctx[19]), std::string::npos);
  EXPECT_EQ(create.body, "{\"remoteStreamSessions\":[{\"members\":[{\"accountId\":\"me\",\"deviceUniqueId\":\"me\",\"platform\":"
                         "\"me\",\"pushContexts\":[{\"pushContextId\":\"" + ctx + "\"}]}]}]}");
  EXPECT_EQ(create.header("Content-Type"), "application/json; charset=utf-8");
  const auto check = last(web, "GET", kSessionsPath);
  EXPECT_EQ(check.query, "view=v1.0");
  EXPECT_EQ(check.header("X-ConsoleNet-SESSION-MANAGER-SESSION-IDS"), kSessionId);

  ASSERT_EQ(vexlin_holepunch_session_start(session, duid, VEXLIN_HOLEPUNCH_CONSOLE_TYPE_GEN5), VEXLIN_ERR_SUCCESS)
      << lines.all();
  EXPECT_EQ(state() & 0xe0u, 0xe0u);  // DATA_SENT, CONSOLE_JOINED, CUSTOMDATA1_RECEIVED
  const vexlin_holepunch_regist_info_t info = vexlin_get_regist_info(session);
  EXPECT_EQ(memcmp(info.custom_data1, custom, 16), 0);
  EXPECT_EQ(memcmp(info.data1, session->data1, 16), 0);

  // The console command: known answer with this session's data.
  const auto cmd = last(web, "POST", kCommandPath);
  const std::string d1 = b64(std::string(reinterpret_cast<char *>(session->data1), 16));
  const std::string d2 = b64(std::string(reinterpret_cast<char *>(session->data2), 16));
  EXPECT_EQ(cmd.body, "{\"commandDetail\":{\"commandType\":\"remoteStream\",\"duid\":\"" + hex(duid, 32) +
                          "\",\"messageDestination\":\"SQS\",\"parameters\":{\"initialParams\":\"{\\\"accountId\\\":"
                          "1234567890123,\\\"roomId\\\":0,\\\"sessionId\\\":\\\"" + kSessionId +
                          "\\\",\\\"clientType\\\":\\\"Windows\\\",\\\"data1\\\":\\\"" + d1 + "\\\",\\\"data2\\\":\\\"" +
                          d2 + "\\\"}\"},\"platform\":\"Gen5\"}}");
  EXPECT_EQ(cmd.header("User-Agent"), "RpNetHttpUtilImpl");
  // The registration data stay out of the log.
  EXPECT_EQ(lines.all().find(d1), std::string::npos);

  vexlin_holepunch_session_fini(session);
  EXPECT_EQ(web.request_count("DELETE", session_path("/members/me")), 1u);
  EXPECT_TRUE(lines.has("vexlin_holepunch_session_fini: Holepunch session deleted."));
  EXPECT_TRUE(lines.has("\u2705DELETED"));
  free(session);
  session = nullptr;
}

TEST_F(HolepunchSession, CreateFailsOnAnswersOfTheWrongShape) {
  struct Case {
    const char *name;
    std::function<void(HolepunchSession *)> setup;
    VexlinErrorCode rc;
    const char *line;
  };
  const Case cases[] = {
      {"lookup 500", [](HolepunchSession *t) { t->answer("GET", "/np/serveraddr", 500, "{}"); }, VEXLIN_ERR_HTTP_NONOK,
       "get_websocket_fqdn: Fetching websocket FQDN from"},
      {"lookup without fqdn", [](HolepunchSession *t) { t->answer("GET", "/np/serveraddr", 200, "{\"x\":1}"); },
       VEXLIN_ERR_UNKNOWN, "get_websocket_fqdn: JSON does not contain \"fqdn\" field"},
      {"fqdn not a string", [](HolepunchSession *t) { t->answer("GET", "/np/serveraddr", 200, "{\"fqdn\":7}"); },
       VEXLIN_ERR_UNKNOWN, "get_websocket_fqdn: JSON \"fqdn\" field is not a string"},
      {"websocket refused", [](HolepunchSession *t) { t->web.set_refuse_websocket_status(403); }, VEXLIN_ERR_NETWORK,
       "failed with HTTP code 403"},
      {"create 401", [](HolepunchSession *t) { t->answer("POST", kSessionsPath, 401, "{}"); }, VEXLIN_ERR_HTTP_NONOK,
       "http_create_session: Creating holepunch session failed with HTTP code 401"},
      {"session id of 35 characters",
       [](HolepunchSession *t) {
         t->answer("POST", kSessionsPath, 200, create_answer(std::string(kSessionId).substr(1), "5"));
       },
       VEXLIN_ERR_UNKNOWN, "sessionId is not a UUIDv4, was '"},
      {"no account id",
       [](HolepunchSession *t) {
         t->answer("POST", kSessionsPath, 200, "{\"remoteStreamSessions\":[{\"sessionId\":\"" + std::string(kSessionId) + "\"}]}");
       },
       VEXLIN_ERR_UNKNOWN, "could not parse sessionId and accountId."},
      {"not json", [](HolepunchSession *t) { t->answer("POST", kSessionsPath, 200, "<html>"); }, VEXLIN_ERR_UNKNOWN,
       "http_create_session: Parsing JSON failed"},
      {"created without online id",
       [](HolepunchSession *t) {
         t->route("POST", kSessionsPath, [t](const fakewebapi::Request &) {
           t->web.ws_send_text("{\"dataType\":\"consolenet:sessionManager:sys:remoteStreamSession:created\",\"to\":{}}");
           return fakewebapi::Response{200, create_answer(kSessionId, "5")};
         });
       },
       VEXLIN_ERR_UNKNOWN, "JSON does not contain member with online Id of user"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    install_default_routes();
    web.set_refuse_websocket_status(0);
    lines.clear();
    c.setup(this);
    make_session();
    EXPECT_EQ(vexlin_holepunch_session_create(session), c.rc) << lines.all();
    EXPECT_TRUE(lines.has(c.line)) << lines.all();
    fini_session();
  }
}

TEST_F(HolepunchSession, AccountIdAsNumberIsTaken) {
  route("POST", kSessionsPath, [this](const fakewebapi::Request &) {
    web.ws_send_text(notif_member(std::string(64, 'f')));
    web.ws_send_text(notif_created());
    return fakewebapi::Response{200, create_answer(kSessionId, "987654321")};
  });
  create_session();
  EXPECT_EQ(session->account_id, 987654321);
}

TEST_F(HolepunchSession, StartBeforeCreateSendsNothing) {
  make_session();
  EXPECT_EQ(vexlin_holepunch_session_start(session, duid, VEXLIN_HOLEPUNCH_CONSOLE_TYPE_GEN5), VEXLIN_ERR_UNINITIALIZED);
  EXPECT_TRUE(lines.has("vexlin_holepunch_session_start: Holepunch session not created yet"));
  EXPECT_TRUE(web.requests().empty());
}

TEST_F(HolepunchSession, StartNotificationsOfTheWrongShape) {
  struct Case {
    const char *name;
    std::string member;   // member-created notification, empty for none
    std::string custom;   // customData1 notification, empty for none
    VexlinErrorCode rc;
    const char *line;
  };
  uint8_t other[32];
  memset(other, 0x55, sizeof(other));
  const std::string mine = hex(duid, 32);
  std::string fifteen = b64(std::string(15, 'x'));  // 20 characters; padding makes the outer text 32
  fifteen += "====";
  const Case cases[] = {
      {"another console joined", notif_member(hex(other, 32)), "", VEXLIN_ERR_UNKNOWN,
       "holepunch session does not contain console"},
      {"duid of 62 digits", notif_member(mine.substr(2)), "", VEXLIN_ERR_UNKNOWN,
       "\"deviceUniqueId\" has unexpected length, got 62, expected 64"},
      {"duid not hexadecimal", notif_member("zz" + mine.substr(2)), "", VEXLIN_ERR_UNKNOWN,
       "Could not convert member duid to bytes"},
      {"member without duid", "{\"dataType\":\"consolenet:sessionManager:sys:rps:members:created\",\"body\":{}}", "",
       VEXLIN_ERR_UNKNOWN, "JSON does not contain member with a deviceUniqueId string field!"},
      {"customData1 of 15 bytes", notif_member(mine), notif_custom_data1(b64(fifteen)), VEXLIN_ERR_UNKNOWN,
       "Failed to decode \"customData1\""},
      {"customData1 of 28 characters", notif_member(mine), notif_custom_data1(std::string(28, 'Q')), VEXLIN_ERR_UNKNOWN,
       "\"customData1\" has unexpected length, got 28, expected 32"},
      {"customData1 not base64", notif_member(mine), notif_custom_data1(std::string(32, '*')), VEXLIN_ERR_INVALID_DATA,
       "Failed to decode \"customData1\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    install_default_routes();
    const std::string member = c.member, custom_text = c.custom;
    route("POST", kCommandPath, [this, member, custom_text](const fakewebapi::Request &) {
      if (!member.empty()) web.ws_send_text(member);
      if (!custom_text.empty()) web.ws_send_text(custom_text);
      return fakewebapi::Response{200, "{}"};
    });
    lines.clear();
    create_session();
    EXPECT_EQ(vexlin_holepunch_session_start(session, duid, VEXLIN_HOLEPUNCH_CONSOLE_TYPE_GEN5), c.rc) << lines.all();
    EXPECT_TRUE(lines.has(c.line)) << lines.all();
    fini_session();
  }
}

TEST_F(HolepunchSession, CustomData1WithExtraBytesKeepsTheFirst16) {
  const std::string eighteen = "ABCDEFGHIJKLMNOPQR";
  route("POST", kCommandPath, [this, eighteen](const fakewebapi::Request &) {
    web.ws_send_text(notif_custom_data1(custom_data1_text(eighteen)));
    web.ws_send_text(notif_member(hex(duid, 32)));
    return fakewebapi::Response{200, "{}"};
  });
  create_session();
  ASSERT_EQ(vexlin_holepunch_session_start(session, duid, VEXLIN_HOLEPUNCH_CONSOLE_TYPE_GEN5), VEXLIN_ERR_SUCCESS)
      << lines.all();
  EXPECT_TRUE(lines.has("decode_customdata1: customData1 contains 2 extra byte(s); ignoring extras"));
  EXPECT_EQ(memcmp(session->custom_data1, eighteen.data(), 16), 0);
}

TEST_F(HolepunchSession, StartWebFailures) {
  struct Case {
    int status;
    VexlinErrorCode rc;
  };
  for (const Case c : {Case{500, VEXLIN_ERR_HTTP_NONOK}, Case{403, VEXLIN_ERR_HTTP_NONOK}}) {
    install_default_routes();
    answer("POST", kCommandPath, c.status, "{\"error\":1}");
    lines.clear();
    create_session();
    EXPECT_EQ(vexlin_holepunch_session_start(session, duid, VEXLIN_HOLEPUNCH_CONSOLE_TYPE_GEN5), c.rc);
    EXPECT_TRUE(lines.has("http_start_session: Starting holepunch session failed with HTTP code " +
                          std::to_string(c.status)));
    EXPECT_TRUE(lines.has("Starting holepunch session for Gen5 failed with error 21"));
    EXPECT_FALSE(state() & VEXLIN_HOLEPUNCH_SESSION_STATE_DATA_SENT);
    fini_session();
  }
}

TEST_F(HolepunchSession, NoConsoleAnswerWithin30SecondsIsHostDown) {
  answer("POST", kCommandPath, 200, "{}");
  create_session();
  EXPECT_EQ(run_on_test_clock([this] { return vexlin_holepunch_session_start(session, duid, VEXLIN_HOLEPUNCH_CONSOLE_TYPE_GEN5); },
                              40000),
            VEXLIN_ERR_HOST_DOWN);
  EXPECT_TRUE(lines.has("vexlin_holepunch_session_start: Timed out waiting for holepunch session start notifications."));
}

TEST_F(HolepunchSession, CancelWhileCreateWaits) {
  route("POST", kSessionsPath, [](const fakewebapi::Request &) {
    return fakewebapi::Response{200, create_answer(kSessionId, "5")};  // no notifications follow
  });
  make_session();
  std::atomic<VexlinErrorCode> rc{VEXLIN_ERR_SUCCESS};
  std::thread t([&] { rc = vexlin_holepunch_session_create(session); });
  ASSERT_TRUE(web.wait_for_request("POST", kSessionsPath, 1, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  vexlin_holepunch_main_thread_cancel(session, false);
  t.join();
  EXPECT_EQ(rc.load(), VEXLIN_ERR_CANCELED);
  EXPECT_TRUE(lines.has("vexlin_holepunch_session_create: canceled"));
  EXPECT_TRUE(lines.has("Canceling establishing connection over ConsoleNet"));
  // One cancel ends one call: the flag is clear again.
  EXPECT_FALSE(session->main_should_stop);
}

TEST_F(HolepunchSession, Gen4WakeUp) {
  route("GET", "/asm/v1/apps/me/baseUrls/userProfile", [this](const fakewebapi::Request &) {
    return fakewebapi::Response{200, "{\"url\":\"" + web.base_url() + "\"}"};
  });
  const std::string wake = std::string("/v1/users/") + kOnlineId + "/remoteConsole/wakeUp";
  route("POST", wake, [this](const fakewebapi::Request &) {
    web.ws_send_text(notif_member(hex(duid, 32)));
    web.ws_send_text(notif_custom_data1(custom_data1_text(std::string(custom, 16))));
    return fakewebapi::Response{200, "{}"};
  });
  create_session();
  uint8_t unused[32] = {};
  ASSERT_EQ(vexlin_holepunch_session_start(session, unused, VEXLIN_HOLEPUNCH_CONSOLE_TYPE_GEN4), VEXLIN_ERR_SUCCESS)
      << lines.all();
  // The console's duid comes from its join notification.
  EXPECT_EQ(memcmp(session->console_duid, duid, 32), 0);
  const auto lookup = last(web, "GET", "/asm/v1/apps/me/baseUrls/userProfile");
  EXPECT_EQ(lookup.header("Host"), web.host());
  const auto w = last(web, "POST", wake);
  EXPECT_EQ(w.query, "platform=Gen4");
  EXPECT_EQ(w.header("Host"), web.host());
  const std::string d1 = b64(std::string(reinterpret_cast<char *>(session->data1), 16));
  const std::string d2 = b64(std::string(reinterpret_cast<char *>(session->data2), 16));
  EXPECT_EQ(w.body, "{\"data\":{\"clientType\":\"Windows\",\"data1\":\"" + d1 + "\",\"data2\":\"" + d2 +
                        "\",\"roomId\":0,\"protocolVer\":\"10.0\",\"sessionId\":\"" + kSessionId +
                        "\"},\"dataTypeSuffix\":\"remoteStream\"}");
}

TEST_F(HolepunchSession, Gen4WakeUpFailures) {
  struct Case {
    const char *name;
    int profile_status;
    std::string profile_body;
    int wake_status;
    VexlinErrorCode rc;
    const char *line;
  };
  const std::string wake = std::string("/v1/users/") + kOnlineId + "/remoteConsole/wakeUp";
  const Case cases[] = {
      {"not registered", 200, "", 404, VEXLIN_ERR_HTTP_NONOK,
       "Please make sure Gen4 is registered to your account and on or in rest mode."},
      {"profile lookup fails", 500, "{}", 200, VEXLIN_ERR_HTTP_NONOK,
       "Retrieving profile information for Gen4 wakeup command failed with HTTP code 500."},
      {"profile without url", 200, "{\"link\":\"x\"}", 200, VEXLIN_ERR_UNKNOWN, "could not parse user profile url"},
      {"empty url", 200, "{\"url\":\"\"}", 200, VEXLIN_ERR_UNKNOWN, "Could not extract user profile url string."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    install_default_routes();
    const std::string body = c.profile_body.empty() ? "{\"url\":\"" + web.base_url() + "\"}" : c.profile_body;
    answer("GET", "/asm/v1/apps/me/baseUrls/userProfile", c.profile_status, body);
    answer("POST", wake, c.wake_status, "{}");
    lines.clear();
    create_session();
    uint8_t unused[32] = {};
    EXPECT_EQ(vexlin_holepunch_session_start(session, unused, VEXLIN_HOLEPUNCH_CONSOLE_TYPE_GEN4), c.rc);
    EXPECT_TRUE(lines.has(c.line)) << lines.all();
    EXPECT_TRUE(lines.has("Starting holepunch session for Gen4 failed with error"));
    fini_session();
  }
}

TEST_F(HolepunchSession, FiniWithoutOpenWebSocketSendsNoDelete) {
  web.set_refuse_websocket_status(500);
  make_session();
  EXPECT_EQ(vexlin_holepunch_session_create(session), VEXLIN_ERR_NETWORK);
  const auto before = std::chrono::steady_clock::now();
  vexlin_holepunch_session_fini(session);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));  // no deletion wait
  EXPECT_EQ(web.request_count("DELETE", session_path("/members/me")), 0u);
  free(session);
  session = nullptr;
}

TEST_F(HolepunchSession, AccessorsAndSettings) {
  make_session();
  EXPECT_EQ(session->local_req_id, 1);
  EXPECT_EQ(session->gateway_status, VEXLIN_HOLEPUNCH_GATEWAY_STATUS_NOT_LOOKED_FOR);
  vexlin_holepunch_session_set_port_guessing_ports(session, 0);
  vexlin_holepunch_session_set_port_guessing_socks(session, -3);
  EXPECT_EQ(session->port_guessing_ports, 75);
  EXPECT_EQ(session->port_guessing_socks, 250);
  vexlin_holepunch_session_set_port_guessing_ports(session, 20);
  EXPECT_EQ(session->port_guessing_ports, 20);
  EXPECT_EQ(vexlin_get_holepunch_sock(session, 0), &session->ctrl_sock);
  EXPECT_EQ(vexlin_get_holepunch_sock(session, 1), &session->data_sock);
  EXPECT_EQ(vexlin_get_holepunch_sock(session, 2), nullptr);
  EXPECT_TRUE(lines.has("chose an invalid holepunch port type!"));
  int32_t inc = 0;
  bool random = true;
  EXPECT_TRUE(vexlin_holepunch_session_get_stun_allocation(session, &inc, &random));
  EXPECT_EQ(inc, -1);
  EXPECT_FALSE(random);
  EXPECT_FALSE(vexlin_holepunch_session_get_stun_allocation(nullptr, &inc, nullptr));
}
