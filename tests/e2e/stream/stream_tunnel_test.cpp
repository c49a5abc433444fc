// The whole road of one stream through the real tunnel library: the console (session request,
// control channel, connection test, stream connection, a real H.264 or H.265 stream with repair
// units and Opus audio, 5% of the units dropped, "Server shutting down" at the end) runs in the
// harness's gateway namespace behind wireguard-go, with forwards from the console's tunnel
// address; our client brings its own userspace tunnel up with "prepare-key" and a test-signed
// "connect" and runs one core session through it, the datagrams of its connection test and of its
// stream taken on the tunnel's receive thread. Needs root and namespaces: skipped outside CI when
// they are missing, failed in CI.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/decoded_output.h"
#include "e2e/console_behind_gateway.h"
#include "tunnel/user_dirs.h"
#include "vantro_transport.h"
#include "vexlin/ffmpegdecoder.h"
#include "vexlin/opusdecoder.h"
#include "rpcrypt.h"
#include "vexlin/session.h"

namespace {

constexpr int kFrames = 300;

// The session's decoder output and events; any thread.
struct Client : vt::DecodedOutput {
  std::condition_variable changed;
  std::map<std::vector<uint8_t>, int> index_of;
  int last_au = -1;
  int connected = 0;
  std::vector<VexlinQuitReason> quits;
  std::string quit_text;

  static bool on_sample(uint8_t *data, size_t size, int32_t frames_lost, bool recovered, void *user) {
    auto *c = static_cast<Client *>(user);
    std::lock_guard<std::mutex> lock(c->mutex);
    auto it = c->index_of.find(std::vector<uint8_t>(data, data + size));
    c->decode(data, size, frames_lost, recovered, it == c->index_of.end() ? -1 : it->second);
    return true;
  }
  static void on_event(vexlin_event_t *event, void *user) {
    auto *c = static_cast<Client *>(user);
    {
      std::lock_guard<std::mutex> lock(c->mutex);
      if (event->type == VEXLIN_EVENT_CONNECTED) c->connected++;
      if (event->type == VEXLIN_EVENT_QUIT) {
        c->quits.push_back(event->quit.reason);
        if (event->quit.reason_str) c->quit_text = event->quit.reason_str;
      }
    }
    c->changed.notify_all();
  }
  bool wait_quit(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !quits.empty(); });
  }
};

class StreamThroughTunnel : public vantro_harness::NetnsTest, public ::testing::WithParamInterface<VexlinCodec> {
 protected:
  void SetUp() override {
    ASSERT_EQ(vexlin_lib_init(), VEXLIN_ERR_SUCCESS);
    vexlin_log_init(&log_, VEXLIN_LOG_ERROR | VEXLIN_LOG_WARNING | VEXLIN_LOG_INFO, &StreamThroughTunnel::on_log, this);
  }

  // Warnings and errors printed as by default; of the information only how many stream
  // transports had their datagrams taken on the tunnel's receive thread.
  static void on_log(uint32_t level, const char *text, void *user) {
    if (level != VEXLIN_LOG_INFO) {
      vexlin_log_cb_print(level, text, nullptr);
    } else if (strstr(text, "Takion datagrams now taken on the tunnel's receive thread")) {
      static_cast<StreamThroughTunnel *>(user)->direct_.fetch_add(1);
    }
  }

  void TearDown() override {
    console_.StopPlaying();
    if (running_) {
      vexlin_session_stop(session_);
      vexlin_session_join(session_);
    }
    vexlin_session_free(session_);
    session_ = nullptr;
    console_.Stop();
    client_.fini();
    NetnsTest::TearDown();
  }

  // The gateway, the whole console behind the console's three ports, and our tunnel.
  void BringUp(const vt::Stream &s, bool with_tunnel = true) {
    VANTRO_NETNS_UP_WITHOUT_ECHO();
    gatewayconsole::Options options;
    options.audio = true;
    options.connect_client = with_tunnel;
    ASSERT_NO_FATAL_FAILURE(console_.BringUp(gateway(), s, options));
    console_addr_ = console_.address();
    handle_ = VantroLinuxActiveHandle();
  }

