// The core session: init's refusals and copies, presets and quit texts, and the session thread
// against the console simulator: the version ladder, mismatches, refused connections, stops,
// and exactly one quit event at the end of every session.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "protocol_constants.h"
#include "session_fixture.h"

using namespace sessiontest;
using consolesim::SessionAnswer;

namespace {

// Fixture for one session at a time: init() fills session_ and hooks up the event recorder,
// run_to_quit() drives it from start to join, and TearDown() releases it. A test that runs several
// sessions in a loop has to release each one itself and reset initialised_ and the recorded events
// before the next init().
class Session : public SessionTest {
 protected:
  void TearDown() override {
    // The session was given the inherited log_ and events_, so it is released before the base
    // fixture tears down. The flag keeps fini away from a session whose init failed or never ran,
    // as in tests that use sessions of their own.
    if (initialised_) vexlin_session_fini(&session_);
    SessionTest::TearDown();
  }

  // The event callback is set after init succeeds and before any start, so the session thread
  // finds it in place for its first event. A failed ASSERT here leaves only this helper, with
  // initialised_ still false; the calling test runs on.
  void init(const vexlin_connect_info_t &info) {
    ASSERT_EQ(vexlin_session_init(&session_, &info, &log_.log), VEXLIN_ERR_SUCCESS);
    initialised_ = true;
    session_.event_cb = &EventRecorder::callback;
    session_.event_cb_user = &events_;
  }

  // Starts the session, waits for its quit event and joins it; the quit event.
  SeenEvent run_to_quit(int timeout_ms = 10000) {
    // EXPECT is used throughout because gtest's ASSERT macros cannot return from a function with a
    // result. It also means that the join is still tried after a start or wait that failed.
    EXPECT_EQ(vexlin_session_start(&session_), VEXLIN_ERR_SUCCESS);
    EXPECT_TRUE(events_.wait_for(VEXLIN_EVENT_QUIT, 1, timeout_ms));
    EXPECT_EQ(vexlin_session_join(&session_), VEXLIN_ERR_SUCCESS);
    // Counted after the join: the session thread has ended by then, so a second quit event sent
    // late would be seen too.
    EXPECT_EQ(events_.count(VEXLIN_EVENT_QUIT), 1u) << "every session ends with exactly one quit event";
    return events_.last(VEXLIN_EVENT_QUIT);
  }

  // One "path version" entry for each session request the console saw, such as "/cn0/rp/session
  // 9.0". A request without the Rp-Version header shows as "-" instead of dereferencing a null
  // pointer.
  std::vector<std::string> sent_versions() {
    std::vector<std::string> out;
    for (const auto &r : console_->session_requests()) {
      const std::string *v = r.header("Rp-Version");
      out.push_back(r.path + " " + (v ? *v : "-"));
    }
    return out;
  }

  vexlin_session_t session_{};
  bool initialised_ = false;
};

}  // namespace

// The reasons are plain numbers, not enumerators, so the test pins the numeric value of each
// reason as well as its text. 14 and -1 are outside the known range and must give the same text as
// 0.
TEST(SessionValues, QuitReasonTexts) {
  struct Case {
    int32_t reason;
    const char *text;
  };
  const Case cases[] = {
      {0, "Unknown"},
      {1, "Stopped"},
      {2, "Unknown Session Request Error"},
      {3, "Connection Refused in Session Request"},
      {4, "Remote Stream on Console is already in use"},
      {5, "Remote Stream on Console has crashed"},
      {6, "RP-Version mismatch"},
      {7, "Unknown Ctrl Error"},
      {8, "Ctrl failed to connect"},
      {9, "Connection Refused in Ctrl"},
      {10, "Unknown Error in Stream Connection"},
      {11, "Remote has disconnected from Stream Connection"},
      {12, "Remote has disconnected from Stream Connection the because Server shut down"},
      {13, "The Console Registration using ConsoleNet has failed"},
      {14, "Unknown"},
      {-1, "Unknown"},
  };
  for (const Case &c : cases)
    EXPECT_STREQ(vexlin_quit_reason_string(static_cast<VexlinQuitReason>(c.reason)), c.text) << c.reason;
}

