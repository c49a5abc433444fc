// The fake web services: TLS on loopback, HTTP/1.1 one request per connection, the push
// WebSocket with server-side framing (RFC 6455). Runs its own accept and connection threads.
#include "fakewebapi.h"

#include <csignal>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fakewebapi {
namespace {
constexpr size_t kMaxRequestBytes = 1 << 20;
constexpr const char *kWsGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool ssl_read_exact(SSL *ssl, void *buf, size_t n) {
  auto *p = static_cast<uint8_t *>(buf);
  while (n) {
    int r = SSL_read(ssl, p, static_cast<int>(n));
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool ssl_write_all(SSL *ssl, const std::string &data) {
  size_t off = 0;
  while (off < data.size()) {
    int w = SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off));
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

const char *reason(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 426: return "Upgrade Required";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Reads headers and a Content-Length body. False on a broken or oversized request.
bool read_request(SSL *ssl, Request *req) {
  std::string data;
  char c;
  while (data.find("\r\n\r\n") == std::string::npos) {
    if (data.size() > kMaxRequestBytes || SSL_read(ssl, &c, 1) != 1) return false;
    data.push_back(c);
  }
  size_t line_end = data.find("\r\n");
  std::string line = data.substr(0, line_end);
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req->method = line.substr(0, sp1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = target.find('?');
  req->path = target.substr(0, q);
  req->query = q == std::string::npos ? "" : target.substr(q + 1);
  size_t pos = line_end + 2;
  while (pos < data.size()) {
    size_t end = data.find("\r\n", pos);
    if (end == pos || end == std::string::npos) break;
    std::string h = data.substr(pos, end - pos);
    size_t colon = h.find(':');
    if (colon != std::string::npos) {
      size_t v = colon + 1;
      while (v < h.size() && h[v] == ' ') v++;
      req->headers.emplace_back(h.substr(0, colon), h.substr(v));
    }
    pos = end + 2;
  }
  const std::string len = req->header("Content-Length");
  if (!len.empty()) {
    size_t n = strtoul(len.c_str(), nullptr, 10);
    if (n > kMaxRequestBytes) return false;
    req->body.resize(n);
    if (n && !ssl_read_exact(ssl, req->body.data(), n)) return false;
  }
  return true;
}

std::string ws_accept_key(const std::string &key) {
  std::string in = key + kWsGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  EVP_Digest(in.data(), in.size(), digest, &dlen, EVP_sha1(), nullptr);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, static_cast<int>(dlen));
  return std::string(reinterpret_cast<char *>(out), static_cast<size_t>(n));
}

// A server frame: FIN set, never masked.
std::string encode_frame(uint8_t opcode, const std::string &payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  const size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    f.push_back(126);
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    f.push_back(127);
    for (int i = 7; i >= 0; i--) f.push_back(static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xff));
  }
  return f + payload;
}

// A client frame; false when broken or unmasked.
bool read_frame(SSL *ssl, Frame *frame) {
  uint8_t h[2];
  if (!ssl_read_exact(ssl, h, 2)) return false;
  frame->opcode = h[0] & 0x0f;
  if (!(h[1] & 0x80)) return false;  // clients must mask
  uint64_t n = h[1] & 0x7f;
  if (n == 126) {
    uint8_t e[2];
    if (!ssl_read_exact(ssl, e, 2)) return false;
    n = static_cast<uint64_t>(e[0]) << 8 | e[1];
  } else if (n == 127) {
    uint8_t e[8];
    if (!ssl_read_exact(ssl, e, 8)) return false;
    n = 0;
    for (uint8_t b : e) n = n << 8 | b;
  }
  if (n > kMaxRequestBytes) return false;
  uint8_t mask[4];
  if (!ssl_read_exact(ssl, mask, 4)) return false;
  frame->payload.resize(n);
  if (n && !ssl_read_exact(ssl, frame->payload.data(), n)) return false;
  for (size_t i = 0; i < n; i++) frame->payload[i] = static_cast<char>(frame->payload[i] ^ mask[i % 4]);
  return true;
}
}  // namespace

std::string Request::header(const std::string &name) const {
  for (const auto &h : headers)
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
  return "";
}

FakeWebApi::FakeWebApi() = default;
FakeWebApi::~FakeWebApi() { stop(); }

bool FakeWebApi::start(uint16_t port) {
  // A client that hangs up while we still write (a refused frame) must not end the test process.
  signal(SIGPIPE, SIG_IGN);
  in_addr bind_to{};
  if (inet_pton(AF_INET, address_.c_str(), &bind_to) != 1) return false;
  if (given_cert_.empty()) {
    char tmpl[] = "/tmp/fakewebapi-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir_ = tmpl;
    cert_path_ = dir_ + "/cert.pem";
    key_path_ = dir_ + "/key.pem";
    std::string names = "IP:" + address_;
    for (const std::string &name : cert_names_) names += ",DNS:" + name;
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                            "-subj /CN=" + address_ + " -addext subjectAltName=" + names + " -keyout " +
                            key_path_ + " -out " + cert_path_ + " >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0) return false;
  } else {
    cert_path_ = given_cert_;
    key_path_ = given_key_;
  }
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, cert_path_.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, key_path_.c_str(), SSL_FILETYPE_PEM) != 1)
    return false;
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr = bind_to;
  addr.sin_port = htons(port);
  if (port != 0) {
    // A fixed port is taken again by the next test while the last one's connections linger.
    const int on = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  }
  if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(listen_fd_, 16) != 0)
    return false;
  socklen_t len = sizeof(addr);
  getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  accept_thread_ = std::thread([this] { accept_loop(); });
  return true;
}

