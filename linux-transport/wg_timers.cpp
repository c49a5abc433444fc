// The WireGuard device's timers: one hook per protocol event, one handler per expiry, and
// the "wg-timers" thread that runs the handlers when their time has come. Time is read from
// the platform clock, so tests can run it by hand. Every hook and handler runs under mu_.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#include "platform/clock.h"
#include "platform/thread.h"
#include "wg_core.h"

namespace transport::wg {
namespace {

int64_t WallNowNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Timer jitter only spreads handshakes out and needs no secrecy: the system's random source
// seeds a small generator once per thread (asking the source for every sent packet cost more
// than the rest of the packet's timer work).
uint32_t JitterRandom() {
  thread_local uint64_t state = 0;
  if (state == 0) {
    uint8_t seed[sizeof state];
    if (RandomBytes(seed, sizeof seed)) std::memcpy(&state, seed, sizeof state);
    if (state == 0) state = platform::clock_now_us() | 1;
  }
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return static_cast<uint32_t>((state * 0x2545F4914F6CDD1Dull) >> 32);
}

}  // namespace

uint64_t Core::JitterUs() const {
  if (cfg_.handshake_jitter_max_us == 0) return 0;
  return JitterRandom() % cfg_.handshake_jitter_max_us;
}

void Core::ArmLocked(Timer *t, uint64_t delay_us) { ArmFromLocked(t, platform::clock_now_us(), delay_us); }

void Core::ArmFromLocked(Timer *t, uint64_t from_us, uint64_t delay_us) {
  t->Arm(from_us, delay_us);
  if (t->at_us < timer_wake_us_) timer_cv_.notify_one();
}

void Core::StopTimersLocked() {
  if (!peer_) return;
  peer_->retransmit_handshake.Stop();
  peer_->send_keepalive.Stop();
  peer_->new_handshake.Stop();
  peer_->zero_key_material.Stop();
  peer_->persistent_keepalive.Stop();
}

// An initiation went out: retry it unless a response arrives in time, counted from the time
// the initiation was made (a clock step taken while it was being sent does not move the retry).
void Core::on_handshake_initiated() {
  ArmFromLocked(&peer_->retransmit_handshake, peer_->last_initiation_us, RetransmitDelayLocked());
}

// How long an initiation waits for its response: the protocol's time, or while no handshake has
// ever completed, the short first-handshake time doubled with every attempt.
uint64_t Core::RetransmitDelayLocked() const {
  const Peer &p = *peer_;
  if (p.last_handshake_us == 0 && cfg_.first_handshake_retry_us > 0) {
    const uint64_t quick = cfg_.first_handshake_retry_us << std::min<uint64_t>(p.handshake_attempts, 16);
    if (quick < cfg_.rekey_timeout_us) return quick;
  }
  return cfg_.rekey_timeout_us + JitterUs();
}

// A response completed the handshake.
void Core::on_handshake_complete() {
  Peer &p = *peer_;
  p.retransmit_handshake.Stop();
  p.handshake_attempts = 0;
  p.sent_last_minute_handshake = false;
  p.last_handshake_us = platform::clock_now_us();
  p.last_handshake_unix_ns = WallNowNs();
}

// New session keys exist: wipe everything if no new handshake follows in time.
void Core::on_session_derived() { ArmLocked(&peer_->zero_key_material, cfg_.zero_key_material_us()); }

// Data went out: expect an answer, else start a new handshake.
void Core::on_data_sent() {
  if (!peer_->new_handshake.armed)
    ArmLocked(&peer_->new_handshake, cfg_.keepalive_timeout_us + cfg_.rekey_timeout_us + JitterUs());
}

// Data came in: answer with a keep-alive unless we send something ourselves.
void Core::on_data_received(uint64_t now_us) {
  if (!peer_->send_keepalive.armed) {
    ArmFromLocked(&peer_->send_keepalive, now_us, cfg_.keepalive_timeout_us);
  } else {
    peer_->need_another_keepalive = true;
  }
}

// Anything authenticated went out: no passive keep-alive is due.
void Core::on_any_authenticated_packet_sent() { peer_->send_keepalive.Stop(); }

// Anything authenticated came in: the peer is alive, no new handshake is needed for it.
void Core::on_any_authenticated_packet_received() { peer_->new_handshake.Stop(); }

// Anything authenticated passed either way: restart the persistent keep-alive.
void Core::on_any_authenticated_packet_traversal(uint64_t now_us) {
  if (peer_->persistent_keepalive_s > 0)
    ArmFromLocked(&peer_->persistent_keepalive, now_us, uint64_t{peer_->persistent_keepalive_s} * 1000000);
}

// After sending: a session that is old or has sent too much is renewed by us, the initiator.
void Core::keep_key_fresh_sending(const Keypair &kp) {
  if (peer_->keypairs.current.get() != &kp) return;
  uint64_t now = platform::clock_now_us();
  if (kp.send_counter.load(std::memory_order_relaxed) > cfg_.rekey_after_messages ||
      (kp.initiator && now - kp.created_us > cfg_.rekey_after_time_us))
    SendInitiationLocked(false);
}

// After receiving: a session close to its reject time gets one last handshake attempt.
void Core::keep_key_fresh_receiving(const Keypair &kp, uint64_t now) {
  if (peer_->keypairs.current.get() != &kp || !kp.initiator || peer_->sent_last_minute_handshake) return;
  if (now - kp.created_us > cfg_.reject_after_time_us - cfg_.keepalive_timeout_us - cfg_.rekey_timeout_us) {
    peer_->sent_last_minute_handshake = true;
    SendInitiationLocked(false);
  }
}

// No response to an initiation: try again, or give up after the attempt time.
void Core::expired_retransmit_handshake() {
  Peer &p = *peer_;
  if (p.handshake_attempts >= cfg_.max_handshake_attempts()) {
    p.send_keepalive.Stop();
    stats_.dropped_staged += p.staged.size();
    p.staged.clear();
    if (!p.zero_key_material.armed) ArmLocked(&p.zero_key_material, cfg_.zero_key_material_us());
    return;
  }
  ++p.handshake_attempts;
  SendInitiationLocked(true);
}

// We sent data and heard nothing back: the session may be dead, renew it.
void Core::expired_new_handshake() { SendInitiationLocked(false); }

// No handshake for three reject times: wipe every key of the peer.
void Core::expired_zero_key_material() { DropKeysLocked(); }

// We received data and sent nothing for a while: tell the peer we are alive.
bool Core::expired_send_keepalive() {
  if (peer_->need_another_keepalive) {
    peer_->need_another_keepalive = false;
    ArmLocked(&peer_->send_keepalive, cfg_.keepalive_timeout_us);
  }
  return true;
}

// The persistent keep-alive interval passed without traffic.
bool Core::expired_persistent_keepalive() { return peer_->persistent_keepalive_s > 0; }

void Core::RoutineTimers() {
  platform::thread_set_current_name("wg-timers");
  std::unique_lock<std::mutex> lk(mu_);
  while (!closed_) {
    uint64_t now = platform::clock_now_us();
    bool keepalive = false;
    if (peer_ && up_) {
      Peer &p = *peer_;
      if (p.retransmit_handshake.Due(now)) { p.retransmit_handshake.Stop(); expired_retransmit_handshake(); }
      if (peer_ && p.new_handshake.Due(now)) { p.new_handshake.Stop(); expired_new_handshake(); }
      if (peer_ && p.zero_key_material.Due(now)) { p.zero_key_material.Stop(); expired_zero_key_material(); }
      if (peer_ && p.send_keepalive.Due(now)) { p.send_keepalive.Stop(); keepalive |= expired_send_keepalive(); }
      if (peer_ && p.persistent_keepalive.Due(now)) {
        p.persistent_keepalive.Stop();
        keepalive |= expired_persistent_keepalive();
      }
    }
    if (keepalive) {
      lk.unlock();
      SendKeepalive();
      lk.lock();
      continue;
    }
    uint64_t next = now + 1'000'000;
    if (peer_ && up_) {
      for (const Timer *t : {&peer_->retransmit_handshake, &peer_->new_handshake, &peer_->zero_key_material,
                             &peer_->send_keepalive, &peer_->persistent_keepalive}) {
        if (t->armed && t->at_us < next) next = t->at_us;
      }
    }
    timer_wake_us_ = next;
    uint64_t wait_ms = next > now ? (next - now + 999) / 1000 : 0;
    timer_cv_.wait_for(lk, std::chrono::milliseconds(platform::clock_wait_slice_ms(wait_ms)));
    timer_wake_us_ = 0;
  }
}

}  // namespace transport::wg
