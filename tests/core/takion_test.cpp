// The stream transport against the console of tests/peers: the handshake and its faults (with
// the test clock for the silent console), data chunks in TSN order with one ack, data acks,
// resends and the give-up, the full send buffer, MAC checks on and off, malformed datagrams,
// and a bounded random run of datagrams into a live connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/sockopt.h"
#include "takion_fixture.h"

using namespace takion_test;

namespace {

// The data chunks of the client with the given TSN.
std::function<bool(const Bytes &)> data_with_tsn(uint32_t tsn) {
  return [tsn](const Bytes &d) { return is_chunk(d, 0) && d.size() >= 21 && be32(d, 17) == tsn; };
}

}  // namespace

TEST_F(TakionConnection, HandshakeSendsInitAndCookieAndConnects) {
  ASSERT_TRUE(connect());
  const std::vector<Bytes> r = console_.received();
  ASSERT_GE(r.size(), 2u);
  const Bytes &init = r[0];
  ASSERT_EQ(init.size(), 33u);
  EXPECT_EQ(Bytes(init.begin(), init.begin() + 17), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 20}));
  EXPECT_EQ(be32(init, 17), takion_.tag_local);
  EXPECT_EQ(be32(init, 21), 102400u);
  EXPECT_EQ(be16(init, 25), 100);
  EXPECT_EQ(be16(init, 27), 100);
  EXPECT_EQ(be32(init, 29), takion_.tag_local);  // the first TSN equals the tag

  const Bytes &cookie = r[1];
  ASSERT_EQ(cookie.size(), 49u);
  EXPECT_EQ(cookie[0], 0);
  EXPECT_EQ(be32(cookie, 1), options_.tag);
  EXPECT_EQ(cookie[13], 10);
  EXPECT_EQ(be16(cookie, 15), 36);
  for (size_t i = 0; i < 32; i++) EXPECT_EQ(cookie[17 + i], 0xc0 + i);
  EXPECT_EQ(takion_.tag_remote, options_.tag);

  // The socket: Don't Fragment on, and room for the receive window.
  bool df = false;
  ASSERT_TRUE(platform::socket_get_dont_fragment(takion_.sock, &df));
  EXPECT_TRUE(df);
  int rcvbuf = 0;
  socklen_t len = sizeof rcvbuf;
  ASSERT_EQ(getsockopt(takion_.sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len), 0);
  EXPECT_GE(rcvbuf, 102400);
  EXPECT_EQ(log_count("Takion enabled Don't Fragment Bit"), 1u);
}

TEST(TakionSocketOptions, DontFragmentOnAndOff) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  for (bool on : {true, false, true}) {
    ASSERT_TRUE(platform::socket_set_dont_fragment(s, on));
    bool now = !on;
    ASSERT_TRUE(platform::socket_get_dont_fragment(s, &now));
    EXPECT_EQ(now, on);
  }
  close(s);
}

