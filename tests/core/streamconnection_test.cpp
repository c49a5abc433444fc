// The stream connection against the console of tests/peers (console_stream.h) over the loopback
// flows: BIG and its pieces, BANG faults, early STREAMINFO, the connected state, heartbeats and
// IDR requests on the test clock, the console's events, disconnect reasons and stops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console_stream.h"
#include "loopflows.h"
#include "platform/clock.h"
#include "protobuf.h"
#include "session_internal.h"
#include "streamconnection.h"

namespace {

using console_stream::Bytes;
using console_stream::Message;
using console_stream::Script;

// Runs the stream connection on its own thread against a scripted console and checks what each
// side saw. start() builds a session, starts the console with the same rpcrypt state, redirects
// port 9296 to it and launches the thread; a test then waits for conditions, lets the console send
// messages, and ends the stream by stop() or by the console's doing. Callbacks record events, log
// lines and audio headers under mutex_, and the tests read them under the same lock. Where the
// client's time limits matter, a test switches to the manual clock and advances it in small steps.
constexpr uint8_t kMorning[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                  0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
// Goes with kMorning into vexlin_rpcrypt_init_auth(). In a full session the nonce comes from the
// console's answer to the session request, which these tests skip.
constexpr uint8_t kNonce[16] = {0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f, 0x01, 0x12,
                                0x23, 0x34, 0x45, 0x56, 0x67, 0x78, 0x89, 0x9a};

// The event is a plain struct copy. Its own values stay readable after the callback, but memory it
// may point to is not kept.
struct Seen {
  VexlinEventType type;
  vexlin_event_t event;
};

// What can differ between the sessions of these tests. The length of session_id matters as well:
// BIG carries it as text, so one more character makes the message one byte longer.
struct Options {
  bool gen5 = true;
  bool hapticpad = false;
  uint32_t mtu = 1454;
  uint32_t mtu_out = 0;  // 0: as mtu
  std::string session_id = "session-id-1234";
};

// A test may run several streams one after another. The session is therefore built by prepare()
// and taken down by finish(), and SetUp() and TearDown() only frame them.
class StreamConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vexlin_lib_init(), VEXLIN_ERR_SUCCESS);
    loopflows::reset();
    // All levels are recorded, because some tests count verbose lines.
    vexlin_log_init(&log_, VEXLIN_LOG_ALL, &StreamConnection::on_log, this);
  }

  // The stream must have ended before the clock and the flows change under it. The real clock is
  // restored here as well, for tests that leave while the manual one is still on.
  void TearDown() override {
    finish();
    platform::clock_set_manual(false);
    loopflows::reset();
  }

  // A session as its thread leaves it just before the stream connection runs.
  void prepare(const Options &o = Options()) {
    vexlin_connect_info_t info{};
    info.gen5 = o.gen5;
    info.host = "127.0.0.1";
    memcpy(info.morning, kMorning, sizeof kMorning);
    info.video_profile = {1280, 720, 60, 10000, VEXLIN_CODEC_H264};
    info.enable_hapticpad = o.hapticpad;
    info.packet_loss_max = 0.05;
    info.tunnel_handle = 7;
    ASSERT_EQ(vexlin_session_init(&session_, &info, &log_), VEXLIN_ERR_SUCCESS);
    prepared_ = true;
    session_.event_cb = &StreamConnection::on_event;
    session_.event_cb_user = this;
    session_.audio_sink = {this, &StreamConnection::on_audio_header, nullptr};
    session_.selected_addrinfo = session_.addrinfos;
    snprintf(session_.session_id, sizeof session_.session_id, "%s", o.session_id.c_str());
    memcpy(session_.nonce, kNonce, sizeof kNonce);
    // Reads the nonce, the target and the morning value from the session, so it must come after
    // init and after the nonce is copied.
    vexlin_rpcrypt_init_auth(&session_.rpcrypt, session_.target, session_.nonce, session_.morning);
    ASSERT_EQ(vexlin_random_bytes_crypt(session_.handshake_key, sizeof session_.handshake_key), VEXLIN_ERR_SUCCESS);
    ASSERT_EQ(vexlin_ecdh_init(&session_.ecdh), VEXLIN_ERR_SUCCESS);
    session_.mtu_in = o.mtu;
    session_.mtu_out = o.mtu_out ? o.mtu_out : o.mtu;
    // Microseconds here; the launch specification shows it as "rtt":5, in milliseconds.
    session_.rtt_us = 5000;
  }

  void start(const Script &script = Script(), const Options &o = Options()) {
    prepare(o);
    // The console needs the session's rpcrypt state, so prepare() comes first. Its port is known
    // only once it runs, so the redirection follows, and the client's thread starts last.
    ASSERT_TRUE(console_.start(script, session_.rpcrypt));
    loopflows::redirect_port(9296, console_.port());
    done_ = false;
    running_ = true;
    thread_ = std::thread([this] {
      // result_ is a plain variable. It is written before done_ is set, and join() reads it only
      // after the thread has ended.
      result_ = vexlin_stream_connection_run(&session_.stream_connection, nullptr);
      done_ = true;
    });
  }

  // May be called again: running_ keeps a finished thread from being joined twice, which
  // std::thread answers with an exception, and the stored result is returned once more.
  VexlinErrorCode join() {
    if (running_) thread_.join();
    running_ = false;
    return result_;
  }

  // Only asks for the end. join() waits for it.
  void stop() { vexlin_stream_connection_stop(&session_.stream_connection); }

  // The client ends first, while the console can still take its messages, and the session is
  // released only when no thread uses it. The flags make a second call harmless, as when
  // TearDown() follows a loop that already finished. Clearing the records lets the next start()
  // count from zero.
  void finish() {
    if (running_) {
      stop();
      join();
    }
    console_.stop();
    if (prepared_) {
      vexlin_ecdh_fini(&session_.ecdh);
      vexlin_session_fini(&session_);
    }
    prepared_ = false;
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
    logs_.clear();
    audio_headers_.clear();
  }

  // The predicates used here lock mutex_ themselves, so the caller must not hold it.
  bool wait(const std::function<bool()> &pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return console_.wait(pred, limit);
  }
  size_t count(VexlinEventType type) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const Seen &s : events_) n += s.type == type;
    return n;
  }
  // Returns a copy, so a test can walk it while callbacks keep adding events.
  std::vector<Seen> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Asks for exactly one event. A second CONNECTED in the same run would make this fail, and
  // finish() must have cleared those of an earlier run.
  bool connected() { return wait([&] { return count(VEXLIN_EVENT_CONNECTED) == 1; }); }
  // Counts lines, not occurrences within a line. A negative level matches all levels.
  size_t log_count(const std::string &needle, int level = -1) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto &l : logs_) n += l.second.find(needle) != std::string::npos && (level < 0 || l.first == level);
    return n;
  }
  // Advances the test clock in steps of `step_ms`, giving the threads real time at each step.
  void advance_ms(uint64_t total_ms, uint64_t step_ms = 50) {
    // The last step is cut to what is left: advance_ms(120) moves 50, 50 and 20 ms. One large jump
    // would give the client's threads no chance to act on the times in between.
    for (uint64_t passed = 0; passed < total_ms; passed += step_ms) {
      platform::clock_advance_us(std::min(step_ms, total_ms - passed) * 1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  }
  // Everything the console sent before this has been handled by the client once it returns.
  bool sync() {
    // The marker is a rumble packet with 0xee in its first byte. It is sent behind everything
    // else, so its event shows that the earlier messages have been handled. It also stays in
    // events_ as a RUMBLE, which tests that compare the whole list must count in.
    auto markers = [&] {
      std::lock_guard<std::mutex> lock(mutex_);
      size_t n = 0;
      for (const Seen &s : events_) n += s.type == VEXLIN_EVENT_RUMBLE && s.event.rumble.unknown == 0xee;
      return n;
    };
    // Counted before sending, so that markers of earlier sync() calls do not end this wait.
    const size_t before = markers();
    console_.send_data(7, {0xee, 0, 0});
    return wait([&] { return markers() == before + 1; });
  }

  static void on_event(vexlin_event_t *event, void *user) {
    auto *self = static_cast<StreamConnection *>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->events_.push_back({event->type, *event});
  }
  static void on_log(uint32_t level, const char *text, void *user) {
    auto *self = static_cast<StreamConnection *>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->logs_.emplace_back(static_cast<int>(level), text);
  }
  static void on_audio_header(vexlin_audio_header_t *header, void *user) {
    auto *self = static_cast<StreamConnection *>(user);
    // Sleeps before taking the lock, so a slow header callback does not hold up the other
    // callbacks or the test.
    if (self->header_delay_ms_) std::this_thread::sleep_for(std::chrono::milliseconds(self->header_delay_ms_));
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->audio_headers_.push_back(*header);
  }

  vexlin_log_t log_{};
  vexlin_session_t session_{};
  bool prepared_ = false;
  console_stream::Console console_;
  std::thread thread_;
  // True while thread_ has to be joined. Only the test's own thread touches it.
  bool running_ = false;
  // Lets a test see that the run has returned without blocking in join().
  std::atomic<bool> done_{false};
  VexlinErrorCode result_ = VEXLIN_ERR_UNKNOWN;

  // Guards the three lists below. header_delay_ms_ is not covered and must be set before start().
  std::mutex mutex_;
  std::vector<Seen> events_;
  std::vector<std::pair<int, std::string>> logs_;
  std::vector<vexlin_audio_header_t> audio_headers_;
  int header_delay_ms_ = 0;  // the audio header callback takes this long (a decoder being made)
};

// The fields of a controller connection message, or false.
bool controller_connection(const Message &m, bool *connected, uint32_t *type) {
  tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
  pb_istream_t s = pb_istream_from_buffer(m.bytes.data(), m.bytes.size());
  if (!pb_decode(&s, tkproto_TakionMessage_fields, &msg) || !msg.has_controller_connection_payload) return false;
  *connected = msg.controller_connection_payload.connected;
  *type = msg.controller_connection_payload.controller_type;
  // A message that also carries field_1 is turned down, so a passing check shows that the client
  // leaves that field out.
  return !msg.controller_connection_payload.has_field_1;
}

Bytes audio_header_of(const Message &m) {
  uint8_t buf[64];
  vexlin_pb_decode_buf_t b{sizeof buf, 0, buf};
  tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
  // nanopb hands this field to a callback, which has to be in place after the zero initialiser and
  // before pb_decode(). It copies the bytes to buf and leaves their number in b.size.
  msg.stream_info_payload.audio_header = {{.decode = vexlin_pb_decode_buf}, &b};
  pb_istream_t s = pb_istream_from_buffer(m.bytes.data(), m.bytes.size());
  if (!pb_decode(&s, tkproto_TakionMessage_fields, &msg)) return {};
  return Bytes(buf, buf + b.size);
}

// The string is built from the decoded length, since buf need not end in a zero. A message that
// fails to decode gives an empty string, the same as an empty reason.
std::string reason_of(const Message &m) {
  uint8_t buf[256];
  vexlin_pb_decode_buf_t b{sizeof buf, 0, buf};
  tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
  msg.disconnect_payload.reason = {{.decode = vexlin_pb_decode_buf}, &b};
  pb_istream_t s = pb_istream_from_buffer(m.bytes.data(), m.bytes.size());
  if (!pb_decode(&s, tkproto_TakionMessage_fields, &msg)) return {};
  return std::string(reinterpret_cast<char *>(buf), b.size);
}

// ---- the road to the connected state ----------------------------------------------------------

TEST_F(StreamConnection, ConnectsAndEndsWithTheConsolesShutdownReason) {
  start();
  ASSERT_TRUE(connected());

  // BIG as the console read it.
  const console_stream::Big big = console_.big();
  ASSERT_TRUE(big.seen);
  EXPECT_EQ(big.client_version, 12u);
  EXPECT_EQ(big.session_key, "session-id-1234");
  EXPECT_EQ(big.encrypted_key, Bytes(4, 0));
  EXPECT_EQ(big.ecdh_pub_key.size(), 65u);
  EXPECT_EQ(big.handshake_key, Bytes(session_.handshake_key, session_.handshake_key + 16));
  EXPECT_NE(big.launch_spec_json.find("\"width\":1280,\"height\":720},\"maxFps\":60"), std::string::npos);
  // Both values come from prepare(): the default MTU, and 5000 microseconds written as 5 ms.
  EXPECT_NE(big.launch_spec_json.find("\"mtu\":1454,\"rtt\":5"), std::string::npos);

  // After STREAMINFO: the ack on channel 9, the controller, the microphone.
  ASSERT_TRUE(wait([&] { return console_.messages_of(VEXLIN_TAKION_MSG_STREAMINFO).size() == 1; }));
  // These need no wait of their own: the client sends the ack and the controller message before
  // the microphone's header, which has already arrived.
  const auto acks = console_.messages_of(VEXLIN_TAKION_MSG_STREAMINFOACK);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].channel, 9);
  const auto controllers = console_.messages_of(VEXLIN_TAKION_MSG_CONTROLLERCONNECTION);
  ASSERT_EQ(controllers.size(), 1u);
  bool on = false;
  uint32_t type = 0;
  ASSERT_TRUE(controller_connection(controllers[0], &on, &type));
  EXPECT_TRUE(on);
  EXPECT_EQ(type, 2u);
  const Message mic = console_.messages_of(VEXLIN_TAKION_MSG_STREAMINFO)[0];
  EXPECT_EQ(mic.channel, 1);
  EXPECT_EQ(audio_header_of(mic), (Bytes{0x01, 0x10, 0x00, 0x00, 0xBB, 0x80, 0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x00, 0x01}));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // No wait here either, because CONNECTED is raised only after the console's STREAMINFO has
    // been handled.
    ASSERT_EQ(audio_headers_.size(), 1u);
    EXPECT_EQ(audio_headers_[0].channels, 2);
    EXPECT_EQ(audio_headers_[0].rate, 48000u);
    EXPECT_EQ(audio_headers_[0].frame_size, 480u);
  }
  EXPECT_TRUE(session_.stream_connection.feedback_sender_active);

  console_.send_disconnect("Server shutting down");
  ASSERT_TRUE(wait([&] { return done_.load(); }));
  EXPECT_EQ(join(), VEXLIN_ERR_DISCONNECTED);
  // The reason stays with the stream connection after the run has returned, so it can be read
  // until the session is finished.
  ASSERT_NE(session_.stream_connection.remote_disconnect_reason, nullptr);
  EXPECT_STREQ(session_.stream_connection.remote_disconnect_reason, "Server shutting down");
  EXPECT_FALSE(session_.stream_connection.feedback_sender_active);
  // The client said goodbye too.
  ASSERT_TRUE(wait([&] { return console_.messages_of(VEXLIN_TAKION_MSG_DISCONNECT).size() == 1; }));
  EXPECT_EQ(reason_of(console_.messages_of(VEXLIN_TAKION_MSG_DISCONNECT)[0]), "Client Disconnecting");
  EXPECT_EQ(count(VEXLIN_EVENT_CONNECTED), 1u);
}