  // Lets the client's key in at the gateway and gives the signed connect request for it.
  void SignedConnect(const std::string &client, std::string *request) {
    vantro_harness::Gateway &gw = gateway();
    ASSERT_EQ(client.size(), 44u);
    std::string hex;
    ASSERT_TRUE(tunnelfix::KeyHex(client, &hex));
    ASSERT_TRUE(gw.AddPeer(hex));
    *request = tunnelfix::SignedConnect(console_.key(), gw, client, console_addr_);
  }

  void Start(VexlinCodec codec, const vt::Stream &s, console_stream::StreamPlan plan) {
    for (size_t n = 0; n < s.aus.size(); n++) client_.index_of.emplace(s.aus[n], static_cast<int>(n));
    ASSERT_EQ(client_.init(codec, &log_), VEXLIN_ERR_SUCCESS);

    vexlin_connect_info_t info = sessiontest::connect_info(true, console_addr_.c_str(), handle_);
    info.video_profile.width = static_cast<uint32_t>(s.width);
    info.video_profile.height = static_cast<uint32_t>(s.height);
    info.video_profile.codec = codec;
    session_ = vexlin_session_new(&info, &log_, nullptr);
    ASSERT_NE(session_, nullptr);
    vexlin_session_set_event_cb(session_, &Client::on_event, &client_);
    vexlin_session_set_video_sample_cb(session_, &Client::on_sample, &client_);
    vexlin_audio_sink_t audio_sink{};
    vexlin_opus_decoder_get_sink(&client_.opus, &audio_sink);
    vexlin_session_set_audio_sink(session_, &audio_sink);

    plan.aus = s.aus;
    console_.Play(plan);
    ASSERT_EQ(vexlin_session_start(session_), VEXLIN_ERR_SUCCESS);
    running_ = true;
  }

  vtest::UserDirs dirs_;
  gatewayconsole::Console console_;
  std::string console_addr_;
  uint64_t handle_ = 0;
  vexlin_log_t log_{};
  vexlin_session_t *session_ = nullptr;
  bool running_ = false;
  Client client_;
  std::atomic<int> direct_{0};
};

const vt::Stream &Encoded(VexlinCodec codec) {
  vt::lib_init_once();
  vt::EncodeSettings settings;
  settings.codec = codec;
  settings.frames = kFrames;
  settings.keyint = 60;
  return vt::stream(settings);
}

// 5% of the units dropped, never more of a frame than its repair units make good.
console_stream::StreamPlan LossyPlan() {
  console_stream::StreamPlan plan;
  plan.drop_rate = 0.05;
  plan.drop_within_fec = true;
  plan.seed = 7;
  plan.unit_size = 400;
  plan.fec_min = 3;
  plan.frame_interval = std::chrono::microseconds(16667);
  return plan;
}

TEST_P(StreamThroughTunnel, WholeRoadWithLossDecodesLikeFfmpegAndEndsWithTheShutdownReason) {
  const VexlinCodec codec = GetParam();
  const vt::Stream &s = Encoded(codec);
  ASSERT_NO_FATAL_FAILURE(BringUp(s));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(Start(codec, s, LossyPlan()));

  ASSERT_TRUE(client_.wait_quit(90000));
  ASSERT_EQ(vexlin_session_join(session_), VEXLIN_ERR_SUCCESS);
  running_ = false;
  EXPECT_TRUE(console_.WaitPlayed());

  const std::vector<std::string> expected =
      vt::framemd5(vt::write_elementary(s, codec == VEXLIN_CODEC_H264 ? "tunnel.h264" : "tunnel.h265"));
  ASSERT_EQ(expected.size(), static_cast<size_t>(kFrames));
  // The connection test's transport and the stream's, the latter once its ciphers were installed.
  EXPECT_EQ(direct_.load(), 2) << "a stream transport kept reading its flow itself";
  std::lock_guard<std::mutex> lock(client_.mutex);
  EXPECT_EQ(client_.connected, 1);
  ASSERT_EQ(client_.quits.size(), 1u);
  EXPECT_EQ(client_.quits[0], VEXLIN_QUIT_REASON_STREAM_CONNECTION_REMOTE_SHUTDOWN);
  EXPECT_EQ(client_.quit_text, "Server shutting down");
  const console_stream::PlayReport &report = console_.report();
  ASSERT_EQ(report.frames, static_cast<size_t>(kFrames));
  EXPECT_GT(report.units_dropped, report.units / 40);
  std::string missing;
  for (int f = 0; f < kFrames; f++)
    if (!client_.md5.count(f) && !client_.repaired.count(f)) missing += " " + std::to_string(f);
  EXPECT_GE(client_.md5.size() + client_.repaired.size(), 285u) << "missing:" << missing;
  size_t recovered = 0;
  for (const auto &[au, md5] : client_.md5) {
    EXPECT_EQ(md5, expected[static_cast<size_t>(au)]) << "frame " << au;
    recovered += report.dropped_per_frame[static_cast<size_t>(au)] > 0;
  }
  EXPECT_GT(recovered, 0u);
  EXPECT_GE(client_.pcm_frames, static_cast<size_t>(kFrames) * 9 / 10);
  EXPECT_EQ(client_.pcm_samples, client_.pcm_frames * 480);
}