TEST_F(TakionConnection, HandshakeFaults) {
  struct Case {
    const char *name;
    Options options;
    bool connects;
    size_t inits;
    const char *log;
  };
  auto with = [](const std::function<void(Options &)> &f) {
    Options o;
    f(o);
    return o;
  };
  const Case cases[] = {
      {"init ack tag 0", with([](Options &o) { o.init_ack_tag = 0; }), false, 1, "Takion remote tag in init ack is 0"},
      {"no outbound streams", with([](Options &o) { o.outbound_streams = 0; }), false, 1,
       "Takion min/max check failed"},
      {"101 outbound streams", with([](Options &o) { o.outbound_streams = 101; }), false, 1,
       "Takion min/max check failed"},
      {"99 inbound streams", with([](Options &o) { o.inbound_streams = 99; }), false, 1, "Takion min/max check failed"},
      {"wrong message tag once", with([](Options &o) { o.bad_header_tag_init_acks = 1; }), true, 2,
       "Takion received message tag mismatch"},
      {"repeated init ack", with([](Options &o) { o.repeat_init_ack = true; }), true, 1,
       "Received second init ack, looking for cookie ack in next message"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(start(c.options), VEXLIN_ERR_SUCCESS);
    const VexlinTakionEventType outcome =
        c.connects ? VEXLIN_TAKION_EVENT_TYPE_CONNECTED : VEXLIN_TAKION_EVENT_TYPE_DISCONNECTED;
    EXPECT_TRUE(wait_count(outcome, 1));
    if (!c.connects) {
      EXPECT_EQ(count(VEXLIN_TAKION_EVENT_TYPE_CONNECTED), 0u);
    }
    EXPECT_EQ(sent([](const Bytes &d) { return is_chunk(d, 1); }).size(), c.inits);
    EXPECT_EQ(log_count(c.log), 1u);
    finish();
  }
}

// Three inits, each followed by a wait of 5 s on the test clock, then the end.
TEST_F(TakionConnection, SilentConsoleEndsAfterThreeTries) {
  platform::clock_set_manual(true);
  Options o;
  o.answer_init = false;
  ASSERT_EQ(start(o), VEXLIN_ERR_SUCCESS);
  const uint64_t begin = platform::clock_now_us();
  ASSERT_TRUE(advance_until([&] { return count(VEXLIN_TAKION_EVENT_TYPE_DISCONNECTED) == 1; }, 250000, 20000000));
  EXPECT_GE(platform::clock_now_us() - begin, 15000000u);
  EXPECT_EQ(sent([](const Bytes &d) { return is_chunk(d, 1); }).size(), 3u);
  EXPECT_EQ(log_count("Takion hasn't received init ack yet, retrying init [attempt 2] ..."), 1u);
  EXPECT_EQ(log_count("Takion hasn't received init ack yet, retrying init [attempt 3] ..."), 1u);
  EXPECT_EQ(log_count("Takion failed to receive init ack"), 1u);
  EXPECT_EQ(count(VEXLIN_TAKION_EVENT_TYPE_CONNECTED), 0u);
}

TEST_F(TakionConnection, OutOfOrderChunksAreDeliveredInOrderWithOneAck) {
  ASSERT_TRUE(connect());
  const uint32_t t = options_.tag;
  console_.send_data(t + 1, 0, {'b'});
  console_.send_data(t + 2, 9, {'c'});
  console_.send_data(t, 0, {'a'});
  ASSERT_TRUE(wait([&] { return data_payloads().size() == 3; }));
  EXPECT_EQ(data_payloads(), (std::vector<Bytes>{{'a'}, {'b'}, {'c'}}));
  EXPECT_EQ(events(VEXLIN_TAKION_EVENT_TYPE_DATA)[2].data_type, 9);
  console_.send_data(t + 3, 0, {'d'});
  ASSERT_TRUE(wait([&] { return data_payloads().size() == 4; }));
  ASSERT_TRUE(sync_client_to_console());

  const std::vector<Bytes> acks = sent([](const Bytes &d) { return is_chunk(d, 3); });
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(be32(acks[0], 17), t + 2);
  EXPECT_EQ(be32(acks[1], 17), t + 3);
  // Without ciphers: tag of the console, MAC and key position zero, window, no gap blocks.
  const Bytes expected_head = {0, static_cast<uint8_t>(t >> 24), static_cast<uint8_t>(t >> 16),
                               static_cast<uint8_t>(t >> 8), static_cast<uint8_t>(t), 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0,
                               16};
  ASSERT_EQ(acks[0].size(), 29u);
  EXPECT_EQ(Bytes(acks[0].begin(), acks[0].begin() + 17), expected_head);
  EXPECT_EQ(be32(acks[0], 21), 102400u);
  EXPECT_EQ(be32(acks[0], 25), 0u);
}

// A chunk sent again (its ack was lost) is not delivered twice but answered again with the
// cumulative ack, so the console stops resending even when no later chunk comes.
TEST_F(TakionConnection, ARepeatedChunkIsAnsweredWithTheCumulativeAck) {
  ASSERT_TRUE(connect());
  const uint32_t t = options_.tag;
  console_.send_data(t, 0, {'a'});
  console_.send_data(t + 1, 0, {'b'});
  ASSERT_TRUE(wait([&] { return data_payloads().size() == 2; }));
  console_.send_data(t, 0, {'a'});
  console_.send_data(t + 1, 0, {'b'});
  console_.send_data(t + 3, 0, {'d'});  // ahead of a gap: queued, not acknowledged
  console_.send_data(t + 3, 0, {'d'});  // the same again while the gap is open
  ASSERT_TRUE(wait([&] { return sent([](const Bytes &d) { return is_chunk(d, 3); }).size() >= 5; }));
  ASSERT_TRUE(sync_client_to_console());
  const std::vector<Bytes> acks = sent([](const Bytes &d) { return is_chunk(d, 3); });
  std::vector<uint32_t> cumulative;
  for (const Bytes &a : acks) cumulative.push_back(be32(a, 17));
  EXPECT_EQ(cumulative, (std::vector<uint32_t>{t, t + 1, t + 1, t + 1, t + 1}));
  EXPECT_EQ(data_payloads().size(), 2u);
}

// Flags 0 and an empty payload are delivered; data type 5, a repeat and a TSN 16 ahead are not.
TEST_F(TakionConnection, DataChunkEdgeCases) {
  ASSERT_TRUE(connect());
  const uint32_t t = options_.tag;
  console_.send_data(t, 0, {'x'}, 0);
  console_.send_data(t + 1, 11, {});
  console_.send_data(t + 2, 5, {'z'});
  console_.send_data(t + 1, 0, {'r'});       // already delivered
  console_.send_data(t + 3 + 16, 0, {'f'});  // outside the 16-slot window
  console_.send_data(t + 3, 7, {'s'});
  ASSERT_TRUE(wait([&] { return data_payloads().size() == 3; }));
  ASSERT_TRUE(sync_console_to_client());
  const std::vector<Event> data = events(VEXLIN_TAKION_EVENT_TYPE_DATA);
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[0].payload, Bytes{'x'});
  EXPECT_EQ(data[1].payload, Bytes{});
  EXPECT_EQ(data[1].data_type, 11);
  EXPECT_EQ(data[2].payload, Bytes{'s'});
  EXPECT_EQ(data[2].data_type, 7);
  EXPECT_EQ(log_count("Takion received data with type_b = 0 (was expecting 0x1)"), 1u);
  EXPECT_EQ(log_count("Takion received data with unexpected data type 0x5"), 1u);
  EXPECT_EQ(log_count("Takion dropping data with seq num"), 2u);
  EXPECT_EQ(vexlin_takion_dropped_packets(&takion_), 3u);
}

