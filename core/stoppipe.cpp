// The stop pipe and its socket waits; tunnel-bound sockets are waited on by the bridge.
#include "vexlin/stoppipe.h"

#include <sys/socket.h>

#include <atomic>

#include "platform/event.h"
#include "platform/socket.h"
#include "privatesocket.h"

namespace {

// Combines a platform event with an integer flag into a cancel signal that socket waits can watch.
// Stopping raises the flag and then sets the event; a wait that was given the pipe ends as
// canceled when the platform layer reports the stop, while the test reads only the flag. A reset
// works the other way round, event first and flag second. Connecting is built on the same wait, so
// a stop also interrupts a pending connect.
platform::Event event_of(const vexlin_stop_pipe_t *pipe) { return platform::Event{pipe->fd}; }
std::atomic_ref<int> stopped_flag(vexlin_stop_pipe_t *pipe) { return std::atomic_ref<int>(pipe->stopped); }

}  // namespace

VexlinErrorCode vexlin_stop_pipe_init(vexlin_stop_pipe_t *pipe) {
  stopped_flag(pipe).store(0, std::memory_order_relaxed);
  platform::Event e;
  const bool ok = platform::event_init(&e);
  pipe->fd = e.fd;
  return ok ? VEXLIN_ERR_SUCCESS : VEXLIN_ERR_UNKNOWN;
}

void vexlin_stop_pipe_fini(vexlin_stop_pipe_t *pipe) {
  platform::Event e = event_of(pipe);
  platform::event_fini(&e);
  // event_fini worked on a local copy, so the descriptor it leaves is written back to the pipe.
  pipe->fd = e.fd;
}

void vexlin_stop_pipe_stop(vexlin_stop_pipe_t *pipe) {
  stopped_flag(pipe).store(1, std::memory_order_release);
  platform::Event e = event_of(pipe);
  platform::event_set(&e);
}

VexlinErrorCode vexlin_stop_pipe_reset(vexlin_stop_pipe_t *pipe) {
  platform::Event e = event_of(pipe);
  const bool ok = platform::event_reset(&e);
  // The flag drops only once the event is cleared; after a failed reset a stopped pipe still tests
  // as stopped.
  if (ok) stopped_flag(pipe).store(0, std::memory_order_release);
  return ok ? VEXLIN_ERR_SUCCESS : VEXLIN_ERR_UNKNOWN;
}

int vexlin_stop_pipe_test(const vexlin_stop_pipe_t *pipe) {
  // A negative descriptor means there is no event, which -1 keeps apart from 0 (not stopped) and 1
  // (stopped).
  if (pipe->fd < 0) return -1;
  return std::atomic_ref<int>(const_cast<int &>(pipe->stopped)).load(std::memory_order_acquire) ? 1 : 0;
}

VexlinErrorCode vexlin_stop_pipe_select_single(vexlin_stop_pipe_t *pipe, vexlin_socket_t sock,
                                               bool write, uint64_t timeout_ms) {
  if (sock != VEXLIN_INVALID_SOCKET && vexlin_private_socket_owned(sock))
    return vexlin_private_socket_wait(pipe, sock, write, timeout_ms);
  // Without a pipe nothing can cancel the wait: it ends by readiness, time-out or error.
  platform::Event e = pipe ? event_of(pipe) : platform::Event{};
  switch (platform::socket_wait(sock, write, pipe ? &e : nullptr, timeout_ms)) {
    case platform::WaitResult::Ready: return VEXLIN_ERR_SUCCESS;
    case platform::WaitResult::Stopped: return VEXLIN_ERR_CANCELED;
    case platform::WaitResult::Timeout: return VEXLIN_ERR_TIMEOUT;
    default: return VEXLIN_ERR_UNKNOWN;
  }
}

VexlinErrorCode vexlin_stop_pipe_connect(vexlin_stop_pipe_t *pipe, vexlin_socket_t sock,
                                         const struct sockaddr *addr, socklen_t addrlen,
                                         uint64_t timeout_ms) {
  if (connect(sock, addr, addrlen) == 0) return VEXLIN_ERR_SUCCESS;
  int err = platform::socket_error();
  if (!platform::socket_error_is_would_block(err))
    return err == WSAECONNREFUSED ? VEXLIN_ERR_CONNECTION_REFUSED : VEXLIN_ERR_NETWORK;

  VexlinErrorCode rc = vexlin_stop_pipe_select_single(pipe, sock, true, timeout_ms);
  if (rc != VEXLIN_ERR_SUCCESS) return rc;

  sockaddr_storage peer{};
  socklen_t peer_len = sizeof peer;
  // Writable does not yet mean connected, since a failed connect wakes the wait too. A peer name
  // proves the connection; WSAENOTCONN means the attempt failed, and SO_ERROR then holds the
  // cause.
  if (getpeername(sock, reinterpret_cast<sockaddr *>(&peer), &peer_len) == 0) return VEXLIN_ERR_SUCCESS;
  if (platform::socket_error() != WSAENOTCONN) return VEXLIN_ERR_UNKNOWN;

  int pending = 0;
  socklen_t len = sizeof pending;
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) return VEXLIN_ERR_UNKNOWN;
  switch (pending) {
    case WSAEHOSTDOWN: return VEXLIN_ERR_HOST_DOWN;
    case WSAEHOSTUNREACH: return VEXLIN_ERR_HOST_UNREACH;
    case WSAETIMEDOUT: return VEXLIN_ERR_TIMEOUT;
    case WSAECONNREFUSED: return VEXLIN_ERR_CONNECTION_REFUSED;
    default: return VEXLIN_ERR_UNKNOWN;
  }
}