void FakeWebApi::stop() {
  if (stopping_.exchange(true)) return;
  cond_.notify_all();
  if (accept_thread_.joinable()) accept_thread_.join();
  for (auto &t : conn_threads_)
    if (t.joinable()) t.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  if (ctx_) SSL_CTX_free(ctx_);
  if (!dir_.empty() && given_cert_.empty()) {
    unlink(cert_path_.c_str());
    unlink(key_path_.c_str());
    rmdir(dir_.c_str());
  }
}

std::string FakeWebApi::host() const { return address_ + ":" + std::to_string(port_); }
std::string FakeWebApi::base_url() const { return "https://" + host(); }

void FakeWebApi::set_handler(std::function<Response(const Request &)> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<Request> FakeWebApi::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t FakeWebApi::request_count(const std::string &method, const std::string &path) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto &r : requests_)
    if (r.method == method && r.path == path) n++;
  return n;
}

bool FakeWebApi::wait_for_request(const std::string &method, const std::string &path, size_t count, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    size_t n = 0;
    for (const auto &r : requests_)
      if (r.method == method && r.path == path) n++;
    return n >= count;
  });
}

void FakeWebApi::set_refuse_websocket_status(int status) {
  std::lock_guard<std::mutex> lock(mutex_);
  refuse_ws_status_ = status;
}

void FakeWebApi::set_answer_pings(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_pings_ = on;
}

bool FakeWebApi::wait_for_websocket(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return ws_open_; });
}

bool FakeWebApi::websocket_open() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ws_open_;
}

void FakeWebApi::ws_send(uint8_t opcode, const std::string &payload) {
  std::lock_guard<std::mutex> lock(mutex_);
  ws_outgoing_.push_back(encode_frame(opcode, payload));
}

void FakeWebApi::ws_send_raw(const std::string &bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  ws_outgoing_.push_back(bytes);
}

void FakeWebApi::ws_close() {
  std::lock_guard<std::mutex> lock(mutex_);
  ws_close_requested_ = true;
}

std::vector<Frame> FakeWebApi::ws_received() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ws_received_;
}

bool FakeWebApi::wait_for_ws_frame(uint8_t opcode, size_t count, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    size_t n = 0;
    for (const auto &f : ws_received_)
      if (f.opcode == opcode) n++;
    return n >= count;
  });
}

std::vector<std::pair<std::string, std::string>> FakeWebApi::ws_upgrade_headers() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ws_upgrade_headers_;
}

void FakeWebApi::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    conn_threads_.emplace_back([this, fd] { serve(fd); });
  }
}

