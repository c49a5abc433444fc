// Session messages: the message text inside a notification, parsing, the message the client
// posts (checked by the fake service and parsed back), and the wait for given actions.
#include <json-c/json.h>

#include "holepunch_fixture.h"

using namespace hptest;

namespace {
json_object *parse(const std::string &text) { return json_tokener_parse(text.c_str()); }

const std::string kSkey = b64("0123456789ABCDEF");              // 16 bytes
const std::string kHashed = b64("HASHED-ID-20-BYTES!!");        // 20 bytes

std::string conn_request(const std::string &mac, const std::string &skey = kSkey, const std::string &candidates =
                                                                                     "[{\"type\":\"LOCAL\",\"addr\":\"192.168.1.5\","
                                                                                     "\"mappedAddr\":\"0.0.0.0\",\"port\":9303,"
                                                                                     "\"mappedPort\":0}]") {
  return "{\"sid\":77,\"peerSid\":88,\"skey\":\"" + skey + "\",\"natType\":2,\"candidate\":" + candidates +
         ",\"defaultRouteMacAddr\":\"" + mac + "\",\"localPeerAddr\":{\"accountId\":\"1\",\"platform\":\"Gen5\"},"
         "\"localHashedId\":\"" + kHashed + "\"}";
}

std::string message(const std::string &action, const std::string &conn) {
  return "{\"action\":\"" + action + "\",\"reqId\":5,\"error\":0,\"connRequest\":" + conn + "}";
}
}  // namespace

class HolepunchMessage : public HolepunchFixture {
 public:
  // Parses a notification's message; returns the code and keeps the message in msg.
  VexlinErrorCode parse_notification(const std::string &notification) {
    json_object *n = parse(notification);
    EXPECT_NE(n, nullptr) << notification;
    json_object *payload = vexlin_holepunch_session_message_get_payload(&log, n);
    json_object_put(n);
    if (!payload) return VEXLIN_ERR_INVALID_RESPONSE;
    VexlinErrorCode rc = vexlin_holepunch_session_message_parse(&log, payload, &msg);
    json_object_put(payload);
    return rc;
  }
  void TearDown() override {
    vexlin_holepunch_session_message_free(msg);
    HolepunchFixture::TearDown();
  }
  vexlin_holepunch_session_message_t *msg = nullptr;
};

TEST_F(HolepunchMessage, OfferWithConnectionRequest) {
  const std::string cands =
      "[{\"type\":\"LOCAL\",\"addr\":\"192.168.1.5\",\"mappedAddr\":\"0.0.0.0\",\"port\":9303,\"mappedPort\":0},"
      "{\"type\":\"STUN\",\"addr\":\"" + std::string(70, '1') + "\",\"mappedAddr\":\"10.0.0.1\",\"port\":1,\"mappedPort\":2},"
      "{\"type\":\"DERIVED\",\"addr\":\"a\",\"mappedAddr\":\"b\",\"port\":3,\"mappedPort\":4},"
      "{\"type\":\"STATIC\",\"addr\":\"a\",\"mappedAddr\":\"b\",\"port\":3,\"mappedPort\":4},"
      "{\"type\":\"WHATEVER\",\"addr\":\"a\",\"mappedAddr\":\"b\",\"port\":3,\"mappedPort\":4}]";
  ASSERT_EQ(parse_notification(notif_session_message(message("OFFER", conn_request("aa:bb:cc:dd:ee:0f", kSkey, cands)))),
            VEXLIN_ERR_SUCCESS)
      << lines.all();
  EXPECT_EQ(msg->action, VEXLIN_HOLEPUNCH_SESSION_MESSAGE_ACTION_OFFER);
  EXPECT_EQ(msg->req_id, 5);
  ASSERT_NE(msg->conn_request, nullptr);
  const auto *r = msg->conn_request;
  EXPECT_EQ(r->sid, 77u);
  EXPECT_EQ(r->peer_sid, 88u);
  EXPECT_EQ(r->nat_type, 2);
  EXPECT_EQ(memcmp(r->skey, "0123456789ABCDEF", 16), 0);
  EXPECT_EQ(memcmp(r->local_hashed_id, "HASHED-ID-20-BYTES!!", 20), 0);
  const uint8_t mac[6] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x0f};
  EXPECT_EQ(memcmp(r->default_route_mac_addr, mac, 6), 0);
  ASSERT_EQ(r->num_candidates, 5u);
  EXPECT_EQ(r->candidates[0].type, VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_LOCAL);
  EXPECT_STREQ(r->candidates[0].addr, "192.168.1.5");
  EXPECT_EQ(r->candidates[0].port, 9303);
  EXPECT_EQ(r->candidates[1].type, VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_STUN);
  EXPECT_EQ(std::string(r->candidates[1].addr), std::string(64, '1'));  // cut to 64 characters
  EXPECT_EQ(r->candidates[1].port_mapped, 2);
  EXPECT_EQ(r->candidates[2].type, VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_DERIVED);
  EXPECT_EQ(r->candidates[3].type, VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC);
  EXPECT_EQ(r->candidates[4].type, VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC);
  // The console's session key is not written to the log.
  EXPECT_EQ(lines.all().find(kSkey), std::string::npos);
}

