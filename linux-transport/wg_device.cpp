// Life cycle and configuration of the WireGuard device. Up, Down, Close and IpcSet run on the
// caller's thread; "wg-events" follows the tunnel device's events.
#include <ctime>

#include "platform/clock.h"
#include "platform/thread.h"
#include "wg_core.h"

namespace transport {

// Forwards the public device calls to a Core, which owns the threads, the single peer and its
// keys. The constructor starts the tunnel reader, event and timer threads; receive threads run
// just between Up and Down or Close. life_mu_ serializes Up, Down, IpcSet and the session teardown
// in Close, while mu_ guards the state for short stretches and is taken second. Functions ending
// in Locked expect mu_ to be held.
WireGuardDevice::WireGuardDevice(TunDevice *tun, Bind *bind, const wg::TimerConfig &timers)
    : core_(std::make_unique<wg::Core>(tun, bind, timers)) {}

WireGuardDevice::~WireGuardDevice() { core_->Close(); }

Status WireGuardDevice::IpcSet(const std::string &config) { return core_->IpcSet(config); }
Status WireGuardDevice::Up() { return core_->Up(); }
Status WireGuardDevice::Down() { return core_->Down(); }
void WireGuardDevice::Close() { core_->Close(); }
WireGuardStats WireGuardDevice::Stats() const { return core_->Stats(); }

}  // namespace transport

namespace transport::wg {

Core::Core(TunDevice *tun, Bind *bind, const TimerConfig &timers) : tun_(tun), bind_(bind), cfg_(timers) {
  int mtu = tun_->MTU();
  if (mtu > 0) mtu_ = mtu;
  tun_reader_ = std::thread([this] { RoutineReadFromTun(); });
  events_ = std::thread([this] { RoutineEvents(); });
  timers_ = std::thread([this] { RoutineTimers(); });
}

Core::~Core() { Close(); }

// Ends when NextEvent returns false; Close closes the tunnel device and then waits for that.
void Core::RoutineEvents() {
  platform::thread_set_current_name("wg-events");
  DeviceEvent ev;
  while (tun_->NextEvent(&ev)) {
    if (ev == DeviceEvent::Up) {
      Up();
    } else if (ev == DeviceEvent::Down) {
      Down();
    } else if (ev == DeviceEvent::MtuUpdate) {
      int mtu = tun_->MTU();
      if (mtu > 0) mtu_ = mtu;
    }
  }
}

Status Core::Up() {
  std::lock_guard<std::mutex> life(life_mu_);
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_ || close_started_) return Status::Err(kErrFileClosed);
    if (up_) return Status::Ok();
  }
  std::vector<ReceiveFunc> fns;
  uint16_t port = 0;
  // mu_ is free while the binding opens, but life_mu_ still keeps out a second Up or a Down. On
  // failure up_ is still false, so Up can be tried again.
  Status st = bind_->Open(0, &fns, &port);
  if (!st.ok()) return st;
  bool keepalive = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    up_ = true;
    keepalive = peer_ && peer_->persistent_keepalive_s > 0;
  }
  // Each thread gets its own copy of the function, because fns is gone once Up returns.
  for (ReceiveFunc &fn : fns) receivers_.emplace_back([this, fn] { RoutineReceive(fn); });
  if (keepalive) SendKeepalive();
  return Status::Ok();
}

// Joins the receive threads with life_mu_ held, so RoutineReceive must not call Up, Down, IpcSet
// or Close: both sides would wait forever.
Status Core::Down() {
  std::lock_guard<std::mutex> life(life_mu_);
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!up_) return Status::Ok();
    up_ = false;
    ClearSessionLocked();
  }
  // mu_ is released by now, so a receiver waiting for it can finish.
  bind_->Close();
  for (std::thread &t : receivers_) t.join();
  receivers_.clear();
  return Status::Ok();
}

// The first call does the work; a later one, such as the destructor's, returns at once. It joins
// the device's own threads, so none of them may call it.
void Core::Close() {
  {
    std::lock_guard<std::mutex> life(life_mu_);
    if (close_started_) return;
    close_started_ = true;
  }
  {
    // Down without the close guard: Up refuses from now on.
    std::unique_lock<std::mutex> life(life_mu_);
    std::unique_lock<std::mutex> lk(mu_);
    bool was_up = up_;
    up_ = false;
    closed_ = true;
    ClearSessionLocked();
    RemovePeerLocked();
    lk.unlock();
    timer_cv_.notify_all();
    if (was_up || !receivers_.empty()) bind_->Close();
    for (std::thread &t : receivers_) t.join();
    receivers_.clear();
  }
  // life_mu_ must be free here: RoutineEvents may be waiting for it in Up or Down, and joining it
  // would then never return. Such an Up gets kErrFileClosed, and such a Down finds up_ false.
  tun_->Close();
  // If the device was up, this is the second Close on the binding, so a Bind has to accept
  // repeats.
  bind_->Close();
  if (tun_reader_.joinable()) tun_reader_.join();
  if (events_.joinable()) events_.join();
  if (timers_.joinable()) timers_.join();
  std::lock_guard<std::mutex> lk(mu_);
  Wipe(identity_private_);
  has_identity_ = false;
}

WireGuardStats Core::Stats() const {
  std::lock_guard<std::mutex> lk(mu_);
  WireGuardStats s = stats_;
  s.has_peer = peer_ != nullptr;
  if (peer_) {
    s.peer_public_key = HexKey(peer_->keys.remote_public);
    s.last_handshake_us = peer_->last_handshake_us;
    s.last_handshake_unix_ns = peer_->last_handshake_unix_ns;
  }
  return s;
}