// The vantro-stream program in the client namespace: it prints its key, takes the signed
// connect request on its standard input and writes the pictures' md5s and the PCM to files.
TEST_P(StreamThroughTunnel, TheStreamProgramWritesWhatItDecodes) {
  const VexlinCodec codec = GetParam();
  const vt::Stream &s = Encoded(codec);
  ASSERT_NO_FATAL_FAILURE(BringUp(s, false));
  if (IsSkipped()) return;
  const std::string out = vt::temp_dir() + (codec == VEXLIN_CODEC_H264 ? "/cli-h264" : "/cli-h265");
  const std::vector<std::string> argv = {
      "ip", "netns", "exec", gateway().env("CLIENT_NS"), VANTRO_STREAM_PROGRAM, "--console", console_addr_,
      "--out", out, "--codec", codec == VEXLIN_CODEC_H264 ? "h264" : "h265", "--width", std::to_string(s.width),
      "--height", std::to_string(s.height), "--regist-key", "bdfa5669", "--morning",
      "303132333435363738393a3b3c3d3e3f", "--seconds", "60"};
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    close(to_child[1]);
    close(from_child[0]);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  FILE *from = fdopen(from_child[0], "r");
  char line[512] = {};
  ASSERT_NE(fgets(line, sizeof line, from), nullptr);
  const std::string first = line;
  ASSERT_EQ(first.rfind("public-key ", 0), 0u) << first;
  std::string request;
  ASSERT_NO_FATAL_FAILURE(SignedConnect(first.substr(11, 44), &request));
  request += "\n";
  ASSERT_EQ(write(to_child[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  console_stream::StreamPlan plan = LossyPlan();
  plan.aus = s.aus;
  console_.Play(plan);
  std::string summary;
  while (fgets(line, sizeof line, from)) summary += line;
  fclose(from);
  close(to_child[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  console_.StopPlaying();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << summary;
  EXPECT_NE(summary.find("connected=1 "), std::string::npos) << summary;
  EXPECT_NE(summary.find("quit_reason=12 quit_text=\"Server shutting down\""), std::string::npos) << summary;
  EXPECT_NE(summary.find("channels=2 rate=48000"), std::string::npos) << summary;

  // Every picture written equals the ffmpeg program's decode of the same frame, in order.
  const std::vector<std::string> expected =
      vt::framemd5(vt::write_elementary(s, codec == VEXLIN_CODEC_H264 ? "cli.h264" : "cli.h265"));
  std::ifstream md5s(out + ".md5");
  std::vector<std::string> got;
  for (std::string l; std::getline(md5s, l);) got.push_back(l);
  EXPECT_GE(got.size(), 285u) << summary;
  size_t at = 0;
  for (const std::string &m : got) {
    while (at < expected.size() && expected[at] != m) at++;
    EXPECT_LT(at, expected.size()) << "a picture the ffmpeg program never decoded";
  }
  std::ifstream pcm(out + ".pcm", std::ios::binary | std::ios::ate);
  EXPECT_GE(static_cast<size_t>(pcm.tellg()), static_cast<size_t>(kFrames) * 9 / 10 * 480 * 2 * 2);
}

INSTANTIATE_TEST_SUITE_P(Codecs, StreamThroughTunnel, ::testing::Values(VEXLIN_CODEC_H264, VEXLIN_CODEC_H265),
                         [](const ::testing::TestParamInfo<VexlinCodec> &info) {
                           return info.param == VEXLIN_CODEC_H264 ? std::string("H264") : std::string("H265");
                         });

}  // namespace
