// Test sides of the WireGuard device: a tun-less packet device whose packets the test hands
// in and takes out (ChannelTun), a UDP binding on one plain IPv4 socket that can also replay
// datagrams it received (UdpTestBind), and builders of raw IPv4 ICMP and UDP packets.
// Thread-safe: the device's threads and the test's thread call them at the same time.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device.h"

namespace transport::testing {

using Packet = std::vector<uint8_t>;

// Directions are named from the stack's side: the test fills out_ through Send and the device
// empties it through Read, while the device fills in_ through Write and the test empties it
// through Receive. One mutex and one condition variable serve both queues and the closed flag,
// which is why every signal is notify_all: notify_one could wake a waiter for the other queue and
// leave the right one asleep.
class ChannelTun : public TunDevice {
 public:
  explicit ChannelTun(int mtu = 1420) : mtu_(mtu) {}

  int MTU() override { return mtu_; }
  int BatchSize() override {
    std::lock_guard<std::mutex> lk(mu_);
    return batch_;
  }
  // Packets one Read hands out at most (1 unless set); set before the device is brought up.
  void set_batch(int n) {
    std::lock_guard<std::mutex> lk(mu_);
    batch_ = n;
  }
  // The first call reports Up, once. Later calls block until Close and then return false, which
  // ends the caller's event loop. If Close comes first, Up is never reported.
  bool NextEvent(DeviceEvent *event) override {
    std::unique_lock<std::mutex> lk(mu_);
    if (!up_sent_ && !closed_) {
      up_sent_ = true;
      *event = DeviceEvent::Up;
      return true;
    }
    cv_.wait(lk, [&] { return closed_; });
    return false;
  }
  Status Read(std::vector<uint8_t *> &buffers, std::vector<size_t> &capacities, std::vector<size_t> &sizes,
              size_t offset, int *count) override {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !out_.empty(); });
    // Closing wins over queued packets: whatever is still in out_ is no longer handed out.
    if (closed_) return Status::Err(kErrFileClosed);
    // The tightest of the three vectors and the batch size sets the limit. With a batch of 1 and
    // three packets queued, one is returned and two wait for the next call.
    const size_t room = std::min({buffers.size(), capacities.size(), sizes.size(), static_cast<size_t>(batch_)});
    size_t n = 0;
    // Takes what is queued and returns; it does not wait for the batch to fill up.
    for (; n < room && !out_.empty(); ++n) {
      Packet p = std::move(out_.front());
      out_.pop_front();
      // The first comparison must come first: the sizes are unsigned, so a capacity below the
      // offset would wrap around to a huge value in the subtraction.
      if (capacities[n] < offset || capacities[n] - offset < p.size())
        return Status::Err("packet exceeds receive buffer");
      std::memcpy(buffers[n] + offset, p.data(), p.size());
      // The size reported here leaves out the offset, whereas the sizes given to Write include it.
      sizes[n] = p.size();
    }
    *count = static_cast<int>(n);
    return Status::Ok();
  }
  Status Write(const std::vector<const uint8_t *> &buffers, const std::vector<size_t> &sizes, size_t offset,
               int *count) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return Status::Err(kErrFileClosed);
    for (size_t i = 0; i < buffers.size(); ++i) {
      // With an offset of 16 and a size of 100, the packet is the 84 bytes after the headroom. A
      // buffer shorter than its offset is skipped, yet the count returned still includes it.
      if (sizes[i] >= offset) in_.emplace_back(buffers[i] + offset, buffers[i] + sizes[i]);
    }
    *count = static_cast<int>(buffers.size());
    cv_.notify_all();
    return Status::Ok();
  }
  Status Close() override {
    std::lock_guard<std::mutex> lk(mu_);
    // Wakes a blocked Read and NextEvent. Packets already delivered stay in in_, so the test can
    // still collect them after closing.
    closed_ = true;
    cv_.notify_all();
    return Status::Ok();
  }

  // A plain packet the stack would send: the device reads it next.
  void Send(Packet p) {
    std::lock_guard<std::mutex> lk(mu_);
    out_.push_back(std::move(p));
    cv_.notify_all();
  }
  // Packets the stack sends at once: queued together, so that a batching read takes them together.
  void SendAll(std::vector<Packet> ps) {
    std::lock_guard<std::mutex> lk(mu_);
    for (Packet &p : ps) out_.push_back(std::move(p));
    cv_.notify_all();
  }
  // The next packet the device delivered, waiting at most timeout_ms.
  std::optional<Packet> Receive(int timeout_ms) {
    std::unique_lock<std::mutex> lk(mu_);
    // The condition looks at in_ alone, so on a closed device with nothing delivered this still
    // waits for the whole timeout.
    if (!cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return !in_.empty(); })) return std::nullopt;
    Packet p = std::move(in_.front());
    in_.pop_front();
    return p;
  }
  // Counts the delivered packets not yet taken; each successful Receive lowers it.
  size_t Delivered() {
    std::lock_guard<std::mutex> lk(mu_);
    return in_.size();
  }

 private:
  // Constant after construction, so MTU reads it without the lock that batch_ needs.
  const int mtu_;
  std::mutex mu_;
  std::condition_variable cv_;
  int batch_ = 1;
  bool up_sent_ = false;
  bool closed_ = false;
  std::deque<Packet> out_, in_;
};