// Short, truncated and malformed datagrams are dropped and counted, one each, and the
// connection goes on.
TEST_F(TakionConnection, MalformedDatagramsAreDroppedAndCounted) {
  ASSERT_TRUE(connect());
  const uint32_t ct = console_.client_tag();
  Bytes good = Console::data_packet(ct, 0, options_.tag, 0, {'g', 'o'}, 1, 1);
  auto cut = [](Bytes d, size_t n) {
    d.resize(n);
    return d;
  };
  auto with_byte = [](Bytes d, size_t off, uint8_t v) {
    d[off] = v;
    return d;
  };
  Bytes short_body = good;  // a data chunk with an 8-byte body
  short_body.resize(25);
  short_body[16] = 12;
  Bytes long_ack = Console::data_packet(ct, 0, 0, 0, {1, 2, 3, 4}, 0, 0);
  long_ack[13] = 3;
  struct Case {
    const char *name;
    Bytes datagram;
  };
  const Case cases[] = {
      {"empty", {}},
      {"unknown type 4", with_byte(good, 0, 4)},
      {"type 6 from the console", with_byte(good, 0, 6)},
      {"message of 16 bytes", cut(good, 16)},
      {"truncated message", cut(good, good.size() - 1)},
      {"wrong tag", with_byte(good, 1, static_cast<uint8_t>(good[1] ^ 0x80))},
      {"data body of 8 bytes", short_body},
      {"data ack of wrong length", long_ack},
      {"unknown chunk type", with_byte(good, 13, 7)},
      {"audio too short for version 12", Bytes(20, 0x03)},
      {"video too short for version 12", Bytes(24, 0x02)},
      {"extended audio without its marker byte", cut(Bytes(23, 0x13), 22)},
  };
  uint64_t dropped = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    console_.send_raw(c.datagram);
    ASSERT_TRUE(sync_console_to_client());
    EXPECT_EQ(vexlin_takion_dropped_packets(&takion_), ++dropped);
  }
  console_.send_raw(good);
  ASSERT_TRUE(wait([&] { return data_payloads().size() == 1; }));
  EXPECT_EQ(count(VEXLIN_TAKION_EVENT_TYPE_DISCONNECTED), 0u);
}

