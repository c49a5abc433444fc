// The stream session's refusals, its events as signals on the GUI thread, the quit retry on
// the test clock, stream parameters and the teardown while a core thread hands over an audio
// header. The tunnel is real and in-process; its console echoes TCP 9295, so a started
// session ends at once on the echo of its own session request.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <SDL.h>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#pragma push_macro("slots")
#undef slots
#include "core/video_streams.h"
#include "session_internal.h"
#pragma pop_macro("slots")
#include "exception.h"
#include "platform/clock.h"
#include "gui_thread_spy.h"
#include "stream_fixture.h"
#include "streamsession.h"

using namespace streamtest;

namespace {

// Every test gets its own temporary directory for session logs. Tunnels and sessions are locals of
// the test bodies, so they are gone by the time TearDown runs and the directory is removed.
class StreamSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureApp();
    ASSERT_TRUE(dir_.isValid());
  }
  // Runs after a failed ASSERT too, so a test that stopped the clock never leaves it stopped for
  // the next one.
  void TearDown() override { platform::clock_set_manual(false); }

  // The text the constructor throws, or "" when it builds.
  std::string Refusal(const StreamSessionConnectInfo &info) {
    // The session lives only inside the try block: one that builds is destroyed again before "" is
    // returned. Only VexlinException is caught, so another exception type fails the test instead
    // of passing for a refusal.
    try {
      StreamSession session(info);
    } catch (const VexlinException &e) {
      return e.what();
    }
    return "";
  }

  // Runs `fire` on a thread of its own and joins it. State the session sets directly in its event
  // callback can be read as soon as this returns, while signals queued to the GUI thread still
  // need pumping. The join also makes it sound for callers to capture their locals by reference.
  void FireFromThread(std::function<void(vexlin_session_t *)> fire, StreamSession *s) {
    std::thread t([&] { fire(s->GetCoreSession()); });
    t.join();
  }

  QTemporaryDir dir_;
};

TEST_F(StreamSessionTest, WithoutATunnelNothingIsBuiltAndTheLogIsClosed) {
  // Precondition: a tunnel still active from elsewhere in the process would get the constructor
  // past the refusal tested here.
  ASSERT_EQ(VantroLinuxActiveHandle(), 0u);
  StreamSessionConnectInfo info = MakeInfo(dir_);
  EXPECT_EQ(Refusal(info), "An authorized private transport is required");
  const QString log = ReadFile(info.log_file);
  EXPECT_TRUE(log.contains(QStringLiteral("Logging to file"))) << log.toStdString();
  EXPECT_TRUE(log.contains(QStringLiteral("Vantro Version 0.6.17")));
  // Nothing past the log: the decoder would have logged its set-up.
  EXPECT_EQ(log.count(QLatin1Char('\n')), 2) << log.toStdString();
}

TEST_F(StreamSessionTest, RefusalsThroughTheTunnelLeakNothing) {
  Tunnel tunnel;
  STREAMTEST_REQUIRE_TUNNEL(tunnel);
  const struct {
    const char *name;
    std::function<void(StreamSessionConnectInfo &)> change;
    const char *text;
  } cases[] = {
      {"duid", [](StreamSessionConnectInfo &i) { i.duid = QStringLiteral("00ab"); },
       "An authorized private transport is required"},
      {"auto_regist", [](StreamSessionConnectInfo &i) { i.auto_regist = true; },
       "An authorized private transport is required"},
      {"15-byte key", [](StreamSessionConnectInfo &i) { i.regist_key.chop(1); }, "RegistKey invalid"},
      {"17-byte key", [](StreamSessionConnectInfo &i) { i.regist_key.append('x'); }, "RegistKey invalid"},
      {"17-byte morning", [](StreamSessionConnectInfo &i) { i.morning.append('x'); }, "Morning invalid"},
      {"speech and a 15-byte key",
       [](StreamSessionConnectInfo &i) {
         // Both settings change at once, to show that turning speech processing on does not alter
         // which refusal comes out.
         i.speech_processing = true;
         i.regist_key.chop(1);
       },
       "RegistKey invalid"},
      {"host no address", [](StreamSessionConnectInfo &i) { i.host = QStringLiteral("console.example"); },
       "Streaming session initialization failed: "},
  };
  for (const auto &c : cases) {
    // A log file per case, named after it, keeps the cases from writing into each other's logs.
    StreamSessionConnectInfo info = MakeInfo(dir_, QString::fromLatin1(c.name) + QStringLiteral(".log"));
    c.change(info);
    // rfind with position 0 can match only at the start, so this is a prefix check; the last case
    // needs it because its text goes on with a detail. A session that builds gives "", which
    // yields npos and fails. The second Refusal call runs only when the check fails, to print the
    // text.
    EXPECT_EQ(Refusal(info).rfind(c.text, 0), 0u) << c.name << ": " << Refusal(info);
  }
}

