// The console's end of the reliable UDP: message builders and the answering thread.
#include "rudpconsole.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace rudpconsole {

namespace {

// The longest that one poll in serve() blocks, in milliseconds. It bounds how long stop() waits
// for an idle thread to notice stop_.
constexpr int kSliceMs = 20;

void put16(Bytes *b, uint16_t v) {
  b->push_back(static_cast<uint8_t>(v >> 8));
  b->push_back(static_cast<uint8_t>(v));
}

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The port stays 0, so the kernel picks a free one, and getsockname reads it back for the peer to
// connect to. On failure nothing stays open and *addr is untouched.
int bound_udp(sockaddr_in *addr) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *addr = a;
  return fd;
}

}  // namespace

Bytes message(uint16_t type, const Bytes &body) {
  Bytes out;
  // The length in the low 12 bits includes the 8 header bytes: a 4-byte body gives 0xC000 + 8 + 4
  // = 0xC00C. Bodies must stay within 4087 bytes, or the sum spills into the top four bits, which
  // split() masks off.
  put16(&out, static_cast<uint16_t>(0xC000 + 8 + body.size()));
  put16(&out, 0x244F);
  put16(&out, 0x244F);
  put16(&out, type);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes counted(uint16_t counter, const Bytes &rest) {
  Bytes out;
  put16(&out, counter);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

uint16_t first_type(const Bytes &datagram) { return datagram.size() < 8 ? 0 : get16(datagram.data() + 6); }

std::vector<std::pair<uint16_t, Bytes>> split(const Bytes &datagram) {
  std::vector<std::pair<uint16_t, Bytes>> out;
  size_t at = 0;
  while (datagram.size() - at >= 8) {
    const size_t length = get16(datagram.data() + at) & 0x0FFF;
    // A length below 8 would not get past the header and one beyond the data would overrun it, so
    // either makes this message take all that is left. In 20 bytes with a first length of 12, the
    // body is bytes 8 to 11 and the next message starts at 12. As end never exceeds the size, the
    // subtraction in the loop condition cannot wrap.
    const size_t end = length < 8 || at + length > datagram.size() ? datagram.size() : at + length;
    out.emplace_back(get16(datagram.data() + at + 6), Bytes(datagram.begin() + at + 8, datagram.begin() + end));
    at = end;
  }
  return out;
}

Console::~Console() { stop(); }

bool Console::start(Responder responder, int *client_sock) {
  responder_ = std::move(responder);
  sockaddr_in console{}, client{};
  fd_ = bound_udp(&console);
  int cfd = bound_udp(&client);
  // Both sockets must be bound before either connects, since each needs the other's port. Once
  // connected, they exchange plain send and recv calls and the kernel drops datagrams from other
  // senders.
  if (fd_ < 0 || cfd < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&client), sizeof client) != 0 ||
      connect(cfd, reinterpret_cast<sockaddr *>(&console), sizeof console) != 0) {
    if (cfd >= 0) close(cfd);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return false;
  }
  *client_sock = cfd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.clear();
  }
  // Cleared before the thread starts; left set by an earlier stop(), it would end serve() at once.
  stop_ = false;
  thread_ = std::thread([this] { serve(); });
  pthread_setname_np(thread_.native_handle(), "rudpconsole");
  return true;
}

void Console::stop() {
  stop_ = true;
  // The thread polls and reads fd_, so it has to end before the socket is closed. A second call
  // finds nothing to join or close.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool Console::send(const Bytes &datagram) {
  return ::send(fd_, datagram.data(), datagram.size(), 0) == static_cast<ssize_t>(datagram.size());
}

std::vector<Bytes> Console::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

size_t Console::count(uint16_t type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const Bytes &d : received_) n += first_type(d) == type;
  return n;
}

// Counts everything recorded since start(), not just new arrivals, so a datagram that came before
// the call satisfies it at once. Returns false if the time runs out first.
bool Console::wait_count(uint16_t type, size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    size_t seen = 0;
    for (const Bytes &d : received_) seen += first_type(d) == type;
    return seen >= n;
  });
}

void Console::serve() {
  std::vector<uint8_t> buf(65536);
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    int rc = poll(&p, 1, kSliceMs);
    if (rc <= 0) continue;
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) continue;  // e.g. the client's socket went away meanwhile
    Bytes datagram(buf.begin(), buf.begin() + n);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(datagram);
    }
    // Waiters are woken before the responder runs, so a test can see a datagram whose answer has
    // not been sent yet. The lock is already released, which lets the responder call received() or
    // count().
    changed_.notify_all();
    if (!responder_) continue;
    for (const Bytes &answer : responder_(datagram)) send(answer);
  }
}

}  // namespace rudpconsole
