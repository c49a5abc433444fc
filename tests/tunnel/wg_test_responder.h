// A WireGuard responder of our own for unit tests, in process: it answers our device's
// handshake initiations (or sends a cookie reply), decrypts its transport data and can send
// transport data back, all through FakeBind, a UDP binding without sockets. The device's
// real-peer behaviour is checked against wireguard-go; this peer lets the tests drive the
// timers with the test clock.
// Thread-safe: the device's threads send into it while the test thread inspects it.
#pragma once
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "device.h"
#include "tunnel/wg_test_devices.h"
#include "wg_crypto.h"
#include "wg_messages.h"
#include "wg_noise.h"

namespace transport::testing {

// Delivers what the device sends to a handler, and hands the device what the test queues.
class FakeBind : public Bind {
 public:
  // Runs on the thread that calls Send, after the datagram is recorded and with mu_ released. The
  // member itself has no lock, so assign it while the device is not sending.
  std::function<void(const Packet &)> on_send;

  Status Open(uint16_t, std::vector<ReceiveFunc> *receivers, uint16_t *actual_port) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (open_) return Status::Err(kErrBindOpen);
    open_ = true;
    // A receive function from an earlier Open keeps its old number and ends with an error, so it
    // cannot take datagrams meant for the new one.
    ++generation_;
    int gen = generation_;
    *actual_port = 40000;
    receivers->clear();
    receivers->push_back([this, gen](uint8_t *buf, size_t cap, size_t *size, Endpoint *from) {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [&] { return !open_ || gen != generation_ || !inbound_.empty(); });
      // Closing is checked before the queue, so undelivered datagrams stay in inbound_ and the
      // next Open can still receive them.
      if (!open_ || gen != generation_) return Status::Err(kErrNetClosed);
      Packet p = std::move(inbound_.front());
      inbound_.pop_front();
      *size = std::min(cap, p.size());
      // An empty packet may have a null data pointer, which memcpy must not be given even for zero
      // bytes.
      if (*size > 0) std::memcpy(buf, p.data(), *size);
      *from = Endpoint{};
      return Status::Ok();
    });
    return Status::Ok();
  }
  Status Close() override {
    std::lock_guard<std::mutex> lk(mu_);
    open_ = false;
    cv_.notify_all();
    return Status::Ok();
  }
  Status SetMark(uint32_t) override { return Status::Ok(); }
  int BatchSize() override { return 1; }
  Status ParseEndpoint(const std::string &text, Endpoint *out) override { return ParseIpPort(text, out); }
  Status Send(const std::vector<const uint8_t *> &buffers, const std::vector<size_t> &sizes,
              const Endpoint &) override {
    for (size_t i = 0; i < buffers.size(); ++i) {
      Packet p(buffers[i], buffers[i] + sizes[i]);
      {
        std::lock_guard<std::mutex> lk(mu_);
        // Checked per datagram: if the binding closes part-way through a batch, the earlier ones
        // have already been recorded and handled.
        if (!open_) return Status::Err(kErrNetClosed);
        sent_.push_back(p);
      }
      // The lock must be free here. The handler may answer through Deliver, which takes mu_ on
      // this same thread, and a std::mutex locked twice by one thread would deadlock.
      if (on_send) on_send(p);
    }
    return Status::Ok();
  }

  // A datagram for the device to receive.
  void Deliver(Packet p) {
    std::lock_guard<std::mutex> lk(mu_);
    inbound_.push_back(std::move(p));
    cv_.notify_all();
  }
  std::vector<Packet> Sent() {
    std::lock_guard<std::mutex> lk(mu_);
    return sent_;
  }
  size_t CountSent(uint8_t type) {
    std::lock_guard<std::mutex> lk(mu_);
    size_t n = 0;
    // The first byte carries the message type; the emptiness test keeps the index valid.
    for (const Packet &p : sent_) n += !p.empty() && p[0] == type;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int generation_ = 0;
  std::deque<Packet> inbound_;
  std::vector<Packet> sent_;
};

