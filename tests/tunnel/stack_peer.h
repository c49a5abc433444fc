// Test fixture: two memory stacks wired back to back by pump threads (what one sends out is
// written into the other), with echo servers for TCP and UDP on the second stack, written on
// the stack's raw API. The first stack plays our side, the second the console.
#pragma once
#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/flowio/wake_batch.h"
#include "lwip_core.h"
#include "memory_stack.h"

namespace tunnel_test {

inline uint32_t ip4(const char *text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// One direction of the wire: reads packets from `from` and writes them into `to` until
// `from` is closed. While `drop` is set packets are discarded. A pump that holds wakes writes
// each packet as a receive batch of one would be handed on: wakes held, then released.
class Pump {
 public:
  Pump(transport::MemoryStack *from, transport::MemoryStack *to, bool hold_wakes = false)
      : from_(from), to_(to), hold_wakes_(hold_wakes) {
    thread_ = std::thread([this] { run(); });
  }
  ~Pump() { thread_.join(); }
  std::atomic<bool> drop{false};
  std::atomic<int> dropped{0};  // packets lost to `drop`

 private:
  void run() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      std::vector<uint8_t *> bufs{buf.data()};
      std::vector<size_t> caps{buf.size()}, sizes{0};
      int count = 0;
      if (!from_->Read(bufs, caps, sizes, 0, &count).ok()) return;
      if (drop.load()) {
        ++dropped;
        continue;
      }
      std::vector<const uint8_t *> in{buf.data()};
      std::vector<size_t> in_sizes{sizes[0]};
      if (hold_wakes_) transport::flowio::hold_wakes();
      to_->Write(in, in_sizes, 0, &count);
      if (hold_wakes_) transport::flowio::release_wakes();
    }
  }
  transport::MemoryStack *from_;
  transport::MemoryStack *to_;
  const bool hold_wakes_;
  std::thread thread_;
};

// TCP echo on the raw API: everything received is written back; a FIN is answered with a
// FIN once the echo has gone out.
class TcpEcho {
 public:
  // farewell: instead of echoing, send these bytes on accept and close at once.
  TcpEcho(transport::MemoryStack *stack, uint16_t port, std::string farewell = {}) : farewell_(std::move(farewell)) {
    transport::lwip::CoreLock core;
    tcp_pcb *pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
    tcp_bind_netif(pcb, netif_get_by_index(stack->netif_index()));
    ip_addr_t addr = IPADDR4_INIT(stack->address_be());
    // Earlier tests leave connections of this port in TIME-WAIT.
    ip_set_option(pcb, SOF_REUSEADDR);
    if (tcp_bind(pcb, &addr, port) != ERR_OK) abort();
    listener_ = tcp_listen(pcb);
    tcp_arg(listener_, this);
    tcp_accept(listener_, on_accept);
  }
  ~TcpEcho() {
    transport::lwip::CoreLock core;
    tcp_close(listener_);
    for (Conn *c : conns_) {
      tcp_arg(c->pcb, nullptr);
      tcp_abort(c->pcb);
      delete c;
    }
  }