TEST_F(StreamConnection, ProtocolVersionAndControllerTypeFollowTheSession) {
  // The version follows the generation and the controller type follows the haptic pad. The test
  // above completes the picture: a Gen5 session without the pad gives version 12 but still type 2.
  struct Case {
    bool gen5, hapticpad;
    uint32_t version, controller_type;
  } cases[] = {{false, false, 9, 2}, {true, true, 12, 6}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.version);
    Options o;
    o.gen5 = c.gen5;
    o.hapticpad = c.hapticpad;
    start(Script(), o);
    ASSERT_TRUE(connected());
    EXPECT_EQ(console_.big().client_version, c.version);
    ASSERT_TRUE(wait([&] { return !console_.messages_of(VEXLIN_TAKION_MSG_CONTROLLERCONNECTION).empty(); }));
    bool on = false;
    uint32_t type = 0;
    ASSERT_TRUE(controller_connection(console_.messages_of(VEXLIN_TAKION_MSG_CONTROLLERCONNECTION)[0], &on, &type));
    EXPECT_EQ(type, c.controller_type);
    stop();
    EXPECT_EQ(join(), VEXLIN_ERR_CANCELED);
    finish();
  }
}

// BIG runs past the path: the pieces are m - 76 bytes, then m - 75, the last one with flags 1.
TEST_F(StreamConnection, BigIsSplitAtTheSmallerMtuAndAlwaysEnds) {
  auto big_with = [&](uint32_t mtu_in, uint32_t mtu_out, const std::string &id) {
    Script script;
    // Without an answer the client stays in its wait for BANG, so BIG can be examined alone. If no
    // BIG arrives, an empty message is returned, and the check on its flags reports it.
    script.answer_big = false;
    Options o;
    o.mtu = mtu_in;
    o.mtu_out = mtu_out;
    o.session_id = id;
    start(script, o);
    EXPECT_TRUE(wait([&] { return console_.big().seen; }));
    Message m;
    const auto bigs = console_.messages_of(VEXLIN_TAKION_MSG_BIG);
    if (!bigs.empty()) m = bigs[0];
    finish();
    return m;
  };
  // The launch specification carries the inbound MTU as text, so the message is measured once
  // for four-digit and once for three-digit MTUs; the session id's length makes the sizes fit.
  std::string even_id(20, 's');
  auto total = [&](uint32_t mtu) {
    const Message m = big_with(mtu, mtu, even_id);
    return m.bytes.size();
  };
  size_t n3 = total(600);
  // The case of two full pieces needs an even n3 + 151. If n3 is 1200, the sum 1351 is odd; one
  // more character gives 1201 and 1352, so m is 676 and the pieces are 600 and 601 bytes. The
  // added byte is confirmed later, when the sizes are compared with n3.
  if ((n3 + 151) % 2) {
    even_id.push_back('s');
    n3++;
  }
  // At 4000 the message fits in one piece, which gives its length for four-digit MTUs.
  const Message whole = big_with(4000, 4000, even_id);
  ASSERT_EQ(whole.pieces.size(), 1u);
  const size_t n = whole.bytes.size();
  const uint32_t m_one = static_cast<uint32_t>(n + 76);
  // The cases also use m_one - 1. It must still have four digits, or the text of the MTU would
  // change the length that was measured.
  ASSERT_GE(m_one - 1, 1000u);
  const uint32_t m_exact = static_cast<uint32_t>((n3 + 151) / 2);  // n3 = (m - 76) + (m - 75)
  ASSERT_LT(m_exact, 1000u);

  // If n is 1300, m_one is 1376 and the message just fits. At 1375 only 1299 bytes fit and one is
  // left over. The third case swaps the two limits and expects the same split, so the smaller of
  // them decides. At 600 the first two pieces take 524 and 525 bytes, and the rest follows.
  struct Case {
    const char *name;
    uint32_t mtu_in, mtu_out;
    std::vector<size_t> pieces;
  } cases[] = {
      {"exactly m - 76", m_one, m_one + 10, {n}},
      {"one more byte", m_one - 1, m_one + 10, {n - 1, 1}},
      {"outbound is smaller", m_one + 10, m_one - 1, {n - 1, 1}},
      {"remainder of one whole piece", m_exact, m_exact, {m_exact - 76, m_exact - 75}},
      {"three pieces", 600, 600, {524, 525, n3 - 524 - 525}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Message m = big_with(c.mtu_in, c.mtu_out, even_id);
    // Only the inbound MTU is written into the message, so it alone decides which measured length
    // applies.
    EXPECT_EQ(m.bytes.size(), c.mtu_in < 1000 ? n3 : n);
    EXPECT_EQ(m.pieces, c.pieces);
    ASSERT_FALSE(m.flags.empty());
    EXPECT_EQ(m.flags.back(), 1);
    for (size_t i = 0; i + 1 < m.flags.size(); i++) EXPECT_EQ(m.flags[i], 0);
    EXPECT_EQ(m.channel, 1);
  }
}

TEST_F(StreamConnection, EarlyStreamInfoIsHandledAfterBang) {
  for (int early : {1, 2}) {
    SCOPED_TRACE(early);
    Script script;
    script.early_streaminfos = early;
    start(script);
    ASSERT_TRUE(connected());
    EXPECT_EQ(log_count("StreamConnection received streaminfo early, saving"), 1u);
    // The first early STREAMINFO is saved. A second one, still ahead of BANG, is logged as
    // unexpected and dropped, so the count is 0 for one and 1 for two.
    EXPECT_EQ(log_count("StreamConnection expected bang payload but received something else: 13"),
              static_cast<size_t>(early - 1));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      EXPECT_EQ(audio_headers_.size(), 1u);
    }
    // The ack leaves as the connection comes up; the console reads it on its own thread.
    EXPECT_TRUE(wait([&] { return !console_.messages_of(VEXLIN_TAKION_MSG_STREAMINFOACK).empty(); }));
    // Even with two early copies, only the saved one is acknowledged.
    EXPECT_EQ(console_.messages_of(VEXLIN_TAKION_MSG_STREAMINFOACK).size(), 1u);
    EXPECT_EQ(session_.stream_connection.streaminfo_early, nullptr);
    stop();
    EXPECT_EQ(join(), VEXLIN_ERR_CANCELED);
    finish();
  }
}

