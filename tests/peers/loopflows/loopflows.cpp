// Loopback flows: the tunnel's eight flow functions over plain loopback sockets, for tests.
// Runs on the caller's thread; the flow table is guarded by g_lock, which is never held
// across a wait or a blocking send. Each flow's socket lives as long as its last user
// (shared ownership), so a close during another thread's wait never frees a socket in use.
#include "loopflows.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <vector>

namespace {

// FlowFailure codes of the tunnel.
constexpr int kFailureNone = 0;
constexpr int kFailureClosed = 1;
constexpr int kFailureDial = 2;
constexpr int kFailureRead = 5;
constexpr int kFailureWrite = 6;
constexpr int kFailureUnavailable = 7;

constexpr int kMaxLength = 16 * 1024 * 1024;
constexpr int kMaxDatagram = 65535;
constexpr int kMaxWaitMs = 20;
constexpr int kWriteDeadlineMs = 2000;

// A flow whose dial is held, or failed before a socket was made, keeps fd at -1. poll() ignores a
// negative descriptor, so a wait on a held flow just sleeps out its timeout and reports nothing.
// The fields that change after the flow is published are atomics, because users touch them without
// g_lock.
struct Flow {
  int fd = -1;
  bool datagram = false;
  std::atomic<bool> connecting{false};
  std::atomic<bool> closed{false};
  std::atomic<int> failure{kFailureNone};
  std::atomic<unsigned long long> dropped{0};    // what a test says the tunnel dropped
  std::atomic<unsigned long long> peak_wait_us{0};
  std::mutex write_lock;  // writers of one flow are served one at a time

  // The only place where a flow's socket is closed. It runs when the last shared_ptr goes, so the
  // descriptor number can't be reused while another thread still polls or reads it.
  ~Flow() {
    if (fd >= 0) close(fd);
  }
  // The first failure wins: the exchange succeeds only from kFailureNone. A flow that failed its
  // dial (2) and is then closed still holds 2, not 1.
  void fail(int code) {
    int expected = kFailureNone;
    failure.compare_exchange_strong(expected, code);
  }
  bool dead() const { return closed.load() || failure.load() != kFailureNone; }
};

// Guards the globals below, but not the contents of a Flow.
std::mutex g_lock;
std::map<unsigned long long, std::shared_ptr<Flow>> g_flows;
std::map<int, int> g_redirects;
// Ids start at 1, which leaves 0 free as the refusal value of VantroWindowsBegin. reset() doesn't
// rewind this counter, so an id kept from before a reset can't name a newer flow.
unsigned long long g_next_id = 1;
unsigned long long g_active_handle = 0;
bool g_hold_dials = false;
unsigned long long g_last_id = 0;
size_t g_begin_count = 0;
// These extra references keep ~Flow from running when VantroWindowsClose erases a cut flow from
// g_flows.
std::vector<std::shared_ptr<Flow>> g_cut;  // flows of a cut tunnel: their sockets stay open

// Returns a shared reference, not a bare pointer, so the caller can use the flow after the lock is
// released even if another thread closes it meanwhile.
std::shared_ptr<Flow> find(unsigned long long id) {
  std::lock_guard<std::mutex> lock(g_lock);
  auto it = g_flows.find(id);
  return it == g_flows.end() ? nullptr : it->second;
}

uint64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Finishes a pending TCP connect when the socket says so; false when the dial failed.
bool settle_connect(Flow &flow, short revents) {
  if (!flow.connecting.load()) return true;
  // No event means the dial is still pending, which is also reported as true. Callers must
  // therefore read `connecting` again before they use the socket.
  if (!(revents & (POLLOUT | POLLERR | POLLHUP))) return true;
  int err = 0;
  socklen_t len = sizeof err;
  // A failed connect wakes the poll just as a finished one does; only SO_ERROR tells them apart.
  if (getsockopt(flow.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    flow.fail(kFailureDial);
    return false;
  }
  flow.connecting.store(false);
  return true;
}

// Polls the socket for at most timeout_ms; returns revents (0 on time-out or error).
short poll_once(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int rc = poll(&p, 1, timeout_ms);
  return rc > 0 ? p.revents : 0;
}

}  // namespace

namespace loopflows {

void redirect_port(int console_port, int local_port) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (local_port == 0)
    g_redirects.erase(console_port);
  else
    g_redirects[console_port] = local_port;
}

void set_active_handle(unsigned long long handle) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_active_handle = handle;
}

void set_hold_dials(bool hold) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_hold_dials = hold;
}

void fail_flow(unsigned long long id, int failure) {
  std::shared_ptr<Flow> flow = find(id);
  if (flow) flow->fail(failure);
}

void set_flow_stats(unsigned long long id, unsigned long long dropped, unsigned long long peak_wait_us) {
  std::shared_ptr<Flow> flow = find(id);
  if (!flow) return;
  flow->dropped = dropped;
  flow->peak_wait_us = peak_wait_us;
}

