// The tunnel device of our WireGuard device: a userspace TCP/IP stack with one in-memory link
// instead of an operating-system adapter, so plain packets never leave the process. The
// stack's netif sends its packets into a bounded link queue that Read drains; Write hands
// received packets to the stack, and a plain datagram for one of our connected UDP endpoints
// with a reader straight to that reader, without a copy. It also dials the connections that
// flows use.
//
// Threads: the WireGuard device's workers call Read, Write and NextEvent; flow workers call
// Dial; any thread may Close. The stack's callbacks (output) run under its core lock.
// Locks: the stack's core lock guards netif_ and netif_added_; mu_ guards the link queue, its
// spare buffers, closed_ and up_pending_; read_mu_ lets one Read run at a time and guards the
// packets it hands out. Order: core lock before mu_, read_mu_ before mu_.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "context.h"
#include "device.h"
#include "internal/flowio/wake_batch.h"
#include "lwip_core.h"
#include "stack_conn.h"

namespace transport {

inline constexpr size_t kLinkQueuePackets = 1024;
// Packets one Read hands out at most.
inline constexpr int kLinkReadBatch = 32;
// Buffers of packets read that are kept to be filled again, so that a packet costs no allocation.
inline constexpr size_t kLinkSpareBuffers = 4 * kLinkReadBatch;
inline constexpr Error kErrPacketTooBig{StatusCode::kPacketTooBig, "packet exceeds receive buffer"};

class MemoryStack : public TunDevice {
 public:
  // address_be: our tunnel address in network order, taken with prefix length 32; mtu as
  // configured. Errors: "create memory interface: %s", "memory address: %s".
  static Status Create(uint32_t address_be, int mtu, std::unique_ptr<MemoryStack> *out);
  ~MemoryStack() override;

  int MTU() override { return mtu_; }
  int BatchSize() override { return kLinkReadBatch; }
  bool NextEvent(DeviceEvent *event) override;
  Status Read(std::vector<uint8_t *> &buffers, std::vector<size_t> &capacities, std::vector<size_t> &sizes,
              size_t offset, int *count) override;
  Status Write(const std::vector<const uint8_t *> &buffers, const std::vector<size_t> &sizes, size_t offset,
               int *count) override;
  Status Close() override;

  // network "tcp": a TCP connection to dst_be:port, given up when ctx is cancelled or at
  // deadline_us (0: none). Anything else: a UDP endpoint connected to dst_be:port.
  Status Dial(Context *ctx, uint64_t deadline_us, const std::string &network, uint32_t dst_be, uint16_t port,
              std::unique_ptr<StackConn> *out);

  // The stack's interface number, for raw-API users that must bind to this link.
  uint8_t netif_index() const { return netif_idx_; }
  uint32_t address_be() const { return address_be_; }

 private:
  MemoryStack(uint32_t address_be, int mtu) : address_be_(address_be), mtu_(mtu) {}
  static err_t netif_init(struct netif *nif);
  static err_t netif_output(struct netif *nif, pbuf *p, const ip4_addr_t *dst);
  // Keeps a read packet's buffer for the output to fill again, while fewer than kLinkSpareBuffers wait.
  void RecycleLocked(std::vector<uint8_t> pkt);

  const uint32_t address_be_;
  const int mtu_;
  struct netif netif_ {};     // core lock
  bool netif_added_ = false;  // core lock
  uint8_t netif_idx_ = 0;     // set once at creation

  std::mutex mu_;
  // Two conditions: the device's event thread waits on events_cv_ while its reader waits on
  // link_cv_, so a packet's wake-up never lands on the event thread. Packets sent while a
  // receive batch is handed on wake the reader once, at the batch's end (wake_batch.h).
  std::shared_ptr<flowio::HeldCondition> link_wake_ = std::make_shared<flowio::HeldCondition>();
  std::condition_variable &link_cv_ = link_wake_->cv;
  std::condition_variable events_cv_;
  std::deque<std::vector<uint8_t>> link_;  // outbound packets, at most kLinkQueuePackets
  std::vector<std::vector<uint8_t>> link_spare_;  // buffers of packets read, at most kLinkSpareBuffers

  std::mutex read_mu_;
  std::vector<std::vector<uint8_t>> reading_;  // read_mu_: the packets the running Read hands out
  bool closed_ = false;
  bool up_pending_ = true;  // the "interface up" event not yet taken
};

}  // namespace transport