// A STREAMINFO in another codec than the session asked for fails the stream before it is
// connected, whether it came after BANG or early, with it.
TEST_F(StreamConnection, StreamInfoInAnotherCodecFailsTheStreamEarlyOrLate) {
  for (int early : {0, 1}) {
    SCOPED_TRACE(early ? "early" : "after BANG");
    Script script;
    script.early_streaminfos = early;
    // The console sends STREAMINFO either early or after BANG, so each round tests one path alone.
    script.send_streaminfo = early == 0;
    script.resolutions = {{1280, 720, {0x00, 0x00, 0x00, 0x01, 0x40, 0x01, 0x0c, 0x01}}};  // H.265 parameter sets
    start(script);
    // No stop is sent: the stream has to end by itself, or this join would not return.
    EXPECT_EQ(join(), VEXLIN_ERR_INVALID_DATA);
    EXPECT_EQ(count(VEXLIN_EVENT_CONNECTED), 0u);
    EXPECT_EQ(log_count("The console streams H.265, but this session asked for H.264"), 1u);
    finish();
  }
}

// The early STREAMINFO copy is handled on the transport's thread, like every other one, so the
// receivers it sets up are never written while that thread feeds them. The window is opened on
// purpose: the console streams video from BANG on, and the audio header callback is slow, as a
// decoder being made is. ThreadSanitizer reports the race where the copy is handled elsewhere.
TEST_F(StreamConnection, EarlyStreamInfoIsHandledWhereTheMediaArrive) {
  Script script;
  script.early_streaminfos = 1;
  header_delay_ms_ = 100;
  start(script);
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    if (!wait([&] { return console_.streaming(); })) return;
    // The bound ends the feeder after about 2.5 seconds at the earliest, should the test never
    // clear the flag.
    for (uint16_t i = 1; feeding && i < 5000; i++) {
      vexlin_takion_av_packet_t p{};
      p.is_video = true;
      p.packet_index = i;
      p.frame_index = i;
      p.units_in_frame_total = 1;
      p.video_header_byte = 0x42;
      console_.send_av(p, {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x41, 0x9a});
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  // EXPECT and not ASSERT: returning from the test while feeder is still joinable would end the
  // process through std::terminate().
  EXPECT_TRUE(connected());
  // Keeps the video coming for a while after the connection is up, so packets also reach the
  // receivers once they are set up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  feeding = false;
  feeder.join();
  EXPECT_EQ(log_count("StreamConnection received streaminfo early, saving"), 1u);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(audio_headers_.size(), 1u);
  }
  EXPECT_EQ(session_.stream_connection.streaminfo_early, nullptr);
  stop();
  EXPECT_EQ(join(), VEXLIN_ERR_CANCELED);
}

