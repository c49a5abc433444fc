// Our WireGuard device: the initiator side of the protocol towards one peer (the gateway),
// reading plain IP packets from a tunnel device and sending encrypted datagrams through a
// UDP binding. Configured with the text configuration (see wg_uapi.h), brought up and down,
// closed once. Thread-safe: every method may be called from any thread; the device runs its
// own threads ("wg-tun-read", "wg-events", "wg-timers" and one "wg-recv" per UDP socket).
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "device.h"
#include "status.h"
#include "wg_timers.h"

namespace transport {

namespace wg {
class Core;
}

struct WireGuardStats {
  bool has_peer = false;
  std::string peer_public_key;        // 64 lower-case hexadecimal digits
  uint64_t last_handshake_us = 0;     // platform::clock_now_us() of the last handshake; 0 = never
  int64_t last_handshake_unix_ns = 0; // wall-clock time of the same handshake; 0 = never
  uint64_t tx_bytes = 0;              // datagrams sent
  uint64_t rx_bytes = 0;              // authenticated datagrams received
  uint64_t initiations_sent = 0;
  uint64_t handshakes_completed = 0;
  uint64_t cookies_accepted = 0;
  uint64_t keepalives_sent = 0;
  uint64_t keepalives_received = 0;
  uint64_t dropped_replayed = 0;       // counter already seen or older than the window
  uint64_t dropped_source = 0;         // inner source address not allowed for the peer
  uint64_t dropped_expired_key = 0;    // received under a keypair older than the reject time
  uint64_t dropped_unauthenticated = 0;// bad MAC, tag or unknown receiver index
  uint64_t dropped_malformed = 0;      // wrong size, type or inner packet
  uint64_t dropped_no_route = 0;       // outbound to an address outside the allowed prefixes
  uint64_t dropped_staged = 0;         // staged queue full, or given up on the handshake
};

class WireGuardDevice {
 public:
  // Neither pointer is owned; both must outlive the device. Close() closes both.
  WireGuardDevice(TunDevice *tun, Bind *bind, const wg::TimerConfig &timers = wg::TimerConfig());
  ~WireGuardDevice();  // Close()
  WireGuardDevice(const WireGuardDevice &) = delete;
  WireGuardDevice &operator=(const WireGuardDevice &) = delete;

  // Applies a text configuration atomically: on any error nothing is changed.
  Status IpcSet(const std::string &config);
  // Opens the UDP binding and starts receiving; with a persistent keep-alive set, starts the
  // handshake at once. Idempotent.
  Status Up();
  // Closes the binding and forgets the sessions. Idempotent.
  Status Down();
  // Once: down, then closes the tunnel device and the binding and stops every thread.
  void Close();
  WireGuardStats Stats() const;

 private:
  std::unique_ptr<wg::Core> core_;
};

}  // namespace transport