TEST_F(HolepunchMessage, PayloadAndSchemaCases) {
  struct Case {
    const char *name;
    std::string notification;
    VexlinErrorCode rc;  // VEXLIN_ERR_INVALID_RESPONSE: no message JSON at all
    const char *line;    // "" for none to check
    bool has_request;
  };
  const std::string member_comma =  // "localPeerAddr": without a value, as the console sends it at times
      "{\"action\":\"ACCEPT\",\"reqId\":1,\"error\":0,\"connRequest\":{\"sid\":1,\"peerSid\":2,\"skey\":\"" + kSkey +
      "\",\"natType\":0,\"candidate\":[],\"defaultRouteMacAddr\":\"\",\"localPeerAddr\":,\"localHashedId\":\"\"}}";
  const Case cases[] = {
      {"localPeerAddr without value", notif_session_message(member_comma), VEXLIN_ERR_SUCCESS, "", true},
      {"empty connRequest", notif_session_message(message("RESULT", "{}")), VEXLIN_ERR_SUCCESS, "", false},
      {"empty MAC", notif_session_message(message("OFFER", conn_request(""))), VEXLIN_ERR_SUCCESS, "", true},
      {"MAC with dashes", notif_session_message(message("OFFER", conn_request("aa-bb-cc-dd-ee-ff"))), VEXLIN_ERR_UNKNOWN,
       "Unexpected JSON schema for holepunch session message.", false},
      {"skey of 18 bytes", notif_session_message(message("OFFER", conn_request("", b64("0123456789ABCDEFGH")))),
       VEXLIN_ERR_BUF_TOO_SMALL, "Failed to decode skey", false},
      {"skey missing", notif_session_message(message("OFFER", "{\"sid\":1}")), VEXLIN_ERR_UNKNOWN,
       "Coudln't parse peer sid field from connection request json.", false},
      {"reqId a string", notif_session_message("{\"action\":\"OFFER\",\"reqId\":\"5\",\"error\":0,\"connRequest\":{}}"),
       VEXLIN_ERR_UNKNOWN, "Coudln't parse reqid field from message json.", false},
      {"no connRequest", notif_session_message("{\"action\":\"OFFER\",\"reqId\":5,\"error\":0}"), VEXLIN_ERR_UNKNOWN,
       "Coudln't parse connRequest field from message json.", false},
      {"candidate without port",
       notif_session_message(message("OFFER", conn_request("", kSkey, "[{\"type\":\"LOCAL\",\"addr\":\"a\",\"mappedAddr\":\"b\"}]"))),
       VEXLIN_ERR_UNKNOWN, "Coudln't parse port field from candidate json.", false},
      {"no payload", "{\"dataType\":\"x\",\"body\":{}}", VEXLIN_ERR_INVALID_RESPONSE,
       "session_message_get_payload: Failed to get payload", false},
      {"payload without body",
       "{\"body\":{\"data\":{\"sessionMessage\":{\"payload\":\"ver=1.0, type=text\"}}}}", VEXLIN_ERR_INVALID_RESPONSE,
       "Failed to find body of payload", false},
      {"broken body", notif_session_message("{\"action\":\"OFFER\",\"localPeerAddr\":{"), VEXLIN_ERR_INVALID_RESPONSE,
       "Couldn't parse the following json", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    vexlin_holepunch_session_message_free(msg);
    msg = nullptr;
    EXPECT_EQ(parse_notification(c.notification), c.rc) << lines.all();
    if (*c.line) {
      EXPECT_TRUE(lines.has(c.line)) << lines.all();
    }
    if (c.rc == VEXLIN_ERR_SUCCESS) {
      ASSERT_NE(msg, nullptr);
      EXPECT_EQ(msg->conn_request != nullptr, c.has_request);
      if (msg->conn_request) {
        const uint8_t zero[6] = {};
        EXPECT_EQ(memcmp(msg->conn_request->default_route_mac_addr, zero, 6), 0);
      }
    } else {
      EXPECT_EQ(msg, nullptr);
    }
  }
}

TEST_F(HolepunchMessage, SentMessageAsTheServiceSeesItAndBack) {
  make_session();
  memcpy(session->session_id, kSessionId, 37);
  session->account_id = 4242;
  for (int i = 0; i < 32; i++) session->console_duid[i] = static_cast<uint8_t>(i);
  session->console_type = VEXLIN_HOLEPUNCH_CONSOLE_TYPE_GEN5;

  vexlin_holepunch_candidate_t cands[2] = {};
  cands[0].type = VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_LOCAL;
  strcpy(cands[0].addr, "192.168.0.2");
  strcpy(cands[0].addr_mapped, "0.0.0.0");
  cands[0].port = 50000;
  cands[1].type = VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_STUN;
  strcpy(cands[1].addr, "203.0.113.9");
  strcpy(cands[1].addr_mapped, "192.168.0.2");
  cands[1].port = 40000;
  cands[1].port_mapped = 50000;
  vexlin_holepunch_connection_request_t req{};
  req.sid = 11;
  req.peer_sid = 22;
  memcpy(req.skey, "0123456789ABCDEF", 16);
  req.nat_type = 2;
  req.candidates = cands;
  req.num_candidates = 2;
  vexlin_holepunch_session_message_t out{};
  out.action = VEXLIN_HOLEPUNCH_SESSION_MESSAGE_ACTION_OFFER;
  out.req_id = 3;
  out.conn_request = &req;
  ASSERT_EQ(vexlin_holepunch_http_send_session_message(session, &out, false), VEXLIN_ERR_SUCCESS) << lines.all();

  const auto sent = web.requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, session_path("/sessionMessage"));
  EXPECT_EQ(sent.header("Authorization"), std::string("Bearer ") + kToken);
  const std::string inner =
      "{\\\"action\\\":\\\"OFFER\\\",\\\"reqId\\\":3,\\\"error\\\":0,\\\"connRequest\\\":{\\\"sid\\\":11,\\\"peerSid\\\":22,"
      "\\\"skey\\\":\\\"" + kSkey + "\\\",\\\"natType\\\":2,\\\"candidate\\\":[{\\\"type\\\":\\\"LOCAL\\\",\\\"addr\\\":"
      "\\\"192.168.0.2\\\",\\\"mappedAddr\\\":\\\"0.0.0.0\\\",\\\"port\\\":50000,\\\"mappedPort\\\":0},{\\\"type\\\":"
      "\\\"STUN\\\",\\\"addr\\\":\\\"203.0.113.9\\\",\\\"mappedAddr\\\":\\\"192.168.0.2\\\",\\\"port\\\":40000,"
      "\\\"mappedPort\\\":50000}],\\\"defaultRouteMacAddr\\\":\\\"\\\",\\\"localPeerAddr\\\":{\\\"accountId\\\":\\\"4242\\\","
      "\\\"platform\\\":\\\"REMOTE_STREAM\\\"},\\\"localHashedId\\\":\\\"\\\"}}";
  EXPECT_EQ(sent.body, "{\"channel\":\"remote_stream:1\",\"payload\":\"ver=1.0, type=text, body=" + inner +
                           "\",\"to\":[{\"accountId\":\"4242\",\"deviceUniqueId\":\"" + hex(session->console_duid, 32) +
                           "\",\"platform\":\"Gen5\"}]}");
  EXPECT_EQ(lines.all().find(kSkey), std::string::npos);  // the session key stays out of the log

  // What the console receives parses back into the same message (an empty hashed id is all zero).
  json_object *envelope = parse(sent.body);
  ASSERT_NE(envelope, nullptr);
  json_object *payload = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(envelope, "payload", &payload));
  json_object *n = json_object_new_object();
  json_object *b = json_object_new_object(), *d = json_object_new_object(), *sm = json_object_new_object();
  json_object_object_add(sm, "payload", json_object_get(payload));
  json_object_object_add(d, "sessionMessage", sm);
  json_object_object_add(b, "data", d);
  json_object_object_add(n, "body", b);
  ASSERT_EQ(parse_notification(json_object_to_json_string(n)), VEXLIN_ERR_SUCCESS) << lines.all();
  json_object_put(n);
  json_object_put(envelope);
  EXPECT_EQ(msg->req_id, 3);
  ASSERT_EQ(msg->conn_request->num_candidates, 2u);
  EXPECT_EQ(msg->conn_request->candidates[1].port_mapped, 50000);
  EXPECT_EQ(memcmp(msg->conn_request->skey, req.skey, 16), 0);

  // An acknowledgement carries no connection request; a broken candidate sends nothing.
  out.action = VEXLIN_HOLEPUNCH_SESSION_MESSAGE_ACTION_RESULT;
  ASSERT_EQ(vexlin_holepunch_http_send_session_message(session, &out, true), VEXLIN_ERR_SUCCESS);
  EXPECT_NE(web.requests().back().body.find("\\\"connRequest\\\":{}}"), std::string::npos);
  const size_t before = web.requests().size();
  cands[1].type = static_cast<VexlinHolepunchCandidateType>(7);
  out.action = VEXLIN_HOLEPUNCH_SESSION_MESSAGE_ACTION_OFFER;
  EXPECT_NE(vexlin_holepunch_http_send_session_message(session, &out, false), VEXLIN_ERR_SUCCESS);
  EXPECT_TRUE(lines.has("Undefined candidate type 7"));
  EXPECT_EQ(web.requests().size(), before);

  answer("POST", session_path("/sessionMessage"), 500, "{}");
  cands[1].type = VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_STUN;
  EXPECT_EQ(vexlin_holepunch_http_send_session_message(session, &out, false), VEXLIN_ERR_HTTP_NONOK);
  EXPECT_TRUE(lines.has("Sending holepunch session message failed with HTTP code 500."));
}

