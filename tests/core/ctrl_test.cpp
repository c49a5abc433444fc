// The control channel against the console simulator, which decrypts with its own counters:
// the request's values and counters, the fixed payloads, the server-type checks, session ids,
// heartbeats, keyboard and display messages, overflow, time-out and resend, login PINs through
// the session thread, and senders on several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "session_fixture.h"
#include "base64.h"
#include "ctrl.h"

using namespace sessiontest;
using consolesim::CtrlAnswer;
using consolesim::CtrlMessage;
using consolesim::ReceivedCtrlMessage;
using Bytes = std::vector<uint8_t>;

namespace {

const Bytes kMute = {0x00, 0x01, 0x01, 0x59};
const Bytes kUnmute = {0x00, 0x01, 0x00, 0x59};
const Bytes kFeaturesEnd = {0, 0, 0, 0};

size_t count_type(const std::vector<ReceivedCtrlMessage> &messages, uint16_t type) {
  size_t n = 0;
  for (const auto &m : messages) n += m.type == type;
  return n;
}

auto has_type(uint16_t type, size_t n = 1) {
  return [=](const std::vector<ReceivedCtrlMessage> &m) { return count_type(m, type) >= n; };
}

// The control thread of a session that is not started: the session request's results are set
// by hand, so that the channel can be driven on its own.
class Ctrl : public SessionTest {
 protected:
  void TearDown() override {
    if (started_) {
      vexlin_ctrl_stop(&session_.ctrl);
      vexlin_ctrl_join(&session_.ctrl);
    }
    if (initialised_) vexlin_session_fini(&session_);
    platform::clock_set_manual(false);
    SessionTest::TearDown();
  }

  void init(const vexlin_connect_info_t &info, VexlinTarget target) {
    ASSERT_EQ(vexlin_session_init(&session_, &info, &log_.log), VEXLIN_ERR_SUCCESS);
    initialised_ = true;
    session_.event_cb = &EventRecorder::callback;
    session_.event_cb_user = &events_;
    session_.target = target;
    memcpy(session_.nonce, console_->config().nonce.data(), 16);
    vexlin_rpcrypt_init_auth(&session_.rpcrypt, target, session_.nonce, session_.morning);
    session_.selected_addrinfo = session_.addrinfos;
    snprintf(session_.hostname, sizeof session_.hostname, "127.0.0.1");
  }

  void start() {
    ASSERT_EQ(vexlin_ctrl_start(&session_.ctrl), VEXLIN_ERR_SUCCESS);
    started_ = true;
  }

  // Waits for the control thread to end by itself.
  void join() {
    ASSERT_EQ(vexlin_ctrl_join(&session_.ctrl), VEXLIN_ERR_SUCCESS);
    started_ = false;
  }

  bool session_flag(bool vexlin_session_t::*flag) {
    vexlin_mutex_lock(&session_.state_mutex);
    bool v = session_.*flag;
    vexlin_mutex_unlock(&session_.state_mutex);
    return v;
  }

