// The reliable UDP against the console's end of it (tests/peers/registconsole/rudpconsole):
// the bytes of every message it sends, datagram parsing, the send buffer's serial-order
// acknowledgement and its resends on the test clock, and the send-and-wait exchange.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "rudpconsole.h"
#include "session_fixture.h"
#include "remote/rudp.h"
#include "remote/rudphttp.h"

namespace {

using rudpconsole::Bytes;
using rudpconsole::counted;
using rudpconsole::message;

// Runs f on a thread. The test clock stands still (no wait can time out, so prompt answers
// are never raced) unless `advance`, or until 5 s of real time passed; then it moves on in
// 50 ms steps. Bounded in steps.
template <typename F>
auto with_clock(F f, bool advance) {
  auto result = std::async(std::launch::async, f);
  if (!advance) result.wait_for(std::chrono::seconds(5));
  for (int i = 0; i < 2000 && result.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready; i++)
    platform::clock_advance_us(50000);
  return result.get();
}

class Rudp : public ::testing::Test {
 protected:
  void SetUp() override { platform::clock_set_manual(true); }
  void TearDown() override {
    vexlin_rudp_fini(rudp_);
    console_.stop();
    platform::clock_set_manual(false);
  }
  void start(rudpconsole::Console::Responder responder = nullptr) {
    int fd = -1;
    ASSERT_TRUE(console_.start(std::move(responder), &fd));
    vexlin_socket_t sock = fd;
    rudp_ = vexlin_rudp_init(&sock, &log_.log);
    ASSERT_NE(rudp_, nullptr);
  }
  std::vector<uint16_t> held() {
    std::vector<uint16_t> out;
    vexlin_mutex_lock(&rudp_->send_buffer.worker.mutex);
    for (size_t i = 0; i < rudp_->send_buffer.count; i++) out.push_back(rudp_->send_buffer.packets[i].seq_num);
    vexlin_mutex_unlock(&rudp_->send_buffer.worker.mutex);
    return out;
  }
  VexlinErrorCode push(uint16_t seq) {
    return vexlin_rudp_send_buffer_push(&rudp_->send_buffer, seq, static_cast<uint8_t *>(calloc(1, 10)), 10);
  }