TEST_F(TakionConnection, MessageDataLayoutsWithoutCiphers) {
  ASSERT_TRUE(connect());
  const Bytes payload = {'h', 'e', 'l', 'l', 'o'};
  uint32_t tsn = 0, tsn_cont = 0;
  ASSERT_EQ(vexlin_takion_send_message_data(&takion_, 1, 2, payload.data(), payload.size(), &tsn), VEXLIN_ERR_SUCCESS);
  ASSERT_EQ(vexlin_takion_send_message_data_cont(&takion_, 1, 9, payload.data(), payload.size(), &tsn_cont),
            VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(tsn, takion_.tag_local);
  EXPECT_EQ(tsn_cont, tsn + 1);
  ASSERT_TRUE(sync_client_to_console());

  const uint32_t t = options_.tag;
  const Bytes tag = {static_cast<uint8_t>(t >> 24), static_cast<uint8_t>(t >> 16), static_cast<uint8_t>(t >> 8),
                     static_cast<uint8_t>(t)};
  const Bytes tsn_bytes = {static_cast<uint8_t>(tsn >> 24), static_cast<uint8_t>(tsn >> 16),
                           static_cast<uint8_t>(tsn >> 8), static_cast<uint8_t>(tsn)};
  Bytes expected = {0};
  expected.insert(expected.end(), tag.begin(), tag.end());
  expected.insert(expected.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 18});
  expected.insert(expected.end(), tsn_bytes.begin(), tsn_bytes.end());
  expected.insert(expected.end(), {0, 2, 0, 0, 0});
  expected.insert(expected.end(), payload.begin(), payload.end());
  const std::vector<Bytes> first = sent(data_with_tsn(tsn));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], expected);

  const std::vector<Bytes> cont = sent(data_with_tsn(tsn_cont));
  ASSERT_EQ(cont.size(), 1u);
  ASSERT_EQ(cont[0].size(), 25u + payload.size());
  EXPECT_EQ(be16(cont[0], 15), 17);
  EXPECT_EQ(be16(cont[0], 21), 9);
  EXPECT_EQ(Bytes(cont[0].begin() + 25, cont[0].end()), payload);
}

// A data ack with a gap block acknowledges nothing; a duplicate TSN count is only a warning.
TEST_F(TakionConnection, DataAcksAndTheirFaults) {
  Options o;
  o.ack_data = false;
  ASSERT_TRUE(connect(o));
  uint32_t tsn[3];
  for (uint32_t &n : tsn) ASSERT_EQ(vexlin_takion_send_message_data(&takion_, 1, 1, kBang.data(), 4, &n), 0);
  console_.send_data_ack(tsn[1], 1, 0);
  ASSERT_TRUE(sync_console_to_client());
  EXPECT_EQ(count(VEXLIN_TAKION_EVENT_TYPE_DATA_ACK), 0u);
  EXPECT_EQ(log_count("Takion received data ack with invalid gap_ack_blocks_count"), 1u);
  console_.send_data_ack(tsn[1], 0, 2);
  ASSERT_TRUE(wait_count(VEXLIN_TAKION_EVENT_TYPE_DATA_ACK, 2));
  console_.send_data_ack(tsn[2]);
  ASSERT_TRUE(wait_count(VEXLIN_TAKION_EVENT_TYPE_DATA_ACK, 3));
  const std::vector<Event> acks = events(VEXLIN_TAKION_EVENT_TYPE_DATA_ACK);
  EXPECT_EQ(acks[0].seq_num, tsn[0]);
  EXPECT_EQ(acks[1].seq_num, tsn[1]);
  EXPECT_EQ(acks[2].seq_num, tsn[2]);
  EXPECT_EQ(log_count("Takion received data ack with nonzero dup_tsns_count 0x2"), 1u);
}