TEST_F(StreamSessionTest, AnUnknownHardwareDecoderThrowsItsCapturedLines) {
  Tunnel tunnel;
  STREAMTEST_REQUIRE_TUNNEL(tunnel);
  StreamSessionConnectInfo info = MakeInfo(dir_);
  // "auto" gets no special treatment at this level: it is looked up as a decoder name like any
  // other, and not found.
  info.hw_decoder = QStringLiteral("auto");
  const std::string text = Refusal(info);
  EXPECT_EQ(text.rfind("Failed to initialize FFMPEG Decoder:\n", 0), 0u) << text;
  EXPECT_NE(text.find("Hardware decoder \"auto\" not found"), std::string::npos) << text;
  // Capturing the lines for the exception does not take them away from the log file.
  EXPECT_TRUE(ReadFile(info.log_file).contains(QStringLiteral("Hardware decoder \"auto\" not found")));
}

// The decoder follows the console's kind: a Gen4 only sends H.264, whatever its profile names,
// so its H.264 pictures decode; a Gen5 with the same profile gets the H.265 decoder it asked for.
TEST_F(StreamSessionTest, TheDecodersCodecFollowsTheConsolesKind) {
  Tunnel tunnel;
  STREAMTEST_REQUIRE_TUNNEL(tunnel);
  vt::lib_init_once();
  vt::EncodeSettings settings;
  settings.frames = 10;
  const vt::Stream &video = vt::stream(settings);
  const struct {
    VexlinTarget target;
    bool pictures;
  } cases[] = {{VEXLIN_TARGET_GEN4_10, true}, {VEXLIN_TARGET_GEN5_1, false}};
  for (const auto &c : cases) {
    StreamSessionConnectInfo info = MakeInfo(dir_, QStringLiteral("kind%1.log").arg(c.target));
    info.target = c.target;
    // Both cases ask for H.265 and are fed the same stream, so the target alone decides whether
    // pictures come out.
    info.video_profile.codec = VEXLIN_CODEC_H265;
    StreamSession session(info);
    int pictures = 0;
    for (size_t n = 0; n < video.aus.size(); ++n) {
      // The stream's header goes in front of the first access unit only; the decoder needs it
      // before it can decode any picture.
      std::vector<uint8_t> au = n == 0 ? video.header : std::vector<uint8_t>{};
      au.insert(au.end(), video.aus[n].begin(), video.aus[n].end());
      session.VideoSample(au.data(), au.size(), 0, false);
      int32_t lost = 0;
      vexlin_ffmpeg_frame_t f = session.PullFrame(&lost);
      // A null frame means no picture is ready yet. A frame that is returned belongs to the
      // caller, who must free it.
      if (f.frame) {
        ++pictures;
        av_frame_free(&f.frame);
      }
    }
    // Only "some" or "none" is compared, since a decoder may hold pictures back and ten units need
    // not give ten pictures by the end of the loop.
    EXPECT_EQ(pictures > 0, c.pictures) << c.target << ": " << pictures << " pictures";
  }
}

// Gateway frames go out only on a connected stream: before the connected event the transport
// numbers no frame.
TEST_F(StreamSessionTest, AGatewayFrameBeforeTheConnectedEventSendsNothing) {
  Tunnel tunnel;
  STREAMTEST_REQUIRE_TUNNEL(tunnel);
  StreamSessionConnectInfo info = MakeInfo(dir_);
  // With gateway mode on, the missing connected event is what holds the frame back, not the mode.
  info.gateway = true;
  StreamSession session(info);
  // Just the JPEG start marker (ff d8), two bytes of filler and the end marker (ff d9); nothing
  // here needs a decodable picture.
  const uchar jpeg[] = {0xff, 0xd8, 0x00, 0x01, 0xff, 0xd9};
  EXPECT_FALSE(session.SendGatewayFrame(jpeg, sizeof jpeg, 16, 16));
  EXPECT_EQ(session.GetCoreSession()->stream_connection.takion.gateway_frame_counter, 0u);
}

