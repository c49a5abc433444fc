// A TCP connection of the memory stack over the stack's raw API. Our callers' threads call
// Read/Write/Close; the stack's callbacks (on its "tcpip" thread or on a thread that feeds it
// packets) fill the receive queue and wake them.
//
// Locks: the stack's core lock guards pcb_ and the stack calls; mu_ guards every other field.
// Order: core lock before mu_. Callbacks run with the core lock held and take mu_.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "context.h"
#include "internal/flowio/wake_batch.h"
#include "lwip_core.h"
#include "stack_conn.h"

namespace transport {

class StackTcpConn : public StackConn {
 public:
  // Connects from local_be (network order) on the netif of index netif_idx to
  // dst_be:port. Gives up when ctx is cancelled (may be null) or at deadline_us (0: none).
  static Status Dial(uint8_t netif_idx, uint32_t local_be, uint32_t dst_be, uint16_t port, Context *ctx,
                     uint64_t deadline_us, std::unique_ptr<StackConn> *out);
  ~StackTcpConn() override;

  bool IsDatagram() const override { return false; }
  Status Read(uint8_t *buf, size_t cap, size_t *n) override;
  Status Write(const uint8_t *buf, size_t len, size_t *n) override;
  Status SetReadDeadline(uint64_t deadline_us) override;
  Status SetWriteDeadline(uint64_t deadline_us) override;
  Status Close() override;

 private:
  StackTcpConn() = default;
  static err_t on_connected(void *arg, tcp_pcb *pcb, err_t err);
  static err_t on_recv(void *arg, tcp_pcb *pcb, pbuf *p, err_t err);
  static err_t on_sent(void *arg, tcp_pcb *pcb, u16_t len);
  static err_t on_syn_poll(void *arg, tcp_pcb *pcb);
  static void on_error(void *arg, err_t err);
  void detach_locked();  // core lock held: forgets the pcb's callbacks and closes it

  tcp_pcb *pcb_ = nullptr;  // core lock

  std::mutex mu_;
  // Callers wait on cv_; the stack's callbacks wake them through wake_, at the end of the
  // receive batch when the feeding thread holds one (wake_batch.h).
  std::shared_ptr<flowio::HeldCondition> wake_ = std::make_shared<flowio::HeldCondition>();
  std::condition_variable &cv_ = wake_->cv;
  bool connected_ = false;
  bool closed_ = false;
  bool eof_ = false;
  Status failure_;                        // the stack ended the connection (reset, abort)
  std::deque<std::vector<uint8_t>> rx_;   // received, unread chunks
  size_t rx_front_off_ = 0;               // bytes of rx_.front() already read
  uint64_t sent_events_ = 0;              // grows when the peer acknowledges data
  size_t read_unreturned_ = 0;            // read, not yet given back to the receive window
  uint64_t read_deadline_ = 0;
  uint64_t write_deadline_ = 0;
};

}  // namespace transport
