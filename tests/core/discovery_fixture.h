// Shared pieces of the discovery tests: a free local port range, a collecting log, loopback
// addresses and a plain UDP sender for answers the tests write by hand.
#pragma once
#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "vexlin/discovery.h"
#include "vexlin/log.h"

namespace discovery_test {

constexpr uint16_t kRangeSize = VEXLIN_DISCOVERY_LOCAL_PORT_LAST - VEXLIN_DISCOVERY_LOCAL_PORT_FIRST + 1;

inline int bind_udp_any(int family, uint16_t port) {
  int s = socket(family, SOCK_DGRAM, 0);
  if (s < 0) return -1;
  int on = 1;
  if (family == AF_INET6) setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto *in = reinterpret_cast<sockaddr_in *>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    len = sizeof *in;
  } else {
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    len = sizeof *in6;
  }
  if (bind(s, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// A run of kRangeSize consecutive UDP ports that were free for both families when chosen, so
// parallel test runs don't meet on the product's fixed range.
inline uint16_t free_local_range() {
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 200; attempt++) {
    uint16_t first = static_cast<uint16_t>(20000 + rng() % 30000);
    std::vector<int> held;
    bool ok = true;
    for (uint16_t p = first; p < first + kRangeSize && ok; p++) {
      for (int family : {AF_INET, AF_INET6}) {
        int s = bind_udp_any(family, p);
        if (s < 0) ok = false;
        else held.push_back(s);
      }
    }
    for (int s : held) close(s);
    if (ok) return first;
  }
  return 0;
}

// Points discovery at a free local range (its first port returned, 0 when none was free,
// nothing set then) and at the console's two ports.
inline uint16_t use_free_range(uint16_t gen4_port, uint16_t gen5_port) {
  const uint16_t first = free_local_range();
  if (first == 0) return 0;
  vexlin_discovery_ports_t ports{first, static_cast<uint16_t>(first + kRangeSize - 1), gen4_port, gen5_port};
  vexlin_discovery_ports_set(&ports);
  return first;
}

inline sockaddr_in loopback4(uint16_t port, const char *ip = "127.0.0.1") {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

inline sockaddr_in6 loopback6(uint16_t port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = in6addr_loopback;
  return a;
}

inline uint16_t local_port(const vexlin_discovery_t &d) {
  if (d.local_addr.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in *>(&d.local_addr)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6 *>(&d.local_addr)->sin6_port);
}

// Every line of the core's log, kept for the test to look at.
struct LogLines {
  vexlin_log_t log{};
  std::mutex mutex;
  std::vector<std::string> lines;

  LogLines() { vexlin_log_init(&log, VEXLIN_LOG_ALL, &LogLines::on_line, this); }
  static void on_line(uint32_t, const char *text, void *user) {
    auto *self = static_cast<LogLines *>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->lines.emplace_back(text);
  }
  size_t count(const std::string &needle) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (const auto &l : lines)
      if (l.find(needle) != std::string::npos) n++;
    return n;
  }
  std::vector<std::string> matching(const std::string &needle) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    for (const auto &l : lines)
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
};

// A plain IPv4 UDP socket on loopback for datagrams the tests write by hand.
struct Sender {
  int sock = -1;
  explicit Sender(const char *ip = "127.0.0.1") {
    sock = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback4(0, ip);
    bind(sock, reinterpret_cast<sockaddr *>(&a), sizeof a);
  }
  ~Sender() {
    if (sock >= 0) close(sock);
  }
  bool send(uint16_t port, const std::string &bytes) {
    sockaddr_in to = loopback4(port);
    return sendto(sock, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
           static_cast<ssize_t>(bytes.size());
  }
};

}  // namespace discovery_test
