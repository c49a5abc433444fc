// The memory stack: one netif of the userspace TCP/IP stack per transport, whose output fills
// the bounded link queue that the WireGuard device reads; packets the device decrypted are
// given to the stack under its core lock.
#include "memory_stack.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "platform/wire.h"
#include "stack_tcp.h"
#include "stack_udp.h"

extern "C" {
#include <lwip/inet_chksum.h>
}

namespace transport {
namespace {
constexpr size_t kIPv4HeaderMin = 20;
constexpr size_t kIPv4LengthOffset = 2;
constexpr size_t kIPv4SrcOffset = 12;
constexpr size_t kIPv4DstOffset = 16;
constexpr size_t kIPv4MaxPacket = 65535;
constexpr size_t kIPv4ProtocolOffset = 9;
constexpr size_t kIPv4FragmentOffset = 6;  // flags and fragment offset
constexpr uint8_t kProtocolUdp = 17;
constexpr size_t kUdpLengthOffset = 4;
constexpr size_t kUdpChecksumOffset = 6;
constexpr size_t kUdpHeader = 8;

// A 16-bit field of a packet of len bytes; 0 past its end (the callers check the length first).
uint16_t be16(const uint8_t *pkt, size_t len, size_t off) {
  uint16_t v = 0;
  platform::wire::get_be16(pkt, len, off, &v);
  return v;
}

// A UDP datagram the stack's input would hand to a UDP endpoint as it stands: IPv4 with the
// plain 20-byte header and a right header checksum, not a fragment, its source no broadcast or
// multicast address, the UDP length agreeing with the IP length. What follows the IP length
// (the tunnel's padding) is no part of it, as the stack trims it. Its UDP checksum is not
// looked at, for the reason skip_udp_checksum gives.
struct PlainUdp {
  uint32_t src_be;
  uint16_t src_port;
  uint16_t dst_port;
  const uint8_t *payload;
  size_t len;
};

bool plain_udp(const uint8_t *pkt, size_t len, PlainUdp *out) {
  if (len < kIPv4HeaderMin + kUdpHeader || pkt[0] != 0x45 || pkt[kIPv4ProtocolOffset] != kProtocolUdp) return false;
  if ((be16(pkt, len, kIPv4FragmentOffset) & 0x3fff) != 0) return false;
  const size_t total = be16(pkt, len, kIPv4LengthOffset);
  if (total < kIPv4HeaderMin + kUdpHeader || total > len) return false;
  if (be16(pkt, len, kIPv4HeaderMin + kUdpLengthOffset) != total - kIPv4HeaderMin) return false;
  uint32_t src_be;
  std::memcpy(&src_be, pkt + kIPv4SrcOffset, sizeof src_be);
  const uint32_t src = ntohl(src_be);
  if (src == 0 || src == 0xFFFFFFFFu || (src >> 28) == 0xE) return false;
  if (inet_chksum(pkt, kIPv4HeaderMin) != 0) return false;
  out->src_be = src_be;
  out->src_port = be16(pkt, len, kIPv4HeaderMin);
  out->dst_port = be16(pkt, len, kIPv4HeaderMin + 2);
  out->payload = pkt + kIPv4HeaderMin + kUdpHeader;
  out->len = total - kIPv4HeaderMin - kUdpHeader;
  return true;
}

// A UDP datagram that came through the tunnel was authenticated whole by the tunnel's AEAD, so
// its checksum (optional in IPv4) cannot find anything more; zero says "none", and the stack
// then does not sum every payload byte again. Fragments keep theirs (the header is in the first).
void skip_udp_checksum(uint8_t *pkt, size_t len) {
  const size_t ihl = static_cast<size_t>(pkt[0] & 0x0f) * 4;
  if (pkt[kIPv4ProtocolOffset] != kProtocolUdp || ihl < kIPv4HeaderMin || len < ihl + kUdpHeader) return;
  if ((be16(pkt, len, kIPv4FragmentOffset) & 0x3fff) != 0) return;  // more fragments, or not the first
  pkt[ihl + kUdpChecksumOffset] = 0;
  pkt[ihl + kUdpChecksumOffset + 1] = 0;
}
}  // namespace

Status MemoryStack::Create(uint32_t address_be, int mtu, std::unique_ptr<MemoryStack> *out) {
  lwip::ensure_started();
  uint32_t host = ntohl(address_be);
  if (host == 0 || host == 0xFFFFFFFFu || (host >> 28) == 0xE || (host >> 24) == 127) {
    return Status::Err("memory address: invalid unicast address");
  }
  std::unique_ptr<MemoryStack> s(new MemoryStack(address_be, mtu));
  {
    lwip::CoreLock core;
    ip4_addr_t addr, mask, gw;
    ip4_addr_set_u32(&addr, address_be);
    ip4_addr_set_u32(&mask, PP_HTONL(0xFFFFFFFFUL));
    ip4_addr_set_zero(&gw);
    if (netif_add(&s->netif_, &addr, &mask, &gw, s.get(), netif_init, ip_input) == nullptr) {
      return Status::Err("create memory interface: netif unavailable");
    }
    s->netif_added_ = true;
    s->netif_idx_ = netif_get_index(&s->netif_);
    netif_set_link_up(&s->netif_);
    netif_set_up(&s->netif_);
  }
  *out = std::move(s);
  return Status::Ok();
}

MemoryStack::~MemoryStack() { Close(); }

err_t MemoryStack::netif_init(struct netif *nif) {
  auto *s = static_cast<MemoryStack *>(nif->state);
  nif->name[0] = 'v';
  nif->name[1] = 't';
  nif->mtu = static_cast<u16_t>(s->mtu_);
  nif->output = netif_output;
  nif->flags = 0;  // no link layer, no ARP, no broadcast
  return ERR_OK;
}

// Under the core lock. A full link queue drops the packet as a full adapter queue would.
err_t MemoryStack::netif_output(struct netif *nif, pbuf *p, const ip4_addr_t *) {
  auto *s = static_cast<MemoryStack *>(nif->state);
  {
    std::lock_guard<std::mutex> lk(s->mu_);
    if (s->closed_ || s->link_.size() >= kLinkQueuePackets) return ERR_OK;
    std::vector<uint8_t> pkt;
    if (!s->link_spare_.empty()) {
      pkt = std::move(s->link_spare_.back());
      s->link_spare_.pop_back();
    }
    pkt.resize(p->tot_len);
    pbuf_copy_partial(p, pkt.data(), p->tot_len, 0);
    s->link_.push_back(std::move(pkt));
  }
  // After the unlock, so that the reader does not wake only to wait for mu_.
  flowio::notify_all_held(s->link_wake_);
  return ERR_OK;
}

bool MemoryStack::NextEvent(DeviceEvent *event) {
  std::unique_lock<std::mutex> lk(mu_);
  events_cv_.wait(lk, [&] { return closed_ || up_pending_; });
  if (closed_) return false;
  up_pending_ = false;
  *event = DeviceEvent::Up;
  return true;
}

// Hands out what the link queue holds, up to one packet per buffer, so that a burst the stack
// sent costs the reader one wake-up. A packet that does not fit its buffer ends the batch; alone
// (first in line) it is dropped with the error. The packets are taken under the lock and copied
// after it, so that the stack's output never waits for the copies; their buffers then go back to
// be filled again.
Status MemoryStack::Read(std::vector<uint8_t *> &buffers, std::vector<size_t> &capacities,
                         std::vector<size_t> &sizes, size_t offset, int *count) {
  *count = 0;
  const size_t room = std::min({buffers.size(), capacities.size(), sizes.size()});
  if (room == 0) return Status::Err("no buffer to read into");
  std::lock_guard<std::mutex> rl(read_mu_);
  {
    std::unique_lock<std::mutex> lk(mu_);
    link_cv_.wait(lk, [&] { return closed_ || !link_.empty(); });
    if (closed_) return Status::Err(kErrFileClosed);
    while (reading_.size() < room && !link_.empty()) {
      const size_t n = reading_.size();
      const size_t size = link_.front().size();
      if (offset > capacities[n] || size > capacities[n] - offset) {
        if (n > 0) break;
        RecycleLocked(std::move(link_.front()));
        link_.pop_front();
        return Status::Err(kErrPacketTooBig);
      }
      reading_.push_back(std::move(link_.front()));
      link_.pop_front();
    }
  }
  const size_t n = reading_.size();
  for (size_t i = 0; i < n; ++i) {
    std::memcpy(buffers[i] + offset, reading_[i].data(), reading_[i].size());
    sizes[i] = reading_[i].size();
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (std::vector<uint8_t> &pkt : reading_) RecycleLocked(std::move(pkt));
  }
  reading_.clear();
  *count = static_cast<int>(n);
  return Status::Ok();
}

void MemoryStack::RecycleLocked(std::vector<uint8_t> pkt) {
  if (link_spare_.size() < kLinkSpareBuffers) link_spare_.push_back(std::move(pkt));
}

Status MemoryStack::Write(const std::vector<const uint8_t *> &buffers, const std::vector<size_t> &sizes,
                          size_t offset, int *count) {
  *count = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return Status::Err(kErrFileClosed);
  }
  size_t n = std::min(buffers.size(), sizes.size());
  for (size_t i = 0; i < n; ++i) {
    if (sizes[i] < offset) continue;
    const uint8_t *pkt = buffers[i] + offset;
    size_t len = sizes[i] - offset;
    // Only IPv4 packets to our own address enter the stack; runts, IPv6 and packets for
    // anyone else are dropped without a trace.
    if (len < kIPv4HeaderMin || len > kIPv4MaxPacket || (pkt[0] >> 4) != 4) continue;
    uint32_t dst;
    std::memcpy(&dst, pkt + kIPv4DstOffset, sizeof dst);
    if (dst != address_be_) continue;
    // A datagram for one of our connected endpoints with a reader goes to it from this buffer;
    // everything else is copied into the stack, which answers it as it does. The packet is
    // looked at before the stack's lock is taken.
    PlainUdp udp;
    const bool plain = plain_udp(pkt, len, &udp);
    lwip::CoreLock core;
    if (!netif_added_) continue;
    if (plain && netif_is_up(&netif_) &&
        StackUdpConn::DeliverDirect(netif_idx_, udp.src_be, udp.src_port, dst, udp.dst_port, udp.payload, udp.len)) {
      continue;
    }
    pbuf *p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(len), PBUF_RAM);
    if (p == nullptr) continue;
    pbuf_take(p, pkt, static_cast<u16_t>(len));
    skip_udp_checksum(static_cast<uint8_t *>(p->payload), len);
    if (netif_.input(p, &netif_) != ERR_OK) pbuf_free(p);
  }
  *count = static_cast<int>(buffers.size());
  return Status::Ok();
}

Status MemoryStack::Close() {
  lwip::CoreLock core;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return Status::Ok();
    closed_ = true;
    link_.clear();
    link_cv_.notify_all();
    events_cv_.notify_all();
  }
  if (netif_added_) {
    netif_remove(&netif_);
    netif_added_ = false;
  }
  return Status::Ok();
}

Status MemoryStack::Dial(Context *ctx, uint64_t deadline_us, const std::string &network, uint32_t dst_be,
                         uint16_t port, std::unique_ptr<StackConn> *out) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return Status::Err(kErrNetClosed);
  }
  if (network == "tcp") return StackTcpConn::Dial(netif_idx_, address_be_, dst_be, port, ctx, deadline_us, out);
  return StackUdpConn::Dial(netif_idx_, address_be_, dst_be, port, out);
}

}  // namespace transport
