// The private-socket bridge: a process-wide table that binds core sockets to tunnel flows and
// routes every operation on a bound socket to its flow. Runs on whichever thread calls it.
// The table lock is never held across a tunnel call that can wait, so a slot may be cleared
// while another thread still uses its flow id; the tunnel answers that with an error.
#include "privatesocket.h"

#include <arpa/inet.h>
#include <climits>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <shared_mutex>

#include "platform/event.h"
#include "platform/socket.h"
#include "vantro_console_ports.h"
#include "vantro_transport.h"

namespace {

constexpr int kProtocolTcp = 1;
constexpr int kProtocolUdp = 2;
// A wait looks at the stop pipe only between slices, so this bounds how long a stop can go
// unnoticed.
constexpr uint64_t kSliceMs = 20;
constexpr uint64_t kConnectWaitMs = 5000;
// Must stay equal to the code that the failure-reason function reports as DIAL_FAILED.
constexpr int kFailureDial = 2;
// The tunnel refuses reads and writes above 16 MiB; larger requests are cut to that.
constexpr size_t kMaxIo = 16u * 1024u * 1024u;

// A slot's sock and failure mean something only while flow is nonzero, so every search tests flow
// as well. Static storage starts all slots at zero, that is, free.
struct Slot {
  int64_t sock;
  uint64_t flow;  // 0: free
  int failure;
};

std::shared_mutex g_lock;  // guards g_slots
Slot g_slots[VEXLIN_PRIVATE_SOCKET_SLOTS];

// The flow of a bound socket, 0 when it is not bound.
uint64_t lookup(vexlin_socket_t sock) {
  // The flow id is returned by value and used after the lock is released, so lookups do not hold
  // up other threads during tunnel calls.
  std::shared_lock<std::shared_mutex> lock(g_lock);
  for (const Slot &slot : g_slots)
    if (slot.flow != 0 && slot.sock == sock) return slot.flow;
  return 0;
}

// Only while the slot still pairs this socket with this flow.
void store_failure(vexlin_socket_t sock, uint64_t flow, int failure) {
  // The slot may have been cleared and given to another socket since the caller looked up its
  // flow; matching both values keeps a late failure from landing on the new owner.
  std::unique_lock<std::shared_mutex> lock(g_lock);
  for (Slot &slot : g_slots)
    if (slot.flow == flow && slot.sock == sock) slot.failure = failure;
}

// 0 means either no stored failure or no bound socket.
int stored_failure(vexlin_socket_t sock) {
  std::shared_lock<std::shared_mutex> lock(g_lock);
  for (const Slot &slot : g_slots)
    if (slot.flow != 0 && slot.sock == sock) return slot.failure;
  return 0;
}

// 1 set, 0 not set, -1 the test failed. No pipe counts as never set. Tested through the pipe's
// flag: twice per wait, so no system call.
int stop_pipe_test(vexlin_stop_pipe_t *pipe) {
  if (!pipe) return 0;
  return vexlin_stop_pipe_test(pipe);
}

// Turns a tunnel result into socket style, so callers read the error as they would for an OS
// socket. Counts, including 0, pass through. The would-block case matters most: the send-all loop
// waits and retries on it, while the other two errors end it.
ssize_t flow_result(int rc) {
  if (rc >= 0) return rc;
  if (rc == -2)
    platform::socket_set_error(WSAEWOULDBLOCK);
  else if (rc == -3)
    platform::socket_set_error(WSAEMSGSIZE);
  else
    platform::socket_set_error(WSAECONNABORTED);
  return -1;
}

// A cut request shows up as a short count, as on any socket: 20 MiB to send goes out as at most 16
// MiB first, and the caller must send the rest. The cut also makes the cast to int fit.
int io_length(size_t len) { return static_cast<int>(len > kMaxIo ? kMaxIo : len); }

}  // namespace