TEST_F(StreamConnection, RefusedBangFailsAfterTheWait) {
  struct Case {
    bool version, key;
    const char *line;
  } cases[] = {{false, true, "StreamConnection bang remote didn't accept version"},
               {true, false, "StreamConnection bang remote didn't accept encrypted key"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    Script script;
    script.version_accepted = c.version;
    script.encrypted_key_accepted = c.key;
    start(script);
    // The refusal is logged while the real clock runs. Only then does the test take over the
    // clock, so the steps below count against a wait that has already begun.
    ASSERT_TRUE(wait([&] { return log_count(c.line) == 1; }));
    platform::clock_set_manual(true);
    // A refused BANG does not end the wait early: after 4.9 seconds the stream still runs, and 200
    // ms more take it past the limit.
    advance_ms(4900);
    EXPECT_FALSE(done_.load());
    advance_ms(200);
    ASSERT_TRUE(wait([&] { return done_.load(); }));
    EXPECT_EQ(join(), VEXLIN_ERR_UNKNOWN);
    EXPECT_EQ(log_count("StreamConnection didn't receive bang or failed to handle it"), 1u);
    EXPECT_EQ(count(VEXLIN_EVENT_CONNECTED), 0u);
    // Without an accepted BANG no local cipher is set up, yet the console is still sent a
    // Disconnect.
    EXPECT_EQ(session_.stream_connection.gkcrypt_local, nullptr);
    EXPECT_TRUE(wait([&] { return console_.messages_of(VEXLIN_TAKION_MSG_DISCONNECT).size() == 1; }));
    platform::clock_set_manual(false);
    finish();
  }
}

TEST_F(StreamConnection, MissingStreamInfoFailsAfterTheWait) {
  Script script;
  script.send_streaminfo = false;
  start(script);
  ASSERT_TRUE(wait([&] { return console_.streaming(); }));
  ASSERT_TRUE(wait([&] { return log_count("StreamConnection successfully received bang") == 1; }));
  // Switched only after BANG has been handled, so that the time advanced below counts against the
  // wait for STREAMINFO.
  platform::clock_set_manual(true);
  // An invalid STREAMINFO (no resolution) is refused and leaves the wait running.
  console_.send_message(console_stream::Console::streaminfo_message({}, console_stream::kAudioHeader));
  ASSERT_TRUE(wait([&] { return log_count("StreamConnection received invalid audio header in streaminfo") == 1; }));
  advance_ms(5100);
  ASSERT_TRUE(wait([&] { return done_.load(); }));
  EXPECT_EQ(join(), VEXLIN_ERR_UNKNOWN);
  EXPECT_EQ(log_count("StreamConnection didn't receive streaminfo"), 1u);
  EXPECT_EQ(count(VEXLIN_EVENT_CONNECTED), 0u);
}

TEST_F(StreamConnection, StopDuringTheTransportConnectSendsNothing) {
  Script script;
  // The console leaves the transport's first packet unanswered, which holds the client in its
  // connect.
  script.takion.answer_init = false;
  start(script);
  // Once a packet has arrived the client is known to be connecting, so the stop falls into that
  // phase.
  ASSERT_TRUE(console_.takion().wait_received([](const std::vector<Bytes> &r) { return !r.empty(); }));
  const auto before = std::chrono::steady_clock::now();
  stop();
  ASSERT_TRUE(wait([&] { return done_.load(); }, std::chrono::seconds(1)));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
  // A stop before the transport is up ends the run with success, while a stop of a connected
  // stream gives VEXLIN_ERR_CANCELED.
  EXPECT_EQ(join(), VEXLIN_ERR_SUCCESS);
  EXPECT_TRUE(console_.messages().empty());  // neither BIG nor a Disconnect
  EXPECT_EQ(log_count("StreamConnection sending big"), 0u);
}

TEST_F(StreamConnection, StopBeforeRunEndsAtOnce) {
  // Uses prepare() instead of start(), because the stop has to come before the run. The run is
  // then made on the test's own thread, so running_ stays false and finish() has nothing to join.
  prepare();
  ASSERT_TRUE(console_.start(Script(), session_.rpcrypt));
  loopflows::redirect_port(9296, console_.port());
  stop();
  EXPECT_EQ(vexlin_stream_connection_run(&session_.stream_connection, nullptr), VEXLIN_ERR_SUCCESS);
  EXPECT_TRUE(console_.messages().empty());
}

// ---- while connected ---------------------------------------------------------------------------

TEST_F(StreamConnection, HeartbeatsAndIdrRequestsFollowTheTestClock) {
  start();
  ASSERT_TRUE(connected());
  // The first heartbeat wait may have begun on the real clock; once its heartbeat is out, every
  // later wait runs on the test clock alone. Until then the test clock moves about as fast as the
  // real one, so that the console's silence stays far below the stream's limit.
  platform::clock_set_manual(true);
  for (int i = 0; i < 2000 && console_.messages_of(VEXLIN_TAKION_MSG_HEARTBEAT).empty(); i++) advance_ms(5, 5);
  ASSERT_EQ(console_.messages_of(VEXLIN_TAKION_MSG_HEARTBEAT).size(), 1u);
  // One heartbeat is out, and 2050 ms bring two more at one per second, with 50 ms to spare.
  advance_ms(2050);
  // The result is not checked. The short sleep and the exact count below catch a missing heartbeat
  // as well as a fourth.
  wait([&] { return console_.messages_of(VEXLIN_TAKION_MSG_HEARTBEAT).size() >= 3; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(console_.messages_of(VEXLIN_TAKION_MSG_HEARTBEAT).size(), 3u);
  for (const Message &m : console_.messages_of(VEXLIN_TAKION_MSG_HEARTBEAT)) EXPECT_EQ(m.channel, 1);

  vexlin_stream_connection_t *c = &session_.stream_connection;
  EXPECT_EQ(vexlin_stream_connection_send_idr_request(c), VEXLIN_ERR_SUCCESS);
  // Requests closer than one second apart are dropped but still report success. After 999 ms
  // nothing goes out, and one more millisecond lets the next through, so three calls give two
  // messages. The call through the session obeys the same limit.
  platform::clock_advance_us(999 * 1000);
  EXPECT_EQ(vexlin_session_request_idr(&session_), VEXLIN_ERR_SUCCESS);  // too soon: nothing sent
  platform::clock_advance_us(1000);
  EXPECT_EQ(vexlin_stream_connection_send_idr_request(c), VEXLIN_ERR_SUCCESS);
  ASSERT_TRUE(wait([&] { return console_.messages_of(VEXLIN_TAKION_MSG_IDRREQUEST).size() == 2; }));
  // Leaves time for a third request to turn up, which a check made at once would miss.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(console_.messages_of(VEXLIN_TAKION_MSG_IDRREQUEST).size(), 2u);
  for (const Message &m : console_.messages_of(VEXLIN_TAKION_MSG_IDRREQUEST)) EXPECT_EQ(m.channel, 2);

  EXPECT_EQ(vexlin_stream_connection_send_corrupt_frame(c, 7, 9), VEXLIN_ERR_SUCCESS);
  ASSERT_TRUE(wait([&] { return console_.messages_of(VEXLIN_TAKION_MSG_CORRUPTFRAME).size() == 1; }));
  const Message corrupt = console_.messages_of(VEXLIN_TAKION_MSG_CORRUPTFRAME)[0];
  tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
  pb_istream_t s = pb_istream_from_buffer(corrupt.bytes.data(), corrupt.bytes.size());
  ASSERT_TRUE(pb_decode(&s, tkproto_TakionMessage_fields, &msg));
  EXPECT_EQ(msg.corrupt_payload.start, 7u);
  EXPECT_EQ(msg.corrupt_payload.end, 9u);
  EXPECT_EQ(corrupt.channel, 2);

  stop();
  ASSERT_TRUE(wait([&] { return done_.load(); }));
  EXPECT_EQ(join(), VEXLIN_ERR_CANCELED);
  EXPECT_EQ(log_count("StreamConnection was requested to stop"), 1u);
}

TEST_F(StreamConnection, PadInfoRumbleAndTriggerEffectsRaiseTheirEvents) {
  start();
  ASSERT_TRUE(connected());
  // 17-byte layout: player 3, light 1/2/3, no motion reset, haptic 1 (as before), trigger 2.
  Bytes pad17(17, 0);
  pad17[0] = 3;
  pad17[1] = 1, pad17[2] = 2, pad17[3] = 3;
  pad17[12] = 1;
  pad17[13] = 2;
  console_.send_data(9, pad17);
  ASSERT_TRUE(sync());
  std::vector<Seen> seen = events();
  std::vector<VexlinEventType> types;
  for (const Seen &s : seen) types.push_back(s.type);
  // The haptic value is the one already in force and the motion reset is zero, so neither raises
  // an event. The closing RUMBLE is the marker from sync().
  EXPECT_EQ(types, (std::vector<VexlinEventType>{VEXLIN_EVENT_CONNECTED, VEXLIN_EVENT_TRIGGER_INTENSITY,
                                                 VEXLIN_EVENT_LED_COLOR, VEXLIN_EVENT_PLAYER_INDEX,
                                                 VEXLIN_EVENT_RUMBLE}));
  EXPECT_EQ(seen[1].event.intensity, VEXLIN_INTENSITY_MEDIUM);
  EXPECT_EQ(seen[2].event.led_state.r, 1);
  EXPECT_EQ(seen[2].event.led_state.g, 2);
  EXPECT_EQ(seen[2].event.led_state.b, 3);
  EXPECT_EQ(seen[3].event.player_index, 3);

  // The same values again, then the 25-byte layout with only a motion reset, then a wrong size.
  console_.send_data(9, pad17);
  Bytes pad25(25, 0);
  // The longer layout holds the same fields eight bytes further on, so the copied 14 bytes repeat
  // all values up to the trigger byte and raise nothing. Byte 12 is byte 4 of the short layout,
  // the motion reset, and is the only change.
  memcpy(&pad25[8], pad17.data(), 14);
  pad25[12] = 1;
  console_.send_data(9, pad25);
  console_.send_data(9, Bytes(20, 9));
  // Rumble and trigger effects, one of each too short.
  console_.send_data(7, {0x01, 0x80, 0x40});
  console_.send_data(7, {0x01, 0x80});
  Bytes effects(25);
  // Each byte tells its own position. A left type of 0x31 was read from byte 1, the left data run
  // from byte 5 (0x35) to 14 (0x3e), and the right data from 15 (0x3f) to 24 (0x48).
  for (size_t i = 0; i < effects.size(); i++) effects[i] = static_cast<uint8_t>(0x30 + i);
  console_.send_data(11, effects);
  console_.send_data(11, Bytes(24, 1));
  ASSERT_TRUE(sync());

  seen = events();
  types.clear();
  // The first five events were checked above. The four after them are the motion reset, the
  // rumble, the trigger effects and the second marker, nine in all.
  for (size_t i = 5; i < seen.size(); i++) types.push_back(seen[i].type);
  EXPECT_EQ(types, (std::vector<VexlinEventType>{VEXLIN_EVENT_MOTION_RESET, VEXLIN_EVENT_RUMBLE,
                                                 VEXLIN_EVENT_TRIGGER_EFFECTS, VEXLIN_EVENT_RUMBLE}));
  ASSERT_EQ(seen.size(), 9u);
  EXPECT_EQ(seen[6].event.rumble.unknown, 0x01);
  EXPECT_EQ(seen[6].event.rumble.left, 0x80);
  EXPECT_EQ(seen[6].event.rumble.right, 0x40);
  const auto &t = seen[7].event.trigger_effects;
  EXPECT_EQ(t.left_type, 0x31);
  EXPECT_EQ(t.right_type, 0x32);
  EXPECT_EQ(t.left[0], 0x35);
  EXPECT_EQ(t.left[9], 0x3e);
  EXPECT_EQ(t.right[0], 0x3f);
  EXPECT_EQ(t.right[9], 0x48);
  EXPECT_EQ(log_count("StreamConnection got pad info with size 0x14 not equal to 0x19 or 0x11"), 1u);
  EXPECT_EQ(log_count("StreamConnection got rumble packet with size 0x2 < 3"), 1u);
  EXPECT_EQ(log_count("StreamConnection got trigger effects packet with size 0x18 < 25"), 1u);
}

TEST_F(StreamConnection, QualityMessagesFillTheSnapshot) {
  start();
  ASSERT_TRUE(connected());
  console_.send_connection_quality(true, 8000);
  console_.send_connection_quality(true, 8000);
  console_.send_connection_quality(true, 9000);
  console_.send_info(7000);
  ASSERT_TRUE(sync());
  const std::string cq = "stream_quality payload=connection_quality payload_present=1 target_bitrate_present=1";
  // A new target bitrate is logged at info level, and a repeat of the same value only at verbose
  // level. The second 8000 therefore appears once there, while 9000 counts as new again.
  EXPECT_EQ(log_count(cq + " target_bitrate_raw=8000", VEXLIN_LOG_INFO), 1u);
  EXPECT_EQ(log_count(cq + " target_bitrate_raw=8000", VEXLIN_LOG_VERBOSE), 1u);
  EXPECT_EQ(log_count(cq + " target_bitrate_raw=9000", VEXLIN_LOG_INFO), 1u);
  EXPECT_EQ(log_count("StreamConnection measured bitrate:"), 3u);
  vexlin_stream_quality_snapshot_t q{};
  vexlin_stream_connection_get_quality(&session_.stream_connection, &q);
  EXPECT_TRUE(q.connection_quality_present);
  // The latest message wins. The bitrate of the info message is kept in a field of its own and
  // does not replace this target.
  EXPECT_EQ(q.cq_target_bitrate, 9000u);
  EXPECT_TRUE(q.has_rtt);
  EXPECT_TRUE(q.info_present);
  EXPECT_EQ(q.bitrate, 7000u);
  vexlin_stream_connection_get_quality(&session_.stream_connection, nullptr);  // ignored
}

TEST_F(StreamConnection, DisconnectReasonsAndStopsGiveTheirResults) {
  // Any other reason is a plain remote disconnect; a stop wins over the console's disconnect.
  start();
  ASSERT_TRUE(connected());
  console_.send_disconnect("Bye");
  ASSERT_TRUE(wait([&] { return done_.load(); }));
  EXPECT_EQ(join(), VEXLIN_ERR_DISCONNECTED);
  EXPECT_STREQ(session_.stream_connection.remote_disconnect_reason, "Bye");
  EXPECT_EQ(log_count("StreamConnection closing after Remote disconnected"), 1u);
  // Clears the log and the events, so the second half counts from zero with a new session.
  finish();

  // A reason longer than 255 bytes fails decoding and changes nothing.
  start();
  ASSERT_TRUE(connected());
  console_.send_disconnect(std::string(300, 'x'));
  ASSERT_TRUE(sync());
  // sync() returns only after the long disconnect has been handled, so a stream still running here
  // has really ignored it. The stop that follows gives the result of a live connection.
  EXPECT_FALSE(done_.load());
  EXPECT_EQ(log_count("StreamConnection failed to decode data protobuf"), 1u);
  stop();
  EXPECT_EQ(join(), VEXLIN_ERR_CANCELED);
}

}  // namespace
