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
// Packets read from the tunnel device and sent as one batch at most.
constexpr int kMaxReadBatch = 64;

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

// Reads what the tunnel device has queued, up to its batch at a time, and sends the packets the
// peer's allowed addresses route in one batch.
void Core::RoutineReadFromTun() {
  platform::thread_set_current_name("wg-tun-read");
  const size_t batch = static_cast<size_t>(std::clamp(tun_->BatchSize(), 1, kMaxReadBatch));
  std::vector<uint8_t> storage(batch * kBufferSize);
  std::vector<uint8_t *> bufs(batch);
  for (size_t i = 0; i < batch; ++i) bufs[i] = storage.data() + i * kBufferSize;
  std::vector<size_t> caps(batch, kBufferSize - kTagLen - kPaddingMultiple);
  std::vector<size_t> sizes(batch, 0);
  std::vector<uint8_t *> routed;
  std::vector<size_t> lens;
  routed.reserve(batch);
  lens.reserve(batch);
  for (;;) {
    int count = 0;
    Status st = tun_->Read(bufs, caps, sizes, transport_data::kData, &count);
    if (!st.ok()) {
      if (st.Is(kErrFileClosed)) return;
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) return;
      continue;
    }
    routed.clear();
    lens.clear();
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (size_t i = 0; i < std::min(static_cast<size_t>(std::max(count, 0)), batch); ++i) {
        if (sizes[i] == 0) continue;
        size_t len = std::min(sizes[i], caps[i] - transport_data::kData);
        int family = 0;
        const uint8_t *dst = nullptr;
        if (Destination(bufs[i] + transport_data::kData, len, &family, &dst) && peer_ &&
            peer_->allowed_ips.Contains(family, dst)) {
          routed.push_back(bufs[i]);
          lens.push_back(len);
        } else {
          ++stats_.dropped_no_route;
        }
      }
    }
    if (!routed.empty()) SendPlain(routed, kBufferSize, lens);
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
  SendPlain(std::span<uint8_t *const>(&buf, 1), cap, std::span<const size_t>(&len, 1));
}

// The batch takes its counters at once, under one look at the session, and leaves in one send:
// what the current keypair may no longer send waits for the next session, as a single packet
// would.
void Core::SendPlain(std::span<uint8_t *const> bufs, size_t cap, std::span<const size_t> lens) {
  const size_t n = std::min(bufs.size(), lens.size());
  if (n == 0) return;
  std::shared_ptr<Keypair> kp;
  uint64_t first = 0;
  size_t sendable = 0;
  Endpoint to;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!up_ || !peer_) return;
    uint64_t now = platform::clock_now_us();
    kp = peer_->keypairs.current;
    if (!kp || !KeypairUsableLocked(*kp, now) || !peer_->has_endpoint) {
      for (size_t i = 0; i < n; ++i) StageLocked(bufs[i] + transport_data::kData, lens[i]);
      SendInitiationLocked(false);
      return;
    }
    first = kp->send_counter.fetch_add(n, std::memory_order_relaxed);
    const uint64_t limit = cfg_.reject_after_messages;
    sendable = first >= limit ? 0 : static_cast<size_t>(std::min<uint64_t>(n, limit - first));
    if (sendable == 0) {
      for (size_t i = 0; i < n; ++i) StageLocked(bufs[i] + transport_data::kData, lens[i]);
      SendInitiationLocked(false);
      return;
    }
    to = peer_->endpoint;
  }
  // The batch's datagrams, kept per sending thread rather than made each time.
  thread_local std::vector<const uint8_t *> out;
  thread_local std::vector<size_t> out_sizes;
  out.clear();
  out_sizes.clear();
  const size_t mtu = static_cast<size_t>(std::max(0, mtu_.load(std::memory_order_relaxed)));
  uint64_t bytes = 0;
  uint64_t keepalives = 0;
  bool data = false;
  for (size_t i = 0; i < sendable; ++i) {
    uint8_t *buf = bufs[i];
    uint8_t *plain = buf + transport_data::kData;
    const size_t len = lens[i];
    const uint64_t counter = first + i;
    size_t padded = PaddedLength(len, mtu);
    if (transport_data::kData + padded + kTagLen > cap) padded = len;
    std::memset(plain + len, 0, padded - len);
    PutU32(buf + transport_data::kType, kMsgTransport);
    PutU32(buf + transport_data::kReceiver, kp->remote_index);
    PutU64(buf + transport_data::kCounter, counter);
    if (!AeadSeal(kp->send_key.data(), counter, plain, padded, nullptr, 0, plain)) continue;
    const size_t total = transport_data::kData + padded + kTagLen;
    out.push_back(buf);
    out_sizes.push_back(total);
    bytes += total;
    if (len == 0) ++keepalives;
    data |= len > 0;
  }
  Status st = out.empty() ? Status::Ok() : bind_->Send(out, out_sizes, to);
  std::lock_guard<std::mutex> lk(mu_);
  if (!peer_) return;
  // The rest is staged only now, after the sent part left: the handshake its initiation starts
  // could otherwise complete first and send it ahead of them.
  if (sendable < n && up_) {
    for (size_t i = sendable; i < n; ++i) StageLocked(bufs[i] + transport_data::kData, lens[i]);
    SendInitiationLocked(false);
  }
  if (out.empty() || !st.ok()) return;
  stats_.tx_bytes += bytes;
  stats_.keepalives_sent += keepalives;
  on_any_authenticated_packet_traversal(platform::clock_now_us());
  on_any_authenticated_packet_sent();
  if (data) on_data_sent();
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
