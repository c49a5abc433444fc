// Connected UDP endpoints of the memory stack. Sends go straight through the stack to the
// link queue (the send side has no buffer of its own to fill); receives queue up to 1 MiB.
#include "stack_udp.h"

#include <algorithm>
#include <cstring>

#include "context.h"

namespace transport {

Status StackUdpConn::Dial(uint8_t netif_idx, uint32_t local_be, uint32_t dst_be, uint16_t port,
                          std::unique_ptr<StackConn> *out) {
  lwip::ensure_started();
  std::unique_ptr<StackUdpConn> c(new StackUdpConn());
  lwip::CoreLock core;
  udp_pcb *pcb = udp_new_ip_type(IPADDR_TYPE_V4);
  if (pcb == nullptr) return Status::Err(kErrUdpEndpoint);
  udp_bind_netif(pcb, netif_get_by_index(netif_idx));
  ip_addr_t local = IPADDR4_INIT(local_be);
  if (udp_bind(pcb, &local, 0) != ERR_OK) {
    udp_remove(pcb);
    return Status::Err(kErrUdpEndpoint);
  }
  ip_addr_t dst = IPADDR4_INIT(dst_be);
  if (udp_connect(pcb, &dst, port) != ERR_OK) {
    udp_remove(pcb);
    return Status::Err(kErrUdpConnect);
  }
  udp_recv(pcb, on_recv, c.get());
  c->pcb_ = pcb;
  *out = std::move(c);
  return Status::Ok();
}

StackUdpConn::~StackUdpConn() { Close(); }

void StackUdpConn::on_recv(void *arg, udp_pcb *, pbuf *p, const ip_addr_t *, u16_t) {
  auto *c = static_cast<StackUdpConn *>(arg);
  if (c == nullptr || p == nullptr) {
    if (p != nullptr) pbuf_free(p);
    return;
  }
  std::lock_guard<std::mutex> lk(c->mu_);
  if (!c->closed_ && c->sink_ != nullptr) {
    const uint8_t *data = static_cast<const uint8_t *>(p->payload);
    if (p->len != p->tot_len) {
      c->gather_.resize(p->tot_len);
      pbuf_copy_partial(p, c->gather_.data(), p->tot_len, 0);
      data = c->gather_.data();
    }
    c->sink_->OnDatagram(data, p->tot_len);
  } else if (!c->closed_ && c->rx_bytes_ + p->tot_len <= kStackUdpBufferBytes) {
    std::vector<uint8_t> d(p->tot_len);
    pbuf_copy_partial(p, d.data(), p->tot_len, 0);
    c->rx_bytes_ += d.size();
    c->rx_.push_back(std::move(d));
    c->cv_.notify_all();
  }
  pbuf_free(p);
}

bool StackUdpConn::DeliverDirect(uint8_t netif_idx, uint32_t src_be, uint16_t src_port, uint32_t dst_be,
                                 uint16_t dst_port, const uint8_t *payload, size_t len) {
  // The stack's UDP input takes the first endpoint in its list whose local port and address
  // and remote address and port all match, else the first unconnected one on the port. Only
  // the plain case is taken here: the first endpoint on the port is one of ours, connected,
  // bound to this netif and matching exactly. Anything else on the port ahead of it leaves the
  // choice to the stack. Our endpoints cannot go away meanwhile: Close removes the endpoint
  // under the core lock the caller holds.
  for (const udp_pcb *pcb = udp_pcbs; pcb != nullptr; pcb = pcb->next) {
    if (pcb->local_port != dst_port) continue;
    if (pcb->recv != on_recv || pcb->recv_arg == nullptr || (pcb->flags & UDP_FLAGS_CONNECTED) == 0 ||
        pcb->netif_idx != netif_idx || !IP_IS_V4_VAL(pcb->local_ip) || ip_2_ip4(&pcb->local_ip)->addr != dst_be ||
        !IP_IS_V4_VAL(pcb->remote_ip) || ip_2_ip4(&pcb->remote_ip)->addr != src_be || pcb->remote_port != src_port) {
      return false;
    }
    auto *c = static_cast<StackUdpConn *>(pcb->recv_arg);
    std::lock_guard<std::mutex> lk(c->mu_);
    if (c->closed_ || c->sink_ == nullptr) return false;
    c->sink_->OnDatagram(payload, len);
    return true;
  }
  return false;
}

Status StackUdpConn::Read(uint8_t *buf, size_t cap, size_t *n) {
  *n = 0;
  std::unique_lock<std::mutex> lk(mu_);
  wait_until_us(cv_, lk, read_deadline_,
                [&] { return closed_ || !rx_.empty() || deadline_passed(read_deadline_); });
  if (closed_) return Status::Err(kErrNetClosed);
  if (rx_.empty()) return Status::Err(kErrTimeout);
  std::vector<uint8_t> d = std::move(rx_.front());
  rx_.pop_front();
  rx_bytes_ -= d.size();
  size_t take = std::min(cap, d.size());
  if (take > 0) std::memcpy(buf, d.data(), take);
  *n = take;
  return Status::Ok();
}

Status StackUdpConn::Write(const uint8_t *buf, size_t len, size_t *n) {
  *n = 0;
  if (len > kStackUdpMaxPayload) return Status::Err(kErrDatagramTooLarge);
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return Status::Err(kErrNetClosed);
    if (deadline_passed(write_deadline_)) return Status::Err(kErrTimeout);
  }
  pbuf *p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(len), PBUF_RAM);
  if (p == nullptr) return Status::Err("write: out of memory");
  if (len > 0) pbuf_take(p, buf, static_cast<u16_t>(len));
  err_t err;
  {
    lwip::CoreLock core;
    err = pcb_ == nullptr ? static_cast<err_t>(ERR_CLSD) : udp_send(pcb_, p);
  }
  pbuf_free(p);
  if (err == ERR_CLSD) return Status::Err(kErrNetClosed);
  if (err != ERR_OK) return Status::Err(std::string("write: ") + lwip::err_text(err));
  *n = len;
  return Status::Ok();
}

bool StackUdpConn::DeliverTo(flowio::DatagramSink *sink) {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_ || sink == nullptr) return false;
  sink_ = sink;
  for (const std::vector<uint8_t> &d : rx_) sink->OnDatagram(d.data(), d.size());
  rx_.clear();
  rx_bytes_ = 0;
  return true;
}

Status StackUdpConn::SetReadDeadline(uint64_t deadline_us) {
  std::lock_guard<std::mutex> lk(mu_);
  read_deadline_ = deadline_us;
  cv_.notify_all();
  return Status::Ok();
}

Status StackUdpConn::SetWriteDeadline(uint64_t deadline_us) {
  std::lock_guard<std::mutex> lk(mu_);
  write_deadline_ = deadline_us;
  return Status::Ok();
}

Status StackUdpConn::Close() {
  lwip::CoreLock core;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return Status::Ok();
    closed_ = true;
    rx_.clear();
    rx_bytes_ = 0;
    cv_.notify_all();
  }
  if (pcb_ != nullptr) {
    udp_remove(pcb_);
    pcb_ = nullptr;
  }
  return Status::Ok();
}

}  // namespace transport