// Splits at the last colon because IPv6 text contains colons itself: "[fd00::7]:443" gives the
// host "[fd00::7]" and the port "443". IPv6 without brackets ends up in the IPv4 branch and is
// refused. Names are not resolved, and the caller's endpoint is written only on success.
inline Status ParseIpPort(const std::string &text, Endpoint *out) {
  size_t colon = text.rfind(':');
  // Refuses an empty host and an empty port; std::stoul would throw on an empty string.
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return Status::Err("bad endpoint");
  std::string host = text.substr(0, colon), port = text.substr(colon + 1);
  // Digits only, five at most, so std::stoul sees 99999 at the highest and cannot overflow. The
  // check also stops signs and leading spaces, which std::stoul would accept.
  if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5) return Status::Err("bad port");
  unsigned long p = std::stoul(port);
  if (p == 0 || p > 65535) return Status::Err("bad port");
  Endpoint ep;
  // An empty pair of brackets fails the length test, goes to the IPv4 branch and is refused there
  // as a bad address.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ep.addr);
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &sin6->sin6_addr) != 1)
      return Status::Err("bad address");
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<uint16_t>(p));
    // The length tells the two families apart in size, and Send passes it on to sendto.
    ep.len = sizeof(sockaddr_in6);
  } else {
    auto *sin = reinterpret_cast<sockaddr_in *>(&ep.addr);
    if (inet_pton(AF_INET, host.c_str(), &sin->sin_addr) != 1) return Status::Err("bad address");
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(p));
    ep.len = sizeof(sockaddr_in);
  }
  *out = ep;
  return Status::Ok();
}

// One IPv4 UDP socket, opened in the network namespace of the thread that calls Open.
class UdpTestBind : public Bind {
 public:
  // The receive functions handed out by Open capture this object, so the device must have stopped
  // using them before it is destroyed.
  ~UdpTestBind() override { Close(); }