  bool wait_session_flag(bool vexlin_session_t::*flag, int timeout_ms) {
    for (int i = 0; i < timeout_ms; i++) {
      if (session_flag(flag)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  vexlin_session_t session_{};
  bool initialised_ = false;
  bool started_ = false;
};

std::string enc_value(const vexlin_rpcrypt_t &crypt, uint64_t counter, const uint8_t *value, size_t size) {
  Bytes enc(size);
  vexlin_rpcrypt_encrypt(&crypt, counter, value, enc.data(), size);
  return consolesim::base64(enc.data(), size);
}

}  // namespace

// The request text byte for byte, with each value encrypted at its counter: 0..4 for a Gen5
// H.265/HDR stream, 0..2 (and neither optional header) for Gen4 9.0.
TEST_F(Ctrl, RequestValuesAndCounters) {
  struct Case {
    bool gen5;
    const char *version;
    VexlinTarget target;
    VexlinCodec codec;
    const char *path;
    size_t values;
  };
  const Case cases[] = {
      {true, "1.0", VEXLIN_TARGET_GEN5_1, VEXLIN_CODEC_H265_HDR, "/cn/gen5/rp/sess/ctrl", 5},
      {false, "9.0", VEXLIN_TARGET_GEN4_9, VEXLIN_CODEC_H264, "/cn0/rp/session/ctrl", 3},
      {false, "10.0", VEXLIN_TARGET_GEN4_10, VEXLIN_CODEC_H264, "/cn/gen4/rp/sess/ctrl", 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.version);
    start_console(console_config(c.gen5, c.version));
    vexlin_connect_info_t info = connect_info(c.gen5);
    info.video_profile.codec = c.codec;
    init(info, c.target);
    start();
    ASSERT_TRUE(console_->wait_for_ctrl(has_type(0x910), 5000));

    const auto requests = console_->ctrl_requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto &r = requests[0];
    const uint8_t os_type[10] = {'W', 'i', 'n', '1', '0', '.', '0', '.', '0', 0};
    const uint8_t zero[4] = {};
    const uint8_t streaming[4] = {3, 0, 0, 0};
    std::string expected = std::string("GET ") + c.path +
                           " HTTP/1.1\r\nHost: 127.0.0.1:9295\r\nUser-Agent: remotestream Windows\r\n"
                           "Connection: keep-alive\r\nContent-Length: 0\r\n"
                           "RP-Auth: " +
                           enc_value(session_.rpcrypt, 0, reinterpret_cast<const uint8_t *>(kRegistKey), 16) +
                           "\r\nRP-Version: " + c.version +
                           "\r\nRP-Did: " + enc_value(session_.rpcrypt, 1, session_.did, 32) +
                           "\r\nRP-ControllerType: 3\r\nRP-ClientType: 11\r\n"
                           "RP-OSType: " +
                           enc_value(session_.rpcrypt, 2, os_type, 10) + "\r\nRP-ConPath: 1\r\n";
    if (c.values >= 4) expected += "RP-StartBitrate: " + enc_value(session_.rpcrypt, 3, zero, 4) + "\r\n";
    if (c.values >= 5) expected += "RP-StreamingType: " + enc_value(session_.rpcrypt, 4, streaming, 4) + "\r\n";
    expected += "\r\n";
    EXPECT_EQ(r.request.text, expected);

    // What the console decrypted with its own counters.
    EXPECT_EQ(r.values.at("RP-Auth"), Bytes(kRegistKey, kRegistKey + 16));
    EXPECT_EQ(r.values.at("RP-OSType"), Bytes(os_type, os_type + 10));
    EXPECT_EQ(r.values.size(), c.values);
    if (c.values >= 5) {
      EXPECT_EQ(r.values.at("RP-StreamingType"), Bytes(streaming, streaming + 4));
    }
    // The first message continues the sending counter.
    EXPECT_EQ(console_->ctrl_messages().at(0).counter, c.values);

    vexlin_ctrl_stop(&session_.ctrl);
    join();
    vexlin_session_fini(&session_);
    initialised_ = false;
    console_->stop();
  }
}

// The client's fixed payloads, each decrypted by the console at its counter, in order.
TEST_F(Ctrl, FixedPayloads) {
  start_console(console_config(false, "10.0"));
  vexlin_connect_info_t info = connect_info(false);
  info.enable_hapticpad = true;
  info.enable_keyboard = true;
  init(info, VEXLIN_TARGET_GEN4_10);
  start();
  ASSERT_TRUE(console_->wait_for_ctrl(has_type(0x910), 5000));
  EXPECT_EQ(vexlin_session_go_home(&session_), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(vexlin_session_toggle_microphone(&session_, true), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(vexlin_session_toggle_microphone(&session_, false), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(vexlin_session_connect_microphone(&session_), VEXLIN_ERR_SUCCESS);
  ASSERT_TRUE(console_->wait_for_ctrl(has_type(0x30), 5000));
  EXPECT_EQ(vexlin_session_goto_bed(&session_), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(vexlin_session_keyboard_set_text(&session_, "hi"), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(vexlin_session_keyboard_set_text(&session_, ""), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(vexlin_session_keyboard_accept(&session_), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(vexlin_session_keyboard_reject(&session_), VEXLIN_ERR_SUCCESS);
  ASSERT_TRUE(console_->wait_for_ctrl(has_type(0x25, 2), 5000));
  console_->send_ctrl({0xfe, {}});  // heartbeat request
  ASSERT_TRUE(console_->wait_for_ctrl(has_type(0x1fe), 5000));

  Bytes text1(36, 0), text2(36, 0);
  text1[3] = 1, text1[7] = 2, text1[35] = 2;
  text1.push_back('h'), text1.push_back('i');
  text2[3] = 2;
  const std::vector<CtrlMessage> want = {
      {0x13, {0x00, 0x40, 0x00}},
      {0x11, {0xa0, 0xab, 0x51, 0xbd, 0xd1, 0x7e, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00}},
      {0x0d, {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x05, 0xae, 0, 0, 0, 0, 0, 0, 0, 0}},
      {0x20, {0x01}},
      {0x36, kMute},
      {0x36, kMute},
      {0x910, kFeaturesEnd},
      {0x14, {0x00, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {0x36, kUnmute},
      {0x36, kMute},
      {0x30, {0x00, 0x00}},
      {0x50, {}},
      {0x23, text1},
      {0x23, text2},
      {0x25, {0, 0, 0, 0}},
      {0x25, {0, 0, 0, 1}},
      {0x1fe, {}},
  };
  const auto got = console_->ctrl_messages();
  ASSERT_EQ(got.size(), want.size());
  uint64_t counter = 4;  // after the four request values of a Gen4 10.0 request
  for (size_t i = 0; i < want.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_EQ(got[i].payload, want[i].payload);
    if (!want[i].payload.empty()) {
      EXPECT_EQ(got[i].counter, counter++);
    }
  }
}

// The server type decides how far the wished profile is lowered; event 17 tells the result.
TEST_F(Ctrl, ServerTypeCapsTheProfile) {
  struct Case {
    const char *name;
    bool gen5;
    int server_type;  // -1: no header
    vexlin_connect_video_profile_t wished;
    int32_t type;
    vexlin_connect_video_profile_t result;
  };
  const Case cases[] = {
      {"Gen4 type 0, 1080p60", false, 0, {1920, 1080, 60, 15000, VEXLIN_CODEC_H264}, 0,
       {1280, 720, 60, 15000, VEXLIN_CODEC_H264}},
      {"Gen4 told type 2", false, 2, {1920, 1080, 60, 15000, VEXLIN_CODEC_H264}, -1,
       {1280, 720, 30, 15000, VEXLIN_CODEC_H264}},
      {"no server type", false, -1, {1280, 720, 60, 10000, VEXLIN_CODEC_H264}, -1,
       {1280, 720, 30, 10000, VEXLIN_CODEC_H264}},
      {"type byte above 2", false, 5, {960, 540, 60, 6000, VEXLIN_CODEC_H264}, -1,
       {960, 540, 30, 6000, VEXLIN_CODEC_H264}},
      {"Gen4 type 1 with H.265", false, 1, {1920, 1080, 60, 15000, VEXLIN_CODEC_H265}, 1,
       {1920, 1080, 60, 15000, VEXLIN_CODEC_H264}},
      {"Gen5 type 2 keeps H.265, bitrate capped", true, 2, {1920, 1080, 60, 40000, VEXLIN_CODEC_H265}, 2,
       {1920, 1080, 60, 30000, VEXLIN_CODEC_H265}},
      {"Gen5 type 2, too wide", true, 2, {2560, 1080, 60, 20000, VEXLIN_CODEC_H264}, 2,
       {1920, 1080, 60, 20000, VEXLIN_CODEC_H264}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    start_console(console_config(c.gen5, c.gen5 ? "1.0" : "10.0"));
    CtrlAnswer answer;
    answer.server_type = c.server_type;
    console_->queue_ctrl_answer(answer);
    vexlin_connect_info_t info = connect_info(c.gen5);
    info.video_profile = c.wished;
    init(info, c.gen5 ? VEXLIN_TARGET_GEN5_1 : VEXLIN_TARGET_GEN4_10);
    start();
    ASSERT_TRUE(events_.wait_for(VEXLIN_EVENT_VIDEO_PROFILE, 1, 5000));
    SeenEvent e = events_.last(VEXLIN_EVENT_VIDEO_PROFILE);
    EXPECT_EQ(e.server_type, c.type);
    for (const auto *p : {&e.profile, &session_.video_profile}) {
      EXPECT_EQ(p->width, c.result.width);
      EXPECT_EQ(p->height, c.result.height);
      EXPECT_EQ(p->max_fps, c.result.max_fps);
      EXPECT_EQ(p->bitrate, c.result.bitrate);
      EXPECT_EQ(p->codec, c.result.codec);
    }
    vexlin_ctrl_stop(&session_.ctrl);
    join();
    vexlin_session_fini(&session_);
    initialised_ = false;
    console_->stop();
    events_.events.clear();
  }
}

TEST_F(Ctrl, SessionIds) {
  struct Case {
    const char *name;
    std::string payload;
    bool accepted;
    const char *line;
  };
  const std::string letters24 = "ABCDEFGHIJKLMNOPQRSTUVWX";
  const Case cases[] = {
      {"J + 24 letters", "J" + letters24, true, "Ctrl received valid Session Id: ABCDEFGHIJKLMNOPQRSTUVWX"},
      {"J + 78 characters", "J" + std::string(78, 'z'), true, "Ctrl received valid Session Id: zzz"},
      {"J + 23 letters", "J" + letters24.substr(0, 23), false, "Received Session Id is too short"},
      {"J + 79 letters", "J" + std::string(79, 'a'), false, "Received Session Id is too long"},
      {"not alphanumeric", "J" + letters24.substr(0, 20) + "-_+/", false,
       "Ctrl received Session Id contains invalid characters"},
      {"only the kind byte", "J", false, "Invalid Session Id \"J\" received"},
      {"other kind byte", "K" + letters24, true, "Received presumably invalid Session Id:"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    start_console(console_config(false, "10.0"));
    CtrlAnswer answer;
    answer.greeting = {{0x33, Bytes(c.payload.begin(), c.payload.end())}};
    console_->queue_ctrl_answer(answer);
    init(connect_info(false), VEXLIN_TARGET_GEN4_10);
    start();
    ASSERT_TRUE(console_->wait_for_ctrl(has_type(0x910), 5000));
    EXPECT_TRUE(session_flag(&vexlin_session_t::ctrl_session_id_received));
    EXPECT_TRUE(log_.contains(c.line));
    vexlin_mutex_lock(&session_.state_mutex);
    const std::string id = session_.session_id;
    vexlin_mutex_unlock(&session_.state_mutex);
    if (c.accepted) {
      EXPECT_EQ(id, c.payload.substr(1));
    } else {
      EXPECT_TRUE(log_.contains("Ctrl set fallback session Id"));
      EXPECT_NE(id, c.payload.substr(1));
      EXPECT_GE(id.size(), 65u);
      EXPECT_LT(id.size(), 80u);
    }
    vexlin_ctrl_stop(&session_.ctrl);
    join();
    vexlin_session_fini(&session_);
    initialised_ = false;
    console_->stop();
  }
}

// A second id, and an id after the session thread's fallback, change nothing and send the
// feature messages no second time.
TEST_F(Ctrl, FeatureMessagesOnce) {
  start_console(console_config(false, "10.0"));
  CtrlAnswer answer;
  answer.greeting = {{0x01, {0}}};  // no session id at first
  console_->queue_ctrl_answer(answer);
  init(connect_info(false), VEXLIN_TARGET_GEN4_10);
  start();
  for (int i = 0; i < 500 && !console_->ctrl_open(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(console_->ctrl_open());
  // The session thread's path when no id came in time.
  ASSERT_EQ(vexlin_ctrl_set_fallback_session_id(&session_.ctrl), VEXLIN_ERR_SUCCESS);
  ASSERT_EQ(vexlin_ctrl_send_feature_messages(&session_.ctrl), VEXLIN_ERR_SUCCESS);
  console_->send_ctrl(consolesim::session_id_message("LateLateLateLateLateLate"));
  console_->send_ctrl(consolesim::session_id_message("AgainAgainAgainAgainAgain"));
  console_->send_ctrl({0xfe, {}});
  ASSERT_TRUE(console_->wait_for_ctrl(has_type(0x1fe), 5000));
  const auto got = console_->ctrl_messages();
  EXPECT_EQ(count_type(got, 0x910), 1u);
  EXPECT_EQ(count_type(got, 0x36), 2u);
  EXPECT_TRUE(log_.contains("Received another Session Id Message"));
  vexlin_mutex_lock(&session_.state_mutex);
  EXPECT_EQ(std::string(session_.session_id).find("Late"), std::string::npos);
  vexlin_mutex_unlock(&session_.state_mutex);
}

TEST_F(Ctrl, OverflowFailsWithReason7) {
  start_console(console_config(false, "10.0"));
  init(connect_info(false), VEXLIN_TARGET_GEN4_10);
  start();
  ASSERT_TRUE(console_->wait_for_ctrl(has_type(0x910), 5000));
  console_->send_ctrl_raw({0x00, 0x00, 0x02, 0x58, 0x00, 0x01, 0x00, 0x00});  // 600 bytes announced
  join();
  EXPECT_TRUE(session_flag(&vexlin_session_t::ctrl_failed));
  EXPECT_EQ(session_.quit_reason, VEXLIN_QUIT_REASON_CTRL_UNKNOWN);
  EXPECT_TRUE(log_.contains("Ctrl buffer overflow!"));
  EXPECT_EQ(loopflows::open_flow_count(), 0u);
}

// A length field of 0xffffffff must not wrap around the buffer check.
TEST_F(Ctrl, HugeLengthFieldFails) {
  start_console(console_config(false, "10.0"));
  init(connect_info(false), VEXLIN_TARGET_GEN4_10);
  start();
  ASSERT_TRUE(console_->wait_for_ctrl(has_type(0x910), 5000));
  console_->send_ctrl_raw({0xff, 0xff, 0xff, 0xff, 0x00, 0x01, 0x00, 0x00});
  join();
  EXPECT_EQ(session_.quit_reason, VEXLIN_QUIT_REASON_CTRL_UNKNOWN);
  EXPECT_TRUE(log_.contains("Ctrl buffer overflow!"));
}

// A first answer that never comes is asked for once more on a new connection; a second
// silence gives up with reason 8. Runs on the test clock.
TEST_F(Ctrl, TimeOutResendAndGiveUp) {
  for (bool second_answers : {true, false}) {
    SCOPED_TRACE(second_answers ? "second answer comes" : "second answer never comes");
    start_console(console_config(false, "10.0"));
    CtrlAnswer silent;
    silent.silent = true;
    console_->queue_ctrl_answer(silent);
    if (!second_answers) console_->queue_ctrl_answer(silent);
    init(connect_info(false), VEXLIN_TARGET_GEN4_10);
    platform::clock_set_manual(true);
    start();
    for (size_t want = 1; want <= 2; want++) {
      for (int i = 0; i < 500 && console_->ctrl_requests().size() < want; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_EQ(console_->ctrl_requests().size(), want);
      if (want == 2 && second_answers) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      platform::clock_advance_us(5001 * 1000);
    }
    const auto requests = console_->ctrl_requests();
    EXPECT_EQ(requests[0].request.text, requests[1].request.text) << "the same request again";
    EXPECT_TRUE(log_.contains("Initial ctrl startup request timed out, resending ..."));
    if (second_answers) {
      ASSERT_TRUE(console_->wait_for_ctrl(has_type(0x910), 5000));
      // The channel goes on where the first request's counters left off.
      EXPECT_EQ(console_->ctrl_messages().at(0).counter, 4u);
      EXPECT_FALSE(session_flag(&vexlin_session_t::ctrl_failed));
      vexlin_ctrl_stop(&session_.ctrl);
    }
    join();
    EXPECT_EQ(console_->ctrl_requests().size(), 2u);
    if (!second_answers) {
      EXPECT_TRUE(session_flag(&vexlin_session_t::ctrl_failed));
      EXPECT_EQ(session_.quit_reason, VEXLIN_QUIT_REASON_CTRL_CONNECT_FAILED);
    }
    platform::clock_set_manual(false);
    vexlin_session_fini(&session_);
    initialised_ = false;
    console_->stop();
  }
}

TEST_F(Ctrl, ConnectFailuresGiveReason8) {
  struct Case {
    const char *name;
    int status;
  };
  for (const Case &c : {Case{"refused", 0}, Case{"answer not 200", 403}}) {
    SCOPED_TRACE(c.name);
    start_console(console_config(false, "10.0"));
    if (c.status == 0) {
      console_->stop();
    } else {
      CtrlAnswer answer;
      answer.status = c.status;
      console_->queue_ctrl_answer(answer);
    }
    init(connect_info(false), VEXLIN_TARGET_GEN4_10);
    start();
    join();
    EXPECT_TRUE(session_flag(&vexlin_session_t::ctrl_failed));
    EXPECT_EQ(session_.quit_reason, VEXLIN_QUIT_REASON_CTRL_CONNECT_FAILED);
    EXPECT_EQ(loopflows::open_flow_count(), 0u);
    vexlin_session_fini(&session_);
    initialised_ = false;
  }
  EXPECT_TRUE(log_.contains("Ctrl connect failed: "));
  EXPECT_TRUE(log_.contains("Ctrl http response was not successful. HTTP code was 403"));
}

TEST_F(Ctrl, KeyboardMessages) {
  start_console(console_config(false, "10.0"));
  init(connect_info(false), VEXLIN_TARGET_GEN4_10);
  start();
  ASSERT_TRUE(console_->wait_for_ctrl(has_type(0x910), 5000));
  auto with_text = [](size_t offset, size_t length_offset, uint32_t length, const std::string &text) {
    Bytes p(offset, 0);
    p[length_offset] = static_cast<uint8_t>(length >> 24);
    p[length_offset + 1] = static_cast<uint8_t>(length >> 16);
    p[length_offset + 2] = static_cast<uint8_t>(length >> 8);
    p[length_offset + 3] = static_cast<uint8_t>(length);
    p.insert(p.end(), text.begin(), text.end());
    return p;
  };
  console_->send_ctrl({0x21, with_text(32, 28, 5, "hello")});
  console_->send_ctrl({0x21, with_text(32, 28, 1000, "cut")});  // longer than what came
  console_->send_ctrl({0x21, with_text(32, 28, 0, "")});
  console_->send_ctrl({0x21, Bytes(20, 0)});  // too short: no event
  console_->send_ctrl({0x24, with_text(40, 8, 3, "abcdef")});
  console_->send_ctrl({0x22, {}});
  ASSERT_TRUE(events_.wait_for(VEXLIN_EVENT_KEYBOARD_REMOTE_CLOSE, 1, 5000));
  std::vector<SeenEvent> seen;
  {
    std::lock_guard<std::mutex> lock(events_.mutex);
    for (const auto &e : events_.events)
      if (e.type != VEXLIN_EVENT_VIDEO_PROFILE) seen.push_back(e);
  }
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].type, VEXLIN_EVENT_KEYBOARD_OPEN);
  EXPECT_EQ(seen[0].text, "hello");
  EXPECT_EQ(seen[1].text, "cut");
  EXPECT_FALSE(seen[2].has_text);
  EXPECT_EQ(seen[3].type, VEXLIN_EVENT_KEYBOARD_TEXT_CHANGE);
  EXPECT_EQ(seen[3].text, "abc");
  EXPECT_EQ(seen[4].type, VEXLIN_EVENT_KEYBOARD_REMOTE_CLOSE);
  EXPECT_FALSE(seen[4].has_text);
  EXPECT_TRUE(log_.contains("Ctrl received invalid message keyboard open with payload size 20"));
  // Typed text can be a password: dumps show the keyboard messages' type and length only, in
  // both directions.
  ASSERT_EQ(vexlin_session_keyboard_set_text(&session_, "s3cret"), VEXLIN_ERR_SUCCESS);
  ASSERT_TRUE(console_->wait_for_ctrl(has_type(0x23), 5000));
  EXPECT_TRUE(log_.contains("(keyboard text not shown)"));
  for (const auto &line : log_.snapshot()) {
    for (const char *secret : {"68 65 6c 6c 6f", "hello", "61 62 63 64", "73 33 63 72", "s3cret"})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

namespace {

struct DisplayLog {
  std::mutex mutex;
  std::vector<bool> calls;
  static void cb(void *user, bool cant_display) {
    auto *self = static_cast<DisplayLog *>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->calls.push_back(cant_display);
  }
};

}  // namespace

TEST_F(Ctrl, DisplayPermissions) {
  start_console(console_config(false, "10.0"));
  CtrlAnswer answer;
  answer.prohibit = true;
  console_->queue_ctrl_answer(answer);
  init(connect_info(false), VEXLIN_TARGET_GEN4_10);
  DisplayLog display;
  session_.display_sink = {&display, &DisplayLog::cb};
  start();
  ASSERT_TRUE(console_->wait_for_ctrl(has_type(0x910), 5000));
  console_->send_ctrl({0x01, {1}});        // display off announced
  console_->send_ctrl({0x16, {0, 0}});     // content that may not be streamed: true
  console_->send_ctrl({0x16, {0, 0}});     // already blocked: nothing
  console_->send_ctrl({0x01, {0}});        // blocked: nothing
  console_->send_ctrl({0x16, {}});         // no payload: ignored
  console_->send_ctrl({0x16, {1, 0xff}});  // unblocked
  console_->send_ctrl({0x01, {0}});        // false
  console_->send_ctrl({0xfe, {}});
  ASSERT_TRUE(console_->wait_for_ctrl(has_type(0x1fe), 5000));
  std::lock_guard<std::mutex> lock(display.mutex);
  EXPECT_EQ(display.calls, (std::vector<bool>{true, true, false}));
}

// A PIN request once the session id is known ends the channel with reason 7; the console's
// closing ends it without a failure.
TEST_F(Ctrl, LatePinRequestFailsAndCloseDoesNot) {
  for (bool late_pin : {true, false}) {
    SCOPED_TRACE(late_pin ? "late PIN request" : "console closes");
    start_console(console_config(false, "10.0"));
    init(connect_info(false), VEXLIN_TARGET_GEN4_10);
    start();
    ASSERT_TRUE(console_->wait_for_ctrl(has_type(0x910), 5000));
    if (late_pin) {
      console_->send_ctrl({0x04, {}});
      ASSERT_TRUE(wait_session_flag(&vexlin_session_t::ctrl_failed, 5000));
      EXPECT_EQ(session_.quit_reason, VEXLIN_QUIT_REASON_CTRL_UNKNOWN);
      vexlin_ctrl_stop(&session_.ctrl);
    } else {
      console_->close_ctrl();
    }
    join();
    EXPECT_EQ(session_flag(&vexlin_session_t::ctrl_failed), late_pin);
    vexlin_session_fini(&session_);
    initialised_ = false;
    console_->stop();
  }
}

// Senders on three threads while the control thread sends queued messages: every message
// arrives whole, and the console decrypts each one with the next counter.
TEST_F(Ctrl, SendersOnSeveralThreads) {
  start_console(console_config(true, "1.0"));
  init(connect_info(true), VEXLIN_TARGET_GEN5_1);
  start();
  ASSERT_TRUE(console_->wait_for_ctrl(has_type(0x910), 5000));
  constexpr int kEach = 60;
  std::thread home([&] {
    for (int i = 0; i < kEach; i++) vexlin_session_go_home(&session_);
  });
  std::thread keyboard([&] {
    for (int i = 0; i < kEach; i++) vexlin_session_keyboard_set_text(&session_, "abcdefghijklmnopqrstuvwxyz");
  });
  std::thread mic([&] {
    for (int i = 0; i < kEach; i++) vexlin_session_toggle_microphone(&session_, i % 2 == 0);
  });
  for (int i = 0; i < kEach / 4; i++) console_->send_ctrl({0xfe, {}});
  home.join();
  keyboard.join();
  mic.join();
  // The direct sends are written when the threads end; the console may still be reading them.
  ASSERT_TRUE(console_->wait_for_ctrl(
      [](const std::vector<ReceivedCtrlMessage> &m) {
        return count_type(m, 0x23) >= kEach && count_type(m, 0x14) >= kEach && count_type(m, 0x36) >= kEach + 2 &&
               count_type(m, 0x1fe) >= kEach / 4;
      },
      10000));

  const Bytes home_payload = {0x00, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  uint64_t counter = 5;  // after the five request values of a Gen5 request
  uint32_t next_text = 1;
  const auto got = console_->ctrl_messages();
  for (const auto &m : got) {
    if (m.payload.empty()) continue;
    ASSERT_EQ(m.counter, counter++);
    switch (m.type) {
      case 0x14: EXPECT_EQ(m.payload, home_payload); break;
      case 0x36: EXPECT_TRUE(m.payload == kMute || m.payload == kUnmute); break;
      case 0x910: EXPECT_EQ(m.payload, kFeaturesEnd); break;
      case 0x23: {
        ASSERT_EQ(m.payload.size(), 36u + 26u);
        const uint32_t seq = static_cast<uint32_t>(m.payload[0]) << 24 | m.payload[1] << 16 | m.payload[2] << 8 |
                             m.payload[3];
        EXPECT_EQ(seq, next_text++) << "queued texts keep their order";
        EXPECT_EQ(std::string(m.payload.begin() + 36, m.payload.end()), "abcdefghijklmnopqrstuvwxyz");
        break;
      }
      default: ADD_FAILURE() << "unexpected type " << m.type;
    }
  }
  EXPECT_EQ(count_type(got, 0x14), static_cast<size_t>(kEach));
  EXPECT_EQ(count_type(got, 0x36), static_cast<size_t>(kEach) + 2);
}

// ---- Through the session thread ----

namespace {

class CtrlSession : public SessionTest {
 protected:
  void TearDown() override {
    platform::clock_set_manual(false);
    if (running_) {  // a test that failed half-way
      vexlin_session_stop(&session_);
      vexlin_session_join(&session_);
    }
    if (initialised_) vexlin_session_fini(&session_);
    SessionTest::TearDown();
  }
  VexlinErrorCode start() {
    VexlinErrorCode rc = vexlin_session_start(&session_);
    running_ = rc == VEXLIN_ERR_SUCCESS;
    return rc;
  }
  void init(const vexlin_connect_info_t &info) {
    ASSERT_EQ(vexlin_session_init(&session_, &info, &log_.log), VEXLIN_ERR_SUCCESS);
    initialised_ = true;
    session_.event_cb = &EventRecorder::callback;
    session_.event_cb_user = &events_;
  }
  SeenEvent finish() {
    EXPECT_TRUE(events_.wait_for(VEXLIN_EVENT_QUIT, 1, 10000));
    EXPECT_EQ(vexlin_session_join(&session_), VEXLIN_ERR_SUCCESS);
    running_ = false;
    EXPECT_EQ(events_.count(VEXLIN_EVENT_QUIT), 1u);
    return events_.last(VEXLIN_EVENT_QUIT);
  }
  vexlin_session_t session_{};
  bool initialised_ = false;
  bool running_ = false;
};

// The console asks for a PIN; "1234" is right. The login result and then the session id follow.
void pin_console(consolesim::Console &console) {
  CtrlAnswer answer;
  answer.greeting = {{0x04, {}}};
  console.queue_ctrl_answer(answer);
  const std::string id = console.config().session_id;
  console.set_ctrl_handler([id](const ReceivedCtrlMessage &m) -> std::vector<CtrlMessage> {
    if (m.type != 0x8004) return {};
    if (m.payload == Bytes{'1', '2', '3', '4'}) return {{0x05, {0}}, consolesim::session_id_message(id)};
    return {{0x05, {1}}};
  });
}

}  // namespace

TEST_F(CtrlSession, WrongPinThenRight) {
  start_console(console_config(false, "10.0"));
  pin_console(*console_);
  init(connect_info(false));
  ASSERT_EQ(start(), VEXLIN_ERR_SUCCESS);

  ASSERT_TRUE(events_.wait_for(VEXLIN_EVENT_LOGIN_PIN_REQUEST, 1, 5000));
  EXPECT_FALSE(events_.last(VEXLIN_EVENT_LOGIN_PIN_REQUEST).pin_incorrect);
  const uint8_t wrong[] = {'9', '7', '5', '3'};
  ASSERT_EQ(vexlin_session_set_login_pin(&session_, wrong, sizeof wrong), VEXLIN_ERR_SUCCESS);
  ASSERT_TRUE(events_.wait_for(VEXLIN_EVENT_LOGIN_PIN_REQUEST, 2, 5000));
  EXPECT_TRUE(events_.last(VEXLIN_EVENT_LOGIN_PIN_REQUEST).pin_incorrect);
  const uint8_t right[] = {'1', '2', '3', '4'};
  ASSERT_EQ(vexlin_session_set_login_pin(&session_, right, sizeof right), VEXLIN_ERR_SUCCESS);

  // The session goes on with the session id up to the connection test, which is not here.
  finish();
  const auto got = console_->ctrl_messages();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0].type, 0x8004);
  EXPECT_EQ(got[0].payload, Bytes(wrong, wrong + 4));
  EXPECT_EQ(got[1].type, 0x8004);
  EXPECT_EQ(got[1].payload, Bytes(right, right + 4));
  // The session stops the channel at once after the id (the connection test is not here), so
  // the feature messages may be cut short, but never sent twice.
  EXPECT_LE(count_type(got, 0x910), 1u);
  EXPECT_EQ(events_.count(VEXLIN_EVENT_LOGIN_PIN_REQUEST), 2u);
  EXPECT_TRUE(log_.contains("Login PIN was incorrect, requested again by Ctrl"));
  EXPECT_TRUE(log_.contains("Ctrl stopped"));
  // No dump shows the PIN: neither its bytes in hex nor as text.
  for (const auto &line : log_.snapshot()) {
    EXPECT_EQ(line.find("39 37 35 33"), std::string::npos) << line;
    EXPECT_EQ(line.find("9753"), std::string::npos) << line;
  }
}

TEST_F(CtrlSession, StopDuringPinWait) {
  start_console(console_config(false, "10.0"));
  pin_console(*console_);
  init(connect_info(false));
  ASSERT_EQ(start(), VEXLIN_ERR_SUCCESS);
  ASSERT_TRUE(events_.wait_for(VEXLIN_EVENT_LOGIN_PIN_REQUEST, 1, 5000));
  vexlin_session_stop(&session_);
  EXPECT_EQ(finish().reason, VEXLIN_QUIT_REASON_STOPPED);
  EXPECT_TRUE(console_->ctrl_messages().empty());
}

// A control channel that cannot connect ends the session with reason 8.
TEST_F(CtrlSession, ControlConnectFailureEndsTheSession) {
  start_console(console_config(false, "10.0"));
  CtrlAnswer refuse;
  refuse.status = 403;
  console_->queue_ctrl_answer(refuse);
  init(connect_info(false));
  ASSERT_EQ(start(), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(finish().reason, VEXLIN_QUIT_REASON_CTRL_CONNECT_FAILED);
  EXPECT_TRUE(log_.contains("Ctrl has failed while waiting for ctrl startup"));
}

// No session id within 10 s (test clock): the session thread sets a fallback id and sends the
// feature messages itself.
TEST_F(CtrlSession, FallbackSessionIdAfterTenSeconds) {
  start_console(console_config(false, "10.0"));
  CtrlAnswer answer;
  answer.greeting = {{0x01, {0}}};
  console_->queue_ctrl_answer(answer);
  init(connect_info(false));
  platform::clock_set_manual(true);
  ASSERT_EQ(start(), VEXLIN_ERR_SUCCESS);
  // Small steps of test time carry the session thread's short waits up to the control channel.
  for (int i = 0; i < 500 && !console_->ctrl_open(); i++) {
    platform::clock_advance_us(1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(console_->ctrl_open());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(log_.contains("Ctrl did not receive session id"));
  platform::clock_advance_us(10001 * 1000);
  for (int i = 0; i < 500 && count_type(console_->ctrl_messages(), 0x910) == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  platform::clock_set_manual(false);
  // The session goes on to stream from a console that has no stream; the stop ends it.
  vexlin_session_stop(&session_);
  finish();
  EXPECT_TRUE(log_.contains("Ctrl did not receive session id"));
  EXPECT_TRUE(log_.contains("Ctrl set fallback session Id"));
  // The console reads on its own thread: give it a moment to record what was sent.
  console_->wait_for_ctrl([](const std::vector<ReceivedCtrlMessage> &m) { return count_type(m, 0x910) > 0; },
                          2000);
  EXPECT_EQ(count_type(console_->ctrl_messages(), 0x910), 1u);
  EXPECT_NE(session_.session_id[0], '\0');
}
