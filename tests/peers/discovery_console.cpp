// The console's side of LAN discovery: search answers and wake-ups, on the console thread.
#include "discovery_console.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace peers {
namespace {
int bind_udp(const std::string &ip, uint16_t port, uint16_t *bound) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1 ||
      bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    close(s);
    return -1;
  }
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len);
  *bound = ntohs(addr.sin_port);
  return s;
}

// "key:value" lines after the request line.
std::string header_value(const std::string &text, const std::string &key) {
  size_t pos = 0;
  while ((pos = text.find('\n', pos)) != std::string::npos) {
    pos++;
    if (text.compare(pos, key.size() + 1, key + ":") == 0) {
      size_t start = pos + key.size() + 1;
      size_t end = text.find('\n', start);
      return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
  }
  return {};
}
}  // namespace

DiscoveryConsole::~DiscoveryConsole() { stop(); }

bool DiscoveryConsole::start(const std::string &ip, uint16_t gen4_port, uint16_t gen5_port) {
  gen4_sock_ = bind_udp(ip, gen4_port, &gen4_port_);
  gen5_sock_ = bind_udp(ip, gen5_port, &gen5_port_);
  if (gen4_sock_ < 0 || gen5_sock_ < 0) {
    stop();
    return false;
  }
  stop_ = false;
  thread_ = std::thread([this] { run(); });
  return true;
}

void DiscoveryConsole::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (gen4_sock_ >= 0) close(gen4_sock_);
  if (gen5_sock_ >= 0) close(gen5_sock_);
  gen4_sock_ = gen5_sock_ = -1;
}

void DiscoveryConsole::set_identity(const Identity &identity) {
  std::lock_guard<std::mutex> lock(mutex_);
  identity_ = identity;
}

void DiscoveryConsole::set_standby(bool standby) {
  std::lock_guard<std::mutex> lock(mutex_);
  standby_ = standby;
}

bool DiscoveryConsole::standby() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return standby_;
}

void DiscoveryConsole::set_wake_credential(uint64_t credential) {
  std::lock_guard<std::mutex> lock(mutex_);
  wake_credential_ = credential;
}

void DiscoveryConsole::set_answering(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  answering_ = on;
}

void DiscoveryConsole::set_answer_all(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_all_ = on;
}

std::string DiscoveryConsole::answer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text = standby_ ? "HTTP/1.1 620 Standby\n" : "HTTP/1.1 200 OK\n";
  auto line = [&text](const char *key, const std::string &value) {
    if (!value.empty()) text += std::string(key) + ":" + value + "\n";
  };
  line("host-id", identity_.host_id);
  line("host-type", identity_.host_type);
  line("host-name", identity_.host_name);
  line("host-request-port", identity_.host_request_port);
  line("device-discovery-protocol-version", identity_.protocol_version);
  line("system-version", identity_.system_version);
  if (!standby_) {
    line("running-app-titleid", identity_.running_app_titleid);
    line("running-app-name", identity_.running_app_name);
  }
  return text;
}

bool DiscoveryConsole::send_to(const sockaddr_in &to, const std::string &bytes) {
  return sendto(gen4_sock_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) ==
         static_cast<ssize_t>(bytes.size());
}

void DiscoveryConsole::run() {
  // Bounded slices so that stop() is seen within 20 ms.
  while (!stop_) {
    pollfd fds[2] = {{gen4_sock_, POLLIN, 0}, {gen5_sock_, POLLIN, 0}};
    if (poll(fds, 2, 20) <= 0) continue;
    if (fds[0].revents & POLLIN) on_datagram(gen4_sock_, false);
    if (fds[1].revents & POLLIN) on_datagram(gen5_sock_, true);
  }
}

void DiscoveryConsole::on_datagram(int sock, bool gen5) {
  char buf[2048];
  Datagram d;
  socklen_t len = sizeof d.from;
  ssize_t n = recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&d.from), &len);
  if (n <= 0) return;
  d.size = static_cast<size_t>(n);
  d.text.assign(buf, strnlen(buf, d.size));
  d.on_gen5_port = gen5;
  const bool search = d.text.rfind("SRCH * HTTP/1.1\n", 0) == 0;
  const bool wakeup = d.text.rfind("WAKEUP * HTTP/1.1\n", 0) == 0;
  bool reply = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(d);
    if (wakeup) {
      uint64_t credential = strtoull(header_value(d.text, "user-credential").c_str(), nullptr, 10);
      wakeups_.push_back(credential);
      if (credential == wake_credential_) standby_ = false;
    }
    const bool own = header_value(d.text, "device-discovery-protocol-version") == identity_.protocol_version;
    reply = search && answering_ && (own || answer_all_);
    if (search && !reply) searches_++;
    cond_.notify_all();
  }
  if (!reply) return;
  std::string text = answer();
  sendto(sock, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&d.from), sizeof d.from);
  // Counted only once answered, so a test that waits for a search has its answer on the way.
  std::lock_guard<std::mutex> lock(mutex_);
  searches_++;
  cond_.notify_all();
}

size_t DiscoveryConsole::searches() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return searches_;
}

std::vector<DiscoveryConsole::Datagram> DiscoveryConsole::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::vector<uint64_t> DiscoveryConsole::wakeups() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return wakeups_;
}

bool DiscoveryConsole::wait_searches(size_t count, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return searches_ >= count; });
}

bool DiscoveryConsole::wait_wakeups(size_t count, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return wakeups_.size() >= count; });
}

}  // namespace peers
