// The console behind vantro-console: the session request, the control channel and the
// registration on TCP 9295 (the registration's search on UDP 9295), and for each session the
// connection test on UDP 9297 and the stream on UDP 9296 with the test picture and an Opus
// tone, all on one address. Each session's stream side is made new when its session request
// arrives; it streams the picture in the codec the client's launch specification asks for (the
// console's own codec when it names none) and ends when the client closes the control
// channel, or falls silent as a client whose tunnel went away does: nothing on the stream for
// the client's own limit, or a little while with the next session request waiting.
//
// Threads: the session simulator's thread serves TCP (and the registration), the search
// answerer has its own, one worker ("console") runs the stream side of each session and
// watches it. start/stop/poll belong to the caller's thread; log lines go to standard output
// under one mutex.
#pragma once
#include <atomic>
#include <memory>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "consolesim.h"
#include "registconsole.h"
#include "test_picture.h"
#include "vexlin/common.h"

namespace vantro_console {

// The wake-up credential: the registration key this console hands out ("bdfa5669") as a number.
constexpr uint64_t kWakeCredential = 0xbdfa5669u;

struct Options {
  std::string address = "127.0.0.1";
  bool gen5 = true;
  VexlinCodec codec = VEXLIN_CODEC_H264;  // streamed when the launch specification names none
  // Streams `codec` whatever the launch specification asks for: a console the client cannot play.
  bool ignore_asked_codec = false;
  int width = 1280;
  int height = 720;
  int fps = 50;
  int frames = 300;
  uint32_t pin = 0;
};

class Console {
 public:
  // One picture for each codec the console streams; the options' codec must be among them.
  Console(Options options, std::vector<Picture> pictures);
  ~Console();
  Console(const Console &) = delete;
  Console &operator=(const Console &) = delete;

  bool start(std::string *error);
  // Ends a running stream with "Server shutting down" and joins every thread.
  void stop();
  // Waits up to timeout_ms, printing what arrived on the session port meanwhile.
  void poll(int timeout_ms);

 private:
  void run();
  void serve_session(size_t *handled);
  void serve_registration(int fd, const consolesim::Request &request);
  void log(const char *format, ...) __attribute__((format(printf, 2, 3)));
  const Picture &picture_for(const std::string &launch_spec_json) const;

  Options options_;
  std::vector<Picture> pictures_;
  registconsole::Config regist_;
  consolesim::Config sim_config_;
  std::unique_ptr<consolesim::Console> sim_;
  registconsole::Console search_;
  std::thread worker_;
  std::atomic<bool> stop_{false};
  // A session ended by the console keeps its control channel until the next session's ports are
  // open (worker thread only): the simulator answers the next session request only once that
  // channel is closed, and the client's first handshake must meet the new session's ports.
  bool close_ctrl_when_ready_ = false;
  std::mutex log_mutex_;
  size_t ctrl_printed_ = 0;
};

}  // namespace vantro_console
