// Inbound side of the WireGuard device: one "wg-recv" thread per UDP socket reads datagrams,
// checks their size and type, consumes handshake responses and cookie replies, decrypts
// transport data, refuses replays and packets whose inner source is not the peer's, and hands
// the rest to the tunnel device.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "internal/flowio/receive_time.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "wg_core.h"

namespace transport::wg {
namespace {

// The inner packet's real length and source address; false for anything but a
// well-formed IPv4 or IPv6 header that fits the decrypted bytes.
bool InnerPacket(const WireIn &pkt, size_t *len, int *family, uint8_t src[16]) {
  uint8_t first = 0;
  if (!pkt.Copy(0, &first, 1)) return false;
  if ((first >> 4) == 4) {
    uint8_t hdr[20];
    if (!pkt.Copy(0, hdr, sizeof hdr)) return false;
    size_t ihl = static_cast<size_t>(hdr[0] & 15) * 4;
    uint16_t total16 = 0;
    platform::wire::get_be16(hdr, sizeof hdr, 2, &total16);
    size_t total = total16;
    if (ihl < 20 || total < ihl || total > pkt.size()) return false;
    *len = total;
    *family = AF_INET;
    std::memcpy(src, hdr + 12, 4);
    return true;
  }
  if ((first >> 4) == 6) {
    uint8_t hdr[40];
    if (!pkt.Copy(0, hdr, sizeof hdr)) return false;
    uint16_t payload = 0;
    platform::wire::get_be16(hdr, sizeof hdr, 4, &payload);
    size_t total = 40 + size_t{payload};
    if (total > pkt.size()) return false;
    *len = total;
    *family = AF_INET6;
    std::memcpy(src, hdr + 8, 16);
    return true;
  }
  return false;
}

}  // namespace

void Core::RoutineReceive(ReceiveFunc fn) {
  platform::thread_set_current_name("wg-recv");
  std::vector<uint8_t> buf(kMaxMessageSize + 64);
  for (;;) {
    size_t n = 0;
    Endpoint from;
    Status st = fn(buf.data(), buf.size(), &n, &from);
    if (!st.ok()) {
      if (st.Is(kErrNetClosed)) return;
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (!up_ || closed_) return;
      }
      // A passing socket error; do not spin on it.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    HandleDatagram(buf.data(), std::min(n, buf.size()), from);
  }
}

void Core::HandleDatagram(uint8_t *buf, size_t len, const Endpoint &) {
  WireIn in({buf, len});
  uint32_t type = 0;
  bool sized = in.U32(0, &type);
  if (sized && type == kMsgResponse && len == response::kSize) return HandleResponse(in);
  if (sized && type == kMsgCookieReply && len == cookie_reply::kSize) return HandleCookieReply(in);
  if (sized && type == kMsgTransport && len >= transport_data::kMinSize) return HandleTransport(buf, len);
  // Initiations too: this device only initiates.
  std::lock_guard<std::mutex> lk(mu_);
  ++stats_.dropped_malformed;
}

void Core::HandleResponse(const WireIn &in) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!up_ || !peer_) return;
    std::span<const uint8_t> whole;
    SessionKeys keys;
    if (!in.View(0, in.size(), &whole) || !checker_.CheckMac1(whole.data(), whole.size()) ||
        !ConsumeResponse(peer_->keys, &peer_->handshake, in, &keys)) {
      ++stats_.dropped_unauthenticated;
      return;
    }
    uint64_t now = platform::clock_now_us();
    auto kp = std::make_shared<Keypair>();
    kp->send_key = keys.send;
    kp->receive_key = keys.receive;
    kp->local_index = keys.local_index;
    kp->remote_index = keys.remote_index;
    kp->created_us = now;
    kp->initiator = true;
    Keypairs &kps = peer_->keypairs;
    if (kps.previous) index_.Remove(kps.previous->local_index);
    kps.previous = std::move(kps.current);
    kps.current = std::move(kp);
    stats_.rx_bytes += in.size();
    ++stats_.handshakes_completed;
    on_handshake_complete();
    on_session_derived();
    on_any_authenticated_packet_traversal(now);
    on_any_authenticated_packet_received();
  }
  FlushStaged();
}

void Core::HandleCookieReply(const WireIn &in) {
  std::lock_guard<std::mutex> lk(mu_);
  uint32_t receiver = 0;
  if (!peer_ || !in.U32(cookie_reply::kReceiver, &receiver) || !index_.Contains(receiver) ||
      !peer_->cookies.ConsumeReply(in, platform::clock_now_us())) {
    ++stats_.dropped_unauthenticated;
    return;
  }
  ++stats_.cookies_accepted;
}

void Core::HandleTransport(uint8_t *buf, size_t len) {
  WireIn in({buf, len});
  uint32_t receiver = 0;
  uint64_t counter = 0;
  if (!in.U32(transport_data::kReceiver, &receiver) || !in.U64(transport_data::kCounter, &counter)) return;
  std::shared_ptr<Keypair> kp;
  // The one clock read of this datagram: the key's age, the timers and the flow it feeds.
  const uint64_t now = platform::clock_now_us();
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!up_ || !peer_) return;
    kp = peer_->keypairs.Find(receiver);
    if (!kp) {
      ++stats_.dropped_unauthenticated;
      return;
    }
    if (now - kp->created_us >= cfg_.reject_after_time_us ||
        counter >= cfg_.reject_after_messages) {
      ++stats_.dropped_expired_key;
      return;
    }
  }
  uint8_t *data = buf + transport_data::kData;
  size_t sealed = len - transport_data::kData;
  if (!AeadOpen(kp->receive_key.data(), counter, data, sealed, nullptr, 0, data)) {
    std::lock_guard<std::mutex> lk(mu_);
    ++stats_.dropped_unauthenticated;
    return;
  }
  bool fresh = false;
  {
    std::lock_guard<std::mutex> rl(kp->replay_mu);
    fresh = kp->replay.Accept(counter, cfg_.reject_after_messages);
  }
  size_t plain_len = sealed - kTagLen;
  size_t inner_len = 0;
  bool deliver = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!fresh) {
      ++stats_.dropped_replayed;
      return;
    }
    if (!peer_) return;
    stats_.rx_bytes += len;
    keep_key_fresh_receiving(*kp, now);
    on_any_authenticated_packet_traversal(now);
    on_any_authenticated_packet_received();
    if (plain_len == 0) {
      ++stats_.keepalives_received;
      return;
    }
    on_data_received(now);
    int family = 0;
    uint8_t src[16];
    if (!InnerPacket(WireIn({data, plain_len}), &inner_len, &family, src)) {
      ++stats_.dropped_malformed;
    } else if (!peer_->allowed_ips.Contains(family, src)) {
      ++stats_.dropped_source;
    } else {
      deliver = true;
    }
  }
  if (!deliver) return;
  // One packet per call; the batch of one is kept per receive thread rather than made each time.
  thread_local std::vector<const uint8_t *> packets(1);
  thread_local std::vector<size_t> sizes(1);
  packets[0] = buf;
  sizes[0] = transport_data::kData + inner_len;
  int count = 0;
  flowio::ReceiveTime received(now);
  tun_->Write(packets, sizes, transport_data::kData, &count);
}

}  // namespace transport::wg