// Sent once, resent 25 times byte for byte when more than 200 ms passed, then given up: a late
// ack then acknowledges nothing.
TEST_F(TakionConnection, UnacknowledgedMessageIsSent26TimesThenGivenUp) {
  platform::clock_set_manual(true);
  Options o;
  o.ack_data = false;
  ASSERT_TRUE(connect(o));
  uint32_t tsn = 0;
  ASSERT_EQ(vexlin_takion_send_message_data(&takion_, 1, 1, kBang.data(), kBang.size(), &tsn), VEXLIN_ERR_SUCCESS);
  const char *give_up = "Hit max retries of 25 tries... giving up on packet with seqnum";
  ASSERT_TRUE(advance_until([&] { return log_count(give_up) == 1; }, 50000, 20000000));
  // More time changes nothing.
  for (int i = 0; i < 10; i++) platform::clock_advance_us(300000);
  ASSERT_TRUE(sync_client_to_console());
  const std::vector<Bytes> copies = sent(data_with_tsn(tsn));
  ASSERT_EQ(copies.size(), 26u);
  for (const Bytes &c : copies) EXPECT_EQ(c, copies[0]);
  EXPECT_EQ(log_count("Takion Send Buffer re-sending packet with seqnum"), 25u);

  console_.send_data_ack(tsn);
  uint32_t next = 0;
  ASSERT_EQ(vexlin_takion_send_message_data(&takion_, 1, 1, kBang.data(), kBang.size(), &next), VEXLIN_ERR_SUCCESS);
  console_.send_data_ack(next);
  ASSERT_TRUE(wait_count(VEXLIN_TAKION_EVENT_TYPE_DATA_ACK, 1));
  ASSERT_TRUE(sync_console_to_client());
  const std::vector<Event> acks = events(VEXLIN_TAKION_EVENT_TYPE_DATA_ACK);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].seq_num, next);
}