// Every datagram the device sends reaches OnDatagram through FakeBind's handler, and the answer
// goes back through Deliver. Methods ending in Locked expect mu_ to be held. Replies are built
// under mu_ but delivered after its release, so this lock and FakeBind's are never held together.
// The binding is not owned and must outlive this object.
class TestResponder {
 public:
  // CookieReply lasts for one initiation and then turns into Response; the other two stay until
  // changed.
  enum class Answer { Response, CookieReply, Nothing };

  explicit TestResponder(FakeBind *bind) : bind_(bind) {
    // The keys must exist before the handler is installed, since a first initiation is checked
    // against pub_. They never change afterwards, so public_key needs no lock.
    wg::X25519Generate(&priv_, &pub_);
    bind_->on_send = [this](const Packet &p) { OnDatagram(p); };
  }
  // Detaches the handler, so that later sends do not call into a destroyed object.
  ~TestResponder() { bind_->on_send = nullptr; }

  const wg::Key &public_key() const { return pub_; }

  void set_answer(Answer a) {
    std::lock_guard<std::mutex> lk(mu_);
    answer_ = a;
  }
  // Answers every received data packet with the same packet (as an echo server would).
  void set_echo(bool on) {
    std::lock_guard<std::mutex> lk(mu_);
    echo_ = on;
  }