TEST_F(HolepunchMessage, WaitSkipsOtherActionsAndEndsOnTerminate) {
  create_session();
  web.ws_send_text(notif_session_message(message("RESULT", "{}")));
  web.ws_send_text(notif_session_message(message("ACCEPT", "{}")));
  vexlin_holepunch_session_message_t *m = nullptr;
  ASSERT_EQ(vexlin_holepunch_wait_for_session_message(session, &m, VEXLIN_HOLEPUNCH_SESSION_MESSAGE_ACTION_ACCEPT), VEXLIN_ERR_SUCCESS)
      << lines.all();
  EXPECT_EQ(m->action, VEXLIN_HOLEPUNCH_SESSION_MESSAGE_ACTION_ACCEPT);
  EXPECT_TRUE(lines.has("Ignoring holepunch session message with action 4"));
  // The ignored RESULT is gone; the matched ACCEPT stays queued until its caller clears it.
  ASSERT_NE(session->ws_notification_queue, nullptr);
  EXPECT_EQ(session->ws_notification_queue, m->notification);
  vexlin_holepunch_clear_notification(session, m->notification);
  vexlin_holepunch_session_message_free(m);

  web.ws_send_text(notif_session_message(message("TERMINATE", "{}")));
  EXPECT_EQ(vexlin_holepunch_wait_for_session_message(session, &m, VEXLIN_HOLEPUNCH_SESSION_MESSAGE_ACTION_OFFER), VEXLIN_ERR_CANCELED);
  EXPECT_EQ(m, nullptr);
  EXPECT_TRUE(lines.has("Holepunch session received Terminate message"));
}

