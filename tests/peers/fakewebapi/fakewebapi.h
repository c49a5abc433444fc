// A fake of the console maker's web services for the remote-connection tests: an HTTPS server
// on loopback with a self-signed certificate made at start by the openssl program, answering
// requests through a handler the test sets, and the push WebSocket on which the test sends
// frames. One accept thread and one thread per connection; every field shared with the test
// is guarded by the object's mutex.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace fakewebapi {

struct Request {
  std::string method;
  std::string path;   // without the query
  std::string query;  // after "?", may be empty
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  std::string header(const std::string &name) const;  // first match, any case; "" if none
};

struct Response {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers{};  // extra headers ("Location" ...)
  int delay_ms = 0;           // real time before the answer goes out
  bool never_answer = false;  // keep the connection open without answering until the client leaves
  bool close_without_answer = false;  // drop the connection without a byte of answer
  size_t cut_after = std::string::npos;  // send only this many body bytes, then drop the connection
};

// WebSocket opcodes as they go on the wire.
enum Opcode : uint8_t { kCont = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

struct Frame {
  uint8_t opcode;
  std::string payload;
};

class FakeWebApi {
 public:
  FakeWebApi();
  ~FakeWebApi();
  // Host names the certificate names besides 127.0.0.1 (plain letters, digits, '.', '-'); before start.
  void set_certificate_names(std::vector<std::string> names) { cert_names_ = std::move(names); }
  // Serve this certificate (with its chain) and key, PEM files the caller keeps, instead of a
  // fresh self-signed one; before start.
  void set_certificate_files(std::string cert, std::string key) {
    given_cert_ = std::move(cert);
    given_key_ = std::move(key);
  }
  // The IPv4 address to listen on (default 127.0.0.1); before start.
  void set_address(std::string address) { address_ = std::move(address); }
  // false when the certificate or the socket can't be made; port 0 picks a free one.
  bool start(uint16_t port = 0);
  void stop();

  std::string base_url() const;  // "https://<address>:<port>"
  std::string host() const;      // "<address>:<port>"
  std::string ca_file() const { return cert_path_; }

  // Answers every plain request; the default answers 404.
  void set_handler(std::function<Response(const Request &)> handler);
  std::vector<Request> requests();
  size_t request_count(const std::string &method, const std::string &path);
  // Waits (real time, bounded) until a request to path has arrived count times.
  bool wait_for_request(const std::string &method, const std::string &path, size_t count, int timeout_ms);

  // WebSocket: an upgrade is accepted unless refuse_websocket_status is set (then answered
  // with that status). The server answers PINGs with PONGs unless answer_pings is false.
  void set_refuse_websocket_status(int status);
  void set_answer_pings(bool on);
  bool wait_for_websocket(int timeout_ms);
  bool websocket_open();
  void ws_send(uint8_t opcode, const std::string &payload);
  void ws_send_raw(const std::string &bytes);  // bytes as they go on the wire, framed by the test
  void ws_send_text(const std::string &text) { ws_send(kText, text); }
  void ws_close();  // sends CLOSE and drops the connection
  std::vector<Frame> ws_received();  // every frame the client sent, in order
  bool wait_for_ws_frame(uint8_t opcode, size_t count, int timeout_ms);
  std::vector<std::pair<std::string, std::string>> ws_upgrade_headers();

 private:
  void accept_loop();
  void serve(int fd);
  bool accept_proxy_connect(int fd);
  void serve_websocket(SSL *ssl, int fd, const Request &req);
  void answer(SSL *ssl, const Response &resp);
  bool wait_unless_stopping(int ms);  // false when the server stops meanwhile

  std::string dir_, cert_path_, key_path_;
  std::string given_cert_, given_key_;  // empty: a certificate of our own in dir_
  std::vector<std::string> cert_names_;
  std::string address_ = "127.0.0.1";
  SSL_CTX *ctx_ = nullptr;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::vector<std::thread> conn_threads_;

  std::mutex mutex_;
  std::condition_variable cond_;
  std::function<Response(const Request &)> handler_;
  std::vector<Request> requests_;
  int refuse_ws_status_ = 0;
  bool answer_pings_ = true;
  bool ws_open_ = false;
  bool ws_close_requested_ = false;
  std::deque<std::string> ws_outgoing_;  // encoded frames
  std::vector<Frame> ws_received_;
  std::vector<std::pair<std::string, std::string>> ws_upgrade_headers_;
};

}  // namespace fakewebapi