  // Sends a plain packet to the device under the newest session, padded to 16 bytes.
  bool SendData(const Packet &plain, uint64_t *counter_used = nullptr) {
    Packet d;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!session_) return false;
      // The counter is taken and advanced under the lock, so concurrent echo replies cannot use
      // the same one; a repeated counter would also repeat the nonce.
      d = SealLocked(*session_, plain, session_->send_counter++, counter_used);
    }
    bind_->Deliver(std::move(d));
    return true;
  }
  // Seals with an explicit counter (for replays and window tests).
  Packet SealWithCounter(const Packet &plain, uint64_t counter) {
    std::lock_guard<std::mutex> lk(mu_);
    // Neither delivers the packet nor advances send_counter. After SendData has used counter 0,
    // sealing with 0 here produces a replay. Without a session the packet is empty.
    return session_ ? SealLocked(*session_, plain, counter, nullptr) : Packet{};
  }

  // Answers the last initiation now, whatever the answer mode.
  bool AnswerLast() {
    std::optional<Packet> reply;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (last_initiation_.empty()) return false;
      // OnInitiationLocked chooses by answer_, so the mode is switched for this one call and then
      // restored. All of it happens under mu_, so other threads never see the temporary mode.
      Answer saved = answer_;
      answer_ = Answer::Response;
      reply = OnInitiationLocked(last_initiation_);
      answer_ = saved;
    }
    // There is no reply if mac1 was wrong or a part of the initiation did not decrypt.
    if (!reply) return false;
    bind_->Deliver(std::move(*reply));
    return true;
  }
  Packet last_initiation() {
    std::lock_guard<std::mutex> lk(mu_);
    return last_initiation_;
  }

  // Counts the responses built, including those from AnswerLast; it does not show that the device
  // accepted them.
  size_t handshakes() {
    std::lock_guard<std::mutex> lk(mu_);
    return handshakes_;
  }
  std::vector<Packet> received() {
    std::lock_guard<std::mutex> lk(mu_);
    return received_;
  }
  size_t keepalives() {
    std::lock_guard<std::mutex> lk(mu_);
    return keepalives_;
  }
  // Receiver indices that the device used in its transport data, in order.
  std::vector<uint32_t> data_receivers() {
    std::lock_guard<std::mutex> lk(mu_);
    return data_receivers_;
  }
  // mac2 of the last initiation was correct for the cookie we gave (false when none given).
  bool last_mac2_valid() {
    std::lock_guard<std::mutex> lk(mu_);
    return last_mac2_valid_;
  }
  // Points into this object. The bytes are zero until the first cookie reply and are replaced by
  // each later one.
  const uint8_t *cookie() const { return cookie_; }

 private:
  // Seen from our side: local is the index we chose and the device puts in its data packets,
  // remote is the device's own index that we put in ours.
  struct Session {
    wg::Key send{}, receive{};
    uint32_t local = 0, remote = 0;
    uint64_t send_counter = 0;
  };

  static wg::Bytes B(const wg::Key &k) { return {k.data(), k.size()}; }
  // strlen leaves out the terminating zero, so a label is hashed as its visible characters only.
  static wg::Bytes B(const char *s) { return {reinterpret_cast<const uint8_t *>(s), std::strlen(s)}; }

  Packet SealLocked(const Session &s, const Packet &plain, uint64_t counter, uint64_t *used) {
    // Rounds up to a multiple of 16: 0 stays 0, 1 becomes 16, 16 stays 16 and 84 becomes 96. An
    // empty packet therefore stays empty, which is what makes it a keep-alive.
    size_t padded = (plain.size() + 15) / 16 * 16;
    Packet d(16 + padded + wg::kTagLen);
    wg::PutU32(d.data(), wg::kMsgTransport);
    wg::PutU32(d.data() + 4, s.remote);
    wg::PutU64(d.data() + 8, counter);
    // Starts out zeroed, so the padding after the plain bytes is zero.
    Packet body(padded);
    if (!plain.empty()) std::memcpy(body.data(), plain.data(), plain.size());
    // The counter is the nonce as well as a header field, so the receiver can decrypt packets in
    // any order. There is no associated data.
    wg::AeadSeal(s.send.data(), counter, body.data(), body.size(), nullptr, 0, d.data() + 16);
    if (used) *used = counter;
    return d;
  }

  void OnDatagram(const Packet &p) {
    std::optional<Packet> reply;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // The size is tested before the type byte, so an empty datagram is never indexed. Other
      // message types get no answer.
      if (p.size() == wg::initiation::kSize && p[0] == wg::kMsgInitiation) {
        // Stored before any check and in every answer mode, so AnswerLast can reply later to an
        // initiation that was ignored.
        last_initiation_ = p;
        reply = OnInitiationLocked(p);
      } else if (p.size() >= wg::transport_data::kMinSize && p[0] == wg::kMsgTransport) {
        reply = OnTransportLocked(p);
      }
    }
    if (reply) bind_->Deliver(std::move(*reply));
  }

  std::optional<Packet> OnInitiationLocked(const Packet &m) {
    using namespace wg;
    Key mac1_key;
    Hash({B(kLabelMac1), B(pub_)}, mac1_key.data());
    uint8_t mac[kMacLen];
    // mac1 covers the bytes in front of its own field, under a key derived from our public key, so
    // an initiation meant for another responder gets no answer.
    Mac(B(mac1_key), {{m.data(), initiation::kMac1}}, mac);
    if (std::memcmp(mac, m.data() + initiation::kMac1, kMacLen) != 0) return std::nullopt;
    if (has_cookie_) {
      // mac2 covers everything before it, mac1 included, under the cookie. The result is only
      // recorded: an initiation with a wrong mac2 is still answered.
      Mac({cookie_, kMacLen}, {{m.data(), initiation::kMac2}}, mac);
      last_mac2_valid_ = std::memcmp(mac, m.data() + initiation::kMac2, kMacLen) == 0;
    }
    uint32_t sender = 0;
    WireIn(m).U32(initiation::kSender, &sender);
    if (answer_ == Answer::Nothing) return std::nullopt;
    if (answer_ == Answer::CookieReply) {
      answer_ = Answer::Response;  // one cookie reply, then answer normally
      return CookieReplyLocked(m, sender);
    }

    // The running hash and chaining key must take in the same values in the same order as on the
    // device. One step swapped gives other keys, and the next AeadOpen fails.
    Key ck, h, e_i, s_i, dh, k;
    InitialChainingKeyAndHash(&ck, &h);
    Hash({B(h), B(pub_)}, h.data());
    std::memcpy(e_i.data(), m.data() + initiation::kEphemeral, kKeyLen);
    Kdf(ck.data(), B(e_i), ck.data(), nullptr, nullptr);
    Hash({B(h), B(e_i)}, h.data());
    if (!X25519(priv_, e_i, &dh)) return std::nullopt;
    Kdf(ck.data(), B(dh), ck.data(), k.data(), nullptr);
    // The hash so far is the associated data, so this opens only if both sides agree on everything
    // up to here. The ciphertext, not the decrypted key, is mixed into the hash afterwards.
    if (!AeadOpen(k.data(), 0, m.data() + initiation::kStatic, kKeyLen + kTagLen, h.data(), kHashLen, s_i.data()))
      return std::nullopt;
    Hash({B(h), {m.data() + initiation::kStatic, kKeyLen + kTagLen}}, h.data());
    if (!X25519(priv_, s_i, &dh)) return std::nullopt;
    Kdf(ck.data(), B(dh), ck.data(), k.data(), nullptr);
    uint8_t ts[kTai64nLen];
    // Opened to authenticate the sender and keep the hash in step. The time is not compared with
    // earlier ones, so AnswerLast can answer the same initiation again.
    if (!AeadOpen(k.data(), 0, m.data() + initiation::kTimestamp, kTai64nLen + kTagLen, h.data(), kHashLen, ts))
      return std::nullopt;
    Hash({B(h), {m.data() + initiation::kTimestamp, kTai64nLen + kTagLen}}, h.data());

    Packet r(response::kSize);
    Key e_r_priv, e_r_pub;
    X25519Generate(&e_r_priv, &e_r_pub);
    Session s;
    // Indices run 0x5000, 0x5001 and so on, so data_receivers shows which session the device used.
    s.local = 0x5000 + static_cast<uint32_t>(handshakes_);
    s.remote = sender;
    PutU32(r.data(), kMsgResponse);
    PutU32(r.data() + response::kSender, s.local);
    PutU32(r.data() + response::kReceiver, sender);
    std::memcpy(r.data() + response::kEphemeral, e_r_pub.data(), kKeyLen);
    Hash({B(h), B(e_r_pub)}, h.data());
    Kdf(ck.data(), B(e_r_pub), ck.data(), nullptr, nullptr);
    // Our fresh key is combined first with the initiator's ephemeral key and then with its static
    // one; the order has to match the device's.
    X25519(e_r_priv, e_i, &dh);
    Kdf(ck.data(), B(dh), ck.data(), nullptr, nullptr);
    X25519(e_r_priv, s_i, &dh);
    Kdf(ck.data(), B(dh), ck.data(), nullptr, nullptr);
    Key psk{}, tau;
    // Yields three outputs: the next chaining key, a value for the hash and the key that seals the
    // empty payload.
    Kdf(ck.data(), B(psk), ck.data(), tau.data(), k.data());
    Hash({B(h), B(tau)}, h.data());
    // Nothing is encrypted; the output is just the tag, which proves to the device that we derived
    // the same keys.
    AeadSeal(k.data(), 0, nullptr, 0, h.data(), kHashLen, r.data() + response::kEmpty);
    Key peer_mac1;
    Hash({B(kLabelMac1), B(s_i)}, peer_mac1.data());
    // Comes after all other fields because it covers every byte before it. Its key is derived from
    // the device's static key, learned when the initiation was opened.
    Mac(B(peer_mac1), {{r.data(), response::kMac1}}, r.data() + response::kMac1);
    // The first output protects data from initiator to responder, so it is our receive key, and
    // the second is our send key. Swapped, neither direction would decrypt.
    Kdf(ck.data(), {}, s.receive.data(), s.send.data(), nullptr);
    // Two sessions are kept; the one before them is dropped, and data for it then goes unanswered.
    previous_ = session_;
    session_ = s;
    ++handshakes_;
    return r;
  }

  Packet CookieReplyLocked(const Packet &m, uint32_t sender) {
    using namespace wg;
    Packet r(cookie_reply::kSize);
    PutU32(r.data(), kMsgCookieReply);
    PutU32(r.data() + cookie_reply::kReceiver, sender);
    RandomBytes(r.data() + cookie_reply::kNonce, kXNonceLen);
    // A new random cookie replaces the last one, so an initiation whose mac2 uses the old cookie
    // is recorded as invalid.
    RandomBytes(cookie_, kMacLen);
    has_cookie_ = true;
    Key cookie_key;
    Hash({B(kLabelCookie), B(pub_)}, cookie_key.data());
    // The mac1 of the initiation is the associated data, which binds this reply to that one
    // message.
    XAeadSeal(cookie_key.data(), r.data() + cookie_reply::kNonce, cookie_, kMacLen, m.data() + initiation::kMac1,
              kMacLen, r.data() + cookie_reply::kCookie);
    return r;
  }

  std::optional<Packet> OnTransportLocked(const Packet &d) {
    using namespace wg;
    if (!session_) return std::nullopt;
    uint32_t receiver = 0;
    uint64_t counter = 0;
    WireIn in(d);
    in.U32(4, &receiver);
    in.U64(8, &counter);
    // Data under the previous session is still taken until the initiator moves on.
    const Session *s = receiver == session_->local ? &*session_
                       : previous_ && receiver == previous_->local ? &*previous_ : nullptr;
    if (s == nullptr) return std::nullopt;
    // The subtraction cannot wrap because OnDatagram passes on only packets of at least the
    // minimum size.
    Packet plain(d.size() - 16 - kTagLen);
    // The counter serves just as the nonce here and is not tracked, so a datagram sent twice is
    // recorded twice.
    if (!AeadOpen(s->receive.data(), counter, d.data() + 16, d.size() - 16, nullptr, 0, plain.data()))
      return std::nullopt;
    // Recorded after decryption has succeeded, keep-alives included.
    data_receivers_.push_back(receiver);
    if (plain.empty()) {
      ++keepalives_;
      return std::nullopt;
    }
    // The padding ends at the IPv4 total length.
    size_t total = plain.size() >= 4 ? (size_t(plain[2]) << 8 | plain[3]) : 0;
    // An 84-byte packet arrives padded to 96; its length field 00 54 cuts it back to 84. A length
    // below 20 or beyond the data is ignored and the padding stays.
    if (total >= 20 && total <= plain.size()) plain.resize(total);
    received_.push_back(plain);
    if (!echo_ || total < 20) return std::nullopt;
    // Echo the inner packet back with its addresses swapped.
    Packet back = plain;
    // Swaps bytes 12 to 15 with 16 to 19. The checksum is a sum of words whose order does not
    // matter, so it stays correct without being recomputed.
    std::swap_ranges(back.begin() + 12, back.begin() + 16, back.begin() + 16);
    // Sealed under the newest session, even if the packet came in under the previous one.
    return SealLocked(*session_, back, session_->send_counter++, nullptr);
  }

  FakeBind *bind_;
  std::mutex mu_;
  wg::Key priv_{}, pub_{};
  Answer answer_ = Answer::Response;
  bool echo_ = false;
  std::optional<Session> session_, previous_;
  size_t handshakes_ = 0;
  size_t keepalives_ = 0;
  std::vector<Packet> received_;
  Packet last_initiation_;
  std::vector<uint32_t> data_receivers_;
  uint8_t cookie_[wg::kMacLen]{};
  bool has_cookie_ = false;
  bool last_mac2_valid_ = false;
};

}  // namespace transport::testing