  Status Open(uint16_t port, std::vector<ReceiveFunc> *receivers, uint16_t *actual_port) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (fd_ >= 0) return Status::Err(kErrBindOpen);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The zeroed address means any local interface. Port 0 lets the kernel choose, and getsockname
    // then reads back the port really used.
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    socklen_t len = sizeof sin;
    // The conditions run left to right and stop at the first failure, so bind never sees an
    // invalid descriptor. On failure the new socket is closed and fd_ stays -1, which leaves the
    // object ready for another Open.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) != 0) {
      if (fd >= 0) ::close(fd);
      return Status::Err("authorized network socket unavailable");
    }
    fd_ = fd;
    *actual_port = ntohs(sin.sin_port);
    // Ties each receive function to the Open that made it. After open, close and open again the
    // number is 2, so a loop still holding 1 ends, even if the kernel reused the same descriptor
    // number.
    ++generation_;
    int gen = generation_;
    receivers->clear();
    receivers->push_back([this, gen](uint8_t *buf, size_t cap, size_t *size, Endpoint *from) {
      return Receive(gen, buf, cap, size, from);
    });
    return Status::Ok();
  }
  Status Close() override {
    std::lock_guard<std::mutex> lk(mu_);
    // A repeated Close finds -1 and closes nothing, so calling it directly and again from the
    // destructor is fine.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return Status::Ok();
  }
  // Mark 0 means no mark and succeeds; other values are reported as an error instead of being
  // dropped silently.
  Status SetMark(uint32_t mark) override { return mark == 0 ? Status::Ok() : Status::Err("marks unsupported"); }
  int BatchSize() override { return 1; }
  Status ParseEndpoint(const std::string &text, Endpoint *out) override { return ParseIpPort(text, out); }
  Status Send(const std::vector<const uint8_t *> &buffers, const std::vector<size_t> &sizes,
              const Endpoint &to) override {
    int fd;
    {
      std::lock_guard<std::mutex> lk(mu_);
      fd = fd_;
      if (fd < 0) return Status::Err(kErrNetClosed);
      ++sent_;
      // Datagrams are logged before they go out, so the log also holds those of a call that fails
      // part-way.
      for (size_t i = 0; i < buffers.size(); ++i) sent_log_.emplace_back(buffers[i], buffers[i] + sizes[i]);
    }
    for (size_t i = 0; i < buffers.size(); ++i) {
      // The first failure ends the call; the buffers after it are not sent.
      if (sendto(fd, buffers[i], sizes[i], 0, reinterpret_cast<const sockaddr *>(&to.addr), to.len) < 0)
        return Status::Err(std::string("send: ") + std::strerror(errno));
    }
    return Status::Ok();
  }

  // Every datagram received so far, in order.
  std::vector<Packet> ReceivedLog() {
    std::lock_guard<std::mutex> lk(mu_);
    return received_log_;
  }
  std::vector<Packet> SentLog() {
    std::lock_guard<std::mutex> lk(mu_);
    return sent_log_;
  }
  // Hands a datagram to the device as if it had arrived from the last sender.
  void Inject(Packet p) {
    std::lock_guard<std::mutex> lk(mu_);
    injected_.push_back(std::move(p));
  }

 private:
  Status Receive(int gen, uint8_t *buf, size_t cap, size_t *size, Endpoint *from) {
    // Polls in short slices so that Close and injected datagrams are seen quickly.
    for (;;) {
      int fd;
      {
        std::lock_guard<std::mutex> lk(mu_);
        // Checked on every round, which is how a waiting receiver learns of Close: at most about
        // one poll slice later.
        if (fd_ < 0 || gen != generation_) return Status::Err(kErrNetClosed);
        fd = fd_;
        // Injected datagrams go ahead of those waiting in the socket and do not enter
        // received_log_. They carry the address of the last real sender, so something must have
        // arrived first for that address to be meaningful.
        if (!injected_.empty()) {
          Packet p = std::move(injected_.front());
          injected_.pop_front();
          *size = std::min(cap, p.size());
          std::memcpy(buf, p.data(), *size);
          *from = last_from_;
          return Status::Ok();
        }
      }
      pollfd p{fd, POLLIN, 0};
      // A timeout and an error both lead back to the top, where closing and injection are checked
      // again.
      if (poll(&p, 1, 10) <= 0) continue;
      std::lock_guard<std::mutex> lk(mu_);
      // The lock was free during poll, so the socket may have been closed meanwhile. Holding it
      // from here keeps Close out until recvfrom is done.
      if (fd_ != fd) return Status::Err(kErrNetClosed);
      // recvfrom reads this as the room available and overwrites it with the real length, so it
      // has to be set before each call.
      from->len = sizeof from->addr;
      // Must not block, because mu_ is held and Send and Close would stall. Readiness from poll is
      // no guarantee that a datagram is still there, hence the retry on EAGAIN.
      ssize_t n = recvfrom(fd, buf, cap, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from->addr), &from->len);
      if (n < 0) {
        if (errno == EAGAIN) continue;
        return Status::Err(std::string("receive: ") + std::strerror(errno));
      }
      *size = static_cast<size_t>(n);
      last_from_ = *from;
      received_log_.emplace_back(buf, buf + n);
      return Status::Ok();
    }
  }

  std::mutex mu_;
  int fd_ = -1;
  int generation_ = 0;
  int sent_ = 0;
  Endpoint last_from_;
  std::deque<Packet> injected_;
  std::vector<Packet> received_log_, sent_log_;
};

