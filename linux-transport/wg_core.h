// The inside of the WireGuard device: the peer's state and the device's threads. Its methods
// are split by concern: wg_device.cpp (life cycle and configuration), wg_send.cpp (plain
// packets out, handshake initiations), wg_receive.cpp (datagrams in), wg_timers.cpp (timer
// hooks and expiries).
//
// Locks, in the order they are taken:
//   life_mu_  serialises Up, Down, Close and IpcSet (the binding is opened and closed under it).
//   mu_       guards identity_, checker_, peer_ (all of it), index_, up_, closed_, stats_ and the
//             timer thread's wake-up time; timer_cv_ waits on it.
//   Keypair::replay_mu  guards one keypair's replay window; taken alone.
// No thread holds mu_ while it waits for the tunnel device or for a datagram, or while it
// encrypts or decrypts transport data; handshake messages are sent under mu_.
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "device.h"
#include "wg_allowed_ips.h"
#include "wg_cookie.h"
#include "wg_device.h"
#include "wg_index_table.h"
#include "wg_keypair.h"
#include "wg_noise.h"
#include "wg_timers.h"
#include "wg_uapi.h"

namespace transport::wg {

struct Peer {
  StaticKeys keys;  // local_* copied from the device identity, remote_public, static_static
  bool keys_ready = false;
  Endpoint endpoint;
  bool has_endpoint = false;
  AllowedIps allowed_ips;
  uint16_t persistent_keepalive_s = 0;
  Handshake handshake;
  Keypairs keypairs;
  CookieGenerator cookies;
  std::deque<std::vector<uint8_t>> staged;  // plain packets waiting for a session

  Timer retransmit_handshake, send_keepalive, new_handshake, zero_key_material, persistent_keepalive;
  bool need_another_keepalive = false;
  uint64_t handshake_attempts = 0;
  bool has_sent_initiation = false;
  uint64_t last_initiation_us = 0;
  bool sent_last_minute_handshake = false;
  uint64_t last_handshake_us = 0;
  int64_t last_handshake_unix_ns = 0;
};

class Core {
 public:
  Core(TunDevice *tun, Bind *bind, const TimerConfig &timers);
  ~Core();

  Status IpcSet(const std::string &text);
  Status Up();
  Status Down();
  void Close();
  WireGuardStats Stats() const;

 private:
  // wg_device.cpp
  void RoutineEvents();
  Status ApplyLocked(const DeviceConfig &cfg, bool *want_keepalive);
  void ClearSessionLocked();
  void DropKeysLocked();
  void RemovePeerLocked();

  // wg_send.cpp
  void RoutineReadFromTun();
  // buf holds the plain packet at transport_data::kData, len bytes; cap is buf's size.
  void SendPlain(uint8_t *buf, size_t cap, size_t len);
  // The same for a batch of packets to the peer, bufs[i] holding lens[i] bytes, each buffer cap long.
  void SendPlain(std::span<uint8_t *const> bufs, size_t cap, std::span<const size_t> lens);
  void SendKeepalive();
  void FlushStaged();
  void StageLocked(const uint8_t *pkt, size_t len);
  void SendInitiationLocked(bool is_retry);
  void SendLocked(const uint8_t *msg, size_t len);
  bool KeypairUsableLocked(const Keypair &kp, uint64_t now) const;

  // wg_receive.cpp
  void RoutineReceive(ReceiveFunc fn);
  void HandleDatagram(uint8_t *buf, size_t len, const Endpoint &from);
  void HandleResponse(const WireIn &in);
  void HandleCookieReply(const WireIn &in);
  void HandleTransport(uint8_t *buf, size_t len);

  // wg_timers.cpp: hooks, each called under mu_ when its event happens.
  void on_handshake_initiated();            // an initiation went out
  void on_handshake_complete();             // a response was consumed
  void on_session_derived();                // new session keys exist
  void on_data_sent();                      // a non-empty transport packet went out
  void on_data_received(uint64_t now_us);   // a non-empty transport packet came in
  void on_any_authenticated_packet_sent();
  void on_any_authenticated_packet_received();
  void on_any_authenticated_packet_traversal(uint64_t now_us);
  void keep_key_fresh_sending(const Keypair &kp);
  void keep_key_fresh_receiving(const Keypair &kp, uint64_t now_us);
  void StopTimersLocked();
  // Expiry handlers; true when a keep-alive must be sent (after mu_ is released).
  void expired_retransmit_handshake();
  uint64_t RetransmitDelayLocked() const;
  void expired_new_handshake();
  void expired_zero_key_material();
  bool expired_send_keepalive();
  bool expired_persistent_keepalive();
  void RoutineTimers();
  void ArmLocked(Timer *t, uint64_t delay_us);  // from now
  void ArmFromLocked(Timer *t, uint64_t from_us, uint64_t delay_us);
  uint64_t JitterUs() const;

  TunDevice *const tun_;
  Bind *const bind_;
  const TimerConfig cfg_;
  std::atomic<int> mtu_{1420};

  std::mutex life_mu_;
  std::vector<std::thread> receivers_;  // guarded by life_mu_
  bool close_started_ = false;          // guarded by life_mu_

  mutable std::mutex mu_;
  std::condition_variable timer_cv_;
  uint64_t timer_wake_us_ = 0;
  bool has_identity_ = false;
  Key identity_private_{};
  Key identity_public_{};
  CookieChecker checker_;
  std::unique_ptr<Peer> peer_;
  IndexTable index_;
  bool up_ = false;
  bool closed_ = false;
  WireGuardStats stats_;

  std::thread tun_reader_, events_, timers_;
};

}  // namespace transport::wg
