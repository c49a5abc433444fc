// The push WebSocket thread against the fake push server: keep-alive in both directions,
// frames it keeps, drops or ends on, and the acknowledgement of repeated offers.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "holepunch_fixture.h"

using namespace hptest;

namespace {
// Real-time bounded wait for a condition another thread makes true.
bool eventually(const std::function<bool()> &cond, int timeout_ms = 10000) {
  for (int waited = 0; waited < timeout_ms; waited += 5) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

bool ws_thread_ended(vexlin_holepunch_session_t *s) {
  vexlin_mutex_lock(&s->state_mutex);
  const bool ended = s->ws_thread_ended;
  vexlin_mutex_unlock(&s->state_mutex);
  return ended;
}

size_t queued(vexlin_holepunch_session_t *s, VexlinHolepunchNotificationType *last_type) {
  vexlin_mutex_lock(&s->notif_mutex);
  size_t n = 0;
  for (auto *q = s->ws_notification_queue; q; q = q->next) {
    n++;
    if (last_type) *last_type = q->type;
  }
  vexlin_mutex_unlock(&s->notif_mutex);
  return n;
}
}  // namespace

using HolepunchWebSocket = HolepunchFixture;

TEST_F(HolepunchWebSocket, AnswersPingWithSamePayloadAndPingsOnItsOwn) {
  create_session();
  // Our keep-alive: an empty PING at once after connecting.
  ASSERT_TRUE(web.wait_for_ws_frame(fakewebapi::kPing, 1, 10000));
  for (const auto &f : web.ws_received()) {
    if (f.opcode == fakewebapi::kPing) {
      EXPECT_TRUE(f.payload.empty());
    }
  }
  web.ws_send(fakewebapi::kPing, "abc");
  ASSERT_TRUE(web.wait_for_ws_frame(fakewebapi::kPong, 1, 10000));
  for (const auto &f : web.ws_received()) {
    if (f.opcode == fakewebapi::kPong) {
      EXPECT_EQ(f.payload, "abc");
    }
  }
  EXPECT_TRUE(eventually([&] { return lines.has("websocket_thread_func: Sent PONG."); }));
}

TEST_F(HolepunchWebSocket, NoPongWithinFiveSecondsEndsTheThread) {
  web.set_answer_pings(false);
  platform::clock_set_manual(true);  // before the thread's first wait
  create_session();
  ASSERT_TRUE(web.wait_for_ws_frame(fakewebapi::kPing, 1, 10000));
  for (int i = 0; i < 200 && !ws_thread_ended(session); i++) {
    platform::clock_advance_us(100 * 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  platform::clock_set_manual(false);
  EXPECT_TRUE(eventually([&] { return ws_thread_ended(session); }));
  EXPECT_TRUE(lines.has("websocket_thread_func: Did not receive PONG in time."));
  EXPECT_FALSE(session->ws_open);
}

TEST_F(HolepunchWebSocket, FramesKeptDroppedAndFragmented) {
  create_session();
  ASSERT_EQ(queued(session, nullptr), 0u);
  // Not JSON: dropped, the thread goes on.
  web.ws_send_text("{not json");
  // Without "dataType": queued as kind 0, which no wait asks for.
  web.ws_send_text("{\"body\":{}}");
  VexlinHolepunchNotificationType type = VEXLIN_HOLEPUNCH_NOTIFICATION_TYPE_SESSION_DELETED;
  ASSERT_TRUE(eventually([&] { return queued(session, &type) == 1; })) << lines.all();
  EXPECT_EQ(type, VEXLIN_HOLEPUNCH_NOTIFICATION_TYPE_UNKNOWN);
  EXPECT_TRUE(lines.has("websocket_thread_func: Parsing JSON from payload failed"));
  EXPECT_TRUE(lines.has("parse_notification_type: JSON does not contain \"datatype\" field"));
  // An unknown kind is queued as 0 too; a binary frame counts like a text frame.
  web.ws_send(fakewebapi::kBinary, "{\"dataType\":\"consolenet:other\"}");
  ASSERT_TRUE(eventually([&] { return queued(session, &type) == 2; }));
  EXPECT_EQ(type, VEXLIN_HOLEPUNCH_NOTIFICATION_TYPE_UNKNOWN);
  EXPECT_TRUE(lines.has("parse_notification_type: Unknown notification type \"consolenet:other\""));
  // A large notification (above one TLS record) arrives whole.
  const std::string big = "{\"dataType\":\"consolenet:sessionManager:sys:rps:members:deleted\",\"pad\":\"" +
                          std::string(40000, 'p') + "\"}";
  web.ws_send_text(big);
  ASSERT_TRUE(eventually([&] { return queued(session, &type) == 3; }));
  EXPECT_EQ(type, VEXLIN_HOLEPUNCH_NOTIFICATION_TYPE_MEMBER_DELETED);
  EXPECT_EQ(session->ws_notification_tail->raw_len, big.size());
  EXPECT_FALSE(ws_thread_ended(session));
}

TEST_F(HolepunchWebSocket, OversizedFrameEndsTheThread) {
  create_session();
  web.ws_send_text("{\"x\":\"" + std::string(70000, 'p') + "\"}");
  EXPECT_TRUE(eventually([&] { return ws_thread_ended(session); }));
  EXPECT_TRUE(lines.has("websocket_thread_func: Receiving WebSocket frame failed with CURL error"));
}

// Protocol errors of the server (RFC 6455 5.1, 5.4, 5.5) fail the connection with close code
// 1002: nothing they carry is queued and no control frame among them is answered.
TEST_F(HolepunchWebSocket, ProtocolErrorsFailTheConnectionWith1002) {
  const std::string note = "{\"dataType\":\"consolenet:sessionManager:sys:rps:members:deleted\"}";
  auto frame = [](uint8_t first, const std::string &payload) {
    std::string f(1, static_cast<char>(first));
    if (payload.size() < 126) {
      f.push_back(static_cast<char>(payload.size()));
    } else {
      f.push_back(126);
      f.push_back(static_cast<char>(payload.size() >> 8));
      f.push_back(static_cast<char>(payload.size() & 0xff));
    }
    return f + payload;
  };
  std::string masked = "\x81";
  masked.push_back(static_cast<char>(0x80 | note.size()));
  const uint8_t key[4] = {1, 2, 3, 4};
  masked.append(reinterpret_cast<const char *>(key), 4);
  for (size_t i = 0; i < note.size(); i++) masked.push_back(static_cast<char>(note[i] ^ key[i % 4]));
  struct Case {
    const char *name;
    std::string bytes;
  };
  const Case cases[] = {
      {"masked server frame", masked},
      {"continuation with no message open", frame(0x80, note)},
      {"text frame inside a fragmented message", frame(0x01, note.substr(0, 10)) + frame(0x81, note)},
      {"control frame without FIN", frame(0x09, "abc")},
      {"control frame over 125 bytes", frame(0x89, std::string(126, 'p'))},
  };
  size_t closes = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    create_session();
    ASSERT_TRUE(web.wait_for_ws_frame(fakewebapi::kPing, 1, 10000));
    const size_t pongs_before = [&] {
      size_t n = 0;
      for (const auto &f : web.ws_received()) n += f.opcode == fakewebapi::kPong;
      return n;
    }();
    web.ws_send_raw(c.bytes);
    EXPECT_TRUE(eventually([&] { return ws_thread_ended(session); }));
    EXPECT_TRUE(lines.has("websocket_thread_func: WebSocket protocol error")) << lines.all();
    EXPECT_EQ(queued(session, nullptr), 0u);
    ASSERT_TRUE(web.wait_for_ws_frame(fakewebapi::kClose, ++closes, 10000));
    size_t pongs = 0;
    std::string close_payload;
    for (const auto &f : web.ws_received()) {
      pongs += f.opcode == fakewebapi::kPong;
      if (f.opcode == fakewebapi::kClose) close_payload = f.payload;
    }
    EXPECT_EQ(pongs, pongs_before);
    EXPECT_EQ(close_payload, std::string("\x03\xea", 2));
    vexlin_holepunch_session_fini(session);
    free(session);
    session = nullptr;
  }
}

TEST_F(HolepunchWebSocket, CloseAndSessionDeletionEndTheThread) {
  create_session();
  web.ws_close();
  EXPECT_TRUE(eventually([&] { return ws_thread_ended(session); }));
  EXPECT_TRUE(lines.has("websocket_thread_func: WebSocket closed"));
  vexlin_holepunch_session_fini(session);
  free(session);
  session = nullptr;

  lines.clear();
  create_session();
  web.ws_send_text("{\"dataType\":\"consolenet:sessionManager:sys:remoteStreamSession:deleted\"}");
  EXPECT_TRUE(eventually([&] { return ws_thread_ended(session); }));
  EXPECT_TRUE(lines.has("Holepunch session was deleted on ConsoleNet server, exiting...."));
  // The deletion notification itself is still queued for the session.
  VexlinHolepunchNotificationType type = VEXLIN_HOLEPUNCH_NOTIFICATION_TYPE_UNKNOWN;
  EXPECT_EQ(queued(session, &type), 1u);
  EXPECT_EQ(type, VEXLIN_HOLEPUNCH_NOTIFICATION_TYPE_SESSION_DELETED);
}

TEST_F(HolepunchWebSocket, RepeatedOfferIsAcknowledgedWhileOursIsPending) {
  create_session();
  const std::string offer = "{\"action\":\"OFFER\",\"reqId\":9,\"error\":0,\"connRequest\":{}}";
  // Before any OFFER of the console was taken: queued, no acknowledgement.
  web.ws_send_text(notif_session_message(offer));
  ASSERT_TRUE(eventually([&] { return queued(session, nullptr) == 1; }));
  EXPECT_EQ(web.request_count("POST", session_path("/sessionMessage")), 0u);

  vexlin_holepunch_session_set_state(session, VEXLIN_HOLEPUNCH_SESSION_STATE_CTRL_OFFER_RECEIVED);
  web.ws_send_text(notif_session_message(offer));
  ASSERT_TRUE(web.wait_for_request("POST", session_path("/sessionMessage"), 1, 10000));
  fakewebapi::Request ack;
  for (const auto &r : web.requests())
    if (r.path == session_path("/sessionMessage")) ack = r;
  EXPECT_NE(ack.body.find("body={\\\"action\\\":\\\"RESULT\\\",\\\"reqId\\\":9,\\\"error\\\":0,\\\"connRequest\\\":{}}"),
            std::string::npos)
      << ack.body;
  EXPECT_TRUE(eventually([&] { return queued(session, nullptr) == 2; }));  // queued in any case
  // An unreadable session message is dropped while offers are acknowledged.
  web.ws_send_text("{\"dataType\":\"consolenet:sessionManager:sys:rps:sessionMessage:created\",\"body\":{}}");
  EXPECT_TRUE(eventually([&] { return lines.has("Failed to parse session message for ACKing."); }));
  EXPECT_EQ(queued(session, nullptr), 2u);
}

TEST_F(HolepunchWebSocket, FiniStopsTheThreadWhileTheHandshakeHangs) {
  // A push server that accepts TCP but never answers the upgrade: fini must still return.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  const std::string silent = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  answer("GET", "/np/serveraddr", 200, "{\"fqdn\":\"" + silent + "\"}");
  make_session();
  std::atomic<VexlinErrorCode> rc{VEXLIN_ERR_SUCCESS};
  std::thread t([&] { rc = vexlin_holepunch_session_create(session); });
  // The thread's connection waits in the silent listener's backlog.
  ASSERT_TRUE(eventually([&] {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  vexlin_holepunch_main_thread_cancel(session, true);
  t.join();
  EXPECT_EQ(rc.load(), VEXLIN_ERR_CANCELED);
  vexlin_holepunch_session_fini(session);
  free(session);
  session = nullptr;
  close(fd);
}