TEST(SessionValues, VideoPresets) {
  struct Case {
    int resolution;
    int fps;
    vexlin_connect_video_profile_t want;
  };
  // The last three rows cover presets that are not known. Each preset fills its own fields: 4 with
  // 45 keeps the 1080p size and bitrate but sets max_fps to 0, while 5 with 60 keeps 60 and sets
  // width, height and bitrate to 0.
  const Case cases[] = {
      {1, 30, {640, 360, 30, 2000, VEXLIN_CODEC_H264}},
      {2, 60, {960, 540, 60, 6000, VEXLIN_CODEC_H264}},
      {3, 60, {1280, 720, 60, 10000, VEXLIN_CODEC_H264}},
      {4, 30, {1920, 1080, 30, 15000, VEXLIN_CODEC_H264}},
      {4, 45, {1920, 1080, 0, 15000, VEXLIN_CODEC_H264}},
      {5, 60, {0, 0, 60, 0, VEXLIN_CODEC_H264}},
      {0, 0, {0, 0, 0, 0, VEXLIN_CODEC_H264}},
  };
  for (const Case &c : cases) {
    // Every field starts with a value that no row expects, so a field the preset call leaves alone
    // fails the comparison, even where 0 is wanted. The codec likewise starts as H.265 and must
    // come back as H.264.
    vexlin_connect_video_profile_t p{1, 2, 3, 4, VEXLIN_CODEC_H265};
    vexlin_connect_video_profile_preset(&p, static_cast<VexlinVideoResolutionPreset>(c.resolution),
                                        static_cast<VexlinVideoFPSPreset>(c.fps));
    SCOPED_TRACE(std::to_string(c.resolution) + "@" + std::to_string(c.fps));
    EXPECT_EQ(p.width, c.want.width);
    EXPECT_EQ(p.height, c.want.height);
    EXPECT_EQ(p.max_fps, c.want.max_fps);
    EXPECT_EQ(p.bitrate, c.want.bitrate);
    EXPECT_EQ(p.codec, VEXLIN_CODEC_H264);
  }
}

// The flag selects the generation whose versions are accepted: "1.0" is known with true and
// unknown with false, and "10.0" is unknown with true. An unknown target has no text, so callers
// get a null pointer and must check for it.
TEST(SessionValues, VersionTexts) {
  EXPECT_STREQ(vexlin_rp_version_string(VEXLIN_TARGET_GEN4_10), "10.0");
  EXPECT_EQ(vexlin_rp_version_string(VEXLIN_TARGET_GEN5_UNKNOWN), nullptr);
  EXPECT_EQ(vexlin_rp_version_parse("1.0", true), VEXLIN_TARGET_GEN5_1);
  EXPECT_EQ(vexlin_rp_version_parse("10.0", true), VEXLIN_TARGET_GEN5_UNKNOWN);
  EXPECT_EQ(vexlin_rp_version_parse("1.0", false), VEXLIN_TARGET_GEN4_UNKNOWN);
}