  sessiontest::LogCapture log_;
  rudpconsole::Console console_;
  vexlin_rudp_t *rudp_ = nullptr;
};

const Bytes kWord = {0x24, 0x4F, 0x24, 0x4F};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST_F(Rudp, EveryMessageKindHasItsBytesAndCounter) {
  start();
  vexlin_mutex_lock(&rudp_->counter_mutex);
  rudp_->local_counter = 0x1234;
  vexlin_mutex_unlock(&rudp_->counter_mutex);
  rudp_->header = 0x89ABCDEF;
  const uint8_t cookie[] = {0xAA, 0xBB};
  const uint8_t ctrl[] = {1, 2, 3};
  const uint8_t session[] = {9, 8};
  ASSERT_EQ(vexlin_rudp_send_init_message(rudp_), VEXLIN_ERR_SUCCESS);
  ASSERT_EQ(vexlin_rudp_send_cookie_message(rudp_, cookie, sizeof cookie), VEXLIN_ERR_SUCCESS);
  ASSERT_EQ(vexlin_rudp_send_ack_message(rudp_, 0x0777), VEXLIN_ERR_SUCCESS);
  ASSERT_EQ(vexlin_rudp_send_ctrl_message(rudp_, ctrl, sizeof ctrl), VEXLIN_ERR_SUCCESS);
  ASSERT_EQ(vexlin_rudp_send_session_message(rudp_, 0x0555, session, sizeof session), VEXLIN_ERR_SUCCESS);
  ASSERT_EQ(vexlin_rudp_send_switch_to_stream_connection_message(rudp_), VEXLIN_ERR_SUCCESS);
  const uint8_t raw[] = {0xC0, 0x09, 0, 0, 0, 0, 0x02, 0x2F, 0x77};
  ASSERT_EQ(vexlin_rudp_send_raw(rudp_, raw, sizeof raw), VEXLIN_ERR_SUCCESS);
  ASSERT_TRUE(console_.wait_count(0x022F, 1, 2000));

  const std::vector<Bytes> got = console_.received();
  ASSERT_EQ(got.size(), 7u);
  const Bytes init_body = {0x0B, 0x01, 0x01, 0x00, 0x01, 0x00, 0x89, 0xAB, 0xCD, 0xEF, 0x05, 0x82};
  EXPECT_EQ(got[0], cat({{0xC0, 0x16}, kWord, {0x80, 0x30, 0x12, 0x34}, init_body}));
  EXPECT_EQ(got[1], cat({{0xC0, 0x18}, kWord, {0x90, 0x30, 0x12, 0x35}, init_body, {0xAA, 0xBB}}));
  // The Ack carries the counter without spending it.
  EXPECT_EQ(got[2], cat({{0xC0, 0x0E}, kWord, {0x24, 0x30, 0x12, 0x36, 0x07, 0x77, 0x00, 0x92}}));
  EXPECT_EQ(got[3], cat({{0xC0, 0x0D}, kWord, {0x02, 0x30, 0x12, 0x36, 1, 2, 3}}));
  EXPECT_EQ(got[4], cat({{0xC0, 0x0C}, kWord, {0x20, 0x30, 0x12, 0x37, 0x05, 0x55},
                         {0xC0, 0x0C}, kWord, {0x02, 0x30, 0x12, 0x37, 9, 8}}));
  ASSERT_EQ(got[5].size(), 34u);
  EXPECT_EQ(Bytes(got[5].begin(), got[5].begin() + 18),
            cat({{0xC0, 0x22}, kWord, {0x02, 0x30, 0x12, 0x38, 0x00, 0x00, 0x00, 0x10, 0x00, 0x0D, 0x00, 0x00}}));
  EXPECT_EQ(got[6], Bytes(raw, raw + sizeof raw));
  EXPECT_EQ(vexlin_rudp_get_local_counter(rudp_), 0x1239);
  // Control and switch messages wait for their acknowledgement under the counter after theirs.
  EXPECT_EQ(held(), (std::vector<uint16_t>{0x1237, 0x1239}));
}

TEST_F(Rudp, StartsWithADrawnCounterThatTheFirstMessageCarries) {
  start();
  const uint16_t first = vexlin_rudp_get_local_counter(rudp_);
  EXPECT_GE(first, 511);
  EXPECT_LE(first, 24574);
  ASSERT_EQ(vexlin_rudp_send_init_message(rudp_), VEXLIN_ERR_SUCCESS);
  ASSERT_EQ(vexlin_rudp_send_init_message(rudp_), VEXLIN_ERR_SUCCESS);
  ASSERT_TRUE(console_.wait_count(0x8030, 2, 2000));
  const auto got = console_.received();
  EXPECT_EQ(got[0][8] << 8 | got[0][9], first);
  EXPECT_EQ(got[1][8] << 8 | got[1][9], first + 1);
  const uint32_t header = static_cast<uint32_t>(got[0][16]) << 24 | static_cast<uint32_t>(got[0][17]) << 16 |
                          static_cast<uint32_t>(got[0][18]) << 8 | got[0][19];
  EXPECT_EQ(header, rudp_->header);
}

TEST_F(Rudp, SendersWithoutASocketSendNothing) {
  vexlin_socket_t none = VEXLIN_INVALID_SOCKET;
  rudp_ = vexlin_rudp_init(&none, &log_.log);
  ASSERT_NE(rudp_, nullptr);
  const uint8_t data[] = {1};
  EXPECT_EQ(vexlin_rudp_send_init_message(rudp_), VEXLIN_ERR_DISCONNECTED);
  EXPECT_EQ(vexlin_rudp_send_ctrl_message(rudp_, data, 1), VEXLIN_ERR_DISCONNECTED);
  EXPECT_EQ(vexlin_rudp_send_raw(rudp_, data, 1), VEXLIN_ERR_DISCONNECTED);
  EXPECT_TRUE(held().empty());
}

TEST(RudpParse, DatagramsBecomeChainsOfMessages) {
  struct Want {
    uint16_t type;
    uint16_t size;
    Bytes data;
    uint16_t remote_counter;
  };
  struct Case {
    const char *name;
    Bytes datagram;
    std::vector<Want> chain;
  };
  const Case cases[] = {
      {"one message", cat({{0xC0, 0x0C}, kWord, {0xD0, 0x00, 0x01, 0x02, 0xAA, 0xBB}}),
       {{0xD000, 0xC00C, {0x01, 0x02, 0xAA, 0xBB}, 0x0103}}},
      {"two in one datagram",
       cat({{0xC0, 0x0C}, kWord, {0x20, 0x30, 0x00, 0x05, 0x00, 0x09}, {0xC0, 0x0B}, kWord, {0x02, 0x30, 0x00, 0x05, 7}}),
       {{0x2030, 0xC00C, {0x00, 0x05, 0x00, 0x09}, 6}, {0x0230, 0xC00B, {0x00, 0x05, 7}, 6}}},
      {"counter wraps", cat({{0xC0, 0x0A}, kWord, {0xA0, 0x30, 0xFF, 0xFF}}), {{0xA030, 0xC00A, {0xFF, 0xFF}, 0}}},
      {"one data byte has no counter", cat({{0xC0, 0x09}, kWord, {0xC0, 0x00, 0x42}}), {{0xC000, 0xC009, {0x42}, 0}}},
      {"length beyond the datagram takes what is there", cat({{0xCF, 0xFF}, kWord, {0x02, 0x30, 0x00, 0x01}}),
       {{0x0230, 0xCFFF, {0x00, 0x01}, 2}}},
      {"length below the header: the next message follows at once",
       cat({{0xC0, 0x00}, kWord, {0x02, 0x2F}, {0xC0, 0x0A}, kWord, {0xD0, 0x00, 0x00, 0x07}}),
       {{0x022F, 0xC000, {}, 0}, {0xD000, 0xC00A, {0x00, 0x07}, 8}}},
      {"a tail of 7 bytes is no message", cat({{0xC0, 0x0A}, kWord, {0xD0, 0x00, 0x00, 0x07}, {1, 2, 3, 4, 5, 6, 7}}),
       {{0xD000, 0xC00A, {0x00, 0x07}, 8}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vexlin_rudp_message_t m{};
    ASSERT_EQ(vexlin_rudp_message_parse(c.datagram.data(), c.datagram.size(), &m), VEXLIN_ERR_SUCCESS);
    const vexlin_rudp_message_t *at = &m;
    for (const Want &w : c.chain) {
      ASSERT_NE(at, nullptr);
      EXPECT_EQ(at->type, w.type);
      EXPECT_EQ(at->subtype, w.type >> 8);
      EXPECT_EQ(at->size, w.size);
      EXPECT_EQ(Bytes(at->data, at->data + at->data_size), w.data);
      EXPECT_EQ(at->remote_counter, w.remote_counter);
      at = at->subMessage;
    }
    EXPECT_EQ(at, nullptr);
    vexlin_rudp_message_pointers_free(&m);
  }
}

TEST_F(Rudp, AcknowledgementRemovesTheNumberAndWhatComesBeforeIt) {
  start();
  struct Case {
    std::vector<uint16_t> pushed;
    uint16_t ack;
    std::vector<uint16_t> acked, left;
  };
  const Case cases[] = {
      {{701}, 700, {}, {701}},  // a control message carrying 700 is held under 701
      {{701}, 701, {701}, {}},
      {{65530, 3, 10}, 5, {65530, 3}, {10}},
      {{0x10}, 0x8010, {}, {0x10}},      // exactly half the space ahead: not before
      {{0x8011}, 0x10, {0x8011}, {}},    // more than half the space behind: before
      {{9, 4, 7}, 7, {4, 7}, {9}},       // the rest keep their order
  };
  for (const Case &c : cases) {
    for (uint16_t s : c.pushed) ASSERT_EQ(push(s), VEXLIN_ERR_SUCCESS);
    uint16_t acked[VEXLIN_RUDP_SEND_BUFFER_SLOTS];
    size_t count = 99;
    ASSERT_EQ(vexlin_rudp_send_buffer_ack(&rudp_->send_buffer, c.ack, acked, &count), VEXLIN_ERR_SUCCESS);
    EXPECT_EQ(std::vector<uint16_t>(acked, acked + count), c.acked) << c.ack;
    EXPECT_EQ(held(), c.left) << c.ack;
    for (uint16_t s : held()) vexlin_rudp_ack_packet(rudp_, s);
  }
  // A real control message: held under its counter plus 1 until that is acknowledged.
  vexlin_mutex_lock(&rudp_->counter_mutex);
  rudp_->local_counter = 700;
  vexlin_mutex_unlock(&rudp_->counter_mutex);
  const uint8_t data[] = {5};
  ASSERT_EQ(vexlin_rudp_send_ctrl_message(rudp_, data, 1), VEXLIN_ERR_SUCCESS);
  vexlin_rudp_ack_packet(rudp_, 700);
  EXPECT_EQ(held(), std::vector<uint16_t>{701});
  vexlin_rudp_ack_packet(rudp_, 701);
  EXPECT_TRUE(held().empty());
}

TEST_F(Rudp, SendBufferRefusesTheSeventeenthAndDuplicates) {
  start();
  for (uint16_t s = 0; s < VEXLIN_RUDP_SEND_BUFFER_SLOTS; s++) ASSERT_EQ(push(100 + s), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(push(200), VEXLIN_ERR_OVERFLOW);
  EXPECT_TRUE(log_.contains("Rudp Send Buffer overflow"));
  vexlin_rudp_ack_packet(rudp_, 100);
  EXPECT_EQ(push(101), VEXLIN_ERR_INVALID_DATA);
  EXPECT_TRUE(log_.contains("Tried to push duplicate seqnum into Rudp Send Buffer"));
  EXPECT_EQ(push(200), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(held().size(), size_t{VEXLIN_RUDP_SEND_BUFFER_SLOTS});
}

TEST_F(Rudp, UnacknowledgedControlMessageIsSentTwentySixTimesThenDropped) {
  start();
  const uint8_t data[] = {0x42};
  ASSERT_EQ(vexlin_rudp_send_ctrl_message(rudp_, data, 1), VEXLIN_ERR_SUCCESS);
  ASSERT_TRUE(console_.wait_count(0x0230, 1, 2000));
  // Exactly 400 ms is not yet due.
  platform::clock_advance_us(400000);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(console_.count(0x0230), 1u);
  for (size_t sent = 2; sent <= 26; sent++) {
    platform::clock_advance_us(sent == 2 ? 200000 : 401000);  // the buffer looks every 200 ms
    ASSERT_TRUE(console_.wait_count(0x0230, sent, 2000)) << sent;
  }
  // The 26th was the last: the next time it falls due it is given up.
  platform::clock_advance_us(401000);
  for (int i = 0; i < 200 && !held().empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(held().empty());
  EXPECT_TRUE(log_.contains("Hit max retries of 25 tries giving up on packet with seqnum"));
  platform::clock_advance_us(2000000);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(console_.count(0x0230), 26u);
  // Every resend is the same datagram.
  const auto got = console_.received();
  for (const Bytes &d : got) EXPECT_EQ(d, got[0]);
}

TEST_F(Rudp, AcknowledgedControlMessageIsNotResent) {
  start();
  const uint16_t counter = vexlin_rudp_get_local_counter(rudp_);
  const uint8_t data[] = {0x42};
  ASSERT_EQ(vexlin_rudp_send_ctrl_message(rudp_, data, 1), VEXLIN_ERR_SUCCESS);
  vexlin_rudp_ack_packet(rudp_, static_cast<uint16_t>(counter + 1));
  for (int i = 0; i < 5; i++) platform::clock_advance_us(401000);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(console_.count(0x0230), 1u);
}

// Exchanges against scripted consoles: what each request is answered with, what the exchange
// returns, how many requests went out.
TEST_F(Rudp, ExchangeRetriesWrongShortAndMissingAnswers) {
  const Bytes init_response = message(0xD000, counted(0x0300, {0, 0, 0, 0, 0, 0, 0xC0, 0x0C}));
  const Bytes cookie_response = message(0xA030, counted(0x0301));
  struct Case {
    const char *name;
    std::vector<Bytes> answer;  // to every Init Request
    VexlinErrorCode rc;
    size_t sent;
  };
  const Case cases[] = {
      {"expected answer", {init_response}, VEXLIN_ERR_SUCCESS, 1},
      {"wrong messages only", {cookie_response}, VEXLIN_ERR_INVALID_RESPONSE, 3},
      {"wrong, then the expected one in the same datagram", {cat({cookie_response, init_response})},
       VEXLIN_ERR_SUCCESS, 1},
      {"too little data", {message(0xD000, counted(0x0300, {1, 2}))}, VEXLIN_ERR_INVALID_RESPONSE, 3},
      {"silence", {}, VEXLIN_ERR_INVALID_RESPONSE, 3},
      {"an 8-byte datagram", {cat({{0xC0, 0x08}, kWord, {0xD0, 0x00}})}, VEXLIN_ERR_NETWORK, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    start([&c](const Bytes &d) { return rudpconsole::first_type(d) == 0x8030 ? c.answer : std::vector<Bytes>{}; });
    vexlin_rudp_message_t m{};
    const VexlinErrorCode rc = with_clock(
        [&] {
          return vexlin_rudp_send_recv(rudp_, &m, nullptr, 0, 0, VEXLIN_RUDP_INIT_REQUEST, VEXLIN_RUDP_INIT_RESPONSE,
                                       8, 3);
        },
        c.answer.empty());
    EXPECT_EQ(rc, c.rc);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(console_.count(0x8030), c.sent);
    if (rc == VEXLIN_ERR_SUCCESS) {
      EXPECT_EQ(m.type, VEXLIN_RUDP_INIT_RESPONSE);
      EXPECT_EQ(m.data_size, 10u);
      EXPECT_EQ(m.remote_counter, 0x0301);
    }
    vexlin_rudp_message_pointers_free(&m);
    vexlin_rudp_fini(rudp_);
    rudp_ = nullptr;
    console_.stop();
  }
  EXPECT_TRUE(log_.contains("Expected INIT RESPONSE with subtype 0xD0.\nReceived unexpected RUDP message ... retrying"));
  EXPECT_TRUE(log_.contains("Received message with too small of data size"));
  EXPECT_TRUE(log_.contains("Could not receive correct RUDP message after 3 tries"));
  EXPECT_TRUE(log_.contains("Rudp recv returned less than the required 8 byte RUDP header"));
}

TEST_F(Rudp, ExchangeOfEachKindGetsItsAnswer) {
  // A control answer may carry subtype 0x02 or 0x36.
  start([](const Bytes &d) -> std::vector<Bytes> {
    switch (rudpconsole::first_type(d)) {
      case 0x9030: return {message(0xA030, counted(0x0400, {0, 0}))};
      case 0x2030: return {message(0x3630, counted(0x0401, {'o', 'k'}))};
      case 0x2430: return {message(0xC000, counted(0x0402))};
      default: return {};
    }
  });
  const uint8_t cookie[] = {0xC0, 0x0C};
  vexlin_rudp_message_t m{};
  ASSERT_EQ(vexlin_rudp_send_recv(rudp_, &m, cookie, 2, 0, VEXLIN_RUDP_COOKIE_REQUEST, VEXLIN_RUDP_COOKIE_RESPONSE,
                                  2, 3),
            VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(m.remote_counter, 0x0401);
  vexlin_rudp_message_pointers_free(&m);
  const uint8_t request[] = {'h', 'i'};
  ASSERT_EQ(vexlin_rudp_send_recv(rudp_, &m, request, 2, 0x0401, VEXLIN_RUDP_SESSION_MESSAGE,
                                  VEXLIN_RUDP_CTRL_MESSAGE, 2, 3),
            VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(m.subtype, 0x36);
  vexlin_rudp_message_pointers_free(&m);
  ASSERT_EQ(vexlin_rudp_send_recv(rudp_, &m, nullptr, 0, 0x0402, VEXLIN_RUDP_ACK, VEXLIN_RUDP_FINISH, 0, 3),
            VEXLIN_ERR_SUCCESS);
  vexlin_rudp_message_pointers_free(&m);
  const auto got = console_.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(Bytes(got[1].begin() + 10, got[1].begin() + 12), (Bytes{0x04, 0x01}));  // the remote counter
  EXPECT_EQ(Bytes(got[2].begin() + 10, got[2].begin() + 12), (Bytes{0x04, 0x02}));  // the acknowledged counter
}

TEST_F(Rudp, ExchangeRefusesKindsItDoesNotKnowAndStops) {
  start([](const Bytes &) { return std::vector<Bytes>{message(0xD000, counted(1, {0, 0, 0, 0, 0, 0, 0}))}; });
  vexlin_rudp_message_t m{};
  EXPECT_EQ(vexlin_rudp_send_recv(rudp_, &m, nullptr, 0, 0, VEXLIN_RUDP_CTRL_MESSAGE, VEXLIN_RUDP_INIT_RESPONSE, 0, 3),
            VEXLIN_ERR_INVALID_DATA);
  EXPECT_EQ(console_.received().size(), 0u);
  EXPECT_EQ(vexlin_rudp_send_recv(rudp_, &m, nullptr, 0, 0, VEXLIN_RUDP_INIT_REQUEST, VEXLIN_RUDP_ACK, 0, 3),
            VEXLIN_ERR_INVALID_DATA);
  EXPECT_TRUE(log_.contains("Selected RudpPacketType 0x2430 to receive that is not supported by rudp send receive."));
  EXPECT_EQ(vexlin_rudp_send_recv(rudp_, &m, nullptr, 0, 0, VEXLIN_RUDP_INIT_REQUEST, VEXLIN_RUDP_INIT_RESPONSE, 0, 0),
            VEXLIN_ERR_INVALID_RESPONSE);
  EXPECT_EQ(console_.count(0x8030), 1u);  // no tries: nothing sent
  vexlin_stop_pipe_stop(&rudp_->stop_pipe);
  EXPECT_EQ(vexlin_rudp_select_recv(rudp_, 1500, &m), VEXLIN_ERR_CANCELED);
}

TEST_F(Rudp, HttpOverReliableUdpTakesTheHeaderFromTheReply) {
  struct Case {
    const char *name;
    std::string reply;  // behind the reply's counter; empty: only the counter
    VexlinErrorCode rc;
    size_t header, received;
  };
  const Case cases[] = {
      {"header and body", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", VEXLIN_ERR_SUCCESS, 38, 41},
      {"only the counter", "", VEXLIN_ERR_DISCONNECTED, 0, 0},
      {"no end of header", "HTTP/1.1 200 OK\r\n", VEXLIN_ERR_INVALID_RESPONSE, 0, 17},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    start([&c](const Bytes &d) -> std::vector<Bytes> {
      if (rudpconsole::first_type(d) != 0x2030) return {};
      return {message(0x0230, counted(0x0900, Bytes(c.reply.begin(), c.reply.end())))};
    });
    uint16_t remote = 0x0800;
    char buf[1500];
    size_t header = 99, received = 99;
    const uint8_t request[] = "POST / HTTP/1.1\r\n\r\n";
    EXPECT_EQ(vexlin_send_recv_http_header_consolenet(rudp_, &remote, request, sizeof request - 1, buf, sizeof buf, &header,
                                               &received),
              c.rc);
    EXPECT_EQ(header, c.header);
    EXPECT_EQ(received, c.received);
    if (c.rc == VEXLIN_ERR_SUCCESS) {
      EXPECT_EQ(remote, 0x0901);
    }
    vexlin_rudp_fini(rudp_);
    rudp_ = nullptr;
    console_.stop();
  }
}

TEST_F(Rudp, MessagesBeyondTheLengthFieldAreRefused) {
  // The receiver reads 12 bits of length: a longer message would arrive with a wrong one.
  start();
  const Bytes big(4086, 0x55);  // 10 + 4086 = 4096 bytes
  EXPECT_EQ(vexlin_rudp_send_ctrl_message(rudp_, big.data(), big.size()), VEXLIN_ERR_INVALID_DATA);
  EXPECT_EQ(vexlin_rudp_send_cookie_message(rudp_, big.data(), big.size()), VEXLIN_ERR_INVALID_DATA);
  EXPECT_EQ(vexlin_rudp_send_session_message(rudp_, 1, big.data(), big.size()), VEXLIN_ERR_INVALID_DATA);
  ASSERT_EQ(vexlin_rudp_send_ctrl_message(rudp_, big.data(), big.size() - 1), VEXLIN_ERR_SUCCESS);
  ASSERT_TRUE(console_.wait_count(0x0230, 1, 2000));
  const auto got = console_.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 4095u);
  EXPECT_EQ(got[0][0] << 8 | got[0][1], 0xCFFF);
}