TEST_F(StreamSessionTest, EventsFromACoreThreadArriveInOrderOnTheGuiThread) {
  Tunnel tunnel;
  STREAMTEST_REQUIRE_TUNNEL(tunnel);
  StreamSession session(MakeInfo(dir_));
  QObject gui;  // a receiver on the GUI thread: the signals come queued
  std::vector<std::string> seen;
  // Sticky: one call on a wrong thread leaves it false for the rest of the test. As the slots run
  // on the GUI thread, `seen` needs no lock.
  bool all_on_gui = true;
  auto note = [&](const std::string &what) {
    all_on_gui = all_on_gui && QThread::currentThread() == QCoreApplication::instance()->thread();
    seen.push_back(what);
  };
  QObject::connect(&session, &StreamSession::ConnectedChanged, &gui, [&] { note("connected"); });
  QObject::connect(&session, &StreamSession::LoginPINRequested, &gui, [&](bool bad) { note(bad ? "pin bad" : "pin"); });
  QObject::connect(&session, &StreamSession::AutoRegistSucceeded, &gui,
                   [&](const vexlin_registered_host_t &h) { note("regist " + std::to_string(h.server_mac[5])); });
  QObject::connect(&session, &StreamSession::NicknameReceived, &gui, [&](const QString &n) { note("nick " + n.toStdString()); });
  QObject::connect(&session, &StreamSession::HapticPadIntensityChanged, &gui, [&](uint8_t b) { note("intensity " + std::to_string(b)); });
  QObject::connect(&session, &StreamSession::EffectiveQualityChanged, &gui, [&] { note("quality"); });

  FireFromThread(
      [](vexlin_session_t *s) {
        vexlin_event_t e{};
        e.type = VEXLIN_EVENT_LOGIN_PIN_REQUEST;
        e.login_pin_request.pin_incorrect = true;
        vexlin_session_send_event(s, &e);
        // A registration record, wiped once the callback returned; one without a record says nothing.
        vexlin_registered_host_t host{};
        host.server_mac[5] = 0x51;
        e = {};
        e.type = VEXLIN_EVENT_REGIST;
        e.registered_host = &host;
        vexlin_session_send_event(s, &e);
        // Wiped before the GUI thread has pumped anything. "regist 81" (0x51) can still arrive
        // only if the signal carries its own copy of the record; a kept pointer would give 0.
        host = {};
        e.registered_host = nullptr;
        vexlin_session_send_event(s, &e);
        e = {};
        e.type = VEXLIN_EVENT_NICKNAME_RECEIVED;
        // Fills all 32 bytes, so the receiver has to bound the name by the field's size; reading
        // on to a terminator would run past it.
        memset(e.server_nickname, 'N', sizeof e.server_nickname);  // no terminator within the event
        vexlin_session_send_event(s, &e);
        e = {};
        // A type outside the enum's known values must be ignored: it has no entry in the expected
        // list.
        e.type = static_cast<VexlinEventType>(99);
        vexlin_session_send_event(s, &e);
        // Trigger level 2 with haptics level 1: 0x60; trigger 0 with haptics 3: 0xF3.
        e = {};
        // Each of these four events emits one byte combining both settings, trigger code in the
        // high half and haptics in the low half. Strong haptics gives 0x00, medium trigger 0x60
        // (96), trigger off 0xF0 (240), and weak haptics then 0xF3 (243), which shows that each
        // event keeps the other's half.
        e.type = VEXLIN_EVENT_HAPTIC_INTENSITY;
        e.intensity = VEXLIN_INTENSITY_STRONG;
        vexlin_session_send_event(s, &e);
        e.type = VEXLIN_EVENT_TRIGGER_INTENSITY;
        e.intensity = VEXLIN_INTENSITY_MEDIUM;
        vexlin_session_send_event(s, &e);
        e.type = VEXLIN_EVENT_TRIGGER_INTENSITY;
        e.intensity = VEXLIN_INTENSITY_OFF;
        vexlin_session_send_event(s, &e);
        e.type = VEXLIN_EVENT_HAPTIC_INTENSITY;
        e.intensity = VEXLIN_INTENSITY_WEAK;
        vexlin_session_send_event(s, &e);
        e = {};
        e.type = VEXLIN_EVENT_CONNECTED;
        vexlin_session_send_event(s, &e);
      },
      &session);
  // Ten events go in and eight signals come out: the registration without a record and the unknown
  // type add nothing. The connected event is sent last, so its note marks the end of the queue.
  ASSERT_TRUE(PumpUntil([&] { return seen.size() >= 8; }));
  // Haptics level 1 alone leaves the trigger code at 0: the first byte is 0x00.
  const std::vector<std::string> want = {"pin bad",       "regist 81",     "nick " + std::string(32, 'N'),
                                         "intensity 0",   "intensity 96",  "intensity 240",
                                         "intensity 243", "connected"};
  EXPECT_EQ(seen, want);
  EXPECT_TRUE(all_on_gui);
  EXPECT_TRUE(session.GetConnected());
  EXPECT_EQ(session.GetHapticsIntensity(), 3);
  EXPECT_EQ(session.GetTriggerIntensity(), -1);
}

