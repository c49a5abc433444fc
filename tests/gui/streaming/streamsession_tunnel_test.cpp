// A StreamSession through the real tunnel library in the namespace harness: the console (control
// channel answering with server type 2 and the prohibit flag, connection test, stream with Opus
// audio, "Server shutting down" at the end) runs in the gateway namespace behind wireguard-go.
// The session's audio plays through SDL's disk driver into a file. Needs root and namespaces:
// skipped outside CI when they are missing, failed in CI.
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QtEndian>
#include <QTemporaryDir>
#include <SDL.h>
#include <opus/opus.h>

#include <cmath>

#include <memory>
#include <vector>

#include "core/clock_ticker.h"
#include "e2e/console_behind_gateway.h"
#pragma push_macro("slots")
#undef slots
#include "ctrl.h"
#pragma pop_macro("slots")
#include "gui_thread_spy.h"
#include "stream_fixture.h"
#include "qualityreports.h"
#include "streamsession.h"

namespace {

constexpr int kFrames = 300;

class StreamSessionThroughTunnel : public vantro_harness::NetnsTest {
 protected:
  void SetUp() override {
    streamtest::EnsureApp();
    ASSERT_TRUE(dir_.isValid());
    audio_file_ = dir_.filePath(QStringLiteral("played.raw"));
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", audio_file_.toLocal8Bit().constData(), 1);
    // The microphone captures a tone from this file.
    const QString tone = dir_.filePath(QStringLiteral("mic.raw"));
    {
      QFile f(tone);
      EXPECT_TRUE(f.open(QIODevice::WriteOnly));
      std::vector<int16_t> pcm;
      for (int n = 0; n < 48000 * 3; ++n) {
        const auto v = static_cast<int16_t>(5000 * std::sin(2 * M_PI * 330.0 * n / 48000));
        pcm.push_back(v);
        pcm.push_back(v);
      }
      f.write(reinterpret_cast<const char *>(pcm.data()), static_cast<qint64>(pcm.size() * 2));
    }
    setenv("SDL_DISKAUDIOFILEIN", tone.toLocal8Bit().constData(), 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
    ASSERT_EQ(vexlin_lib_init(), VEXLIN_ERR_SUCCESS);
  }

  void TearDown() override {
    console_.StopPlaying();
    session_.reset();
    console_.Stop();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    NetnsTest::TearDown();
  }

  // The console answers its control channel with server type 2 and the prohibit flag.
  void BringUp(const vt::Stream &s) {
    VANTRO_NETNS_UP_WITHOUT_ECHO();
    gatewayconsole::Options options;
    options.audio = true;
    options.ctrl_answer.emplace();
    options.ctrl_answer->server_type = 2;
    options.ctrl_answer->prohibit = true;
    options.refused_ctrl_requests = refuse_first_ctrl_ ? 1 : 0;
    ASSERT_NO_FATAL_FAILURE(console_.BringUp(gateway(), s, options));
  }

  // The session for the stream; the console plays `plan` once the session starts.
  void StartSession(const vt::Stream &s, console_stream::StreamPlan plan, bool gateway = false) {
    StreamSessionConnectInfo info = streamtest::MakeInfo(dir_);
    info.gateway = gateway;
    info.host = QString::fromStdString(console_.address());
    info.video_profile = {static_cast<uint32_t>(s.width), static_cast<uint32_t>(s.height), 30, 10000, VEXLIN_CODEC_H264};
    session_ = std::make_unique<StreamSession>(info);
    log_file_ = info.log_file;
    plan.aus = s.aus;
    console_.Play(plan);
    session_->Start();
  }

  // The console up and a session started on ten loops of the stream (nothing when skipped).
  void StartLongStream(bool gateway = false) {
    const vt::Stream &s = Encoded();
    ASSERT_NO_FATAL_FAILURE(BringUp(s));
    if (IsSkipped()) return;
    console_stream::StreamPlan plan = RealTimePlan();
    plan.loops = 10;
    ASSERT_NO_FATAL_FAILURE(StartSession(s, plan, gateway));
  }

  // Stops the session, waits for its quit and releases it; the console's playing ends too.
  void StopSession() {
    streamtest::GuiThreadSpy quits(session_.get(), &StreamSession::SessionQuit);
    session_->Stop();
    ASSERT_TRUE(streamtest::PumpUntil([&] { return quits.count() == 1; }, 10000));
    session_.reset();
    console_.StopPlaying();
  }

  static const vt::Stream &Encoded() {
    vt::lib_init_once();
    vt::EncodeSettings settings;
    settings.frames = kFrames;
    settings.keyint = 60;
    return vt::stream(settings);
  }

  // A plan in real time: one audio packet (10 ms) per frame.
  static console_stream::StreamPlan RealTimePlan() {
    console_stream::StreamPlan plan;
    plan.unit_size = 400;
    plan.frame_interval = std::chrono::microseconds(10000);
    return plan;
  }

  // libopus's decode of the tone frames the console encodes, frame after frame.
  std::vector<int16_t> ReferencePcm(size_t frames) {
    console_audio::AudioSource source;
    EXPECT_TRUE(source.init(console_audio::Options()));
    int err = 0;
    OpusDecoder *dec = opus_decoder_create(48000, 2, &err);
    std::vector<int16_t> pcm;
    std::vector<int16_t> frame(480 * 2);
    for (size_t f = 0; f < frames; ++f) {
      vexlin_takion_av_packet_t packet{};
      console_audio::Bytes payload;
      if (!source.next_packet(&packet, &payload)) break;
      // The packet's first unit is the new frame (the others repeat earlier ones).
      const size_t unit = source.options().unit_size;
      const unsigned char *data = payload.data();
      const int n = opus_decode(dec, data, static_cast<opus_int32>(unit), frame.data(), 480, 0);
      if (n != 480) break;
      pcm.insert(pcm.end(), frame.begin(), frame.end());
    }
    opus_decoder_destroy(dec);
    return pcm;
  }

  std::vector<int16_t> Played() {
    QFile f(audio_file_);
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QByteArray bytes = f.readAll();
    std::vector<int16_t> out(static_cast<size_t>(bytes.size()) / 2);
    if (!out.empty()) memcpy(out.data(), bytes.constData(), out.size() * 2);
    return out;
  }

  bool refuse_first_ctrl_ = false;  // the console refuses the first control request
  QTemporaryDir dir_;
  QString audio_file_;
  QString log_file_;
  gatewayconsole::Console console_;
  std::unique_ptr<StreamSession> session_;
};

// The first start fails in the control channel; the retry 6666 ms later (test clock) starts
// afresh and connects. A retry on the session that failed kept its control failure and ended
// at once.
TEST_F(StreamSessionThroughTunnel, ARetryAfterAControlFailureConnects) {
  const vt::Stream &s = Encoded();
  refuse_first_ctrl_ = true;
  ASSERT_NO_FATAL_FAILURE(BringUp(s));
  if (IsSkipped()) return;
  ClockTicker ticker(1000);  // the test clock at about real speed, moved on by hand below
  ASSERT_NO_FATAL_FAILURE(StartSession(s, RealTimePlan()));
  streamtest::GuiThreadSpy quits(session_.get(), &StreamSession::SessionQuit);
  auto log_count = [&](const char *text) { return streamtest::ReadFile(log_file_).count(QLatin1String(text)); };
  ASSERT_TRUE(streamtest::PumpUntil([&] { return log_count("retrying in 6666 ms") == 1; }, 30000))
      << streamtest::ReadFile(log_file_).toStdString();
  streamtest::Pump(20);  // the retry's timer is set
  platform::clock_advance_us(6666 * 1000);
  ASSERT_TRUE(streamtest::PumpUntil([&] { return session_->GetConnected(); }, 30000))
      << streamtest::ReadFile(log_file_).toStdString();
  EXPECT_EQ(log_count("Starting session request"), 2);
  EXPECT_EQ(console_.sim()->ctrl_requests().size(), 2u);
  EXPECT_EQ(quits.count(), 0);
  ASSERT_NO_FATAL_FAILURE(StopSession());
}

TEST_F(StreamSessionThroughTunnel, ConnectsPlaysItsAudioAndEndsWithTheShutdownReason) {
  const vt::Stream &s = Encoded();
  ASSERT_NO_FATAL_FAILURE(BringUp(s));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(StartSession(s, RealTimePlan()));
  streamtest::GuiThreadSpy quits(session_.get(), &StreamSession::SessionQuit);
  ASSERT_TRUE(streamtest::PumpUntil([&] { return session_->GetConnected(); }, 30000))
      << streamtest::ReadFile(log_file_).toStdString();
  EXPECT_EQ(session_->GetStreamMaxHeight(), 1080);
  EXPECT_EQ(session_->GetStreamMaxFps(), 60);
  const vexlin_connect_video_profile_t core = vexlin_session_video_profile(session_->GetCoreSession());
  EXPECT_EQ(session_->GetEffectiveQuality(),
            QStringLiteral("%1p / %2 FPS / %3 Mbps").arg(core.height).arg(core.max_fps).arg(core.bitrate / 1000));
  EXPECT_TRUE(session_->GetCantDisplay());
  ASSERT_TRUE(streamtest::PumpUntil([&] { return quits.count() == 1; }, 60000));
  EXPECT_EQ(quits.at(0).at(0).value<VexlinQuitReason>(), VEXLIN_QUIT_REASON_STREAM_CONNECTION_REMOTE_SHUTDOWN);
  EXPECT_EQ(quits.at(0).at(1).toString(), QStringLiteral("Server shutting down"));
  EXPECT_FALSE(streamtest::ReadFile(log_file_).contains(QStringLiteral("retrying in")));
  EXPECT_TRUE(console_.WaitPlayed());
  streamtest::Pump(300);  // the last queued audio reaches the device
  session_.reset();

  // What the device played is the decode of the console's packets, in order, with silence only
  // where playback ran dry.
  const std::vector<int16_t> played = Played();
  const std::vector<int16_t> ref = ReferencePcm(kFrames);
  size_t j = 0;
  while (j < played.size() && played[j] == 0) ++j;
  ASSERT_LT(j, played.size()) << "nothing was played";
  size_t i = 0;
  while (i + 8 < ref.size() && !std::equal(ref.begin() + i, ref.begin() + i + 8, played.begin() + j)) i += 2;
  ASSERT_LT(i, 480u * 2 * 10) << "playback did not start within the first ten frames";
  const size_t first = i;
  for (; i < ref.size() && j < played.size(); ++j) {
    if (played[j] == ref[i]) {
      ++i;
    } else {
      ASSERT_EQ(played[j], 0) << "sample " << i << " of the decode";
    }
  }
  EXPECT_GE(i - first, ref.size() * 8 / 10);
}

// Leaving with "sleep" as the backend does it: GoToBed sends the console nothing, Stop ends it.
TEST_F(StreamSessionThroughTunnel, GoToBedAndStopMidStreamEndWithReasonStoppedAndNoStandby) {
  ASSERT_NO_FATAL_FAILURE(StartLongStream());
  if (IsSkipped()) return;
  streamtest::GuiThreadSpy quits(session_.get(), &StreamSession::SessionQuit);
  ASSERT_TRUE(streamtest::PumpUntil([&] { return session_->GetConnected(); }, 30000));
  streamtest::Pump(500);
  session_->GoToBed();
  session_->Stop();
  ASSERT_TRUE(streamtest::PumpUntil([&] { return quits.count() == 1; }, 10000));
  EXPECT_EQ(quits.at(0).at(0).value<VexlinQuitReason>(), VEXLIN_QUIT_REASON_STOPPED);
  EXPECT_FALSE(session_->GetConnected());
  session_.reset();  // joins the session thread; the drain thread is gone with it
  console_.StopPlaying();
  const std::vector<consolesim::ReceivedCtrlMessage> received = console_.sim()->ctrl_messages();
  EXPECT_FALSE(received.empty());
  for (const consolesim::ReceivedCtrlMessage &m : received) EXPECT_NE(m.type, VEXLIN_CTRL_GOTO_BED);
}

TEST_F(StreamSessionThroughTunnel, TheGatewayReportsOncePerSecond) {
  ASSERT_NO_FATAL_FAILURE(StartLongStream(true));
  if (IsSkipped()) return;
  ASSERT_TRUE(streamtest::PumpUntil([&] { return session_->GetConnected(); }, 30000));
  streamtest::Pump(4600);
  ASSERT_NO_FATAL_FAILURE(StopSession());

  std::vector<QByteArray> reports;
  for (const console_audio::Bytes &d : console_.stream().takion().received()) {
    const QByteArray b(reinterpret_cast<const char *>(d.data()), static_cast<qsizetype>(d.size()));
    if (b.startsWith("ZTFRAME1") && b.size() >= 20 && b.at(12) == 'Q') reports.push_back(b);
  }
  // From the second tick on: QP02, QD01, (QV01,) QOS1 or QOS2, with sequence numbers 1, 2, 3 ...
  ASSERT_GE(reports.size(), 9u);
  uint32_t seq = 0;
  for (const QByteArray &r : reports) {
    const QByteArray tag = r.mid(12, 4);
    const uint32_t n = qFromBigEndian<uint32_t>(reinterpret_cast<const uchar *>(r.constData()) + 16);
    if (tag == "QP02") {
      EXPECT_EQ(n, seq + 1);
      seq = n;
      EXPECT_EQ(r, BuildQP02({n, static_cast<uint16_t>(Encoded().height), 30, 10000, 1, 0, 0}));
    } else {
      EXPECT_EQ(n, seq) << tag.toStdString();
      if (tag == "QD01") {
        EXPECT_EQ(r.left(21), BuildQD01(n, 4, std::nullopt, std::nullopt).left(21));
      } else if (tag == "QOS1") {
        EXPECT_EQ(r.size(), 44);
      } else if (tag == "QOS2") {
        EXPECT_EQ(r.size(), 52);
      } else {
        EXPECT_EQ(tag, QByteArray("QV01"));
        EXPECT_EQ(r.size(), 84);
      }
    }
  }
  EXPECT_GE(seq, 3u);
}

TEST_F(StreamSessionThroughTunnel, TheMicrophoneReachesTheConsole) {
  ASSERT_NO_FATAL_FAILURE(StartLongStream());
  if (IsSkipped()) return;
  ASSERT_TRUE(streamtest::PumpUntil([&] { return session_->GetConnected() && session_->GetAudioInitialised(); }, 30000));
  EXPECT_TRUE(session_->GetMuted());
  session_->SetMuted(false);
  EXPECT_FALSE(session_->GetMuted());
  streamtest::Pump(1500);
  ASSERT_NO_FATAL_FAILURE(StopSession());

  // The control channel: the microphone announced, then unmuted.
  bool connect_seen = false, unmute_seen = false;
  for (const consolesim::ReceivedCtrlMessage &m : console_.sim()->ctrl_messages()) {
    if (m.type == VEXLIN_CTRL_MIC_CONNECT) connect_seen = true;
    if (m.type == VEXLIN_CTRL_MIC_TOGGLE && connect_seen && m.payload == std::vector<uint8_t>{0x00, 0x01, 0x00, 0x59})
      unmute_seen = true;
  }
  EXPECT_TRUE(connect_seen);
  EXPECT_TRUE(unmute_seen);
  // The stream: microphone packets of three 40-byte Opus frames, opened with the client's
  // cipher; their frames decode as 10 ms of stereo.
  const std::vector<console_audio::Bytes> mic = console_.stream().mic_payloads();
  EXPECT_GT(mic.size(), 50u);  // 100 frames a second for about 1.5 s, the first two held back
  int err = 0;
  OpusDecoder *dec = opus_decoder_create(48000, 2, &err);
  ASSERT_NE(dec, nullptr);
  std::vector<int16_t> pcm(480 * 2);
  for (const console_audio::Bytes &p : mic) {
    ASSERT_EQ(p.size(), 3u * VEXLIN_OPUS_ENCODER_FRAME_BYTES);
    EXPECT_EQ(opus_decode(dec, p.data(), VEXLIN_OPUS_ENCODER_FRAME_BYTES, pcm.data(), 480, 0), 480);
  }
  opus_decoder_destroy(dec);
}

TEST_F(StreamSessionThroughTunnel, AKeyBoundToCrossReachesTheConsole) {
  ASSERT_NO_FATAL_FAILURE(StartLongStream());
  if (IsSkipped()) return;
  ASSERT_TRUE(streamtest::PumpUntil([&] { return session_->GetConnected(); }, 30000));
  session_->SetKeyboardMapping({{Qt::Key_W, VEXLIN_CONTROLLER_BUTTON_CROSS}}, 0, 0, 0);
  auto last_buttons = [&]() -> int64_t {
    const std::vector<uint32_t> b = console_.stream().feedback_buttons();
    return b.empty() ? -1 : b.back();
  };
  QKeyEvent press(QEvent::KeyPress, Qt::Key_W, Qt::NoModifier);
  session_->HandleKeyboardEvent(&press);
  EXPECT_TRUE(streamtest::PumpUntil([&] { return last_buttons() == VEXLIN_CONTROLLER_BUTTON_CROSS; }, 5000));
  QKeyEvent release(QEvent::KeyRelease, Qt::Key_W, Qt::NoModifier);
  session_->HandleKeyboardEvent(&release);
  EXPECT_TRUE(streamtest::PumpUntil([&] { return last_buttons() == 0; }, 5000));
  // The sticks and motion go in feedback state packets of the version 12 form, at least every
  // 200 ms.
  EXPECT_TRUE(streamtest::PumpUntil([&] { return console_.stream().feedback_state_sizes().size() >= 2; }, 5000));
  const std::vector<size_t> states = console_.stream().feedback_state_sizes();
  for (size_t n : states) EXPECT_EQ(n, 28u);
  EXPECT_EQ(console_.stream().takion().mac_failed(), 0u);
  ASSERT_NO_FATAL_FAILURE(StopSession());
}

}  // namespace