// Refusals leave every byte of the session as it was.
TEST_F(Session, InitRefusesWithoutTouchingTheSession) {
  // Only the address is used, to make holepunch_session non-null; init has to refuse on that
  // alone, since no real holepunch session lies behind it.
  int holepunch_stand_in = 0;
  struct Case {
    const char *name;
    // A plain function pointer, so the lambdas cannot capture; what they need from the test comes
    // through the void pointer.
    void (*edit)(vexlin_connect_info_t *, void *);
  };
  const Case cases[] = {
      {"tunnel handle 0", [](vexlin_connect_info_t *i, void *) { i->tunnel_handle = 0; }},
      {"auto_regist", [](vexlin_connect_info_t *i, void *) { i->auto_regist = true; }},
      {"holepunch session",
       [](vexlin_connect_info_t *i, void *p) {
         i->holepunch_session = static_cast<struct vexlin_holepunch_session_t *>(p);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vexlin_connect_info_t info = connect_info(false);
    c.edit(&info, &holepunch_stand_in);
    // The 0xab fill makes any write visible, including one that merely zeroes the session before
    // the refusal. Zeroed memory would hide that.
    std::vector<uint8_t> before(sizeof(vexlin_session_t), 0xab), after(sizeof(vexlin_session_t));
    memcpy(after.data(), before.data(), before.size());
    EXPECT_EQ(vexlin_session_init(reinterpret_cast<vexlin_session_t *>(after.data()), &info, &log_.log),
              VEXLIN_ERR_INVALID_DATA);
    EXPECT_EQ(before, after);
  }
}

TEST_F(Session, InitResolvesNumericHostsOnly) {
  struct Case {
    const char *host;
    VexlinErrorCode rc;
    int family;
  };
  const Case cases[] = {
      {"127.0.0.1", VEXLIN_ERR_SUCCESS, AF_INET},
      {"fe80::1", VEXLIN_ERR_SUCCESS, AF_INET6},
      {"localhost", VEXLIN_ERR_PARSE_ADDR, 0},
      {"console.example", VEXLIN_ERR_PARSE_ADDR, 0},
      {"", VEXLIN_ERR_PARSE_ADDR, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.host);
    vexlin_connect_info_t info = connect_info(false, c.host);
    vexlin_session_t s;
    ASSERT_EQ(vexlin_session_init(&s, &info, &log_.log), c.rc);
    // Only a successful init is paired with fini; for refused hosts the family column is not
    // looked at.
    if (c.rc != VEXLIN_ERR_SUCCESS) continue;
    ASSERT_NE(s.addrinfos, nullptr);
    EXPECT_EQ(s.addrinfos->ai_family, c.family);
    vexlin_session_fini(&s);
  }
}

TEST_F(Session, InitCopiesTheConnectInfo) {
  vexlin_connect_info_t info = connect_info(true);
  vexlin_connect_video_profile_preset(&info.video_profile, VEXLIN_VIDEO_RESOLUTION_PRESET_1080p,
                                      VEXLIN_VIDEO_FPS_PRESET_60);
  info.audio_video_disabled = VEXLIN_VIDEO_DISABLED | VEXLIN_AUDIO_DISABLED;
  info.enable_keyboard = true;
  info.gateway_frames = true;
  init(info);
  EXPECT_EQ(session_.target, VEXLIN_TARGET_GEN5_1);
  EXPECT_TRUE(session_.dont_fragment);
  EXPECT_EQ(session_.tunnel_handle, kHandle);
  // Both disable flags together give 3.
  EXPECT_EQ(session_.audio_video_disabled, 3u);
  // With video off the wished 1080p profile gives way to the fixed small one.
  EXPECT_EQ(session_.video_profile.width, 640u);
  EXPECT_EQ(session_.video_profile.height, 360u);
  EXPECT_EQ(session_.video_profile.max_fps, 0u);
  EXPECT_EQ(session_.video_profile.bitrate, 2000u);
  EXPECT_EQ(0, memcmp(session_.regist_key, kRegistKey, 16));
  EXPECT_EQ(0, memcmp(session_.morning, info.morning, 16));

  // The device identifier: the fixed prefix, 16 random bytes, 6 zero bytes.
  EXPECT_EQ(0, memcmp(session_.did, vexlin_constants::kDidPrefix.data(), 10));
  // The identifier is 10 prefix bytes, 16 random bytes and 6 zero bytes, 32 in all, so the zeros
  // start at offset 26. Only 6 of these 16 bytes are compared.
  const uint8_t zero[16] = {};
  EXPECT_EQ(0, memcmp(session_.did + 26, zero, 6));
  // A second session from the same info shows that the random part is drawn anew for each init.
  // With nothing disabled, it also keeps the 1080p profile that the first session had to give up.
  vexlin_session_t other;
  info.audio_video_disabled = 0;
  ASSERT_EQ(vexlin_session_init(&other, &info, &log_.log), VEXLIN_ERR_SUCCESS);
  EXPECT_NE(0, memcmp(session_.did + 10, other.did + 10, 16));
  EXPECT_EQ(other.video_profile.height, 1080u);
  vexlin_session_fini(&other);
}

TEST_F(Session, StopBeforeStart) {
  start_console(console_config(false, "10.0"));
  init(connect_info(false));
  // The stop must be remembered until the thread starts: the session then quits as stopped without
  // opening a connection, although a console is listening.
  vexlin_session_stop(&session_);
  SeenEvent quit = run_to_quit();
  EXPECT_EQ(quit.reason, VEXLIN_QUIT_REASON_STOPPED);
  EXPECT_FALSE(quit.has_reason_str);
  EXPECT_EQ(console_->connection_count(), 0u);
  // A stop after the end changes nothing.
  vexlin_session_stop(&session_);
  EXPECT_EQ(events_.count(VEXLIN_EVENT_QUIT), 1u);
}

// 10.0 -> 9.0 -> 8.0, and a mismatch on the third request ends the session.
TEST_F(Session, FallbackLadder) {
  start_console(console_config(false, "10.0"));
  console_->queue_session_answer(SessionAnswer::refuse(consolesim::kReasonVersion, "9.0"));
  console_->queue_session_answer(SessionAnswer::refuse(consolesim::kReasonVersion, "8.0"));
  console_->queue_session_answer(SessionAnswer::refuse(consolesim::kReasonVersion, "10.0"));
  init(connect_info(false));
  SeenEvent quit = run_to_quit();
  EXPECT_EQ(quit.reason, VEXLIN_QUIT_REASON_SESSION_REQUEST_RP_VERSION_MISMATCH);
  // The request path changes along with the version: 10.0 goes to the init path, while 9.0 and 8.0
  // both go to /cn0/rp/session.
  EXPECT_EQ(sent_versions(), (std::vector<std::string>{"/cn/gen4/rp/sess/init 10.0", "/cn0/rp/session 9.0",
                                                        "/cn0/rp/session 8.0"}));
  EXPECT_TRUE(log_.contains("Attempting to re-request session with Server's RP-Version"));
  EXPECT_TRUE(log_.contains("Attempting to re-request session even harder with Server's RP-Version!!!"));
}

// Mismatches that end the session after the first request.
TEST_F(Session, MismatchesWithoutRetry) {
  struct Case {
    const char *name;
    bool gen5;
    const char *version;
  };
  // A Gen5 session does not follow the console to another version at all. A Gen4 session does not
  // retry with the version it has just sent (10.0) or with one it does not know (11.0).
  const Case cases[] = {
      {"Gen5 console speaks 2.0", true, "2.0"},
      {"Gen4 console names the version sent", false, "10.0"},
      {"Gen4 console names an unknown version", false, "11.0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    start_console(console_config(c.gen5, "10.0"));
    console_->queue_session_answer(SessionAnswer::refuse(consolesim::kReasonVersion, c.version));
    init(connect_info(c.gen5));
    SeenEvent quit = run_to_quit();
    EXPECT_EQ(quit.reason, VEXLIN_QUIT_REASON_SESSION_REQUEST_RP_VERSION_MISMATCH);
    EXPECT_EQ(console_->session_requests().size(), 1u);
    // Clearing the flag keeps TearDown from releasing the session a second time. The old quit
    // event must go as well, or the next run_to_quit() would take it for its own and count two.
    vexlin_session_fini(&session_);
    initialised_ = false;
    console_->stop();
    events_.events.clear();
  }
}

// A second mismatch naming the version just sent ends at once, without a third request.
TEST_F(Session, RepeatedMismatchEndsAtOnce) {
  start_console(console_config(false, "10.0"));
  console_->queue_session_answer(SessionAnswer::refuse(consolesim::kReasonVersion, "9.0"));
  console_->queue_session_answer(SessionAnswer::refuse(consolesim::kReasonVersion, "9.0"));
  init(connect_info(false));
  SeenEvent quit = run_to_quit();
  EXPECT_EQ(quit.reason, VEXLIN_QUIT_REASON_SESSION_REQUEST_RP_VERSION_MISMATCH);
  EXPECT_EQ(sent_versions(),
            (std::vector<std::string>{"/cn/gen4/rp/sess/init 10.0", "/cn0/rp/session 9.0"}));
}

// A Gen4 console that follows the version it names: the second request succeeds.
TEST_F(Session, FollowsTheConsolesVersion) {
  start_console(console_config(false, "9.0"));
  init(connect_info(false));
  // The quit event is not examined: what matters here is the state left by the successful second
  // request. The target, the nonce and the rpcrypt target must all come from that request, not
  // from the first attempt with 10.0.
  run_to_quit();
  EXPECT_EQ(sent_versions(), (std::vector<std::string>{"/cn/gen4/rp/sess/init 10.0", "/cn0/rp/session 9.0"}));
  EXPECT_EQ(session_.target, VEXLIN_TARGET_GEN4_9);
  EXPECT_TRUE(log_.contains("Session request successful"));
  EXPECT_EQ(0, memcmp(session_.nonce, console_->config().nonce.data(), 16));
  EXPECT_EQ(session_.rpcrypt.target, VEXLIN_TARGET_GEN4_9);
}

TEST_F(Session, RequestFailuresGiveTheirQuitReasons) {
  struct Case {
    const char *name;
    const char *host;
    uint32_t reason;  // 0: the connection is refused or impossible
    VexlinQuitReason quit;
  };
  // The IPv6 row passes init, which accepts any numeric host, and fails only in the session
  // request, with the unknown reason and not the refused one.
  const Case cases[] = {
      {"refused connection", "127.0.0.1", 0, VEXLIN_QUIT_REASON_SESSION_REQUEST_CONNECTION_REFUSED},
      {"IPv6 console", "fe80::1", 0, VEXLIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN},
      {"in use", "127.0.0.1", consolesim::kReasonInUse, VEXLIN_QUIT_REASON_SESSION_REQUEST_RP_IN_USE},
      {"crashed", "127.0.0.1", consolesim::kReasonCrash, VEXLIN_QUIT_REASON_SESSION_REQUEST_RP_CRASH},
      {"invalid ConsoleNet ID", "127.0.0.1", consolesim::kReasonInvalidConsoleNetId, VEXLIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    start_console(console_config(false, "10.0"));
    if (c.reason != 0) {
      console_->queue_session_answer(SessionAnswer::refuse(c.reason));
    } else {
      console_->stop();  // nothing listens on the redirected port any more
    }
    init(connect_info(false, c.host));
    SeenEvent quit = run_to_quit();
    EXPECT_EQ(quit.reason, c.quit);
    // Checked after the join, so a flow that a failure path forgot to close shows up here.
    EXPECT_EQ(loopflows::open_flow_count(), 0u);
    vexlin_session_fini(&session_);
    initialised_ = false;
    console_->stop();
    events_.events.clear();
  }
}

// A stop while the console keeps its answer back ends the session with reason 1.
TEST_F(Session, StopDuringSessionRequest) {
  start_console(console_config(false, "10.0"));
  SessionAnswer silent;
  silent.silent = true;
  console_->queue_session_answer(silent);
  init(connect_info(false));
  ASSERT_EQ(vexlin_session_start(&session_), VEXLIN_ERR_SUCCESS);
  // Waiting until the console has the request puts the stop in the middle of the wait for an
  // answer. Without it the stop could come before any request, which is what StopBeforeStart
  // covers.
  ASSERT_TRUE(console_->wait_for_session_requests(1, 5000));
  const auto start = std::chrono::steady_clock::now();
  vexlin_session_stop(&session_);
  ASSERT_TRUE(events_.wait_for(VEXLIN_EVENT_QUIT, 1, 5000));
  // The 5000 ms above only limits how long a failing test hangs; the real demand is that the quit
  // event follows the stop within 500 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(vexlin_session_join(&session_), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(events_.count(VEXLIN_EVENT_QUIT), 1u);
  EXPECT_EQ(events_.last(VEXLIN_EVENT_QUIT).reason, VEXLIN_QUIT_REASON_STOPPED);
}

TEST_F(Session, LoginPinIsCopiedAndReplaced) {
  init(connect_info(false));
  const uint8_t first[] = {'1', '2', '3', '4'};
  // Longer than the first PIN, 5 bytes against 4, so keeping the old size or the old buffer
  // contents would fail the checks. The PIN is bytes with a length, without a terminating zero.
  const uint8_t second[] = {'9', '8', '7', '6', '5'};
  ASSERT_EQ(vexlin_session_set_login_pin(&session_, first, sizeof first), VEXLIN_ERR_SUCCESS);
  ASSERT_EQ(vexlin_session_set_login_pin(&session_, second, sizeof second), VEXLIN_ERR_SUCCESS);
  EXPECT_TRUE(session_.login_pin_entered);
  ASSERT_EQ(session_.login_pin_size, sizeof second);
  EXPECT_EQ(0, memcmp(session_.login_pin, second, sizeof second));
}