Status Core::IpcSet(const std::string &text) {
  std::lock_guard<std::mutex> life(life_mu_);
  DeviceConfig cfg;
  Status st = ParseConfig(
      text, [this](const std::string &t, Endpoint *ep) { return bind_->ParseEndpoint(t, ep); }, &cfg);
  if (!st.ok()) return st;
  bool keepalive = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_ || close_started_) return Status::Err(kErrFileClosed);
    st = ApplyLocked(cfg, &keepalive);
  }
  if (st.ok() && keepalive) SendKeepalive();
  return st;
}

Status Core::ApplyLocked(const DeviceConfig &cfg, bool *want_keepalive) {
  // Everything is checked before anything changes.
  Key new_private = has_identity_ ? identity_private_ : Key{};
  Key new_public = identity_public_;
  bool identity = has_identity_;
  if (cfg.private_key) {
    new_private = *cfg.private_key;
    if (!X25519Public(new_private, &new_public)) {
      Wipe(new_private);
      return Status::Err("invalid value: private_key");
    }
    identity = true;
  }
  if (cfg.peers.size() > 1) {
    for (const PeerConfig &p : cfg.peers) {
      if (p.public_key != cfg.peers[0].public_key) {
        Wipe(new_private);
        return Status::Err("only one peer is supported");
      }
    }
  }
  const PeerConfig *pc = cfg.peers.empty() ? nullptr : &cfg.peers[0];
  bool keep_peer = peer_ && !cfg.replace_peers;
  // Without replace_peers the configured peer can be updated but not swapped for another key.
  if (pc && keep_peer && pc->public_key != peer_->keys.remote_public) {
    Wipe(new_private);
    return Status::Err("only one peer is supported");
  }
  // A config that names no peer still needs the kept peer's key, since a new private key changes
  // the static-static secret too.
  Key remote = pc ? pc->public_key : (keep_peer ? peer_->keys.remote_public : Key{});
  bool have_remote = pc != nullptr || keep_peer;
  Key ss{};
  bool ss_ok = false;
  if (identity && have_remote) {
    if (EqualConstTime(remote.data(), new_public.data(), kKeyLen)) {
      Wipe(new_private);
      return Status::Err("invalid value: public_key equals the device's own key");
    }
    ss_ok = X25519(new_private, remote, &ss);
    if (!ss_ok) {
      Wipe(new_private);
      return Status::Err("invalid value: public_key");
    }
  }

  // Apply.
  bool identity_changed = cfg.private_key && (!has_identity_ || identity_private_ != new_private);
  if (cfg.private_key) {
    identity_private_ = new_private;
    identity_public_ = new_public;
    has_identity_ = true;
    checker_.Init(identity_public_);
  }
  Wipe(new_private);
  if (!keep_peer) RemovePeerLocked();
  // Read after the removal, so a replaced peer counts as 0. On an up device, going from 0 to 25
  // asks for a keep-alive at once and going from 25 to 30 does not.
  uint16_t old_keepalive = peer_ ? peer_->persistent_keepalive_s : 0;
  if (have_remote && !peer_) {
    peer_ = std::make_unique<Peer>();
    peer_->keys.remote_public = remote;
    peer_->cookies.Init(remote);
  }
  if (peer_) {
    // The sessions belong to the old identity. Setting the same private key again leaves them
    // running.
    if (identity_changed) ClearSessionLocked();
    peer_->keys.local_private = identity_private_;
    peer_->keys.local_public = identity_public_;
    peer_->keys.static_static = ss;
    // Stays false until both an identity and a peer are known, whichever is configured first.
    peer_->keys_ready = ss_ok;
  }
  Wipe(ss);
  if (pc) {
    if (pc->endpoint) {
      peer_->endpoint = *pc->endpoint;
      peer_->has_endpoint = true;
    }
    for (const Prefix &p : pc->allowed_ips) peer_->allowed_ips.Insert(p);
    if (pc->persistent_keepalive) peer_->persistent_keepalive_s = *pc->persistent_keepalive;
  }
  *want_keepalive = peer_ && up_ && old_keepalive == 0 && peer_->persistent_keepalive_s > 0;
  return Status::Ok();
}

// Forgets the handshake, the keypairs, staged packets and timers; the configuration stays.
void Core::ClearSessionLocked() {
  if (!peer_) return;
  Peer &p = *peer_;
  DropKeysLocked();
  p.staged.clear();
  StopTimersLocked();
  p.handshake_attempts = 0;
  p.has_sent_initiation = false;
  p.sent_last_minute_handshake = false;
  p.need_another_keepalive = false;
}

// Wipes the handshake and both keypairs and frees their indices.
void Core::DropKeysLocked() {
  Peer &p = *peer_;
  // The index is given back before Clear zeroes it. After ConsumeResponse the state is Zeroed,
  // because the index has passed to the new session.
  if (p.handshake.state != Handshake::State::Zeroed) index_.Remove(p.handshake.local_index);
  p.handshake.Clear();
  if (p.keypairs.current) index_.Remove(p.keypairs.current->local_index);
  if (p.keypairs.previous) index_.Remove(p.keypairs.previous->local_index);
  // A thread still holding a copy from Find keeps the keypair alive; its keys are wiped when the
  // last copy goes.
  p.keypairs.current.reset();
  p.keypairs.previous.reset();
}

void Core::RemovePeerLocked() {
  ClearSessionLocked();
  peer_.reset();
  index_.Clear();
}

}  // namespace transport::wg