 private:
  struct Conn {
    TcpEcho *owner;
    tcp_pcb *pcb;
    std::string pending;
    bool fin = false;
  };
  static err_t on_accept(void *arg, tcp_pcb *pcb, err_t err) {
    if (err != ERR_OK || pcb == nullptr) return ERR_VAL;
    auto *self = static_cast<TcpEcho *>(arg);
    if (!self->farewell_.empty()) {
      tcp_write(pcb, self->farewell_.data(), static_cast<u16_t>(self->farewell_.size()), TCP_WRITE_FLAG_COPY);
      if (tcp_close(pcb) != ERR_OK) {
        tcp_abort(pcb);
        return ERR_ABRT;
      }
      return ERR_OK;
    }
    auto *c = new Conn{self, pcb, {}, false};
    self->conns_.insert(c);
    tcp_arg(pcb, c);
    tcp_nagle_disable(pcb);
    tcp_recv(pcb, on_recv);
    tcp_sent(pcb, [](void *a, tcp_pcb *, u16_t) -> err_t { return a ? flush(static_cast<Conn *>(a)) : static_cast<err_t>(ERR_OK); });
    tcp_err(pcb, [](void *a, err_t) {
      if (a == nullptr) return;
      auto *c = static_cast<Conn *>(a);
      c->owner->conns_.erase(c);
      delete c;
    });
    return ERR_OK;
  }
  static err_t on_recv(void *arg, tcp_pcb *, pbuf *p, err_t) {
    auto *c = static_cast<Conn *>(arg);
    if (c == nullptr) {
      if (p) pbuf_free(p);
      return ERR_OK;
    }
    if (p == nullptr) {
      c->fin = true;
    } else {
      std::string d(p->tot_len, '\0');
      pbuf_copy_partial(p, d.data(), p->tot_len, 0);
      c->pending += d;
      pbuf_free(p);
    }
    return flush(c);
  }
  // Writes what fits, opens the window for it; closes after the FIN once all is out.
  static err_t flush(Conn *c) {
    size_t done = 0;
    while (done < c->pending.size()) {
      size_t n = std::min<size_t>({tcp_sndbuf(c->pcb), c->pending.size() - done, 0xFFFF});
      if (n == 0 || tcp_write(c->pcb, c->pending.data() + done, static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY) != ERR_OK)
        break;
      done += n;
    }
    c->pending.erase(0, done);
    for (size_t left = done; left > 0;) {
      u16_t step = static_cast<u16_t>(std::min<size_t>(left, 0xFFFF));
      tcp_recved(c->pcb, step);
      left -= step;
    }
    tcp_output(c->pcb);
    if (c->fin && c->pending.empty()) {
      tcp_pcb *pcb = c->pcb;
      tcp_arg(pcb, nullptr);
      c->owner->conns_.erase(c);
      delete c;
      if (tcp_close(pcb) != ERR_OK) {
        tcp_abort(pcb);
        return ERR_ABRT;
      }
    }
    return ERR_OK;
  }
  const std::string farewell_;
  tcp_pcb *listener_ = nullptr;
  std::set<Conn *> conns_;  // core lock
};

// UDP echo on the raw API.
class UdpEcho {
 public:
  UdpEcho(transport::MemoryStack *stack, uint16_t port) {
    transport::lwip::CoreLock core;
    pcb_ = udp_new_ip_type(IPADDR_TYPE_V4);
    udp_bind_netif(pcb_, netif_get_by_index(stack->netif_index()));
    ip_addr_t addr = IPADDR4_INIT(stack->address_be());
    udp_bind(pcb_, &addr, port);
    udp_recv(pcb_, on_recv, this);
  }
  ~UdpEcho() {
    transport::lwip::CoreLock core;
    udp_remove(pcb_);
  }
  std::atomic<int> received{0};

 private:
  static void on_recv(void *arg, udp_pcb *pcb, pbuf *p, const ip_addr_t *addr, u16_t port) {
    auto *self = static_cast<UdpEcho *>(arg);
    self->received.fetch_add(1);
    ip_addr_t to;
    ip_addr_copy(to, *addr);
    pbuf *out = pbuf_alloc(PBUF_TRANSPORT, p->tot_len, PBUF_RAM);
    if (out != nullptr) {
      pbuf_copy(out, p);
      udp_sendto(pcb, out, &to, port);
      pbuf_free(out);
    }
    pbuf_free(p);
  }
  udp_pcb *pcb_ = nullptr;
};

// Our stack (10.77.0.2) and the console's (10.77.0.3), wired together.
struct StackPair {
  static constexpr const char *kOurs = "10.77.0.2";
  static constexpr const char *kConsole = "10.77.0.3";
  explicit StackPair(int mtu = 1420, const char *ours = kOurs, const char *console = kConsole,
                     bool hold_wakes = false) {
    transport::MemoryStack::Create(ip4(ours), mtu, &a);
    transport::MemoryStack::Create(ip4(console), mtu, &b);
    out = std::make_unique<Pump>(a.get(), b.get(), hold_wakes);
    in = std::make_unique<Pump>(b.get(), a.get(), hold_wakes);
  }
  ~StackPair() {
    a->Close();
    b->Close();
    out.reset();
    in.reset();
  }
  std::unique_ptr<transport::MemoryStack> a, b;
  std::unique_ptr<Pump> out, in;
};

}  // namespace tunnel_test