TEST_F(StreamSessionTest, StreamParametersSetCapabilitiesAndTheEffectiveQuality) {
  Tunnel tunnel;
  STREAMTEST_REQUIRE_TUNNEL(tunnel);
  StreamSession session(MakeInfo(dir_));
  // Before any profile event the text comes from the requested profile.
  EXPECT_EQ(session.GetEffectiveQuality(), QStringLiteral("720p / 30 FPS / 10 Mbps"));
  const struct {
    int32_t type;
    int height, fps;
  } cases[] = {{0, 720, 60}, {2, 1080, 60}, {5, 720, 30}, {1, 1080, 60}, {-1, 720, 30}};
  // The order makes the limits fall as well as rise: 1080p60 for type 2, back to 720p30 for 5, up
  // again for 1 and down for -1. A limit that only ever grew would fail.
  for (const auto &c : cases) {
    FireFromThread(
        [&](vexlin_session_t *s) {
          vexlin_event_t e{};
          e.type = VEXLIN_EVENT_VIDEO_PROFILE;
          e.video_profile.server_type = c.type;
          // The same profile in every case, so the limits read below can come only from the server
          // type.
          e.video_profile.profile = {1920, 1080, 60, 15000, VEXLIN_CODEC_H264};
          vexlin_session_send_event(s, &e);
        },
        &session);
    // Read without pumping: the limits are set on the core thread, inside the callback that
    // FireFromThread has just joined.
    EXPECT_EQ(session.GetStreamMaxHeight(), c.height) << c.type;
    EXPECT_EQ(session.GetStreamMaxFps(), c.fps) << c.type;
  }
  // The text follows the profile, not the limits: the last case left those at 720 and 30, yet this
  // says 1080p and 60 FPS.
  EXPECT_EQ(session.GetEffectiveQuality(), QStringLiteral("1080p / 60 FPS / 15 Mbps"));
  // A codec change rebuilds the decoder; a codec no decoder has fails and stops the stream.
  FireFromThread(
      [&](vexlin_session_t *s) {
        vexlin_event_t e{};
        e.type = VEXLIN_EVENT_VIDEO_PROFILE;
        e.video_profile.server_type = 2;
        e.video_profile.profile = {1920, 1080, 60, 15000, VEXLIN_CODEC_H265};
        vexlin_session_send_event(s, &e);
        e.video_profile.profile.codec = static_cast<VexlinCodec>(7);
        vexlin_session_send_event(s, &e);
      },
      &session);
  // Starts at -1 so that the 0 checked below proves PullFrame writes the count even when there is
  // no decoder.
  int32_t lost = -1;
  vexlin_ffmpeg_frame_t frame = session.PullFrame(&lost);
  EXPECT_EQ(frame.frame, nullptr);
  EXPECT_EQ(lost, 0);
  uint8_t au[4] = {0, 0, 0, 1};
  EXPECT_TRUE(session.VideoSample(au, sizeof au, 0, false));  // dropped, not crashed
  Pump(20);  // the queued stop runs
}