// The seventeenth unacknowledged message is refused and reported; it spends no TSN, so the
// console's in-order delivery does not stall behind it.
TEST_F(TakionConnection, FullSendBufferReportsFailureToTheSender) {
  Options o;
  o.ack_data = false;
  ASSERT_TRUE(connect(o));
  std::vector<uint32_t> tsns;
  for (int i = 0; i < VEXLIN_TAKION_SEND_BUFFER_SIZE; i++) {
    uint32_t n = 0;
    ASSERT_EQ(vexlin_takion_send_message_data(&takion_, 1, 1, kBang.data(), kBang.size(), &n), VEXLIN_ERR_SUCCESS);
    tsns.push_back(n);
  }
  uint32_t refused = 0xdeadbeef;
  EXPECT_EQ(vexlin_takion_send_message_data(&takion_, 1, 1, kBang.data(), kBang.size(), &refused),
            VEXLIN_ERR_OVERFLOW);
  EXPECT_EQ(refused, 0xdeadbeefu);
  EXPECT_EQ(log_count("Takion Send Buffer overflow"), 1u);
  ASSERT_TRUE(sync_client_to_console());
  EXPECT_EQ(sent([](const Bytes &d) { return is_chunk(d, 0); }).size(), size_t{VEXLIN_TAKION_SEND_BUFFER_SIZE});

  console_.send_data_ack(tsns.back());
  ASSERT_TRUE(wait_count(VEXLIN_TAKION_EVENT_TYPE_DATA_ACK, VEXLIN_TAKION_SEND_BUFFER_SIZE));
  const std::vector<Event> acks = events(VEXLIN_TAKION_EVENT_TYPE_DATA_ACK);
  for (size_t i = 0; i < tsns.size(); i++) EXPECT_EQ(acks[i].seq_num, tsns[i]);
  uint32_t next = 0;
  ASSERT_EQ(vexlin_takion_send_message_data(&takion_, 1, 1, kBang.data(), kBang.size(), &next), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(next, tsns.back() + 1);
}

// Once the ciphers exist every datagram must carry the console's MAC; the client signs
// everything it sends. A failed MAC leaves the key state alone.
TEST_F(TakionConnection, MacChecksOnceTheCiphersExist) {
  ASSERT_TRUE(connect(Options(), 12, true));
  install_crypt();
  const uint32_t t = next_console_tsn_;
  console_.send_data(t, 0, {'o', 'k'});
  ASSERT_TRUE(wait([&] { return data_payloads().size() == 2; }));
  const uint64_t dropped = vexlin_takion_dropped_packets(&takion_);

  console_.send_data(t + 1, 0, {'b', 'a', 'd'}, 1, 1, true);
  console_.send_raw(Console::data_packet(console_.client_tag(), 0, t + 1, 0, {'u'}, 1, 1));  // unsigned
  Bytes state(20, 0);  // a type without a key position for the console
  state[0] = 6;
  console_.send_raw(state);
  ASSERT_TRUE(sync_console_to_client());
  EXPECT_EQ(vexlin_takion_dropped_packets(&takion_), dropped + 3);
  EXPECT_EQ(log_count("Takion packet MAC mismatch for packet type 0"), 2u);
  EXPECT_EQ(log_count("Takion failed to pull key_pos out of received packet"), 1u);

  console_.send_data(t + 1, 0, {'y', 'e', 's'});
  ASSERT_TRUE(wait([&] { return data_payloads().size() == 3; }));
  EXPECT_EQ(data_payloads().back(), (Bytes{'y', 'e', 's'}));

  // What the client sends now is signed: a message, its resend-free ack path, congestion.
  uint32_t tsn = 0;
  ASSERT_EQ(vexlin_takion_send_message_data(&takion_, 1, 1, kBang.data(), kBang.size(), &tsn), VEXLIN_ERR_SUCCESS);
  vexlin_takion_congestion_packet_t c{0, 10, 1};
  ASSERT_EQ(vexlin_takion_send_congestion(&takion_, &c), VEXLIN_ERR_SUCCESS);
  ASSERT_TRUE(sync_client_to_console());
  EXPECT_GE(console_.mac_checked(), 4u);  // acks of "ok" and "yes", the message, congestion
  EXPECT_EQ(console_.mac_failed(), 0u);
  const std::vector<Bytes> msg = sent(data_with_tsn(tsn));
  ASSERT_EQ(msg.size(), 1u);
  EXPECT_NE(be32(msg[0], 5), 0u);  // the MAC field
}

// Random datagrams, and valid ones with flipped or cut bytes, into a live connection: nothing
// crashes or reads past a datagram, and the connection still delivers afterwards.
TEST_F(TakionConnection, RandomDatagramsIntoALiveConnection) {
  ASSERT_TRUE(connect());
  std::mt19937 rng(4242);
  const uint32_t ct = console_.client_tag();
  std::vector<Bytes> templates;
  templates.push_back(Console::data_packet(ct, 0, options_.tag, 0, Bytes(12, 0x41), 1, 1));
  templates.push_back(Console::data_packet(ct, 0, options_.tag + 3, 7, {}, 1, 1));
  Bytes ack = Console::data_packet(ct, 0, 0, 0, {1, 2, 3}, 0, 0);
  ack[13] = 3;
  ack[16] = 16;
  templates.push_back(ack);
  for (uint8_t version : {9, 12}) {
    for (bool video : {false, true}) {
      vexlin_takion_av_packet_t p{};
      p.is_video = video;
      p.packet_index = static_cast<uint16_t>(rng());
      templates.push_back(Console::av_packet(version, p, Bytes(30, 0x33), rng(), 2));
    }
  }
  for (int i = 0; i < 3000; i++) {
    Bytes d;
    if (i % 4 == 0) {
      d.resize(rng() % 64);
      for (auto &b : d) b = static_cast<uint8_t>(rng());
    } else {
      d = templates[rng() % templates.size()];
      const int flips = 1 + rng() % 3;
      for (int f = 0; f < flips; f++) d[rng() % d.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      if (rng() % 3 == 0) d.resize(rng() % (d.size() + 1));
    }
    console_.send_raw(d);
    if (i % 100 == 99) {
      ASSERT_TRUE(sync_console_to_client());  // keeps the socket's queue short
    }
  }
  // Gaps that random video opened are skipped after their deadline; then a haptics packet
  // arrives as always.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(sync_console_to_client());
  EXPECT_EQ(count(VEXLIN_TAKION_EVENT_TYPE_DISCONNECTED), 0u);
  EXPECT_GT(vexlin_takion_dropped_packets(&takion_), 0u);
}

TEST_F(TakionConnection, ConnectRefusals) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(9296);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  auto info_with = [&](uint64_t handle, uint8_t version) {
    vexlin_takion_connect_info_t info{};
    info.log = &log_;
    info.sa = reinterpret_cast<sockaddr *>(&a);
    info.sa_len = sizeof a;
    info.protocol_version = version;
    info.tunnel_handle = handle;
    return info;
  };
  vexlin_takion_t t{};
  vexlin_takion_connect_info_t info = info_with(0, 12);
  EXPECT_EQ(vexlin_takion_connect(&t, &info, nullptr), VEXLIN_ERR_INVALID_DATA);
  info = info_with(7, 12);
  int not_a_rudp = 0;
  EXPECT_EQ(vexlin_takion_connect(&t, &info, reinterpret_cast<struct vexlin_rudp_t *>(&not_a_rudp)),
            VEXLIN_ERR_INVALID_DATA);
  info = info_with(7, 8);
  EXPECT_EQ(vexlin_takion_connect(&t, &info, nullptr), VEXLIN_ERR_INVALID_DATA);
  EXPECT_EQ(log_count("Unknown Takion Protocol Version 8"), 1u);
  // A handle the tunnel does not know: the bridge refuses the flow.
  loopflows::set_active_handle(99);
  info = info_with(7, 12);
  EXPECT_EQ(vexlin_takion_connect(&t, &info, nullptr), VEXLIN_ERR_NETWORK);
  EXPECT_EQ(log_count("Takion failed to connect"), 1u);
  EXPECT_EQ(loopflows::open_flow_count(), 0u);
}

// Once a second, on a receive: the flow's peak queue wait above 16666 us, and its growth in
// dropped datagrams with the total.
TEST_F(TakionConnection, TunnelFlowPressureIsReportedOncePerSecond) {
  platform::clock_set_manual(true);
  ASSERT_TRUE(connect());
  const unsigned long long flow = loopflows::last_flow_id();
  loopflows::set_flow_stats(flow, 5, 20000);
  platform::clock_advance_us(1100000);
  ASSERT_TRUE(sync_console_to_client());
  EXPECT_EQ(log_count("Takion private receive queue: peak_wait_us=20000"), 1u);
  EXPECT_EQ(log_count("Takion private receive pressure: dropped_packets=5 total_dropped_packets=5"), 1u);

  loopflows::set_flow_stats(flow, 8, 30000);  // within the second: not read yet
  ASSERT_TRUE(sync_console_to_client());
  EXPECT_EQ(log_count("Takion private receive queue"), 1u);
  EXPECT_EQ(log_count("Takion private receive pressure"), 1u);

  loopflows::set_flow_stats(flow, 8, 100);  // a short peak is not worth a line
  platform::clock_advance_us(1100000);
  ASSERT_TRUE(sync_console_to_client());
  EXPECT_EQ(log_count("Takion private receive queue"), 1u);
  EXPECT_EQ(log_count("Takion private receive pressure: dropped_packets=3 total_dropped_packets=8"), 1u);
}

// Chunks that waited in the data queue arrived unchecked: when the ciphers appear their MACs
// are checked, and the unsigned one gives way to the signed copy.
TEST_F(TakionConnection, QueuedChunksAreRecheckedWhenTheCiphersAppear) {
  ASSERT_TRUE(connect(Options(), 12, true));
  const uint32_t t = options_.tag;
  console_.send_data(t + 2, 0, {'e', 'a', 'r', 'l', 'y'});
  install_crypt();  // BANG at t; t + 1 is still missing
  EXPECT_EQ(log_count("Crypt has become available. Re-checking MACs of 2 packets"), 1u);
  EXPECT_EQ(log_count("Found an invalid MAC"), 1u);
  console_.send_data(t + 1, 0, {'o', 'n', 'e'});
  console_.send_data(t + 2, 0, {'t', 'w', 'o'});
  ASSERT_TRUE(wait([&] { return data_payloads().size() == 3; }));
  EXPECT_EQ(data_payloads(), (std::vector<Bytes>{kBang, {'o', 'n', 'e'}, {'t', 'w', 'o'}}));
}

// A message with the wrong tag is dropped, but its key position still moves the key state.
TEST_F(TakionConnection, WrongTagMessageStillAdvancesTheKeyState) {
  ASSERT_TRUE(connect());
  Bytes d = Console::data_packet(console_.client_tag() ^ 1u, 0x200, options_.tag, 0, {'w'}, 1, 1);
  const uint64_t dropped = vexlin_takion_dropped_packets(&takion_);
  console_.send_raw(d);
  ASSERT_TRUE(wait([&] { return vexlin_takion_dropped_packets(&takion_) == dropped + 1; }));
  EXPECT_EQ(takion_.key_state.prev, 0x200u);
  EXPECT_TRUE(data_payloads().empty());
}
