// Small socket helpers of the console simulator: waits in short slices that also look at a
// stop flag, whole writes with a deadline, and holding a connection open. Console thread only.
#pragma once
#include <atomic>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <string>
#include <sys/socket.h>

namespace consolesim::io {

constexpr int kSliceMs = 20;
constexpr int kRequestTimeoutMs = 5000;
constexpr size_t kMaxRequest = 4096;

using Clock = std::chrono::steady_clock;

inline int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for the socket for at most one slice; 1 ready, 0 not yet, -1 error or hang-up
// without data.
inline int wait_fd(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int rc = poll(&p, 1, timeout_ms < kSliceMs ? timeout_ms : kSliceMs);
  if (rc < 0) return errno == EINTR ? 0 : -1;
  if (rc == 0) return 0;
  if (p.revents & events) return 1;
  return -1;
}

inline bool write_all(int fd, const std::string &data, const std::atomic<bool> &stop) {
  size_t sent = 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
  while (sent < data.size()) {
    if (stop.load() || ms_left(deadline) == 0) return false;
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (wait_fd(fd, POLLOUT, ms_left(deadline)) < 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Holds a connection open without answering until the client closes it or the console stops.
inline void hold(int fd, const std::atomic<bool> &stop) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!stop.load() && ms_left(deadline) > 0) {
    int ready = wait_fd(fd, POLLIN, kSliceMs);
    if (ready < 0) return;
    if (ready > 0) {
      char c;
      if (recv(fd, &c, 1, MSG_DONTWAIT) == 0) return;
    }
  }
}

}  // namespace consolesim::io
