// The console simulator: the console's side of the remote-streaming protocol, for tests. It
// listens on a loopback TCP port (the tests redirect the console's port 9295 there) and
// answers the session request: the generation's path and the protocol version it speaks
// give a nonce, another version a mismatch naming its own; tests may script answers of their
// own. On the control channel it decrypts the request's values and every message with the
// control cipher (counters checked by what they decrypt to), answers with its server type and
// sends the console's messages on a script. Everything it receives is recorded.
//
// One thread ("consolesim") accepts and serves one connection at a time; the recorded data,
// the scripts and the outgoing queue are guarded by one mutex, so tests may read, script and
// send from any thread while it runs. The message handler runs on the console's thread.
#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace consolesim {

constexpr uint32_t kReasonInvalidConsoleNetId = 0x80108b02u;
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

// One control message, its payload in the clear.
struct CtrlMessage {
  uint16_t type = 0;
  std::vector<uint8_t> payload;
};

// A message the client sent on the control channel, decrypted with `counter` (unused when the
// payload is empty).
struct ReceivedCtrlMessage {
  uint16_t type = 0;
  std::vector<uint8_t> payload;
  uint64_t counter = 0;
};

// A control request with its RP- values decrypted, and the receiving counter each one took.
struct CtrlRequest {
  Request request;
  std::map<std::string, std::vector<uint8_t>> values;
  std::map<std::string, uint64_t> counters;
};

// How the console answers one control request.
struct CtrlAnswer {
  int status = 200;
  int server_type = -2;  // the byte sent in RP-Server-Type; -1: no such header; -2: by generation
  bool prohibit = false;  // "RP-Prohibit: 1"
  bool silent = false;    // read the request, answer nothing until the client goes
  // Sent right after the answer; by default the session id message.
  std::vector<CtrlMessage> greeting;
  bool default_greeting = true;
};

struct Config {
  bool gen5 = false;
  std::string version = "10.0";  // the protocol version this console speaks
  std::array<uint8_t, 16> nonce{};    // handed out with every successful answer
  std::array<uint8_t, 16> morning{};  // the registration's value, key material of the cipher
  std::string session_id = "AbCdEfGhIjKlMnOpQrStUvWxYz0123";  // sent after "J"
  std::string address = "127.0.0.1";  // the IPv4 address the console listens on
};

CtrlMessage session_id_message(const std::string &id);

std::string base64(const uint8_t *data, size_t size);
// False for text that is not base64.
bool unbase64(const std::string &text, std::vector<uint8_t> *out);

struct CtrlConnection;

class Console {
 public:
  explicit Console(Config config = {});
  ~Console();
  Console(const Console &) = delete;
  Console &operator=(const Console &) = delete;

  // Listens on the configured address (port 0: any free port) and starts serving; false on failure.
  bool start(uint16_t port = 0);
  void stop();
  uint16_t port() const { return port_; }

  // Scripted answers are used in order, one per session request, before the default rule.
  void queue_session_answer(SessionAnswer answer);
  std::vector<Request> session_requests() const;
  size_t connection_count() const;
  // True when a connection waits to be accepted (the thread still serves another one).
  bool connection_waiting() const;
  // Waits until at least n session requests arrived; false after timeout_ms.
  bool wait_for_session_requests(size_t n, int timeout_ms) const;

  // Requests for another path than the session's and the control channel's go to the handler
  // when one is set (run on the console's thread; the body, if any, is still unread on fd).
  // They are not recorded as session requests.
  void set_other_handler(std::function<void(int fd, const Request &request)> handler);

  // Control channel. Answers are used in order, one per control request.
  void queue_ctrl_answer(CtrlAnswer answer);
  // Replies to each received message (run on the console's thread); may return none.
  void set_ctrl_handler(std::function<std::vector<CtrlMessage>(const ReceivedCtrlMessage &)> handler);
  // Queued for the open control connection (or the next one), encrypted in order.
  void send_ctrl(CtrlMessage message);
  // Bytes written as they are, without encryption or framing.
  void send_ctrl_raw(std::vector<uint8_t> bytes);
  // Closes the open control connection, as a console that goes away (nothing when none is open).
  void close_ctrl();
  std::vector<CtrlRequest> ctrl_requests() const;
  std::vector<ReceivedCtrlMessage> ctrl_messages() const;
  bool ctrl_open() const;
  // Waits until pred holds for the received messages; false after timeout_ms.
  bool wait_for_ctrl(const std::function<bool(const std::vector<ReceivedCtrlMessage> &)> &pred,
                     int timeout_ms) const;

  const Config &config() const { return config_; }

 private:
  void run();
  void serve(int fd);
  SessionAnswer default_answer(const Request &request) const;
  std::string expected_path() const;
  void serve_ctrl(int fd, const Request &request);
  void ctrl_loop(int fd, CtrlConnection &conn);
  std::string frame(CtrlConnection &conn, const CtrlMessage &message);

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

  std::function<void(int, const Request &)> other_handler_;
  std::deque<CtrlAnswer> ctrl_answers_;
  std::function<std::vector<CtrlMessage>(const ReceivedCtrlMessage &)> ctrl_handler_;
  // In order; raw entries (true) carry their bytes in the payload and are written as they are.
  std::deque<std::pair<bool, CtrlMessage>> ctrl_outgoing_;
  bool ctrl_close_ = false;
  bool ctrl_open_ = false;
  std::vector<CtrlRequest> ctrl_requests_;
  std::vector<ReceivedCtrlMessage> ctrl_messages_;
};

}  // namespace consolesim