// Success means that the flow was begun and bound, not that it is connected; the caller has to
// wait until it is writable, as the variant with a stop pipe does.
int vexlin_private_connect(uint64_t tunnel_handle, vexlin_socket_t sock, const struct sockaddr *addr,
                           socklen_t addrlen) {
  // The length is tested before the family is read, so a short address is never read past its end.
  // A socket that already has a flow is refused, which keeps one flow per socket.
  if (tunnel_handle == 0 || sock == VEXLIN_INVALID_SOCKET || !addr ||
      addrlen < static_cast<socklen_t>(sizeof(sockaddr_in)) || addr->sa_family != AF_INET ||
      lookup(sock) != 0) {
    platform::socket_set_error(WSAEACCES);
    return -1;
  }
  int type = platform::socket_type(sock);
  if (type < 0) return -1;

  sockaddr_in in{};
  // Copied rather than cast, since the caller's address need not be aligned for sockaddr_in.
  memcpy(&in, addr, sizeof in);
  const uint16_t port = ntohs(in.sin_port);
  const bool tcp = type == SOCK_STREAM;
  const bool allowed = tcp ? port == VANTRO_CONSOLE_SESSION_PORT
                           : type == SOCK_DGRAM && (port == VANTRO_CONSOLE_STREAM_PORT || port == VANTRO_CONSOLE_TEST_PORT);
  if (!allowed) {
    platform::socket_set_error(WSAEACCES);
    return -1;
  }

  char host[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &in.sin_addr, host, sizeof host)) return -1;

  // The flow is begun before a slot is looked for, because the table lock must not be held over
  // the tunnel call. The price is that a full table is noticed only afterwards.
  uint64_t flow = VantroWindowsBegin(tunnel_handle, tcp ? kProtocolTcp : kProtocolUdp, host, port);
  if (flow == 0) {
    platform::socket_set_error(WSAENETUNREACH);
    return -1;
  }

  {
    std::unique_lock<std::shared_mutex> lock(g_lock);
    for (Slot &slot : g_slots) {
      if (slot.flow != 0) continue;
      slot.sock = sock;
      slot.flow = flow;
      slot.failure = 0;
      return 0;
    }
  }
  // The lock has been released by the end of the block above. No slot refers to this flow, so it
  // has to be closed here or it would leak.
  VantroWindowsClose(flow);
  platform::socket_set_error(WSAENOBUFS);
  return -1;
}

ssize_t vexlin_private_socket_recv(vexlin_socket_t sock, void *buf, size_t len, int flags) {
  uint64_t flow = lookup(sock);
  if (flow == 0) return platform::socket_recv(sock, buf, len, flags);
  if (flags != 0 && flags != MSG_PEEK) {
    platform::socket_set_error(WSAEOPNOTSUPP);
    return -1;
  }
  // A peek leaves the data in the flow for the next read.
  return flow_result(VantroWindowsRead(flow, buf, io_length(len), flags == MSG_PEEK ? 1 : 0));
}

ssize_t vexlin_private_socket_recv_bound(vexlin_socket_t sock, void *buf, size_t len) {
  const uint64_t flow = lookup(sock);
  if (flow == 0) {
    platform::socket_set_error(WSAENOTCONN);
    return -1;
  }
  return flow_result(VantroWindowsRead(flow, buf, io_length(len), 0));
}

ssize_t vexlin_private_socket_send(vexlin_socket_t sock, const void *buf, size_t len, int flags) {
  uint64_t flow = lookup(sock);
  if (flow == 0) return platform::socket_send(sock, buf, len, flags);
  if (flags != 0) {
    platform::socket_set_error(WSAEOPNOTSUPP);
    return -1;
  }
  return flow_result(VantroWindowsWrite(flow, buf, io_length(len)));
}

// The slot is cleared first, so no new lookup finds the flow, and the tunnel call then runs
// without the lock. The OS socket goes last: once it is closed the system may reuse its number,
// and a new socket would match a slot that was still bound.
int vexlin_private_socket_close(vexlin_socket_t sock) {
  uint64_t flow = 0;
  {
    std::unique_lock<std::shared_mutex> lock(g_lock);
    for (Slot &slot : g_slots) {
      if (slot.flow == 0 || slot.sock != sock) continue;
      flow = slot.flow;
      slot = Slot{};
      break;
    }
  }
  if (flow != 0) VantroWindowsClose(flow);
  return platform::socket_close(sock);
}

