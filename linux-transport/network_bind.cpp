// The network binding: two UDP sockets on one port, the socket hook, endpoint parsing and
// sends. Runs on the WireGuard device's threads.
#include "network_bind.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "internal/flowio/wake_batch.h"

namespace transport {

struct NetworkBind::Socket {
  int fd = -1;
  std::atomic<bool> closed{false};
  std::atomic<bool> segmented_sends{true};  // false once the kernel refused a segmented send
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  // Wakes a pending receive and gives the port back at once. The descriptor number stays
  // taken (by a socket that is shut down too, so a late receive returns at once) until the
  // last owner goes, so a receive function never reads a socket opened later under that number.
  void shut() {
    closed.store(true);
    ::shutdown(fd, SHUT_RDWR);
    int spare = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (spare < 0) return;
    ::shutdown(spare, SHUT_RDWR);
    ::dup3(spare, fd, O_CLOEXEC);
    ::close(spare);
  }
};

namespace {

std::string errno_text(const char *what, int err) { return std::string(what) + ": " + std::strerror(err); }

// An IPv4 address received in IPv6 form becomes plain IPv4.
void to_endpoint(const sockaddr_storage &ss, socklen_t len, Endpoint *ep) {
  ep->addr = ss;
  ep->len = len;
  if (ss.ss_family != AF_INET6) return;
  const auto *a6 = reinterpret_cast<const sockaddr_in6 *>(&ss);
  if (!IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) return;
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_port = a6->sin6_port;
  std::memcpy(&a4.sin_addr, a6->sin6_addr.s6_addr + 12, 4);
  ep->addr = {};
  std::memcpy(&ep->addr, &a4, sizeof a4);
  ep->len = sizeof a4;
}

// Datagrams taken from the socket by one system call and handed out one per call, so that a
// burst costs few receives. The first goes straight into the caller's buffer; the others wait in
// slots large enough for any UDP datagram (memory is touched only as far as datagrams reach).
// While a burst is handed out the thread holds the reader wake-ups of what it feeds
// (wake_batch.h). A burst ends where the socket has nothing more queued: once a receive is
// handed out the next is tried without waiting, and only when that finds nothing are the wakes
// released, before the thread waits for more. So each flow's reader is woken once per burst,
// however the burst fell into system calls. They are also released once kReceiveHeldMax
// datagrams have been held (a reader of a socket that never runs dry is not kept waiting), and
// on every error or close the receive returns with. Readers that take their datagrams on this
// thread (a flow's direct reader) wake nobody, so they are handed each system call's datagrams
// before the next try: their work gives the burst's next datagrams time to arrive, so that try
// seldom comes back empty (a system call saved) and the datagrams reach them sooner. When they
// were all such readers, no try is made: the thread goes straight to waiting.
// One caller at a time, as the device's receive thread is.
struct ReceiveBatch {
  static constexpr unsigned kSlots = kReceiveBatchMax;
  static constexpr size_t kSlotBytes = 65536;
  std::unique_ptr<uint8_t[]> slots{new uint8_t[kSlots * kSlotBytes]};
  mmsghdr msgs[kSlots] = {};
  iovec iov[kSlots] = {};
  sockaddr_storage from[kSlots] = {};
  unsigned count = 0;  // datagrams of the last receive
  unsigned next = 0;   // the next of them to hand out
  unsigned held = 0;   // datagrams taken since the wakes were last released
};

ReceiveFunc make_receiver(std::shared_ptr<NetworkBind::Socket> s) {
  auto batch = std::make_shared<ReceiveBatch>();
  return [s, batch](uint8_t *buf, size_t cap, size_t *size, Endpoint *from) -> Status {
    ReceiveBatch &b = *batch;
    const auto release = [&b] {
      flowio::release_wakes();
      b.held = 0;
    };
    for (;;) {
      if (s->closed.load()) {
        release();
        return Status::Err(kErrNetClosed);
      }
      if (b.next == b.count) {
        // Only wakes of other threads' readers make the end of the burst worth finding: with
        // none held, the thread waits for the next datagram at once (one system call either way
        // when the burst goes on, one saved where it has ended).
        const bool burst_goes_on = b.held > 0 && b.held < kReceiveHeldMax && flowio::hand_on_held_here();
        b.next = b.count = 0;
        for (unsigned i = 0; i < ReceiveBatch::kSlots; i++) {
          uint8_t *slot = b.slots.get() + i * ReceiveBatch::kSlotBytes;
          b.iov[i] = i == 0 ? iovec{buf, cap} : iovec{slot, ReceiveBatch::kSlotBytes};
          b.msgs[i].msg_hdr = {};
          b.msgs[i].msg_hdr.msg_name = &b.from[i];
          b.msgs[i].msg_hdr.msg_namelen = sizeof b.from[i];
          b.msgs[i].msg_hdr.msg_iov = &b.iov[i];
          b.msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int n = burst_goes_on ? ::recvmmsg(s->fd, b.msgs, ReceiveBatch::kSlots, MSG_DONTWAIT | MSG_TRUNC, nullptr) : -1;
        if (n <= 0) {
          release();  // the burst is handed on
          // Waits for the first; takes whatever else is queued already.
          n = ::recvmmsg(s->fd, b.msgs, ReceiveBatch::kSlots, MSG_WAITFORONE | MSG_TRUNC, nullptr);
        }
        if (s->closed.load()) {
          release();
          return Status::Err(kErrNetClosed);
        }
        if (n < 0) {
          if (errno == EINTR) continue;
          return Status::Err(errno_text("read udp", errno));
        }
        b.count = static_cast<unsigned>(n);
        flowio::hold_wakes();
        b.held += b.count;
        continue;
      }
      const unsigned i = b.next++;
      const msghdr &m = b.msgs[i].msg_hdr;
      const size_t n = b.msgs[i].msg_len;
      // A datagram longer than the buffer would arrive cut; no gateway message is that
      // large, so it is skipped rather than handed on damaged.
      if ((m.msg_flags & MSG_TRUNC) != 0 || n > cap) continue;
      if (i > 0 && n > 0) std::memcpy(buf, b.iov[i].iov_base, n);
      *size = n;
      to_endpoint(b.from[i], m.msg_namelen, from);
      return Status::Ok();
    }
  };
}

// One send of a run of datagrams, cut into datagrams by the kernel (UDP segmentation offload): the
// route, the socket and the IP layer are passed once for the run rather than once per datagram.
// The kernel takes at most kSegmentsMax segments and one IP datagram's payload per send.
constexpr size_t kSegmentsMax = 64;
constexpr size_t kSegmentedBytesMax = 65000;

// The datagrams from `first` on that one segmented send carries: each as long as the first, the
// last of them possibly shorter. At least one.
size_t segment_run(const std::vector<size_t> &sizes, size_t first, size_t n) {
  const size_t segment = sizes[first];
  size_t i = first;
  size_t total = 0;
  while (i < n && i - first < kSegmentsMax && segment > 0 && sizes[i] > 0 && sizes[i] <= segment &&
         total + sizes[i] <= kSegmentedBytesMax) {
    total += sizes[i];
    if (sizes[i++] < segment) break;
  }
  return i > first ? i - first : 1;
}

// The errors by which a kernel or a device says it does not segment this send; the datagrams are
// then sent one by one.
bool segmentation_refused(int err) { return err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP; }

// Sends `count` datagrams of the buffers from `first` on to `to` in one system call, segmented
// when more than one; -1 with errno on failure.
ssize_t send_run(int fd, const std::vector<const uint8_t *> &buffers, const std::vector<size_t> &sizes, size_t first,
                 size_t count, const Endpoint &to) {
  if (count == 1) {
    return ::sendto(fd, buffers[first], sizes[first], MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&to.addr),
                    to.len);
  }
  iovec iov[kSegmentsMax];
  for (size_t i = 0; i < count; ++i) iov[i] = {const_cast<uint8_t *>(buffers[first + i]), sizes[first + i]};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr m{};
  m.msg_name = const_cast<sockaddr_storage *>(&to.addr);
  m.msg_namelen = to.len;
  m.msg_iov = iov;
  m.msg_iovlen = count;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  cmsghdr *c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const uint16_t segment = static_cast<uint16_t>(sizes[first]);
  std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
  return ::sendmsg(fd, &m, MSG_NOSIGNAL);
}

bool parse_port(const std::string &text, uint16_t *port) {
  if (text.empty() || text.size() > 5) return false;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return false;
  *port = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

Status parse_endpoint(const std::string &text, Endpoint *out) {
  Endpoint ep;
  const Status bad = Status::Err("invalid endpoint \"" + text + "\"");
  uint16_t port = 0;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return bad;
    std::string host = text.substr(1, close - 1);
    if (!parse_port(text.substr(close + 2), &port)) return bad;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    if (inet_pton(AF_INET6, host.c_str(), &a.sin6_addr) != 1) return bad;
    std::memcpy(&ep.addr, &a, sizeof a);
    ep.len = sizeof a;
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return bad;
    std::string host = text.substr(0, colon);
    if (!parse_port(text.substr(colon + 1), &port)) return bad;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return bad;
    std::memcpy(&ep.addr, &a, sizeof a);
    ep.len = sizeof a;
  }
  *out = ep;
  return Status::Ok();
}

NetworkBind::NetworkBind(SocketBinder binder, int required_family)
    : binder_(std::move(binder)), required_family_(required_family) {}

NetworkBind::~NetworkBind() { Close(); }

Status NetworkBind::open_one(bool v6, uint16_t port, std::shared_ptr<Socket> *out, uint16_t *bound_port) {
  auto s = std::make_shared<Socket>();
  s->fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s->fd < 0) return Status::Err(errno_text("socket", errno));
  int one = 1;
  if (v6 && ::setsockopt(s->fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
    return Status::Err(errno_text("IPV6_V6ONLY", errno));
  }
  // The forced sizes pass the system's limits when we may; the plain ones are capped by them.
  int buf = kBindSocketBuffer;
  if (::setsockopt(s->fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0) {
    ::setsockopt(s->fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  }
  if (::setsockopt(s->fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf) != 0) {
    ::setsockopt(s->fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  }
  if (binder_) {
    Status st = binder_(v6 ? "udp6" : "udp4", s->fd);
    if (!st.ok()) return st;
  }
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(port);
    len = sizeof *a;
  } else {
    auto *a = reinterpret_cast<sockaddr_in *>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    a->sin_port = htons(port);
    len = sizeof *a;
  }
  if (::bind(s->fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) return Status::Err(errno_text("bind", errno));
  len = sizeof ss;
  if (::getsockname(s->fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
    return Status::Err(errno_text("getsockname", errno));
  }
  *bound_port = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                         : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
  *out = std::move(s);
  return Status::Ok();
}

Status NetworkBind::Open(uint16_t port, std::vector<ReceiveFunc> *receivers, uint16_t *actual_port) {
  std::lock_guard<std::mutex> lk(mu_);
  if (v4_ || v6_) return Status::Err(kErrBindOpen);
  std::shared_ptr<Socket> s4, s6;
  uint16_t bound = port;
  uint16_t got = 0;
  // The IPv4 socket first: with port 0 the IPv6 one then takes the number the system chose.
  if (open_one(false, bound, &s4, &got).ok()) bound = got;
  uint16_t got6 = 0;
  open_one(true, bound, &s6, &got6);
  if (!s4) bound = got6;
  bool need4 = required_family_ != AF_INET6;
  bool need6 = required_family_ != AF_INET;
  if ((need4 && !s4) || (need6 && !s6) || (!s4 && !s6)) return Status::Err(kErrBindUnavailable);
  v4_ = s4;
  v6_ = s6;
  receivers->clear();
  if (v4_) receivers->push_back(make_receiver(v4_));
  if (v6_) receivers->push_back(make_receiver(v6_));
  *actual_port = bound;
  return Status::Ok();
}

Status NetworkBind::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  if (v4_) v4_->shut();
  if (v6_) v6_->shut();
  v4_.reset();
  v6_.reset();
  return Status::Ok();
}

Status NetworkBind::SetMark(uint32_t mark) { return mark == 0 ? Status::Ok() : Status::Err(kErrMarks); }

Status NetworkBind::ParseEndpoint(const std::string &text, Endpoint *out) { return parse_endpoint(text, out); }

Status NetworkBind::Send(const std::vector<const uint8_t *> &buffers, const std::vector<size_t> &sizes,
                         const Endpoint &to) {
  std::shared_ptr<Socket> s;
  bool open;
  {
    std::lock_guard<std::mutex> lk(mu_);
    open = v4_ || v6_;
    s = to.is_v6() ? v6_ : v4_;
  }
  if (!open) return Status::Err(kErrNetClosed);
  if (!s) return Status::Err(to.is_v6() ? "no IPv6 socket on this machine" : "no IPv4 socket on this machine");
  const size_t n = std::min(buffers.size(), sizes.size());
  for (size_t i = 0; i < n;) {
    const size_t count = s->segmented_sends.load(std::memory_order_relaxed) ? segment_run(sizes, i, n) : 1;
    ssize_t r = send_run(s->fd, buffers, sizes, i, count, to);
    if (r >= 0) {
      i += count;
      continue;
    }
    if (errno == EINTR) continue;
    if (count > 1 && segmentation_refused(errno)) {
      s->segmented_sends.store(false, std::memory_order_relaxed);
      continue;
    }
    if (s->closed.load()) return Status::Err(kErrNetClosed);
    return Status::Err(errno_text("write udp", errno));
  }
  return Status::Ok();
}

}  // namespace transport
