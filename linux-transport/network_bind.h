// The UDP binding of our WireGuard device: one IPv4 and one IPv6 socket on the same port,
// towards the gateway, with the socket hook applied to each before it is bound.
// The family the gateway endpoint needs is required; the other is opened when the machine
// has it, so a machine without IPv6 still reaches an IPv4 gateway. A batch of datagrams goes out
// in runs of equal size, each run in one segmented send where the kernel offers it.
//
// Threads: the WireGuard device opens, closes and sends from its own threads and runs the
// receive functions on its receive workers, concurrently. mu_ guards only the socket table;
// no lock is held while a datagram is sent or received. A receive function keeps its socket
// alive (shared ownership), so a closed socket's descriptor is never reused under it.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "device.h"

namespace transport {

inline constexpr int kBindSocketBuffer = 1048576;
// Datagrams of one burst whose readers' wakes a receive holds at most before it wakes them.
inline constexpr unsigned kReceiveHeldMax = 32;
// Datagrams one receive system call takes at most.
inline constexpr unsigned kReceiveBatchMax = 8;
inline constexpr Error kErrBindUnavailable{StatusCode::kBindUnavailable, "authorized network socket unavailable"};
inline constexpr Error kErrMarks{StatusCode::kMarks, "marks unsupported"};

class NetworkBind : public Bind {
 public:
  // required_family: AF_INET or AF_INET6 for the family the gateway endpoint needs (the
  // other one optional), AF_UNSPEC when both are required.
  NetworkBind(SocketBinder binder, int required_family);
  ~NetworkBind() override;

  Status Open(uint16_t port, std::vector<ReceiveFunc> *receivers, uint16_t *actual_port) override;
  Status Close() override;
  Status SetMark(uint32_t mark) override;
  int BatchSize() override { return 1; }
  Status ParseEndpoint(const std::string &text, Endpoint *out) override;
  Status Send(const std::vector<const uint8_t *> &buffers, const std::vector<size_t> &sizes,
              const Endpoint &to) override;

  struct Socket;  // one bound UDP socket (network_bind.cpp)

 private:
  Status open_one(bool v6, uint16_t port, std::shared_ptr<Socket> *out, uint16_t *bound_port);

  const SocketBinder binder_;
  const int required_family_;
  std::mutex mu_;                // guards v4_ and v6_
  std::shared_ptr<Socket> v4_;   // null while closed
  std::shared_ptr<Socket> v6_;
};

// "a.b.c.d:port" or "[v6]:port", without name resolution.
Status parse_endpoint(const std::string &text, Endpoint *out);

}  // namespace transport
