// The whole road of one stream over the loopback flows: the console serves the session request,
// the control channel, the connection test and the stream connection, then streams a real
// H.264 or H.265 stream with repair units and Opus audio while a seeded script drops 5% of the
// units, and ends with "Server shutting down". The session's decoder output is compared with
// the ffmpeg program's own decode of the same stream.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "console_audio.h"
#include "console_stream.h"
#include "decoded_output.h"
#include "platform/clock.h"
#include "session_fixture.h"
#include "video_streams.h"
#include "vexlin/ffmpegdecoder.h"
#include "vexlin/opusdecoder.h"
#include "protobuf.h"
#include "rpcrypt.h"

namespace {

using sessiontest::connect_info;
using sessiontest::console_config;

constexpr int kFrames = 300;

// The session's sinks: video samples decoded with the core's decoder, audio as PCM.
struct Sinks : vt::DecodedOutput {
  const vt::Stream *stream = nullptr;
  std::map<std::vector<uint8_t>, int> index_of;
  int headers = 0;
  int unknown = 0;
  int rewritten = 0;  // frames whose bytes the receiver rewrote after a loss
  int samples = 0;
  int last_au = -1;

  static bool on_sample(uint8_t *data, size_t size, int32_t frames_lost, bool recovered, void *user) {
    auto *s = static_cast<Sinks *>(user);
    std::lock_guard<std::mutex> lock(s->mutex);
    std::vector<uint8_t> bytes(data, data + size);
    int au = -1;
    if (bytes == s->stream->header) {
      s->headers++;
    } else if (auto it = s->index_of.find(bytes); it != s->index_of.end()) {
      au = it->second;
    } else if (frames_lost > 0 && s->last_au >= 0) {
      s->rewritten++;  // the frame after a loss, pointed at an older reference
    } else {
      s->unknown++;
    }
    if (au >= 0) s->last_au = au;
    s->samples++;
    s->decode(data, size, frames_lost, recovered, au);
    return true;
  }
};

class SessionStream : public sessiontest::SessionTest, public ::testing::WithParamInterface<VexlinCodec> {
 protected:
  void TearDown() override {
    abort_ = true;
    if (player_.joinable()) player_.join();
    if (running_) {
      vexlin_session_stop(&session_);
      vexlin_session_join(&session_);
    }
    if (initialised_) vexlin_session_fini(&session_);
    stream_console_.stop();
    sinks_.fini();
    SessionTest::TearDown();
  }

  const vt::Stream &encoded(VexlinCodec codec) {
    vt::lib_init_once();
    vt::EncodeSettings settings;
    settings.codec = codec;
    settings.frames = kFrames;
    settings.keyint = 60;
    return vt::stream(settings);
  }

  // Everything up to the session's start; the console streams `plan` on a thread of its own.
  // The console streams in `streamed` when it is given, else in the session's codec.
  void start(VexlinCodec codec, console_stream::StreamPlan plan, bool gateway_frames = false, int streamed = -1) {
    const vt::Stream &s = encoded(streamed < 0 ? codec : static_cast<VexlinCodec>(streamed));
    sinks_.stream = &s;
    for (size_t n = 0; n < s.aus.size(); n++) sinks_.index_of.emplace(s.aus[n], static_cast<int>(n));
    ASSERT_EQ(sinks_.init(codec, &log_.log), VEXLIN_ERR_SUCCESS);

    const consolesim::Config config = console_config(true, "1.0");
    start_console(config);
    vexlin_rpcrypt_t rpcrypt{};
    vexlin_rpcrypt_init_auth(&rpcrypt, VEXLIN_TARGET_GEN5_1, config.nonce.data(), config.morning.data());
    ASSERT_TRUE(audio_.init(console_audio::Options()));
    console_stream::Script script;
    script.resolutions = {{static_cast<uint32_t>(s.width), static_cast<uint32_t>(s.height), s.header}};
    script.audio_header = audio_.header();
    ASSERT_TRUE(stream_console_.start(script, rpcrypt));
    loopflows::redirect_port(9296, stream_console_.port());

    vexlin_connect_info_t info = connect_info(true);
    info.video_profile.width = static_cast<uint32_t>(s.width);
    info.video_profile.height = static_cast<uint32_t>(s.height);
    info.video_profile.codec = codec;
    info.gateway_frames = gateway_frames;
    ASSERT_EQ(vexlin_session_init(&session_, &info, &log_.log), VEXLIN_ERR_SUCCESS);
    initialised_ = true;
    session_.event_cb = &sessiontest::EventRecorder::callback;
    session_.event_cb_user = &events_;
    session_.video_sample_cb = &Sinks::on_sample;
    session_.video_sample_cb_user = &sinks_;
    vexlin_opus_decoder_get_sink(&sinks_.opus, &session_.audio_sink);

    if (plan.aus.empty()) plan.aus = s.aus;
    plan.audio = &audio_;
    player_ = std::thread([this, plan] { played_ = stream_console_.play(plan, &abort_, &report_); });
    ASSERT_EQ(vexlin_session_start(&session_), VEXLIN_ERR_SUCCESS);
    running_ = true;
  }