// Raw IPv4 packets built by hand.
inline uint16_t InetChecksum(const uint8_t *p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  // An odd last byte counts as the high half of a word whose low half is zero.
  if (n & 1) sum += uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

inline uint32_t Ip4(const char *text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;  // network order
}

inline Packet Ipv4Packet(uint8_t proto, uint32_t src_be, uint32_t dst_be, const Packet &payload) {
  Packet p(20 + payload.size());
  // Version 4 and a header of five 32-bit words, that is 20 bytes without options.
  p[0] = 0x45;
  // The total length covers header and payload: 8 bytes of payload give 28, stored as 00 1c. The
  // field has 16 bits, so the payload can be 65515 bytes at most.
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[6] = 0x40;  // don't fragment
  p[8] = 64;
  p[9] = proto;
  // Addresses arrive in network order and are copied as they are; swapping them would reverse
  // them.
  std::memcpy(&p[12], &src_be, 4);
  std::memcpy(&p[16], &dst_be, 4);
  // Computed while bytes 10 and 11 are still zero, as the checksum requires. It covers the header
  // alone, so the payload can be copied in later.
  uint16_t c = InetChecksum(p.data(), 20);
  p[10] = static_cast<uint8_t>(c >> 8);
  p[11] = static_cast<uint8_t>(c);
  std::memcpy(&p[20], payload.data(), payload.size());
  return p;
}

inline Packet IcmpEcho(uint32_t src_be, uint32_t dst_be, uint16_t id, uint16_t seq, const Packet &data) {
  Packet icmp(8 + data.size());
  // Type 8 is an echo request; the code byte beside it stays zero.
  icmp[0] = 8;
  icmp[4] = static_cast<uint8_t>(id >> 8);
  icmp[5] = static_cast<uint8_t>(id);
  icmp[6] = static_cast<uint8_t>(seq >> 8);
  icmp[7] = static_cast<uint8_t>(seq);
  std::memcpy(&icmp[8], data.data(), data.size());
  // ICMP over IPv4 has no pseudo-header, so the checksum covers just this message, with its own
  // field still zero.
  uint16_t c = InetChecksum(icmp.data(), icmp.size());
  icmp[2] = static_cast<uint8_t>(c >> 8);
  icmp[3] = static_cast<uint8_t>(c);
  return Ipv4Packet(1, src_be, dst_be, icmp);
}

inline Packet UdpPacket(uint32_t src_be, uint32_t dst_be, uint16_t sport, uint16_t dport, const Packet &data) {
  Packet udp(8 + data.size());
  udp[0] = static_cast<uint8_t>(sport >> 8);
  udp[1] = static_cast<uint8_t>(sport);
  udp[2] = static_cast<uint8_t>(dport >> 8);
  udp[3] = static_cast<uint8_t>(dport);
  udp[4] = static_cast<uint8_t>(udp.size() >> 8);
  udp[5] = static_cast<uint8_t>(udp.size());
  std::memcpy(&udp[8], data.data(), data.size());
  // Checksum over the pseudo-header.
  uint8_t pseudo[12] = {};
  std::memcpy(pseudo, &src_be, 4);
  std::memcpy(pseudo + 4, &dst_be, 4);
  // Protocol 17 is UDP. The UDP length follows it, so it enters the sum twice: here and in the
  // header itself.
  pseudo[9] = 17;
  pseudo[10] = udp[4];
  pseudo[11] = udp[5];
  uint32_t sum = 0;
  // Twelve bytes make six whole words, so this partial sum can continue into the UDP bytes without
  // shifting their alignment. Carries are folded at the end by InetChecksum.
  for (size_t i = 0; i < 12; i += 2) sum += uint32_t(pseudo[i]) << 8 | pseudo[i + 1];
  uint16_t c = InetChecksum(udp.data(), udp.size(), sum);
  // In UDP over IPv4 a zero field means that no checksum was sent. 0xffff is equivalent in one's
  // complement arithmetic and avoids that meaning.
  if (c == 0) c = 0xffff;
  udp[6] = static_cast<uint8_t>(c >> 8);
  udp[7] = static_cast<uint8_t>(c);
  return Ipv4Packet(17, src_be, dst_be, udp);
}

// A TCP segment with only a header (SYN, RST ...), checksummed.
inline Packet TcpSegment(uint32_t src_be, uint32_t dst_be, uint16_t sport, uint16_t dport, uint32_t seq,
                         uint32_t ack, uint8_t flags) {
  Packet tcp(20, 0);
  tcp[0] = static_cast<uint8_t>(sport >> 8);
  tcp[1] = static_cast<uint8_t>(sport);
  tcp[2] = static_cast<uint8_t>(dport >> 8);
  tcp[3] = static_cast<uint8_t>(dport);
  for (int i = 0; i < 4; ++i) {
    // Big-endian, highest byte first: the shifts are 24, 16, 8 and 0, so 0x01020304 is stored as
    // 01 02 03 04.
    tcp[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
    tcp[8 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
  }
  // The upper four bits hold the header length in 32-bit words: 5 words are 20 bytes, so no
  // options follow.
  tcp[12] = 5 << 4;
  tcp[13] = flags;
  tcp[14] = 0xff;  // window
  tcp[15] = 0xff;
  uint8_t pseudo[12] = {};
  std::memcpy(pseudo, &src_be, 4);
  std::memcpy(pseudo + 4, &dst_be, 4);
  pseudo[9] = 6;
  // The segment is always 20 bytes long, which fits the low byte of the length; the high byte
  // stays zero.
  pseudo[11] = 20;
  uint32_t sum = 0;
  for (size_t i = 0; i < 12; i += 2) sum += uint32_t(pseudo[i]) << 8 | pseudo[i + 1];
  // Unlike UDP, TCP gives a zero checksum no special meaning, so the result is stored unchanged.
  uint16_t c = InetChecksum(tcp.data(), tcp.size(), sum);
  tcp[16] = static_cast<uint8_t>(c >> 8);
  tcp[17] = static_cast<uint8_t>(c);
  return Ipv4Packet(6, src_be, dst_be, tcp);
}

}  // namespace transport::testing
