// vantro-console as a user starts it: the real program on an address of its own, registered
// with the PIN it prints (a wrong one first), two sessions over the loopback flows that decode
// its picture and hear its tone, a controller state and an IDR request that show up in its log,
// and SIGTERM/SIGINT ending it with exit status 0, mid-stream with the stream's quit reason.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/decoded_output.h"
#include "core/session_fixture.h"
#include "loopflows.h"
#include "vexlin/controller.h"
#include "vexlin/regist.h"
#include "vexlin/session.h"

namespace {

using Clock = std::chrono::steady_clock;

// The program with its standard output read line by line on a thread of the test.
class Program {
 public:
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) close(out_);
  }

  bool start(const std::vector<std::string> &args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(VANTRO_CONSOLE_PROGRAM));
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
    reader_ = std::thread([this] { read(); });
    return pid_ > 0;
  }

  // Waits (bounded) for a line holding `text`; its whole text, or empty.
  std::string wait_line(const std::string &text, int timeout_ms = 20000) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::string found;
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      for (const auto &l : lines_)
        if (l.find(text) != std::string::npos) {
          found = l;
          return true;
        }
      return closed_;
    });
    return found;
  }
  // Waits (bounded) until `n` lines hold `text`.
  bool wait_count(const std::string &text, size_t n, int timeout_ms = 20000) {
    for (auto end = Clock::now() + std::chrono::milliseconds(timeout_ms); Clock::now() < end;) {
      if (count(text) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  size_t count(const std::string &text) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto &l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  std::string output() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const auto &l : lines_) all += l + "\n";
    return all;
  }

  // Sends the signal and waits (bounded) for the exit; the exit status, or -1.
  int end(int signal_number, int timeout_ms = 10000) {
    kill(pid_, signal_number);
    for (auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms); Clock::now() < deadline;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  void read() {
    std::string partial;
    char buf[512];
    for (;;) {
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      partial.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = partial.find('\n')) != std::string::npos; partial.erase(0, nl + 1)) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(partial.substr(0, nl));
        changed_.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool closed_ = false;
};

std::string random_address() {
  std::random_device rd;
  return "127." + std::to_string(10 + rd() % 90) + "." + std::to_string(1 + rd() % 250) + "." +
         std::to_string(1 + rd() % 250);
}

struct Registration {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  vexlin_regist_event_type_t type = VEXLIN_REGIST_EVENT_TYPE_CANCELED;
  vexlin_registered_host_t host{};
  static void callback(vexlin_regist_event_t *event, void *user) {
    auto *self = static_cast<Registration *>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->done = true;
    self->type = event->type;
    if (event->registered_host) self->host = *event->registered_host;
    self->changed.notify_all();
  }
};

// One registration against the console; its outcome.
vexlin_regist_event_type_t regist(const std::string &host, uint32_t pin, vexlin_log_t *log,
                                  vexlin_registered_host_t *registered) {
  vexlin_regist_info_t info{};
  info.target = VEXLIN_TARGET_GEN5_1;
  info.host = host.c_str();
  info.pin = pin;
  const uint8_t account[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  memcpy(info.consolenet_account_id, account, sizeof account);
  Registration outcome;
  vexlin_regist_t run{};
  if (vexlin_regist_start(&run, log, &info, &Registration::callback, &outcome) != VEXLIN_ERR_SUCCESS)
    return VEXLIN_REGIST_EVENT_TYPE_CANCELED;
  {
    std::unique_lock<std::mutex> lock(outcome.mutex);
    outcome.changed.wait_for(lock, std::chrono::seconds(20), [&] { return outcome.done; });
  }
  vexlin_regist_fini(&run);
  *registered = outcome.host;
  return outcome.type;
}

// One session to the console over the loopback flows, decoding what it sends.
struct Session {
  sessiontest::EventRecorder events;
  vt::DecodedOutput out;
  size_t samples = 0;
  size_t pictures = 0;
  vexlin_session_t *session = nullptr;
  bool decoders = false;
  bool running = false;

  static bool on_sample(uint8_t *data, size_t size, int32_t lost, bool recovered, void *user) {
    auto *s = static_cast<Session *>(user);
    std::lock_guard<std::mutex> lock(s->out.mutex);
    s->samples++;
    if (!vexlin_ffmpeg_decoder_video_sample_cb(data, size, lost, recovered, &s->out.decoder)) return true;
    vexlin_ffmpeg_frame_t f = vexlin_ffmpeg_decoder_pull_frame(&s->out.decoder, nullptr);
    if (f.frame) s->pictures++;
    av_frame_free(&f.frame);
    return true;
  }
  bool start(const std::string &host, const vexlin_registered_host_t &registered, vexlin_log_t *log,
             VexlinCodec codec = VEXLIN_CODEC_H264) {
    if (out.init(codec, log) != VEXLIN_ERR_SUCCESS) return false;
    decoders = true;
    vexlin_connect_info_t info = sessiontest::connect_info(true, host.c_str());
    memcpy(info.regist_key, registered.rp_regist_key, sizeof info.regist_key);
    memcpy(info.morning, registered.rp_key, sizeof info.morning);
    info.video_profile.width = 320;
    info.video_profile.height = 240;
    info.video_profile.codec = codec;
    session = vexlin_session_new(&info, log, nullptr);
    if (!session) return false;
    vexlin_session_set_event_cb(session, &sessiontest::EventRecorder::callback, &events);
    vexlin_session_set_video_sample_cb(session, &Session::on_sample, this);
    vexlin_audio_sink_t audio_sink{};
    vexlin_opus_decoder_get_sink(&out.opus, &audio_sink);
    vexlin_session_set_audio_sink(session, &audio_sink);
    running = vexlin_session_start(session) == VEXLIN_ERR_SUCCESS;
    return running;
  }
  bool wait_pictures(size_t n, int timeout_ms = 20000) {
    for (auto end = Clock::now() + std::chrono::milliseconds(timeout_ms); Clock::now() < end;) {
      {
        std::lock_guard<std::mutex> lock(out.mutex);
        if (pictures >= n && out.pcm_frames > 0) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string counts() {
    std::lock_guard<std::mutex> lock(out.mutex);
    return "samples " + std::to_string(samples) + ", pictures " + std::to_string(pictures) + ", pcm frames " +
           std::to_string(out.pcm_frames) + "\n";
  }
  void end() {
    if (running) {
      vexlin_session_stop(session);
      vexlin_session_join(session);
      running = false;
    }
    vexlin_session_free(session);
    session = nullptr;
    if (decoders) out.fini();
    decoders = false;
  }
  ~Session() { end(); }
};

class ConsoleTool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vexlin_lib_init(), VEXLIN_ERR_SUCCESS);
    loopflows::reset();
  }
  void TearDown() override { loopflows::reset(); }

  // Starts the console on an address of its own; its PIN.
  uint32_t start_console() {
    address_ = random_address();
    EXPECT_TRUE(program_.start({"--address", address_, "--size", "320x240", "--frames", "50", "--fps", "50",
                                "--discovery-ports", "0,0"}));
    const std::string pin_line = program_.wait_line("PIN ");
    EXPECT_FALSE(pin_line.empty()) << program_.output();
    EXPECT_FALSE(program_.wait_line("ready").empty()) << program_.output();
    return pin_line.empty() ? 0 : static_cast<uint32_t>(std::stoul(pin_line.substr(pin_line.find("PIN ") + 4)));
  }

  // Starts the console and registers with it.
  void start_registered(vexlin_registered_host_t *registered) {
    const uint32_t pin = start_console();
    ASSERT_NE(pin, 0u);
    ASSERT_EQ(regist(address_, pin, &log_.log, registered), VEXLIN_REGIST_EVENT_TYPE_SUCCESS) << program_.output();
  }

  // The client's last log lines, for failure messages.
  std::string client_log(size_t last = 40) {
    const auto lines = log_.snapshot();
    std::string out;
    for (size_t i = lines.size() > last ? lines.size() - last : 0; i < lines.size(); i++) out += lines[i] + "\n";
    return out;
  }

  Program program_;
  std::string address_;
  sessiontest::LogCapture log_;
};

TEST(ConsoleToolUsage, HelpAndBadOptions) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {{"--help"}, 0, "usage: vantro-console"},
      {{"--address", "not-an-address"}, 2, "--address needs an IPv4 address"},
      {{"--pin", "123"}, 2, "--pin is eight digits"},
      {{"--fps", "60"}, 2, "--fps is 25, 50 or 100"},
      {{"--frobnicate"}, 2, "unknown option"},
  };
  for (const Case &c : cases) {
    std::string command = std::string(VANTRO_CONSOLE_PROGRAM);
    for (const auto &a : c.args) command += " '" + a + "'";
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string text;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    const int status = pclose(p);
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.args[0];
    EXPECT_NE(text.find(c.text), std::string::npos) << c.args[0] << ": " << text;
  }
}