  sessiontest::SeenEvent finish(int timeout_ms) {
    EXPECT_TRUE(events_.wait_for(VEXLIN_EVENT_QUIT, 1, timeout_ms));
    EXPECT_EQ(vexlin_session_join(&session_), VEXLIN_ERR_SUCCESS);
    running_ = false;
    if (player_.joinable()) player_.join();
    EXPECT_EQ(events_.count(VEXLIN_EVENT_QUIT), 1u);
    return events_.last(VEXLIN_EVENT_QUIT);
  }

  vexlin_session_t session_{};
  bool initialised_ = false;
  bool running_ = false;
  Sinks sinks_;
  console_audio::AudioSource audio_;
  console_stream::Console stream_console_;
  std::thread player_;
  std::atomic<bool> abort_{false};
  bool played_ = false;
  console_stream::PlayReport report_;
};

TEST_P(SessionStream, WholeRoadWithLossDecodesLikeFfmpegAndEndsWithTheShutdownReason) {
  const VexlinCodec codec = GetParam();
  console_stream::StreamPlan plan;
  plan.drop_rate = 0.05;
  plan.seed = 7;
  plan.unit_size = 400;
  plan.fec_min = 3;
  plan.drop_within_fec = true;  // every frame can be repaired, so losses come only from the client
  plan.frame_interval = std::chrono::microseconds(16667);  // 60 frames a second, as the console streams
  start(codec, plan);
  if (HasFatalFailure()) return;

  const sessiontest::SeenEvent quit = finish(60000);
  EXPECT_TRUE(played_);
  EXPECT_EQ(quit.reason, VEXLIN_QUIT_REASON_STREAM_CONNECTION_REMOTE_SHUTDOWN);
  EXPECT_EQ(quit.reason_str, "Server shutting down");
  EXPECT_EQ(events_.count(VEXLIN_EVENT_CONNECTED), 1u);

  // About 5% of the units never went out, spread so that the repair units make most of them good.
  ASSERT_EQ(report_.frames, static_cast<size_t>(kFrames));
  EXPECT_GT(report_.units_dropped, report_.units / 40);
  EXPECT_LT(report_.units_dropped, report_.units / 10);
  size_t hit = 0;
  for (unsigned d : report_.dropped_per_frame) hit += d > 0;

  // Our decode of every frame that arrived equals the ffmpeg program's decode of the stream.
  const vt::Stream &s = encoded(codec);
  const std::vector<std::string> expected =
      vt::framemd5(vt::write_elementary(s, codec == VEXLIN_CODEC_H264 ? "road.h264" : "road.h265"));
  ASSERT_EQ(expected.size(), static_cast<size_t>(kFrames));
  std::lock_guard<std::mutex> lock(sinks_.mutex);
  std::string missing;
  for (int f = 0; f < kFrames; f++)
    if (!sinks_.md5.count(f) && !sinks_.repaired.count(f)) missing += " " + std::to_string(f);
  EXPECT_GE(sinks_.md5.size() + sinks_.repaired.size(), 285u) << "missing:" << missing;
  size_t recovered = 0;
  for (const auto &[au, md5] : sinks_.md5) {
    EXPECT_EQ(md5, expected[static_cast<size_t>(au)]) << "frame " << au;
    recovered += report_.dropped_per_frame[static_cast<size_t>(au)] > 0;
  }
  EXPECT_GT(recovered, 0u) << "no frame needed its repair units (" << hit << " frames lost units)";
  EXPECT_EQ(sinks_.unknown, 0);
  // Frames decoded from a substituted reference differ from the ffmpeg program's; they are the
  // frames after a loss, never more than the rest of that picture group.
  EXPECT_LE(sinks_.repaired.size(), 60u);
  // Audio came out as PCM, 480 samples a frame, losses made good by the copies or concealed.
  EXPECT_GE(sinks_.pcm_frames, static_cast<size_t>(kFrames) * 9 / 10);
  EXPECT_EQ(sinks_.pcm_samples, sinks_.pcm_frames * 480);
}

TEST_P(SessionStream, StopInTheMiddleEndsWithinOneHundredMilliseconds) {
  console_stream::StreamPlan plan;
  plan.frame_interval = std::chrono::milliseconds(10);
  plan.end_reason.clear();
  start(GetParam(), plan);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(events_.wait_for(VEXLIN_EVENT_CONNECTED, 1, 30000));
  for (int i = 0; i < 1000; i++) {
    {
      std::lock_guard<std::mutex> lock(sinks_.mutex);
      if (sinks_.md5.size() >= 50) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    std::lock_guard<std::mutex> lock(sinks_.mutex);
    ASSERT_GE(sinks_.md5.size(), 50u);
    ASSERT_LT(sinks_.md5.size(), static_cast<size_t>(kFrames));
  }
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(vexlin_session_stop(&session_), VEXLIN_ERR_SUCCESS);
  ASSERT_TRUE(events_.wait_for(VEXLIN_EVENT_QUIT, 1, 5000));
  const auto took = std::chrono::steady_clock::now() - before;
  const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  EXPECT_LT(took_ms, 100);
  RecordProperty("stop_to_quit_ms", static_cast<int>(took_ms));
  abort_ = true;
  const sessiontest::SeenEvent quit = finish(1000);
  EXPECT_EQ(quit.reason, VEXLIN_QUIT_REASON_STOPPED);
  // The client said goodbye on the stream.
  EXPECT_TRUE(stream_console_.wait(
      [&] { return !stream_console_.messages_of(VEXLIN_TAKION_MSG_DISCONNECT).empty(); }));
}

// The console's Disconnect reason decides the quit reason; its text becomes the quit text.
TEST_P(SessionStream, OnlyTheShutdownTextGivesTheShutdownReason) {
  console_stream::StreamPlan plan;
  plan.end_reason = "Server is tired";
  plan.end_delay = std::chrono::milliseconds(0);
  plan.frame_interval = std::chrono::milliseconds(10);
  const vt::Stream &s = encoded(GetParam());
  plan.aus.assign(s.aus.begin(), s.aus.begin() + 20);
  start(GetParam(), plan);
  if (HasFatalFailure()) return;
  const sessiontest::SeenEvent quit = finish(60000);
  EXPECT_EQ(quit.reason, VEXLIN_QUIT_REASON_STREAM_CONNECTION_REMOTE_DISCONNECTED);
  EXPECT_EQ(quit.reason_str, "Server is tired");
  EXPECT_EQ(events_.count(VEXLIN_EVENT_CONNECTED), 1u);
}

// A console that streams the other codec than the session asked for: the stream ends before it
// is connected, with a quit text that names both codecs, and nothing reaches the decoder.
TEST_P(SessionStream, AStreamInAnotherCodecEndsWithATextThatSaysSo) {
  const bool hevc = GetParam() == VEXLIN_CODEC_H265;
  const VexlinCodec other = hevc ? VEXLIN_CODEC_H264 : VEXLIN_CODEC_H265;
  console_stream::StreamPlan plan;
  plan.frame_interval = std::chrono::milliseconds(10);
  const vt::Stream &s = encoded(other);
  plan.aus.assign(s.aus.begin(), s.aus.begin() + 20);
  start(GetParam(), plan, false, other);
  if (HasFatalFailure()) return;
  const sessiontest::SeenEvent quit = finish(60000);
  EXPECT_EQ(quit.reason, VEXLIN_QUIT_REASON_STREAM_CONNECTION_UNKNOWN);
  EXPECT_EQ(quit.reason_str, hevc ? "The console streams H.264, but this session asked for H.265"
                                  : "The console streams H.265, but this session asked for H.264");
  EXPECT_EQ(events_.count(VEXLIN_EVENT_CONNECTED), 0u);
  std::lock_guard<std::mutex> lock(sinks_.mutex);
  EXPECT_EQ(sinks_.samples, 0);
}

// A session with gateway frames sends them through its stream transport; one without refuses.
TEST_P(SessionStream, GatewayFramesGoOutThroughTheTransportOnlyWhenEnabled) {
  const std::vector<uint8_t> jpeg = {0xff, 0xd8, 0x01, 0x02, 0x03, 0xff, 0xd9};
  EXPECT_EQ(vexlin_session_send_gateway_frame(nullptr, jpeg.data(), jpeg.size(), 64, 48), VEXLIN_ERR_INVALID_DATA);
  console_stream::StreamPlan plan;
  plan.frame_interval = std::chrono::milliseconds(10);
  plan.end_reason.clear();
  start(GetParam(), plan, true);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(events_.wait_for(VEXLIN_EVENT_CONNECTED, 1, 30000));
  ASSERT_EQ(vexlin_session_send_gateway_frame(&session_, jpeg.data(), jpeg.size(), 64, 48), VEXLIN_ERR_SUCCESS);
  // The transport's sender refuses what is no JPEG, and the session hands that back.
  EXPECT_EQ(vexlin_session_send_gateway_frame(&session_, jpeg.data(), 3, 64, 48), VEXLIN_ERR_INVALID_DATA);
  EXPECT_TRUE(stream_console_.takion().wait_received([&](const std::vector<console_takion::Bytes> &got) {
    for (const auto &d : got)
      if (d.size() == 20 + jpeg.size() && std::equal(jpeg.begin(), jpeg.end(), d.begin() + 20) &&
          memcmp(d.data(), "ZTFRAME1", 8) == 0)
        return true;
    return false;
  }));
  session_.gateway_frames = false;
  EXPECT_EQ(vexlin_session_send_gateway_frame(&session_, jpeg.data(), jpeg.size(), 64, 48), VEXLIN_ERR_INVALID_DATA);
  abort_ = true;
  ASSERT_EQ(vexlin_session_stop(&session_), VEXLIN_ERR_SUCCESS);
  finish(5000);
}

// A console that falls silent without closing anything (killed, or its network gone) ends the
// session as a stream connection failure once nothing has come for the silence limit; heartbeat
// acknowledgements alone keep a stream alive for as long as they come.
class SessionSilence : public SessionStream {
 protected:
  void TearDown() override {
    platform::clock_set_manual(false);
    SessionStream::TearDown();
  }

  // Streams a few pictures, then the console only acknowledges heartbeats (or not even that)
  // while the test clock moves a second at a time, each heartbeat waited for at the console so
  // that the client's threads keep up. The second of test time at which the session quit; -1
  // when it ran on through `seconds`.
  int seconds_until_quit(bool console_acks, int seconds) {
    console_stream::StreamPlan plan;
    plan.frame_interval = std::chrono::milliseconds(10);
    plan.end_reason.clear();  // the pictures stop, nothing says goodbye
    const vt::Stream &s = encoded(VEXLIN_CODEC_H264);
    plan.aus.assign(s.aus.begin(), s.aus.begin() + 10);
    start(VEXLIN_CODEC_H264, plan);
    if (HasFatalFailure()) return -2;
    if (!events_.wait_for(VEXLIN_EVENT_CONNECTED, 1, 30000)) return -2;
    player_.join();
    if (!played_) return -2;
    stream_console_.takion().set_ack_data(console_acks);

    platform::clock_set_manual(true);
    const size_t heartbeats = stream_console_.messages_of(VEXLIN_TAKION_MSG_HEARTBEAT).size();
    for (int second = 1; second <= seconds; second++) {
      platform::clock_advance_us(1000 * 1000);
      stream_console_.wait([&] {
        return stream_console_.messages_of(VEXLIN_TAKION_MSG_HEARTBEAT).size() >= heartbeats + second ||
               events_.count(VEXLIN_EVENT_QUIT) > 0;
      });
      if (events_.wait_for(VEXLIN_EVENT_QUIT, 1, 20)) return second;
    }
    return -1;
  }
};

TEST_F(SessionSilence, ASilentConsoleEndsTheSessionAsAStreamFailure) {
  const int ended_after = seconds_until_quit(false, 13);
  // The last datagram came within a second of real time before the test clock took over.
  EXPECT_GE(ended_after, 10);
  EXPECT_LE(ended_after, 11);
  const sessiontest::SeenEvent quit = finish(5000);
  EXPECT_EQ(quit.reason, VEXLIN_QUIT_REASON_STREAM_CONNECTION_UNKNOWN);
  EXPECT_TRUE(log_.contains("StreamConnection received nothing from the console for"));
  // The client still says goodbye on the stream.
  EXPECT_FALSE(stream_console_.messages_of(VEXLIN_TAKION_MSG_DISCONNECT).empty());
}

TEST_F(SessionSilence, HeartbeatAcknowledgementsAloneKeepTheStream) {
  EXPECT_EQ(seconds_until_quit(true, 30), -1);
  ASSERT_EQ(vexlin_session_stop(&session_), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(finish(5000).reason, VEXLIN_QUIT_REASON_STOPPED);
  EXPECT_FALSE(log_.contains("received nothing from the console"));
}

INSTANTIATE_TEST_SUITE_P(Codecs, SessionStream, ::testing::Values(VEXLIN_CODEC_H264, VEXLIN_CODEC_H265),
                         [](const ::testing::TestParamInfo<VexlinCodec> &info) {
                           return info.param == VEXLIN_CODEC_H264 ? std::string("H264") : std::string("H265");
                         });

}  // namespace
