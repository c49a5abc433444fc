// The console simulator's server: accepts on its loopback port and serves one connection at a
// time on its own thread ("consolesim"). Every wait is a poll of at most 50 ms that also
// looks at the stop flag, and every read has a deadline, so stop() returns promptly.
#include "consolesim.h"
#include "netio.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace consolesim {
namespace {

using namespace io;

// Splits the received header into method, path and headers.
void parse_request(Request *r) {
  size_t line_end = r->text.find("\r\n");
  std::string first = r->text.substr(0, line_end);
  size_t sp1 = first.find(' ');
  size_t sp2 = sp1 == std::string::npos ? std::string::npos : first.find(' ', sp1 + 1);
  if (sp1 != std::string::npos) {
    r->method = first.substr(0, sp1);
    r->path = first.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
  }
  size_t pos = line_end == std::string::npos ? r->text.size() : line_end + 2;
  while (pos < r->text.size()) {
    size_t end = r->text.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    std::string line = r->text.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t value = colon + 1;
      while (value < line.size() && line[value] == ' ') value++;
      r->headers.emplace_back(line.substr(0, colon), line.substr(value));
    }
    pos = end + 2;
  }
}

// Reads up to and including the empty line; false on close, error, overflow, time-out or stop.
bool read_request(int fd, Request *out, const std::atomic<bool> &stop) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
  std::string buf;
  while (buf.size() < kMaxRequest) {
    if (stop.load() || ms_left(deadline) == 0) return false;
    int ready = wait_fd(fd, POLLIN, ms_left(deadline));
    if (ready < 0) return false;
    if (ready == 0) continue;
    char c;  // one byte at a time, so that nothing after the header is taken
    ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return false;
    }
    buf.push_back(c);
    if (buf.size() >= 4 && buf.compare(buf.size() - 4, 4, "\r\n\r\n") == 0) {
      out->text = buf;
      parse_request(out);
      return true;
    }
  }
  return false;
}

std::string status_text(int status) {
  switch (status) {
    case 200: return "OK";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    default: return "Status";
  }
}

std::string format_answer(const SessionAnswer &a) {
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + status_text(a.status) + "\r\n";
  for (const auto &h : a.headers) out += h.first + ": " + h.second + "\r\n";
  out += "Content-Length: 0\r\n\r\n";
  return out;
}

}  // namespace

const std::string *Request::header(const std::string &name) const {
  for (const auto &h : headers)
    if (h.first == name) return &h.second;
  return nullptr;
}

std::string base64(const uint8_t *data, size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), data, static_cast<int>(size));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

SessionAnswer SessionAnswer::nonce(const std::vector<uint8_t> &bytes, const std::string &key) {
  SessionAnswer a;
  a.status = 200;
  a.headers.emplace_back(key, base64(bytes.data(), bytes.size()));
  return a;
}

SessionAnswer SessionAnswer::refuse(uint32_t reason, const std::string &version, const std::string &version_key) {
  SessionAnswer a;
  a.status = 403;
  char text[16];
  snprintf(text, sizeof text, "%x", reason);
  a.headers.emplace_back("RP-Application-Reason", text);
  if (!version.empty()) a.headers.emplace_back(version_key, version);
  return a;
}

Console::Console(Config config) : config_(std::move(config)) {}

Console::~Console() { stop(); }

bool Console::start(uint16_t port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  if (inet_pton(AF_INET, config_.address.c_str(), &addr.sin_addr) != 1 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(listen_fd_, 8) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  port_ = ntohs(addr.sin_port);
  stopping_.store(false);
  thread_ = std::thread([this] { run(); });
  pthread_setname_np(thread_.native_handle(), "consolesim");
  return true;
}

void Console::stop() {
  stopping_.store(true);
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
}

void Console::set_other_handler(std::function<void(int fd, const Request &request)> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  other_handler_ = std::move(handler);
}

void Console::queue_session_answer(SessionAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_.push_back(std::move(answer));
}

std::vector<Request> Console::session_requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return session_requests_;
}

size_t Console::connection_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

bool Console::connection_waiting() const {
  return listen_fd_ >= 0 && wait_fd(listen_fd_, POLLIN, 0) > 0;
}

bool Console::wait_for_session_requests(size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return session_requests_.size() >= n; });
}

std::string Console::expected_path() const {
  if (config_.gen5) return "/cn/gen5/rp/sess/init";
  if (config_.version == "8.0" || config_.version == "9.0") return "/cn0/rp/session";
  return "/cn/gen4/rp/sess/init";
}

// A console names its own version when the client asks with another one; a request for
// another generation's path is not found.
SessionAnswer Console::default_answer(const Request &request) const {
  const std::string *version = request.header("Rp-Version");
  if (!version || *version != config_.version) return SessionAnswer::refuse(kReasonVersion, config_.version);
  if (request.path != expected_path()) {
    SessionAnswer a;
    a.status = 404;
    return a;
  }
  return SessionAnswer::nonce(std::vector<uint8_t>(config_.nonce.begin(), config_.nonce.end()));
}

void Console::run() {
  while (!stopping_.load()) {
    int ready = wait_fd(listen_fd_, POLLIN, kSliceMs);
    if (ready <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connections_++;
    }
    changed_.notify_all();
    serve(fd);
    close(fd);
  }
}

void Console::serve(int fd) {
  Request request;
  if (!read_request(fd, &request, stopping_)) return;
  if (request.path.size() > 5 && request.path.compare(request.path.size() - 5, 5, "/ctrl") == 0) {
    serve_ctrl(fd, request);
    return;
  }
  std::function<void(int, const Request &)> other;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (request.path != expected_path()) other = other_handler_;
  }
  if (other) {
    other(fd, request);
    return;
  }

  SessionAnswer answer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    session_requests_.push_back(request);
    if (!answers_.empty()) {
      answer = answers_.front();
      answers_.pop_front();
    } else {
      answer = default_answer(request);
    }
  }
  changed_.notify_all();
  if (answer.silent) {
    hold(fd, stopping_);
    return;
  }
  write_all(fd, format_answer(answer), stopping_);
}

}  // namespace consolesim