// A session message that cannot be parsed is dropped, once, and the wait goes on: it must not
// stay at the head of the queue and fail every later wait of the session.
TEST_F(HolepunchMessage, AnUnparsableMessageIsDroppedAndTheWaitGoesOn) {
  create_session();
  web.ws_send_text(notif_session_message("{\"action\":\"OFFER\",\"reqId\":\"not a number\"}"));
  web.ws_send_text(notif_session_message(message("ACCEPT", "{}")));
  vexlin_holepunch_session_message_t *m = nullptr;
  ASSERT_EQ(vexlin_holepunch_wait_for_session_message(session, &m, VEXLIN_HOLEPUNCH_SESSION_MESSAGE_ACTION_ACCEPT), VEXLIN_ERR_SUCCESS)
      << lines.all();
  EXPECT_EQ(m->action, VEXLIN_HOLEPUNCH_SESSION_MESSAGE_ACTION_ACCEPT);
  EXPECT_EQ(lines.count("Failed to parse holepunch session message"), 1u);
  EXPECT_EQ(session->ws_notification_queue, m->notification) << "the bad message left the queue";
  vexlin_holepunch_clear_notification(session, m->notification);
  vexlin_holepunch_session_message_free(m);
  // A second wait does not meet it again.
  web.ws_send_text(notif_session_message(message("ACCEPT", "{}")));
  ASSERT_EQ(vexlin_holepunch_wait_for_session_message(session, &m, VEXLIN_HOLEPUNCH_SESSION_MESSAGE_ACTION_ACCEPT), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(lines.count("Failed to parse holepunch session message"), 1u);
  vexlin_holepunch_clear_notification(session, m->notification);
  vexlin_holepunch_session_message_free(m);
}

TEST_F(HolepunchMessage, WaitTimesOutAfter30Seconds) {
  create_session();
  vexlin_holepunch_session_message_t *m = nullptr;
  EXPECT_EQ(run_on_test_clock([&] { return vexlin_holepunch_wait_for_session_message(session, &m, VEXLIN_HOLEPUNCH_SESSION_MESSAGE_ACTION_OFFER); },
                              40000),
            VEXLIN_ERR_TIMEOUT);
  EXPECT_TRUE(lines.has("Timed out waiting for holepunch session message notification."));
}

TEST(HolepunchStateLog, NamesInTheirOrder) {
  vexlin_holepunch_session_t s{};
  std::string line;
  vexlin_log_t log;
  vexlin_log_init(&log, VEXLIN_LOG_ALL, [](uint32_t, const char *text, void *user) {
    *static_cast<std::string *>(user) = text;
  }, &line);
  s.log = &log;
  s.state = 7;
  vexlin_holepunch_log_session_state(&s);
  EXPECT_EQ(line, "Holepunch session state: 7 = [ \u2705INIT \u2705WS_OPEN \u2705CREATED ]");
  s.state = VEXLIN_HOLEPUNCH_SESSION_STATE_DELETED | VEXLIN_HOLEPUNCH_SESSION_STATE_INIT |
            VEXLIN_HOLEPUNCH_SESSION_STATE_DATA_ESTABLISHED | VEXLIN_HOLEPUNCH_SESSION_STATE_CTRL_ESTABLISHED;
  vexlin_holepunch_log_session_state(&s);
  EXPECT_EQ(line, "Holepunch session state: " + std::to_string(s.state) +
                      " = [ \u2705INIT \u2705DELETED \u2705CTRL_ESTABLISHED \u2705DATA_ESTABLISHED ]");
}
