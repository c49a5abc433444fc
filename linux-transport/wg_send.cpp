// Outbound side of the WireGuard device: plain packets from the tunnel device are routed to
// the peer by their destination, staged while no session exists, padded, encrypted and sent;
// handshake initiations leave from here too. "wg-tun-read" runs RoutineReadFromTun; the
// timer and receive threads send keep-alives and initiations through the same functions.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "platform/clock.h"
#include "platform/thread.h"
#include "wg_core.h"

namespace transport::wg {
namespace {

constexpr size_t kBufferSize = kMaxMessageSize + 64;

// Destination address of a plain packet; false when it is neither IPv4 nor IPv6.
bool Destination(const uint8_t *pkt, size_t len, int *family, const uint8_t **addr) {
  if (len >= 20 && (pkt[0] >> 4) == 4) {
    *family = AF_INET;
    *addr = pkt + 16;
    return true;
  }
  if (len >= 40 && (pkt[0] >> 4) == 6) {
    *family = AF_INET6;
    *addr = pkt + 24;
    return true;
  }
  return false;
}

size_t PaddedLength(size_t len, size_t mtu) {
  size_t padded = (len + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
  return std::max(len, std::min(padded, mtu));
}

}  // namespace

void Core::RoutineReadFromTun() {
  platform::thread_set_current_name("wg-tun-read");
  std::vector<uint8_t> buf(kBufferSize);
  std::vector<uint8_t *> bufs{buf.data()};
  std::vector<size_t> caps{buf.size() - kTagLen - kPaddingMultiple};
  std::vector<size_t> sizes{0};
  for (;;) {
    int count = 0;
    Status st = tun_->Read(bufs, caps, sizes, transport_data::kData, &count);
    if (!st.ok()) {
      if (st.Is(kErrFileClosed)) return;
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) return;
      continue;
    }
    if (count < 1 || sizes[0] == 0) continue;
    size_t len = std::min(sizes[0], caps[0] - transport_data::kData);
    int family = 0;
    const uint8_t *dst = nullptr;
    bool routed = false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      routed = Destination(buf.data() + transport_data::kData, len, &family, &dst) && peer_ &&
               peer_->allowed_ips.Contains(family, dst);
      if (!routed) ++stats_.dropped_no_route;
    }
    if (routed) SendPlain(buf.data(), buf.size(), len);
  }
}

bool Core::KeypairUsableLocked(const Keypair &kp, uint64_t now) const {
  return now - kp.created_us < cfg_.reject_after_time_us &&
         kp.send_counter.load(std::memory_order_relaxed) < cfg_.reject_after_messages;
}

void Core::StageLocked(const uint8_t *pkt, size_t len) {
  Peer &p = *peer_;
  while (p.staged.size() >= cfg_.max_staged_packets && !p.staged.empty()) {
    p.staged.pop_front();
    ++stats_.dropped_staged;
  }
  if (cfg_.max_staged_packets == 0) return;
  p.staged.emplace_back(pkt, pkt + len);
}

void Core::SendPlain(uint8_t *buf, size_t cap, size_t len) {
  std::shared_ptr<Keypair> kp;
  uint64_t counter = 0;
  Endpoint to;
  uint8_t *plain = buf + transport_data::kData;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!up_ || !peer_) return;
    uint64_t now = platform::clock_now_us();
    kp = peer_->keypairs.current;
    if (!kp || !KeypairUsableLocked(*kp, now) || !peer_->has_endpoint) {
      StageLocked(plain, len);
      SendInitiationLocked(false);
      return;
    }
    counter = kp->send_counter.fetch_add(1, std::memory_order_relaxed);
    if (counter >= cfg_.reject_after_messages) {
      StageLocked(plain, len);
      SendInitiationLocked(false);
      return;
    }
    to = peer_->endpoint;
  }
  size_t mtu = static_cast<size_t>(std::max(0, mtu_.load(std::memory_order_relaxed)));
  size_t padded = PaddedLength(len, mtu);
  if (transport_data::kData + padded + kTagLen > cap) padded = len;
  std::memset(plain + len, 0, padded - len);
  PutU32(buf + transport_data::kType, kMsgTransport);
  PutU32(buf + transport_data::kReceiver, kp->remote_index);
  PutU64(buf + transport_data::kCounter, counter);
  if (!AeadSeal(kp->send_key.data(), counter, plain, padded, nullptr, 0, plain)) return;
  size_t total = transport_data::kData + padded + kTagLen;
  Status st = bind_->Send({buf}, {total}, to);
  std::lock_guard<std::mutex> lk(mu_);
  if (!st.ok() || !peer_) return;
  stats_.tx_bytes += total;
  if (len == 0) ++stats_.keepalives_sent;
  on_any_authenticated_packet_traversal(platform::clock_now_us());
  on_any_authenticated_packet_sent();
  if (len > 0) on_data_sent();
  keep_key_fresh_sending(*kp);
}

void Core::SendKeepalive() {
  uint8_t buf[transport_data::kMinSize + kPaddingMultiple];
  SendPlain(buf, sizeof buf, 0);
}

// Sends what waited for the session; a keep-alive when nothing waited, so that the
// responder learns at once that the session works.
void Core::FlushStaged() {
  std::deque<std::vector<uint8_t>> staged;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!peer_) return;
    staged.swap(peer_->staged);
  }
  if (staged.empty()) {
    SendKeepalive();
    return;
  }
  std::vector<uint8_t> buf(kBufferSize);
  for (const std::vector<uint8_t> &pkt : staged) {
    size_t len = std::min(pkt.size(), buf.size() - transport_data::kData - kTagLen - kPaddingMultiple);
    if (len > 0) std::memcpy(buf.data() + transport_data::kData, pkt.data(), len);
    SendPlain(buf.data(), buf.size(), len);
  }
}

void Core::SendLocked(const uint8_t *msg, size_t len) {
  if (!peer_ || !peer_->has_endpoint) return;
  if (bind_->Send({msg}, {len}, peer_->endpoint).ok()) stats_.tx_bytes += len;
}

void Core::SendInitiationLocked(bool is_retry) {
  if (!peer_ || !up_ || !has_identity_ || !peer_->keys_ready) return;
  Peer &p = *peer_;
  uint64_t now = platform::clock_now_us();
  if (!is_retry) {
    if (p.has_sent_initiation && now - p.last_initiation_us < cfg_.rekey_timeout_us) return;
    p.handshake_attempts = 0;
  }
  p.has_sent_initiation = true;
  p.last_initiation_us = now;
  if (p.handshake.state != Handshake::State::Zeroed) index_.Remove(p.handshake.local_index);
  uint32_t idx = index_.Allocate();
  uint8_t msg[initiation::kSize];
  if (idx == 0 || !CreateInitiation(p.keys, idx, &p.handshake, msg) ||
      !p.cookies.AddMacs(msg, sizeof msg, now, cfg_.cookie_refresh_time_us)) {
    if (idx != 0) index_.Remove(idx);
    p.handshake.Clear();
    on_handshake_initiated();
    return;
  }
  on_any_authenticated_packet_traversal(platform::clock_now_us());
  on_any_authenticated_packet_sent();
  SendLocked(msg, sizeof msg);
  ++stats_.initiations_sent;
  on_handshake_initiated();
}

}  // namespace transport::wg
