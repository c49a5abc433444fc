// The console simulator: the console's side of the remote-play protocol, for tests. It
// listens on a loopback TCP port (the tests redirect the console's port 9295 there) and
// answers the session request: the generation's path and the protocol version it speaks
// give a nonce, another version a mismatch naming its own; tests may script answers of their
// own. Everything it receives is recorded.
//
// One thread ("consolesim") accepts and serves one connection at a time; the recorded data
// and the scripted answers are guarded by one mutex, so tests may read and script from any
// thread while it runs.
#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace consolesim {

constexpr uint32_t kReasonInvalidPsnId = 0x80108b02u;
constexpr uint32_t kReasonRegistFailed = 0x80108b09u;
constexpr uint32_t kReasonInUse = 0x80108b10u;
constexpr uint32_t kReasonVersion = 0x80108b11u;
constexpr uint32_t kReasonCrash = 0x80108b15u;
constexpr uint32_t kReasonUnknown = 0x80108bffu;

using Headers = std::vector<std::pair<std::string, std::string>>;

// One HTTP-like request as it arrived.
struct Request {
  std::string text;  // everything received up to and including the empty line
  std::string method;
  std::string path;
  Headers headers;  // in the order received
  // The value of the first header of that name (exact case), or null.
  const std::string *header(const std::string &name) const;
};

// One scripted answer to one session request.
struct SessionAnswer {
  int status = 200;
  Headers headers;      // written in this order
  bool silent = false;  // read the request, then answer nothing until the client goes

  // 200 with "RP-Nonce" (the key spelled as given) holding the base64 of the bytes.
  static SessionAnswer nonce(const std::vector<uint8_t> &bytes, const std::string &key = "RP-Nonce");
  // 403 with "RP-Application-Reason" in hexadecimal and, when given, "RP-Version".
  static SessionAnswer refuse(uint32_t reason, const std::string &version = "",
                              const std::string &version_key = "RP-Version");
};

struct Config {
  bool ps5 = false;
  std::string version = "10.0";  // the protocol version this console speaks
  std::array<uint8_t, 16> nonce{};  // handed out with every successful answer
};

std::string base64(const uint8_t *data, size_t size);

class Console {
 public:
  explicit Console(Config config = {});
  ~Console();
  Console(const Console &) = delete;
  Console &operator=(const Console &) = delete;

  // Listens on 127.0.0.1 (port 0: any free port) and starts serving; false on failure.
  bool start(uint16_t port = 0);
  void stop();
  uint16_t port() const { return port_; }

  // Scripted answers are used in order, one per session request, before the default rule.
  void queue_session_answer(SessionAnswer answer);
  std::vector<Request> session_requests() const;
  size_t connection_count() const;
  // Waits until at least n session requests arrived; false after timeout_ms.
  bool wait_for_session_requests(size_t n, int timeout_ms) const;

  const Config &config() const { return config_; }

 private:
  void run();
  void serve(int fd);
  SessionAnswer default_answer(const Request &request) const;
  std::string expected_path() const;

  Config config_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<SessionAnswer> answers_;
  std::vector<Request> session_requests_;
  size_t connections_ = 0;
};

}  // namespace consolesim
