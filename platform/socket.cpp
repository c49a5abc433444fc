// Sockets over POSIX: poll for waits, MSG_NOSIGNAL and SIGPIPE ignored for sends.
#include "platform/socket.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/clock.h"

namespace platform {

bool sockets_startup() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  return sigaction(SIGPIPE, &sa, nullptr) == 0;
}

int socket_error() { return errno; }
void socket_set_error(int code) { errno = code; }
bool socket_error_is_would_block(int code) {
  return code == EWOULDBLOCK || code == EAGAIN || code == EINPROGRESS;
}

bool socket_set_nonblock(socket_t s, bool on) {
  int flags = fcntl(s, F_GETFL, 0);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(s, F_SETFL, flags) == 0;
}

int socket_type(socket_t s) {
  int type = 0;
  socklen_t len = sizeof type;
  if (getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return -1;
  return type;
}

ssize_t socket_send(socket_t s, const void *buf, size_t len, int flags) {
  return send(s, buf, len, flags | MSG_NOSIGNAL);
}

ssize_t socket_recv(socket_t s, void *buf, size_t len, int flags) { return recv(s, buf, len, flags); }

int socket_close(socket_t s) { return close(s); }

WaitResult socket_wait(socket_t s, bool write, const Event *stop, uint64_t timeout_ms) {
  pollfd fds[2];
  nfds_t n = 0;
  int stop_idx = -1, sock_idx = -1;
  if (stop && stop->fd >= 0) {
    stop_idx = static_cast<int>(n);
    fds[n++] = pollfd{stop->fd, POLLIN, 0};
  }
  if (s != kInvalidSocket) {
    sock_idx = static_cast<int>(n);
    fds[n++] = pollfd{s, static_cast<short>(write ? POLLOUT : POLLIN), 0};
  }
  const uint64_t start_ms = clock_now_us() / 1000;
  for (;;) {
    int wait_ms = -1;
    uint64_t left = kNoTimeout;
    if (timeout_ms != kNoTimeout) {
      uint64_t elapsed = clock_now_us() / 1000 - start_ms;
      left = elapsed >= timeout_ms ? 0 : timeout_ms - elapsed;
      uint64_t slice = clock_wait_slice_ms(left);
      wait_ms = slice > INT32_MAX ? INT32_MAX : static_cast<int>(slice);
    }
    for (nfds_t i = 0; i < n; i++) fds[i].revents = 0;
    int rc = n ? poll(fds, n, wait_ms) : poll(nullptr, 0, wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return WaitResult::Failed;
    }
    if (stop_idx >= 0 && (fds[stop_idx].revents & POLLIN)) return WaitResult::Stopped;
    if (sock_idx >= 0 && fds[sock_idx].revents) {
      if (fds[sock_idx].revents & POLLNVAL) return WaitResult::Failed;
      return WaitResult::Ready;  // ready, or an error the next call reports
    }
    if (rc == 0 && left != kNoTimeout) {
      uint64_t elapsed = clock_now_us() / 1000 - start_ms;
      if (elapsed >= timeout_ms) return WaitResult::Timeout;
    }
  }
}

}  // namespace platform