TEST_F(StreamSessionTest, QuitBeforeConnectingRetriesWithinTwentySeconds) {
  Tunnel tunnel;  // every start quits at once
  STREAMTEST_REQUIRE_TUNNEL(tunnel);
  platform::clock_set_manual(true);
  StreamSessionConnectInfo info = MakeInfo(dir_);
  StreamSession session(info);
  streamtest::GuiThreadSpy quits(&session, &StreamSession::SessionQuit);
  // The log is read afresh on each call and only grows, so these counts are totals since the
  // session was built.
  auto starts = [&] { return ReadFile(info.log_file).count(QStringLiteral("Starting session request")); };
  auto retries = [&] { return ReadFile(info.log_file).count(QStringLiteral("retrying in 6666 ms")); };
  session.Start();
  ASSERT_TRUE(PumpUntil([&] { return retries() == 1; }));
  // The log line can appear before the retry's timer is set; pumping first makes sure the timer
  // starts from the time before the advance.
  Pump(20);
  // One millisecond short of the 6666 ms delay, so no second start may show up; the 1 ms added
  // below completes it.
  platform::clock_advance_us(6665 * 1000);
  Pump(30);
  EXPECT_EQ(starts(), 1);
  platform::clock_advance_us(1000);
  ASSERT_TRUE(PumpUntil([&] { return retries() == 2; }));
  EXPECT_EQ(starts(), 2);
  // A quit that leads to a retry is not reported.
  EXPECT_EQ(quits.count(), 0);
  // Past 20 s since the first start: the next quit is reported.
  Pump(20);
  // The second start was at 6666 ms, so this jump reaches 20666 ms. The retry due at 13332 ms
  // fires only now, and its quit falls outside the 20 s window.
  platform::clock_advance_us(14000 * 1000);
  ASSERT_TRUE(PumpUntil([&] { return quits.count() == 1; }));
  EXPECT_EQ(starts(), 3);
  EXPECT_EQ(quits.at(0).at(0).value<VexlinQuitReason>(), VEXLIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN);
  EXPECT_FALSE(session.GetConnected());
}

TEST_F(StreamSessionTest, QuitWithoutRetry) {
  Tunnel tunnel;
  STREAMTEST_REQUIRE_TUNNEL(tunnel);
  platform::clock_set_manual(true);
  const struct {
    const char *name;
    bool product;
    bool connect_first;
    VexlinQuitReason reason;
  } cases[] = {
      {"service session", true, false, VEXLIN_QUIT_REASON_STREAM_CONNECTION_REMOTE_DISCONNECTED},
      {"connected", false, true, VEXLIN_QUIT_REASON_STREAM_CONNECTION_REMOTE_DISCONNECTED},
      {"stopped", false, false, VEXLIN_QUIT_REASON_STOPPED},
      {"server shutdown", false, false, VEXLIN_QUIT_REASON_STREAM_CONNECTION_REMOTE_SHUTDOWN},
  };
  for (const auto &c : cases) {
    StreamSessionConnectInfo info = MakeInfo(dir_, QString::fromLatin1(c.name));
    info.product_session = c.product;
    StreamSession session(info);
    streamtest::GuiThreadSpy quits(&session, &StreamSession::SessionQuit);
    streamtest::GuiThreadSpy changed(&session, &StreamSession::ConnectedChanged);
    session.Start();
    // The real quit of the refused start is a retry (or, in a service session, reported).
    ASSERT_TRUE(PumpUntil([&] {
      return c.product ? quits.count() == 1 : ReadFile(info.log_file).contains(QStringLiteral("retrying in"));
    })) << c.name;
    // Forgets the quit of the refused start, so that the counts below see only the one fired by
    // hand.
    quits.clear();
    changed.clear();
    FireFromThread(
        [&](vexlin_session_t *s) {
          vexlin_event_t e{};
          if (c.connect_first) {
            e.type = VEXLIN_EVENT_CONNECTED;
            vexlin_session_send_event(s, &e);
          }
          // 2000 ms is well inside the 20 s window, so the quit is reported for its reason or the
          // session's state and not for its age. It is also short of 6666 ms, so the pending retry
          // does not start the session again.
          platform::clock_advance_us(2000 * 1000);
          e = {};
          e.type = VEXLIN_EVENT_QUIT;
          e.quit.reason = c.reason;
          e.quit.reason_str = "Server shutting down";
          vexlin_session_send_event(s, &e);
        },
        &session);
    ASSERT_TRUE(PumpUntil([&] { return quits.count() == 1; })) << c.name;
    EXPECT_EQ(quits.at(0).at(0).value<VexlinQuitReason>(), c.reason) << c.name;
    EXPECT_EQ(quits.at(0).at(1).toString(), QStringLiteral("Server shutting down"));
    EXPECT_FALSE(session.GetConnected());
  }
}