VexlinErrorCode vexlin_private_connect_with_stop(uint64_t tunnel_handle, vexlin_socket_t sock,
                                                 const struct sockaddr *addr, socklen_t addrlen,
                                                 vexlin_stop_pipe_t *stop_pipe) {
  // A refused binding returns before any flow is bound by this call, so there is nothing to undo.
  if (vexlin_private_connect(tunnel_handle, sock, addr, addrlen) != 0) return VEXLIN_ERR_NETWORK;
  VexlinErrorCode rc = vexlin_private_socket_wait(stop_pipe, sock, true, kConnectWaitMs);
  if (rc == VEXLIN_ERR_SUCCESS) return rc;
  // A dial the console refused is told apart from other failures, so that the callers can
  // report a refused connection as such.
  if (rc == VEXLIN_ERR_NETWORK && stored_failure(sock) == kFailureDial) rc = VEXLIN_ERR_CONNECTION_REFUSED;
  // Only the flow is closed. The slot stays, so the failure reason can still be asked for until
  // the caller closes the socket.
  uint64_t flow = lookup(sock);
  if (flow != 0) VantroWindowsClose(flow);
  return rc;
}

// The deadline covers the whole buffer, and partial progress does not extend it. It is checked
// only when the socket cannot take more. After a failure part of the data may already be sent, and
// how much is not reported. A size of 0 succeeds without touching the socket.
VexlinErrorCode vexlin_private_socket_send_all(vexlin_stop_pipe_t *stop_pipe, vexlin_socket_t sock,
                                               const void *buf, size_t size, uint64_t timeout_ms) {
  // One send never asks for more than an int can count, as the socket interface wants.
  constexpr size_t kChunkMax = 2147483647;
  const uint64_t deadline_ms = vexlin_time_now_monotonic_ms() + timeout_ms;
  const uint8_t *p = static_cast<const uint8_t *>(buf);
  while (size > 0) {
    ssize_t n = vexlin_private_socket_send(sock, p, size > kChunkMax ? kChunkMax : size, 0);
    if (n > 0) {
      p += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    // No progress and no error: trying again could loop for ever.
    if (n == 0) return VEXLIN_ERR_NETWORK;
    // Read right after the failed send, before another call can overwrite it.
    int err = platform::socket_error();
    if (err == EINTR) continue;
    if (!platform::socket_error_is_would_block(err)) return VEXLIN_ERR_NETWORK;
    uint64_t now = vexlin_time_now_monotonic_ms();
    if (now >= deadline_ms) return VEXLIN_ERR_TIMEOUT;
    // A time-out here is not returned at once: the loop tries one more send, and the deadline test
    // above ends it if that would block too.
    VexlinErrorCode rc = vexlin_stop_pipe_select_single(stop_pipe, sock, true, deadline_ms - now);
    if (rc != VEXLIN_ERR_SUCCESS && rc != VEXLIN_ERR_TIMEOUT) return rc;
  }
  return VEXLIN_ERR_SUCCESS;
}

// A timeout of 0 acts as a poll: one tunnel wait with a slice of 0, then success or time-out. The
// flow is looked up once, so the wait keeps using the same id throughout.
VexlinErrorCode vexlin_private_socket_wait(vexlin_stop_pipe_t *stop_pipe, vexlin_socket_t sock,
                                           bool write, uint64_t timeout_ms) {
  const uint64_t flow = lookup(sock);
  if (flow == 0) {
    platform::socket_set_error(WSAECONNABORTED);
    return VEXLIN_ERR_NETWORK;
  }
  const bool limited = timeout_ms != VEXLIN_NO_TIMEOUT;
  const uint64_t start = limited ? vexlin_time_now_monotonic_ms() : 0;  // a wait without limit reads no clock
  for (;;) {
    int stop = stop_pipe_test(stop_pipe);
    if (stop > 0) return VEXLIN_ERR_CANCELED;
    if (stop < 0) {
      store_failure(sock, flow, VEXLIN_PRIVATE_FAILURE_CANCEL_WAIT);
      return VEXLIN_ERR_NETWORK;
    }

    uint64_t slice = kSliceMs;
    if (limited) {
      // Measured from the start each round, so late wake-ups do not add up. With a limit of 50 ms
      // and full waits the slices are 20, 20 and 10; the clamp to 0 keeps the unsigned subtraction
      // from wrapping.
      uint64_t elapsed = vexlin_time_now_monotonic_ms() - start;
      uint64_t left = elapsed >= timeout_ms ? 0 : timeout_ms - elapsed;
      slice = left < kSliceMs ? left : kSliceMs;
    }
    int ready = VantroWindowsWait(flow, write ? 1 : 0, static_cast<int>(slice));

    // Tested again so that a stop set during the slice wins over a flow that became ready or
    // failed in the same slice.
    if (stop_pipe_test(stop_pipe) > 0) return VEXLIN_ERR_CANCELED;
    if (ready < 0) {
      // Stored in the slot so that the reason can be read after this call returns.
      store_failure(sock, flow, VantroWindowsFailure(flow));
      platform::socket_set_error(WSAECONNABORTED);
      return VEXLIN_ERR_NETWORK;
    }
    // Comes before the time check, so a flow that gets ready in the last slice still counts as
    // success.
    if (ready > 0) return VEXLIN_ERR_SUCCESS;
    if (limited && vexlin_time_now_monotonic_ms() - start >= timeout_ms) return VEXLIN_ERR_TIMEOUT;
  }
}

bool vexlin_private_socket_owned(vexlin_socket_t sock) { return lookup(sock) != 0; }

// 0 also stands for a socket that is not bound; the ownership test tells the two apart.
uint64_t vexlin_private_socket_dropped_packets(vexlin_socket_t sock) {
  uint64_t flow = lookup(sock);
  return flow == 0 ? 0 : VantroWindowsDropped(flow);
}

uint64_t vexlin_private_socket_take_peak_wait_us(vexlin_socket_t sock) {
  uint64_t flow = lookup(sock);
  return flow == 0 ? 0 : VantroWindowsTakePeakWaitUs(flow);
}

bool vexlin_private_socket_set_direct_reader(vexlin_socket_t sock,
                                             void (*fn)(void *user, const unsigned char *data, int len), void *user) {
  uint64_t flow = lookup(sock);
  if (flow == 0) return false;
  return VantroWindowsSetDirectReader(flow, fn, user) != 0;
}

// Copies the code under the lock and translates it afterwards. A bound socket with no failure
// stored gives "UNKNOWN". The strings are literals, so callers may keep the pointer and must not
// free it.
const char *vexlin_private_socket_failure_reason(vexlin_socket_t sock) {
  int failure = 0;
  {
    std::shared_lock<std::shared_mutex> lock(g_lock);
    bool found = false;
    for (const Slot &slot : g_slots) {
      if (slot.flow == 0 || slot.sock != sock) continue;
      failure = slot.failure;
      found = true;
      break;
    }
    if (!found) return "FLOW_UNAVAILABLE";
  }
  switch (failure) {
    case 1: return "FLOW_CLOSED";
    case 2: return "DIAL_FAILED";
    case 3: return "QUEUE_BYTE_LIMIT";
    case 4: return "QUEUE_PACKET_LIMIT";
    case 5: return "READ_FAILED";
    case 6: return "WRITE_FAILED";
    case 7: return "FLOW_UNAVAILABLE";
    case 8: return "CANCEL_WAIT_FAILED";
    default: return "UNKNOWN";
  }
}

// The length test protects the copy into out, which is left untouched when the result is false.
// Copying the whole address keeps its other fields, such as an IPv6 scope, and only the port is
// replaced.
bool vexlin_private_address_with_port(const struct addrinfo *ai, uint16_t port, sockaddr_storage *out) {
  if (!ai || !ai->ai_addr || ai->ai_addrlen > sizeof *out || (ai->ai_family != AF_INET && ai->ai_family != AF_INET6))
    return false;
  *out = sockaddr_storage{};
  memcpy(out, ai->ai_addr, ai->ai_addrlen);
  if (ai->ai_family == AF_INET)
    reinterpret_cast<sockaddr_in *>(out)->sin_port = htons(port);
  else
    reinterpret_cast<sockaddr_in6 *>(out)->sin6_port = htons(port);
  return true;
}