// A client that takes this server as its HTTPS proxy opens with "CONNECT host:port"; the
// answer makes the same connection the TLS connection to this server, whatever host was named.
bool FakeWebApi::accept_proxy_connect(int fd) {
  char first[8];
  ssize_t got = -1;
  for (int tries = 0; tries < 25 && !stopping_; tries++) {
    got = recv(fd, first, sizeof(first), MSG_PEEK);
    if (got == sizeof(first) || got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
  }
  if (got != sizeof(first) || memcmp(first, "CONNECT ", 8) != 0) return true;
  std::string head;
  char c;
  while (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos) {
    if (recv(fd, &c, 1, 0) != 1) return false;
    head += c;
  }
  const char reply[] = "HTTP/1.1 200 Connection established\r\n\r\n";
  return send(fd, reply, sizeof(reply) - 1, MSG_NOSIGNAL) == ssize_t(sizeof(reply) - 1);
}

void FakeWebApi::serve(int fd) {
  // A bounded receive time keeps a stuck client from holding the test's shutdown.
  timeval tv{0, 200 * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  if (!accept_proxy_connect(fd)) {
    close(fd);
    return;
  }
  SSL *ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  Request req;
  bool ok = false;
  for (int tries = 0; tries < 25 && !stopping_; tries++) {  // handshake within ~5 s
    int r = SSL_accept(ssl);
    if (r == 1) {
      ok = true;
      break;
    }
    int err = SSL_get_error(ssl, r);
    if (err != SSL_ERROR_WANT_READ && !(err == SSL_ERROR_SYSCALL && errno == EAGAIN)) break;
  }
  if (ok) {
    timeval longer{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &longer, sizeof(longer));
    ok = read_request(ssl, &req);
  }
  if (ok) {
    const bool upgrade = strcasecmp(req.header("Upgrade").c_str(), "websocket") == 0;
    std::function<Response(const Request &)> handler;
    int refuse = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(req);
      handler = handler_;
      refuse = refuse_ws_status_;
    }
    cond_.notify_all();
    if (upgrade && !refuse) {
      serve_websocket(ssl, fd, req);
    } else {
      Response resp;
      if (upgrade) {
        resp.status = refuse;
        resp.body = "{}";
      } else if (handler) {
        resp = handler(req);
      } else {
        resp.status = 404;
        resp.body = "{}";
      }
      answer(ssl, resp);
    }
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  close(fd);
}

bool FakeWebApi::wait_unless_stopping(int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stopping_ && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !stopping_;
}

void FakeWebApi::answer(SSL *ssl, const Response &resp) {
  if (resp.close_without_answer) return;
  if (resp.never_answer) {
    // Until the client closes its side (or the server stops); reads time out every 200 ms.
    const int fd = SSL_get_fd(ssl);
    timeval tv{0, 200 * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char byte;
    while (!stopping_) {
      const int r = SSL_read(ssl, &byte, 1);
      if (r > 0) continue;
      const int err = SSL_get_error(ssl, r);
      if (err == SSL_ERROR_WANT_READ || (err == SSL_ERROR_SYSCALL && errno == EAGAIN)) continue;
      break;
    }
    return;
  }
  if (resp.delay_ms > 0 && !wait_unless_stopping(resp.delay_ms)) return;
  std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason(resp.status) +
                    "\r\nContent-Type: " + resp.content_type + "\r\nContent-Length: " +
                    std::to_string(resp.body.size()) + "\r\n";
  for (const auto &header : resp.headers) out += header.first + ": " + header.second + "\r\n";
  out += "Connection: close\r\n\r\n" + resp.body.substr(0, resp.cut_after);
  ssl_write_all(ssl, out);
}

void FakeWebApi::serve_websocket(SSL *ssl, int fd, const Request &req) {
  std::string out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " +
                    ws_accept_key(req.header("Sec-WebSocket-Key")) + "\r\nSec-WebSocket-Protocol: np-pushpacket\r\n\r\n";
  if (!ssl_write_all(ssl, out)) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ws_upgrade_headers_ = req.headers;
    ws_open_ = true;
    ws_close_requested_ = false;
  }
  cond_.notify_all();
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  bool alive = true;
  while (alive && !stopping_) {
    std::deque<std::string> outgoing;
    bool close_now = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      outgoing.swap(ws_outgoing_);
      close_now = ws_close_requested_;
    }
    for (const auto &f : outgoing) alive = alive && ssl_write_all(ssl, f);
    if (close_now) {
      ssl_write_all(ssl, encode_frame(kClose, std::string("\x03\xe8", 2)));
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (!SSL_pending(ssl) && poll(&p, 1, 10) <= 0) continue;
    Frame in;
    if (!read_frame(ssl, &in)) break;
    bool answer = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ws_received_.push_back(in);
      answer = answer_pings_ && in.opcode == kPing;
    }
    cond_.notify_all();
    if (answer) alive = ssl_write_all(ssl, encode_frame(kPong, in.payload));
    if (in.opcode == kClose) break;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  ws_open_ = false;
  cond_.notify_all();
}

}  // namespace fakewebapi