TEST_F(ConsoleTool, RegistersWithItsPinStreamsAndLogsTheController) {
  const uint32_t pin = start_console();
  ASSERT_NE(pin, 0u);

  vexlin_registered_host_t registered{};
  EXPECT_EQ(regist(address_, pin == 11111111 ? 22222222 : 11111111, &log_.log, &registered),
            VEXLIN_REGIST_EVENT_TYPE_FAILED);
  EXPECT_FALSE(program_.wait_line("registration: wrong PIN").empty()) << program_.output();
  ASSERT_EQ(regist(address_, pin, &log_.log, &registered), VEXLIN_REGIST_EVENT_TYPE_SUCCESS) << program_.output();
  EXPECT_FALSE(program_.wait_line("registration: PIN accepted").empty());

  {
    Session s;
    ASSERT_TRUE(s.start(address_, registered, &log_.log));
    ASSERT_TRUE(s.events.wait_for(VEXLIN_EVENT_CONNECTED, 1, 20000)) << program_.output() << client_log();
    ASSERT_TRUE(s.wait_pictures(10)) << s.counts() << program_.output() << client_log();

    vexlin_controller_state_t state;
    vexlin_controller_state_set_idle(&state);
    state.buttons = VEXLIN_CONTROLLER_BUTTON_CROSS;
    state.left_x = 1000;
    state.left_y = -2000;
    ASSERT_EQ(vexlin_session_set_controller_state(s.session, &state), VEXLIN_ERR_SUCCESS);
    EXPECT_FALSE(program_.wait_line("controller: buttons 0x00000001").empty()) << program_.output();
    EXPECT_FALSE(program_.wait_line("controller: left stick 1000,-2000 right stick 0,0").empty()) << program_.output();
    ASSERT_EQ(vexlin_session_request_idr(s.session), VEXLIN_ERR_SUCCESS);
    EXPECT_FALSE(program_.wait_line("stream: IDR request").empty()) << program_.output();
    s.end();
    EXPECT_FALSE(program_.wait_line("session: ended by the client").empty()) << program_.output();
  }

  // A second session on the same console, ended by the console going away.
  {
    Session s;
    ASSERT_TRUE(s.start(address_, registered, &log_.log));
    ASSERT_TRUE(s.wait_pictures(10)) << s.counts() << program_.output() << client_log();
    EXPECT_EQ(program_.count("session: request"), 2u);
    EXPECT_EQ(program_.end(SIGINT), 0) << program_.output();
    ASSERT_TRUE(s.events.wait_for(VEXLIN_EVENT_QUIT, 1, 20000));
    EXPECT_EQ(s.events.last(VEXLIN_EVENT_QUIT).reason_str, "Server shutting down");
  }
  EXPECT_EQ(program_.count("stopped"), 1u);
}