// The flows stay in g_flows, so they still count as open and VantroWindowsFailure can still report
// their code. A flow that had already failed keeps its earlier code.
void cut_all() {
  std::lock_guard<std::mutex> lock(g_lock);
  for (auto &entry : g_flows) {
    entry.second->fail(kFailureUnavailable);
    g_cut.push_back(entry.second);
  }
}

void reset() {
  // Declared outside the locked block so that the flows, and with them their sockets, are released
  // after g_lock is.
  std::map<unsigned long long, std::shared_ptr<Flow>> old;
  std::vector<std::shared_ptr<Flow>> cut;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    old.swap(g_flows);
    cut.swap(g_cut);
    g_redirects.clear();
    g_active_handle = 0;
    g_hold_dials = false;
    g_begin_count = 0;
    g_last_id = 0;
  }
  // A writer in another thread may still hold a reference; this flag ends its retry loop when its
  // socket is full.
  for (auto &entry : old) entry.second->closed.store(true);
}

size_t open_flow_count() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_flows.size();
}

size_t begin_count() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_begin_count;
}

unsigned long long last_flow_id() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_last_id;
}

}  // namespace loopflows

extern "C" {

// Refuses with 0 only for a null host, an unknown protocol or a handle that isn't accepted. A bad
// address or port still yields an id, and the failure shows in later calls on it.
unsigned long long VantroWindowsBegin(unsigned long long handle, int protocol, const char *host, int port) {
  if (!host || (protocol != 1 && protocol != 2) || handle == 0) return 0;
  int target_port = port;
  bool hold = false;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_active_handle != 0 && handle != g_active_handle) return 0;
    hold = g_hold_dials;
    auto it = g_redirects.find(port);
    if (it != g_redirects.end()) target_port = it->second;
  }

  auto flow = std::make_shared<Flow>();
  flow->datagram = protocol == 2;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(target_port));
  // The range check is on the port asked for, not on the redirected one. inet_pton takes only
  // dotted IPv4 text, so a host name ends as a failed dial too.
  if (port <= 0 || port > 65535 || inet_pton(AF_INET, host, &addr.sin_addr) != 1) {
    flow->fail(kFailureDial);  // like the tunnel: an id now, a failed dial afterwards
  } else if (hold) {
    flow->connecting.store(true);  // no socket: waits time out, nothing ever connects
  } else {
    // Non-blocking, so a TCP connect normally returns EINPROGRESS and settle_connect finishes it
    // later. For UDP, connect only fixes the peer and completes at once.
    int type = (flow->datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
    flow->fd = socket(AF_INET, type, 0);
    if (flow->fd < 0) {
      flow->fail(kFailureDial);
    } else if (connect(flow->fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      if (errno == EINPROGRESS)
        flow->connecting.store(true);
      else
        flow->fail(kFailureDial);
    }
  }

  // The flow enters the table only now, with its descriptor final, so other threads can read fd
  // without a lock.
  std::lock_guard<std::mutex> lock(g_lock);
  unsigned long long id = g_next_id++;
  g_flows[id] = flow;
  g_last_id = id;
  g_begin_count++;
  return id;
}

// Returns 1 when ready, 0 when not yet, and -1 for a dead or unknown flow or a timeout outside 0
// to 20 ms.
int VantroWindowsWait(unsigned long long id, int write, int timeout_ms) {
  std::shared_ptr<Flow> flow = find(id);
  if (!flow || timeout_ms < 0 || timeout_ms > kMaxWaitMs || flow->dead()) return -1;
  const bool want_write = write != 0;
  short revents = 0;
  if (flow->connecting.load()) {
    // A reader also waits for POLLOUT here, because a finished dial shows as writability.
    revents = poll_once(flow->fd, POLLOUT, timeout_ms);
    if (!settle_connect(*flow, revents)) return -1;
    if (flow->connecting.load()) return flow->dead() ? -1 : 0;
    if (want_write) return flow->dead() ? -1 : 1;
    // The dial may have used up the timeout, so this only looks without waiting.
    revents = poll_once(flow->fd, POLLIN, 0);
  } else {
    revents = poll_once(flow->fd, want_write ? POLLOUT : POLLIN, timeout_ms);
  }
  // Checked again because the flow may have been closed or failed by another thread during the
  // poll.
  if (flow->dead()) return -1;
  if (revents & POLLNVAL) {
    flow->fail(want_write ? kFailureWrite : kFailureRead);
    return -1;
  }
  // Reading SO_ERROR clears the pending error; left in place, it would make each following poll
  // return at once.
  if (flow->datagram && (revents & POLLERR) && !(revents & (POLLIN | POLLOUT))) {
    int err = 0;  // an ICMP error on loopback UDP, which the tunnel never reports: clear it
    socklen_t len = sizeof err;
    getsockopt(flow->fd, SOL_SOCKET, SO_ERROR, &err, &len);
    return 0;
  }
  if (!flow->datagram && (revents & POLLERR)) {
    flow->fail(want_write ? kFailureWrite : kFailureRead);
    return -1;
  }
  if (want_write) return revents & POLLOUT ? 1 : 0;
  // A hang-up counts as readable so that the reader goes on to recv and finds the end of the
  // stream there.
  return revents & (POLLIN | POLLHUP) ? 1 : 0;
}

int VantroWindowsFailure(unsigned long long id) {
  std::shared_ptr<Flow> flow = find(id);
  // A closed id is no longer in the table, so it reads as unavailable, not as closed.
  return flow ? flow->failure.load() : kFailureUnavailable;
}

unsigned long long VantroWindowsDropped(unsigned long long id) {
  std::shared_ptr<Flow> flow = find(id);
  return flow ? flow->dropped.load() : 0;
}

unsigned long long VantroWindowsTakePeakWaitUs(unsigned long long id) {
  std::shared_ptr<Flow> flow = find(id);
  return flow ? flow->peak_wait_us.exchange(0) : 0;
}

// The loop flows have no receiving thread of their own to hand datagrams on: their readers keep
// waiting and reading.
int VantroWindowsSetDirectReader(unsigned long long, void (*)(void *, const unsigned char *, int), void *) { return 0; }

// Returns the byte count, -1 for failure, -2 for nothing to read yet, or -3 for a datagram larger
// than the buffer. On TCP with a non-zero length, 0 means the peer ended the stream.
int VantroWindowsRead(unsigned long long id, void *buffer, int length, int peek) {
  std::shared_ptr<Flow> flow = find(id);
  if (!flow || !buffer || length < 0 || length > kMaxLength || flow->dead()) return -1;
  if (flow->connecting.load()) {
    if (!settle_connect(*flow, poll_once(flow->fd, POLLOUT, 0))) return -1;
    if (flow->connecting.load()) return -2;
  }
  const int flags = MSG_DONTWAIT | (peek ? MSG_PEEK : 0);
  if (flow->datagram) {
    char probe;
    // MSG_TRUNC makes recv return the datagram's full size, and MSG_PEEK leaves it queued. With
    // 1400 bytes waiting and a length of 1000 the result is -3, and a larger buffer can still
    // fetch it whole; a plain recv would cut off the rest.
    ssize_t size = recv(flow->fd, &probe, 1, MSG_DONTWAIT | MSG_PEEK | MSG_TRUNC);
    if (size < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED ? -2 : -1;
    if (size > length) return -3;
  }
  ssize_t n = recv(flow->fd, buffer, static_cast<size_t>(length), flags);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || (flow->datagram && errno == ECONNREFUSED)) return -2;
  flow->fail(kFailureRead);
  return -1;
}

int VantroWindowsWrite(unsigned long long id, const void *buffer, int length) {
  std::shared_ptr<Flow> flow = find(id);
  if (!flow || !buffer || length < 0 || length > kMaxLength || flow->dead()) return -1;
  if (flow->connecting.load()) {
    if (!settle_connect(*flow, poll_once(flow->fd, POLLOUT, 0))) return -1;
    if (flow->connecting.load()) return -2;
  }
  if (flow->datagram && length > kMaxDatagram) return -3;
  // Held through the whole send loop, so the bytes of two TCP writes never interleave.
  std::lock_guard<std::mutex> lock(flow->write_lock);
  if (flow->datagram) {
    ssize_t n = send(flow->fd, buffer, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0 || errno == ECONNREFUSED || errno == EAGAIN) return length;  // datagrams may be lost
    flow->fail(kFailureWrite);
    return -1;
  }
  const char *p = static_cast<const char *>(buffer);
  int sent = 0;
  const uint64_t deadline = now_ms() + kWriteDeadlineMs;
  while (sent < length) {
    ssize_t n = send(flow->fd, p + sent, static_cast<size_t>(length - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      uint64_t now = now_ms();
      // Leaves with whatever was sent so far. `closed` is looked at only here, when the socket is
      // full.
      if (now >= deadline || flow->closed.load()) break;
      uint64_t left = deadline - now;
      // Short slices let a close be noticed soon: with 2000 ms left it waits at most 20, with 7
      // left at most 7.
      poll_once(flow->fd, POLLOUT, static_cast<int>(left > kMaxWaitMs ? kMaxWaitMs : left));
      continue;
    }
    flow->fail(kFailureWrite);
    return -1;
  }
  // Only a write that moved nothing is a failure; a partial one returns its count, and the caller
  // must send the rest. A length of 0 skips the loop and returns 0.
  if (sent == 0 && length > 0) {
    flow->fail(kFailureWrite);
    return -1;
  }
  return sent;
}

// The id is removed under the lock, so a second close finds nothing and returns. The local
// reference keeps the socket from being closed while g_lock is held.
void VantroWindowsClose(unsigned long long id) {
  std::shared_ptr<Flow> flow;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = g_flows.find(id);
    if (it == g_flows.end()) return;
    flow = it->second;
    g_flows.erase(it);
  }
  flow->fail(kFailureClosed);
  flow->closed.store(true);
}

}  // extern "C"
