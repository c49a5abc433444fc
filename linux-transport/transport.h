// One running tunnel: a WireGuard peer towards the service's gateway whose inner side is the
// memory stack, so nothing but this process can send through it. Its one destination is the
// console's tunnel address, and there only TCP 9295 and UDP 9296 and 9297. It lives until
// its deadline (moved by Refresh) or until Close.
//
// Threads: New and Refresh run under the request manager's lock; Open runs on flow workers;
// Alive and Deadline on any thread; Close on any thread, or on the transport's own expiry
// thread ("Vantro Expiry"). The WireGuard device and the memory stack run their own threads.
// Locks: mu_ guards closed_, deadline_, timer_at_, timer_stop_ and flows_. It is held only for
// bookkeeping, and by Refresh while the device is reconfigured; dials and the closing of
// connections happen outside it. Order: mu_ before the device's own locks. closed_ and
// deadline_ change only under mu_ but are atomic, so that Alive, asked around every read and
// wait of a flow, reads them without it.
#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "context.h"
#include "device.h"
#include "internal/flowio/conn.h"
#include "status.h"
#include "vantro_console_ports.h"
#include "vantro_transport.h"

namespace transport {

class MemoryStack;
class NetworkBind;
class StackConn;

inline constexpr Error kErrClosed{StatusCode::kClosed, "transport unavailable"};
inline constexpr Error kErrDestination{StatusCode::kDestination, "destination not authorized"};
inline constexpr Error kErrInvalidConfig{StatusCode::kInvalidConfig, "invalid transport configuration"};
inline constexpr Error kErrInitFailed{StatusCode::kInitFailed, "encrypted transport initialization failed"};

inline constexpr size_t kMaxTransportFlows = 16;  // connections and dials in progress
inline constexpr uint64_t kDialLimitUs = 2000000;
inline constexpr uint64_t kMaxLifetimeUs = 7ull * 24 * 3600 * 1000000;
inline constexpr uint16_t kConsoleSessionPort = VANTRO_CONSOLE_SESSION_PORT;  // TCP
inline constexpr uint16_t kConsoleStreamPort = VANTRO_CONSOLE_STREAM_PORT;    // UDP
inline constexpr uint16_t kConsoleTestPort = VANTRO_CONSOLE_TEST_PORT;        // UDP

using WireKey = std::array<uint8_t, 32>;

// What a transport is built from.
struct TransportConfig {
  WireKey private_key{};  // the client's X25519 private key; not all zero
  WireKey server_key{};   // the gateway's X25519 public key; not all zero
  std::string address;    // our tunnel address: IPv4, private (10/8, 172.16/12, 192.168/16)
  std::string console;    // the console's tunnel address: IPv4, private, not `address`
  Endpoint endpoint;      // the gateway's UDP endpoint: an address and a port other than 0
  int mtu = 0;            // 1280 to 1500
  int keepalive = 0;      // persistent keep-alive in seconds, 0 to 65535 (0: off)
  uint64_t lifetime_us = 0;  // from now to the deadline: above 0, at most 7 days
};

// What the transport needs of its WireGuard device. The real one is ours (wg_device.h);
// tests may plug in another through New's last argument.
class TunnelDevice {
 public:
  virtual ~TunnelDevice() = default;
  virtual Status IpcSet(const std::string &config) = 0;
  virtual Status Up() = 0;
  // Closes the tunnel device and the binding it was given too.
  virtual void Close() = 0;
};
// Neither pointer is owned; both outlive the device.
using DeviceFactory = std::function<std::unique_ptr<TunnelDevice>(TunDevice *tun, Bind *bind)>;

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  // binder is called for every UDP socket before it is bound; New refuses without one.
  // Errors: kErrInvalidConfig, the memory stack's error, kErrInitFailed.
  static Status New(SocketBinder binder, const TransportConfig &config, std::shared_ptr<Transport> *out,
                    DeviceFactory device = {});
  ~Transport();
  Transport(const Transport &) = delete;
  Transport &operator=(const Transport &) = delete;

  // network "tcp" with port 9295, or "udp" with 9296 or 9297, to the console's address only
  // (kErrDestination otherwise). kErrClosed when closed, expired or at 16 flows. The dial
  // gives up after 2 seconds or when the transport closes. The connection stays counted until
  // it is closed.
  Status Open(const std::string &network, const std::string &address, uint16_t port,
              std::unique_ptr<flowio::Conn> *out);
  // A new gateway endpoint and lifetime (above 0, at most 7 days; kErrDestination otherwise).
  Status Refresh(const Endpoint &endpoint, uint64_t lifetime_us);
  bool Alive();
  uint64_t Deadline();  // process clock, microseconds
  // Idempotent: every connection handed out fails from now on, the device is closed.
  void Close();

 private:
  Transport() = default;
  void RunExpiry();  // the expiry thread
  bool expire();     // the deadline passed: closes, true; false when it was moved meanwhile
  bool UsableLocked() const;
  void ForgetFlow(uint64_t id);

  uint32_t console_be_ = 0;
  WireKey server_key_{};
  Context ctx_;
  std::unique_ptr<MemoryStack> stack_;
  std::unique_ptr<NetworkBind> bind_;
  std::unique_ptr<TunnelDevice> device_;
  std::once_flag close_once_;
  std::thread expiry_;

  std::mutex mu_;
  std::condition_variable timer_cv_;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> deadline_{0};  // process clock, microseconds
  uint64_t timer_at_ = 0;   // when the expiry thread runs expire
  bool timer_stop_ = false;
  uint64_t next_flow_ = 0;
  std::map<uint64_t, std::shared_ptr<StackConn>> flows_;  // null while its dial runs
};

// The text configuration of a new device and of a refresh (keys as lower-case hexadecimal).
std::string transport_device_config(const TransportConfig &config);
std::string transport_refresh_config(const WireKey &server_key, const Endpoint &endpoint);

}  // namespace transport