TEST_F(ConsoleTool, SigtermEndsAnIdleConsole) {
  ASSERT_NE(start_console(), 0u);
  EXPECT_EQ(program_.end(SIGTERM), 0) << program_.output();
  EXPECT_EQ(program_.count("stopped"), 1u);
}

// The console streams the codec each session's launch specification asks for, whatever its own
// (the default, H.264) is.
TEST_F(ConsoleTool, EachSessionGetsTheCodecItAsksFor) {
  vexlin_registered_host_t registered{};
  ASSERT_NO_FATAL_FAILURE(start_registered(&registered));
  size_t round = 0;
  for (VexlinCodec codec : {VEXLIN_CODEC_H265, VEXLIN_CODEC_H264}) {
    const char *name = codec == VEXLIN_CODEC_H264 ? "H.264" : "H.265";
    SCOPED_TRACE(name);
    Session s;
    ASSERT_TRUE(s.start(address_, registered, &log_.log, codec));
    ASSERT_TRUE(s.wait_pictures(10)) << s.counts() << program_.output() << client_log();
    EXPECT_FALSE(program_.wait_line(std::string("sending 320x240 ") + name).empty()) << program_.output();
    s.end();
    EXPECT_TRUE(program_.wait_count("session: ended by the client", ++round)) << program_.output();
  }
}

// A client whose tunnel goes away before its control channel closes: the console hears nothing
// more. It ends that session after the client's own silence limit, and at once (after two
// missed heartbeats) when the next session request already waits; each next session streams.
TEST_F(ConsoleTool, ASilentClientsSessionEndsAndTheNextOneStreams) {
  vexlin_registered_host_t registered{};
  ASSERT_NO_FATAL_FAILURE(start_registered(&registered));
  const auto stream_then_cut = [&] {
    Session s;
    ASSERT_TRUE(s.start(address_, registered, &log_.log));
    ASSERT_TRUE(s.wait_pictures(5)) << s.counts() << program_.output() << client_log();
    loopflows::cut_all();
    s.end();
  };
  ASSERT_NO_FATAL_FAILURE(stream_then_cut());
  EXPECT_FALSE(program_.wait_line("nothing from the client for 10 s", 30000).empty()) << program_.output();
  ASSERT_NO_FATAL_FAILURE(stream_then_cut());
  {
    Session s;
    ASSERT_TRUE(s.start(address_, registered, &log_.log));
    ASSERT_TRUE(s.wait_pictures(5)) << s.counts() << program_.output() << client_log();
    EXPECT_EQ(program_.count("a new session request waits"), 1u) << program_.output();
    EXPECT_EQ(program_.count("session: request"), 3u) << program_.output();
  }
}

}  // namespace
