// The loopback STUN server: one thread polls the socket in short slices so that stop()
// is seen quickly, answers each request, and keeps a copy of it.
#include "stunserver.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace stunpeer {

// The length field holds the value's size without padding: a 5-byte value says 5 but takes 4 + 5 +
// 3 = 12 bytes.
Bytes attribute(uint16_t type, const Bytes &value) {
  Bytes out = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
               static_cast<uint8_t>(value.size() >> 8), static_cast<uint8_t>(value.size())};
  out.insert(out.end(), value.begin(), value.end());
  while (out.size() % 4) out.push_back(0);
  return out;
}

Bytes mapped_address_value(const std::string &addr, uint16_t port, bool xored, const uint8_t *transaction_id) {
  uint8_t raw[16];
  bool v6 = addr.find(':') != std::string::npos;
  size_t n = v6 ? 16 : 4;
  if (inet_pton(v6 ? AF_INET6 : AF_INET, addr.c_str(), raw) != 1) return {};
  uint8_t key[16] = {0x21, 0x12, 0xA4, 0x42};
  if (transaction_id) memcpy(key + 4, transaction_id, 12);
  if (xored) {
    port ^= 0x2112;
    for (size_t i = 0; i < n; i++) raw[i] ^= key[i];
  }
  Bytes out = {0, static_cast<uint8_t>(v6 ? 2 : 1), static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  out.insert(out.end(), raw, raw + n);
  return out;
}

// transaction_id must point to at least 12 bytes. The length field leaves out the 20-byte header:
// a single IPv4 mapped address attribute gives 12 in a message of 32 bytes.
Bytes message(uint16_t type, const uint8_t *transaction_id, const Bytes &attrs) {
  Bytes out = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), static_cast<uint8_t>(attrs.size() >> 8),
               static_cast<uint8_t>(attrs.size()), 0x21, 0x12, 0xA4, 0x42};
  out.insert(out.end(), transaction_id, transaction_id + 12);
  out.insert(out.end(), attrs.begin(), attrs.end());
  return out;
}

Bytes success(const Bytes &req, const std::string &addr, uint16_t port) {
  // The transaction id is bytes 8 to 19, so anything shorter than the header has none to copy.
  if (req.size() < 20) return {};
  const uint8_t *tid = req.data() + 8;
  return message(0x0101, tid, attribute(0x0020, mapped_address_value(addr, port, true, tid)));
}

StunServer::~StunServer() { stop(); }

bool StunServer::start(const char *ip, uint16_t port) {
  const bool v6 = strchr(ip, ':') != nullptr;
  fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  if (fd_ < 0) return false;
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto *sa = reinterpret_cast<sockaddr_in6 *>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &sa->sin6_addr);
    len = sizeof *sa;
  } else {
    auto *sa = reinterpret_cast<sockaddr_in *>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    inet_pton(AF_INET, ip, &sa->sin_addr);
    len = sizeof *sa;
  }
  // For port 0 the kernel chooses a port, and getsockname writes it over the requested one in ss.
  if (bind(fd_, reinterpret_cast<sockaddr *>(&ss), len) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
    close(fd_);
    fd_ = -1;
    return false;
  }
  // Set before the thread starts and not changed by it, so port() reads it without the lock.
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
  thread_ = std::thread([this] { loop(); });
  return true;
}

void StunServer::stop() {
  {
    // The lock must be released before the join: loop() takes the same mutex to read stopping_,
    // and holding it here would deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void StunServer::set_mapped(const std::string &addr, uint16_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  mapped_addr_ = addr;
  mapped_port_ = port;
}

void StunServer::set_silent(bool silent) {
  std::lock_guard<std::mutex> lock(mutex_);
  silent_ = silent;
}

void StunServer::set_responder(Responder responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  responder_ = std::move(responder);
}

std::vector<Request> StunServer::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void StunServer::loop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
    }
    pollfd p{fd_, POLLIN, 0};
    // A quiet socket brings the loop back to the stopping_ check every 10 ms. Errors take the same
    // path.
    if (poll(&p, 1, 10) <= 0) continue;
    uint8_t buf[1500];
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
    if (n < 0) continue;
    char text[INET6_ADDRSTRLEN] = {};
    uint16_t from_port;
    if (from.ss_family == AF_INET6) {
      auto *a = reinterpret_cast<sockaddr_in6 *>(&from);
      inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      from_port = ntohs(a->sin6_port);
    } else {
      auto *a = reinterpret_cast<sockaddr_in *>(&from);
      inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      from_port = ntohs(a->sin_port);
    }
    Request req{Bytes(buf, buf + n), text, from_port};
    std::vector<Bytes> out;
    {
      // One lock covers the record and the settings, so a request never sees the address of one
      // set_mapped() call with the port of another. The responder also runs under it and must not
      // call requests() or the setters, because the mutex is not recursive.
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(req);
      // Silence suppresses the answer only; the request is already recorded. It also takes
      // precedence over a responder.
      if (silent_) continue;
      if (responder_) {
        out = responder_(req);
      } else {
        // An empty mapped address means none was set, and then the sender's own address and port
        // are used together.
        std::string addr = mapped_addr_.empty() ? req.from_addr : mapped_addr_;
        uint16_t port = mapped_addr_.empty() ? req.from_port : mapped_port_;
        out.push_back(success(req.bytes, addr, port));
      }
    }
    // Sent after the lock is released, so a test reading requests() is not held up by the socket.
    for (const Bytes &d : out)
      sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&from), from_len);
  }
}

}  // namespace stunpeer
