// The two plug-in sides of our WireGuard device: the tunnel device (plain IP packets in and
// out) and the UDP binding (encrypted datagrams to and from the gateway). The memory stack
// and the network binding implement them; tests may plug in their own.
// The tunnel device's Read hands out up to BatchSize() packets per call; the binding's Send takes
// any number of datagrams for one endpoint.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "status.h"

namespace transport {

enum class DeviceEvent { Up, Down, MtuUpdate };

class TunDevice {
 public:
  virtual ~TunDevice() = default;
  virtual int MTU() = 0;
  virtual int BatchSize() = 0;
  // Blocks for the next device event; false once the device is closed.
  virtual bool NextEvent(DeviceEvent *event) = 0;
  // Waits for the next outbound IP packet and copies it to buffers[0] + offset, and the packets
  // queued behind it to the following buffers, as far as the buffers and the device's batch go;
  // sizes[i] gets each one's length, *count their number (at least 1).
  virtual Status Read(std::vector<uint8_t *> &buffers, std::vector<size_t> &capacities,
                      std::vector<size_t> &sizes, size_t offset, int *count) = 0;
  // Hands each buffer's bytes from offset on to the stack as one received packet;
  // *count gets the number of buffers.
  virtual Status Write(const std::vector<const uint8_t *> &buffers, const std::vector<size_t> &sizes,
                       size_t offset, int *count) = 0;
  virtual Status Close() = 0;
};

// A UDP peer address (IPv4 or IPv6).
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;

  bool is_v6() const { return addr.ss_family == AF_INET6; }
  std::string DstText() const;  // "1.2.3.4:51820" or "[::1]:51820"
};

// Reads one datagram into buf (capacity cap); *size gets its length, *from the sender.
using ReceiveFunc = std::function<Status(uint8_t *buf, size_t cap, size_t *size, Endpoint *from)>;

// Called for each socket before it is bound; network is "udp4" or "udp6". An error fails that socket.
using SocketBinder = std::function<Status(const std::string &network, int fd)>;

class Bind {
 public:
  virtual ~Bind() = default;
  // Opens the sockets; *actual_port gets the port bound (port 0: the system's choice).
  virtual Status Open(uint16_t port, std::vector<ReceiveFunc> *receivers, uint16_t *actual_port) = 0;
  virtual Status Close() = 0;
  virtual Status SetMark(uint32_t mark) = 0;
  virtual int BatchSize() = 0;
  virtual Status ParseEndpoint(const std::string &text, Endpoint *out) = 0;
  virtual Status Send(const std::vector<const uint8_t *> &buffers, const std::vector<size_t> &sizes,
                      const Endpoint &to) = 0;
};

}  // namespace transport
