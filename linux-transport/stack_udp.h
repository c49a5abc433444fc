// A connected UDP endpoint of the memory stack over the stack's raw API. Callers' threads
// call Read/Write/Close; the stack's receive callback queues datagrams up to the receive
// buffer and wakes readers. Datagrams that arrive while the buffer is full are dropped, as a
// kernel socket drops them. Once a sink is given (DeliverTo), the callback hands every
// datagram to it instead, on the stack's receiving thread, and Read waits only for Close.
//
// Locks: the stack's core lock guards pcb_ and the stack calls; mu_ guards every other field.
// Order: core lock before mu_.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "lwip_core.h"
#include "stack_conn.h"

namespace transport {

inline constexpr size_t kStackUdpBufferBytes = 1048576;
// The largest payload one IPv4 datagram can carry (65 535 minus the IP and UDP headers).
inline constexpr size_t kStackUdpMaxPayload = 65535 - 20 - 8;
inline constexpr Error kErrUdpEndpoint{StatusCode::kUdpEndpoint, "UDP endpoint unavailable"};
inline constexpr Error kErrUdpConnect{StatusCode::kUdpConnect, "UDP connect unavailable"};
inline constexpr Error kErrDatagramTooLarge{StatusCode::kDatagramTooLarge, "datagram exceeds the IPv4 size limit"};

class StackUdpConn : public StackConn {
 public:
  // A UDP endpoint on the netif of index netif_idx, bound to local_be and connected to
  // dst_be:port (network order).
  static Status Dial(uint8_t netif_idx, uint32_t local_be, uint32_t dst_be, uint16_t port,
                     std::unique_ptr<StackConn> *out);
  ~StackUdpConn() override;

  bool IsDatagram() const override { return true; }
  Status Read(uint8_t *buf, size_t cap, size_t *n) override;
  Status Write(const uint8_t *buf, size_t len, size_t *n) override;
  Status SetReadDeadline(uint64_t deadline_us) override;
  Status SetWriteDeadline(uint64_t deadline_us) override;
  Status Close() override;
  bool DeliverTo(flowio::DatagramSink *sink) override;

  // Under the core lock. A UDP payload that came in on the netif of index netif_idx, from
  // src_be:src_port to dst_be:dst_port (addresses in network order, ports in host order), is
  // handed straight to the sink of the endpoint the stack's own UDP input would pick for it:
  // true. False, with nothing done, when that choice is not plainly one of ours or the
  // endpoint has no sink; the caller then gives the packet to the stack.
  static bool DeliverDirect(uint8_t netif_idx, uint32_t src_be, uint16_t src_port, uint32_t dst_be,
                            uint16_t dst_port, const uint8_t *payload, size_t len);

 private:
  StackUdpConn() = default;
  static void on_recv(void *arg, udp_pcb *pcb, pbuf *p, const ip_addr_t *addr, u16_t port);

  udp_pcb *pcb_ = nullptr;  // core lock

  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::deque<std::vector<uint8_t>> rx_;  // received datagrams
  size_t rx_bytes_ = 0;                  // payload bytes in rx_, at most kStackUdpBufferBytes
  flowio::DatagramSink *sink_ = nullptr;  // once set, datagrams go there and rx_ stays empty
  std::vector<uint8_t> gather_;          // a chained datagram made contiguous for the sink
  uint64_t read_deadline_ = 0;
  uint64_t write_deadline_ = 0;
};

}  // namespace transport