TEST_F(StreamSessionTest, TeardownReleasesACoreThreadWaitingForTheAudioDevice) {
  Tunnel tunnel;
  STREAMTEST_REQUIRE_TUNNEL(tunnel);
  auto session = std::make_unique<StreamSession>(MakeInfo(dir_));
  StreamSession *raw = session.get();
  // A core thread with the stream's audio header; the GUI thread runs no events meanwhile.
  auto waiting = std::async(std::launch::async, [raw] { raw->AudioSettingsArrived(2, 48000); });
  // The call needs the GUI thread, which is blocked right here, so still waiting after 100 ms is
  // the expected result.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Destroyed on the GUI thread, the very thread the core thread waits for: the teardown has to
  // release the waiter itself, as no event loop will run to do it.
  session.reset();
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST_F(StreamSessionTest, DeletingARunningSessionStopsItFirst) {
  Tunnel tunnel;
  STREAMTEST_REQUIRE_TUNNEL(tunnel);
  tunnel.DropOutbound();  // the console never answers: the session request would wait
  auto session = std::make_unique<StreamSession>(MakeInfo(dir_));
  session->Start();
  // Gives the session thread time to get into its request before the teardown begins.
  QThread::msleep(50);
  QElapsedTimer t;
  // Measures real time; the test clock plays no part here.
  t.start();
  session.reset();
  EXPECT_LT(t.elapsed(), 5000);
}

TEST_F(StreamSessionTest, ACodecChangeWhileSamplesGoInAndFramesComeOut) {
  Tunnel tunnel;
  STREAMTEST_REQUIRE_TUNNEL(tunnel);
  vt::lib_init_once();
  vt::EncodeSettings settings;
  settings.frames = 30;
  const vt::Stream &video = vt::stream(settings);
  StreamSession session(MakeInfo(dir_));
  std::atomic<bool> stop{false};
  std::atomic<int> pulled{0};
  std::thread feeder([&] {
    std::vector<uint8_t> header(video.header.begin(), video.header.end());
    session.VideoSample(header.data(), header.size(), 0, false);
    // Goes round the stream until told to stop, so samples keep arriving during each decoder
    // change.
    for (size_t n = 0; !stop; n = (n + 1) % video.aus.size()) {
      std::vector<uint8_t> au = video.aus[n];
      session.VideoSample(au.data(), au.size(), 0, false);
    }
  });
  std::thread puller([&] {
    while (!stop) {
      int32_t lost = 0;
      vexlin_ffmpeg_frame_t f = session.PullFrame(&lost);
      if (f.frame) {
        ++pulled;
        av_frame_free(&f.frame);
      }
    }
  });
  for (int i = 0; i < 6; ++i) {
    FireFromThread(
        [&](vexlin_session_t *s) {
          vexlin_event_t e{};
          e.type = VEXLIN_EVENT_VIDEO_PROFILE;
          e.video_profile.server_type = 2;
          // Even rounds ask for H.264 at 30 FPS and odd ones for H.265 at 60, so the codec flips
          // from each round to the next while both threads use the decoder.
          e.video_profile.profile = {320, 240, i % 2 ? 60u : 30u, 10000, i % 2 ? VEXLIN_CODEC_H265 : VEXLIN_CODEC_H264};
          vexlin_session_send_event(s, &e);
        },
        &session);
    QThread::msleep(30);
  }
  stop = true;
  // Both threads use the session by reference and must end before it goes out of scope.
  feeder.join();
  puller.join();
  // How many pictures get through depends on timing and on the rounds with the H.265 decoder, so
  // only their presence is checked.
  EXPECT_GT(pulled.load(), 0);
}

TEST_F(StreamSessionTest, StartUnmutedUnmutesAtTheFirstAudioHeaderOnly) {
  Tunnel tunnel;
  STREAMTEST_REQUIRE_TUNNEL(tunnel);
  // Has to be set before the subsystem starts, because SDL picks its audio driver then.
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0);
  StreamSessionConnectInfo info = MakeInfo(dir_);
  info.start_mic_unmuted = true;
  {
    // The inner scope destroys the session, and with it its use of the audio device, before SDL's
    // audio is shut down.
    StreamSession session(info);
    QSignalSpy muted(&session, &StreamSession::MutedChanged);
    // The setting does not act at construction: the session is still muted until the audio header
    // arrives.
    EXPECT_TRUE(session.GetMuted());
    // The core's audio header path, from a core thread: it waits for the GUI thread.
    std::thread core([&] { session.AudioSettingsArrived(2, 48000); });
    ASSERT_TRUE(PumpUntil([&] { return session.GetAudioInitialised(); }));
    // Joining before pumping would deadlock, as the core thread returns only once the GUI thread
    // has served it.
    core.join();
    EXPECT_FALSE(session.GetMuted());
    // A second header, handled directly on the GUI thread. It must not toggle the microphone
    // again, hence the single MutedChanged below.
    session.InitAudio(2, 48000);
    EXPECT_FALSE(session.GetMuted());
    EXPECT_EQ(muted.count(), 1);
    EXPECT_TRUE(session.GetAudioOutput()->is_open());
  }
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

}  // namespace
