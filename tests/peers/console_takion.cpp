// The console's side of the stream transport for tests: handshake answers, data acks, recording,
// and the console's packets. Runs one peer thread; see console_takion.h.
#include "console_takion.h"

#include <arpa/inet.h>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace console_takion {
namespace {

// Acks leave at once: the client must keep a chunk before it sends it.
constexpr auto kAckDelay = std::chrono::milliseconds(0);
// A message packet is one type byte, then the tag at 1, the MAC at 5, the key position at 9, and a
// 4-byte chunk header at 13 (type, flags, 16-bit length) in front of the body at 17.
constexpr size_t kMsgOffTag = 1;
constexpr size_t kMsgOffMac = 5;
constexpr size_t kMsgOffKeyPos = 9;
constexpr size_t kMsgOffChunkType = 13;
constexpr size_t kMsgOffBody = 17;
constexpr uint8_t kChunkData = 0, kChunkInit = 1, kChunkInitAck = 2, kChunkDataAck = 3, kChunkCookie = 10,
                  kChunkCookieAck = 11;
// The 17 bytes up to the body plus a 16-byte init body; on_init() ignores any other size.
constexpr size_t kInitSize = 33;
constexpr size_t kCookieSize = 32;
constexpr size_t kFeedbackHeaderSize = 12;  // type, sequence number, 0, key position, MAC
// A typed packet's body is decrypted this far past the key position in its header.
// send_av_encrypted() keeps the same distance when it encrypts.
constexpr uint64_t kBodyKeyOffset = 16;

// Fields go out in network byte order: 0x01e0 is written as 01 e0.
void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
// Reads four bytes without a bounds check, so callers test the datagram's size first.
uint32_t get32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Where a type keeps its key position and MAC, as the console reads the layouts.
bool fields_of(uint8_t type, size_t *key_pos_off, size_t *mac_off) {
  // Types 1 and 6 put the key position before the MAC, the others after it, so check_mac() and
  // sign() test the size against both offsets. For an unlisted type the outputs stay untouched.
  switch (type) {
    case 0: *key_pos_off = 9, *mac_off = 5; return true;
    case 1:
    case 6: *key_pos_off = 4, *mac_off = 8; return true;
    case 2:
    case 3: *key_pos_off = 14, *mac_off = 10; return true;
    case 5: *key_pos_off = 11, *mac_off = 7; return true;
    default: return false;
  }
}

}  // namespace

Console::Console() = default;
// Destroying a joinable std::thread terminates the program, so the peer thread is joined first.
Console::~Console() { stop(); }

// Resets the state without the lock, so an earlier run must be stopped and no other thread may be
// using the object. The ciphers are dropped too: set_crypt() has to come after this call.
bool Console::start(const Options &options) {
  options_ = options;
  received_.clear();
  connected_ = false;
  have_peer_ = false;
  client_tag_ = client_tsn_ = next_client_tsn_ = 0;
  init_acks_sent_ = 0;
  delayed_acks_.clear();
  crypt_local_ = crypt_remote_ = nullptr;
  key_pos_ = 0;
  mac_checked_ = mac_failed_ = 0;
  opened_.clear();
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(options.port);
  socklen_t len = sizeof a;
  // With port 0 the kernel picks a free port during bind, so getsockname reads the real one back
  // into `a` for port().
  if (inet_pton(AF_INET, options.address.c_str(), &a.sin_addr) != 1 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    close(fd_);
    fd_ = -1;
    return false;
  }
  port_ = ntohs(a.sin_port);
  stop_ = false;
  // Started last, because run() reads fd_ and stop_ at once.
  thread_ = std::thread([this] { run(); });
  return true;
}

// May be called repeatedly, or without a successful start: the joinable test and fd_ == -1 turn
// the extra calls into no-ops.
void Console::stop() {
  {
    // The lock is released before the join, since run() needs it to see stop_.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  // Joined before the close, so the thread never polls a descriptor that is already closed.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void Console::run() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
    }
    bool acks_waiting = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto now = std::chrono::steady_clock::now();
      // Each ack gets the same delay when queued, so the queue is in order of due time and the
      // scan can end at the first one not yet due. The sent prefix is then erased in one go.
      size_t due = 0;
      while (due < delayed_acks_.size() && delayed_acks_[due].first <= now) send_locked(delayed_acks_[due++].second);
      delayed_acks_.erase(delayed_acks_.begin(), delayed_acks_.begin() + static_cast<std::ptrdiff_t>(due));
      acks_waiting = !delayed_acks_.empty();
    }
    pollfd p{fd_, POLLIN, 0};
    // Waits without the lock, so tests can send meanwhile. The timeout bounds how late stop_ is
    // noticed (about 10 ms) and how late a queued ack leaves (about 1 ms).
    if (poll(&p, 1, acks_waiting ? 1 : 10) <= 0) continue;
    uint8_t buf[2048];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
    if (n < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    // Replies go to whoever sent last; before the first datagram there is no address to send to.
    peer_ = from;
    have_peer_ = true;
    on_datagram(Bytes(buf, buf + n));
    // Notified after the datagram is fully handled, so a waiter's predicate sees the recorded
    // bytes and connected_ together.
    cond_.notify_all();
  }
}

// Called on the peer thread, with the lock held, for every datagram of the client.
void Console::on_datagram(const Bytes &d) {
  // Recorded before any filtering, so received() also shows empty, ignored and malformed
  // datagrams.
  received_.push_back(d);
  if (d.empty()) return;
  if ((d[0] & 0x0f) != 0 && d.size() >= 8 && memcmp(d.data(), "ZT", 2) == 0) return;  // gateway datagrams
  // The result decides only whether a feedback or microphone body is opened. Chunks below are
  // handled either way, which the handshake depends on, as check_mac() returns false while no
  // cipher is set.
  if (check_mac(d)) open_locked(d);
  if ((d[0] & 0x0f) != 0 || d.size() <= kMsgOffChunkType) return;
  switch (d[kMsgOffChunkType]) {
    case kChunkInit: on_init(d); break;
    case kChunkCookie: on_cookie(); break;
    case kChunkData: on_data(d); break;
    default: break;
  }
}

// Signs a copy of the datagram with the client's cipher and compares the four MAC bytes. Packets
// without a cipher, with an unlisted type or too short return false without being counted, so
// mac_failed_ never exceeds mac_checked_.
bool Console::check_mac(const Bytes &d) {
  if (!crypt_remote_) return false;
  size_t key_pos_off = 0, mac_off = 0;
  if (!fields_of(d[0] & 0x0f, &key_pos_off, &mac_off) || d.size() < key_pos_off + 4 || d.size() < mac_off + 4)
    return false;
  Bytes copy = d;
  const uint64_t key_pos = get32(&d[key_pos_off]);  // the client's positions stay below 2^32 here
  mac_checked_++;
  if (!sign(crypt_remote_, copy, key_pos) || memcmp(&copy[mac_off], &d[mac_off], 4) != 0) {
    mac_failed_++;
    return false;
  }
  return true;
}

// Typed client packets carry their body encrypted at their key position + 16.
void Console::open_locked(const Bytes &d) {
  const uint8_t type = d[0] & 0x0f;
  size_t body_off = 0;
  if (type == 1 || type == 6) {
    body_off = kFeedbackHeaderSize;
  } else if (type == 3) {
    body_off = options_.mic_header_size;
  } else {
    return;
  }
  size_t key_pos_off = 0, mac_off = 0;
  if (d.size() < body_off || !fields_of(type, &key_pos_off, &mac_off)) return;
  Opened o;
  o.type = type;
  o.body.assign(d.begin() + static_cast<std::ptrdiff_t>(body_off), d.end());
  const uint64_t key_pos = get32(&d[key_pos_off]);
  // An empty body is recorded without decryption; a body that fails to decrypt is left out of
  // opened().
  if (!o.body.empty() &&
      vexlin_gkcrypt_decrypt(crypt_remote_, key_pos + kBodyKeyOffset, o.body.data(), o.body.size()) != VEXLIN_ERR_SUCCESS)
    return;
  opened_.push_back(std::move(o));
}

void Console::on_init(const Bytes &d) {
  // The client's tag is at bytes 17 to 20 and its first TSN at 29 to 32, the end of the datagram.
  // A repeated init sets both again and restarts the expected TSN.
  if (d.size() != kInitSize) return;
  client_tag_ = get32(&d[kMsgOffBody]);
  client_tsn_ = get32(&d[kMsgOffBody + 12]);
  next_client_tsn_ = client_tsn_;
  if (!options_.answer_init) return;
  // With bad_header_tag_init_acks = 2 the first two answers carry a wrong tag and the third a
  // right one. Unanswered inits and the repeat sent by on_cookie() don't count.
  const bool bad = init_acks_sent_ < options_.bad_header_tag_init_acks;
  init_acks_sent_++;
  send_locked(init_ack(bad));
}

// The cookie's content is not compared. connected_ is set only when the cookie ack is sent, so
// with answer_cookie off wait_connected() runs into its limit.
void Console::on_cookie() {
  if (!options_.answer_cookie) return;
  if (options_.repeat_init_ack) send_locked(init_ack(false));
  send_locked(message(kChunkCookieAck, 0, {}, client_tag_));
  connected_ = true;
}

void Console::on_data(const Bytes &d) {
  if (d.size() < kMsgOffBody + 4) return;
  const uint32_t tsn = get32(&d[kMsgOffBody]);
  // A chunk sent again after it was acknowledged is acknowledged again, as the console does.
  const bool again = tsn != next_client_tsn_ && static_cast<int32_t>(next_client_tsn_ - tsn) > 0;
  // Expecting 10: TSN 10 moves the expectation to 11, TSN 9 is old (10 - 9 > 0) and only
  // acknowledged again, TSN 12 leaves a gap and is dropped without an ack. The signed difference
  // keeps this right across the wrap: expecting 0, 0xffffffff counts as old.
  if (tsn != next_client_tsn_ && !again) return;
  if (!again) next_client_tsn_++;
  if (options_.ack_data) {
    Bytes body(12, 0);
    // The ack is cumulative: it names the last TSN received in order, even when an older chunk
    // triggered it.
    put32(&body[0], next_client_tsn_ - 1);
    put32(&body[4], 102400);
    Bytes ack = message(kChunkDataAck, 0, body, client_tag_);
    // Signed when queued, not when sent, so its key position comes before those of packets sent
    // while it waits.
    sign_message_locked(ack, 42);
    delayed_acks_.emplace_back(std::chrono::steady_clock::now() + kAckDelay, ack);
  }
}

// The fault flips the lowest bit of the tag in the packet header; the body is the same in both
// cases.
Bytes Console::init_ack(bool bad_header_tag) {
  Bytes body(16 + kCookieSize, 0);
  put32(&body[0], options_.init_ack_tag);
  put32(&body[4], 102400);
  put16(&body[8], options_.outbound_streams);
  put16(&body[10], options_.inbound_streams);
  put32(&body[12], options_.tag);
  for (size_t i = 0; i < kCookieSize; i++) body[16 + i] = static_cast<uint8_t>(0xc0 + i);
  return message(kChunkInitAck, 0, body, bad_header_tag ? client_tag_ ^ 0x1u : client_tag_);
}

// The MAC and key position stay zero until sign_message_locked() fills them. The length field
// counts the 4-byte chunk header: a 12-byte body gives length 16 in a 29-byte datagram.
Bytes Console::message(uint8_t chunk_type, uint8_t flags, const Bytes &body, uint32_t tag) {
  Bytes d(kMsgOffBody + body.size(), 0);
  put32(&d[kMsgOffTag], tag);
  d[kMsgOffChunkType] = chunk_type;
  d[kMsgOffChunkType + 1] = flags;
  put16(&d[kMsgOffChunkType + 2], static_cast<uint16_t>(4 + body.size()));
  if (!body.empty()) memcpy(&d[kMsgOffBody], body.data(), body.size());
  return d;
}

// Without a cipher the packet stays unsigned and no key position is used up. The header holds the
// low 32 bits of the position, while the cipher gets all 64.
void Console::sign_message_locked(Bytes &d, uint64_t advance) {
  if (!crypt_local_) return;
  const uint64_t key_pos = reserve_locked(advance);
  put32(&d[kMsgOffKeyPos], static_cast<uint32_t>(key_pos));
  sign(crypt_local_, d, key_pos);
}

// Returns the start of the reserved range and moves past it, so no two packets share a position:
// from 0, an advance of 42 returns 0 and the next caller gets 42. The caller holds the lock.
uint64_t Console::reserve_locked(uint64_t advance) {
  const uint64_t pos = key_pos_;
  key_pos_ += advance;
  return pos;
}

// Before the client's first datagram nothing is sent, though a key position reserved for the
// packet stays spent.
void Console::send_locked(const Bytes &d) {
  if (!have_peer_) return;
  sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&peer_), sizeof peer_);
}

// Returns a copy, because the peer thread keeps appending.
std::vector<Bytes> Console::received() {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

size_t Console::received_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_.size();
}

// `pred` runs with the mutex held, so it must use only its argument: calling a locking function of
// this object from it would deadlock. It is tried at once and again after each datagram; the
// result is false if it still fails at the limit.
bool Console::wait_received(const std::function<bool(const std::vector<Bytes> &)> &pred,
                            std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cond_.wait_for(lock, limit, [&] { return pred(received_); });
}

bool Console::wait_connected(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cond_.wait_for(lock, limit, [&] { return connected_; });
}

uint32_t Console::client_tag() {
  std::lock_guard<std::mutex> lock(mutex_);
  return client_tag_;
}

uint32_t Console::client_initial_tsn() {
  std::lock_guard<std::mutex> lock(mutex_);
  return client_tsn_;
}

size_t Console::mac_checked() {
  std::lock_guard<std::mutex> lock(mutex_);
  return mac_checked_;
}

std::vector<Opened> Console::opened() {
  std::lock_guard<std::mutex> lock(mutex_);
  return opened_;
}

size_t Console::mac_failed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return mac_failed_;
}

// The ciphers are borrowed: they must stay alive until they are replaced here or the peer thread
// has stopped. The key position carries on across a swap.
void Console::set_crypt(vexlin_gkcrypt_t *local, vexlin_gkcrypt_t *remote) {
  std::lock_guard<std::mutex> lock(mutex_);
  crypt_local_ = local;
  crypt_remote_ = remote;
}

// Acks already queued still go out. TSNs are tracked while acks are off, so the first ack after
// resuming covers the chunks received in between.
void Console::set_ack_data(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_.ack_data = on;
}

// Goes out as given, with no signature and no key position reserved.
void Console::send_raw(const Bytes &datagram) {
  std::lock_guard<std::mutex> lock(mutex_);
  send_locked(datagram);
}

void Console::send_data(uint32_t tsn, uint8_t data_type, const Bytes &payload, uint8_t flags, uint16_t channel,
                        bool corrupt_mac) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Reserved before the packet is built because its header carries the position. The advance is
  // the size plus its remainder modulo 16: 20 bytes take 24, 32 bytes take 32.
  const uint64_t key_pos = crypt_local_ ? reserve_locked(payload.size() + payload.size() % 16) : 0;
  Bytes d = data_packet(client_tag_, key_pos, tsn, data_type, payload, flags, channel);
  if (crypt_local_) sign(crypt_local_, d, key_pos);
  // Flipped after signing, so everything else in the packet is still what a valid one would hold.
  if (corrupt_mac) d[kMsgOffMac] ^= 0x01;
  send_locked(d);
}

// Independent of ack_data and of what really arrived, so a test can acknowledge any TSN. Only the
// two counts are written; no block or duplicate entries follow them.
void Console::send_data_ack(uint32_t cumulative_tsn, uint16_t gap_ack_blocks, uint16_t dup_tsns) {
  std::lock_guard<std::mutex> lock(mutex_);
  Bytes body(12, 0);
  put32(&body[0], cumulative_tsn);
  put32(&body[4], 102400);
  put16(&body[8], gap_ack_blocks);
  put16(&body[10], dup_tsns);
  Bytes d = message(kChunkDataAck, 0, body, client_tag_);
  sign_message_locked(d, 42);
  send_locked(d);
}

void Console::send_av(uint8_t version, const vexlin_takion_av_packet_t &packet, const Bytes &payload,
                      uint8_t audio_marker) {
  std::lock_guard<std::mutex> lock(mutex_);
  // With a cipher the packet's own key_pos is ignored in favour of the next free position; without
  // one it is sent as given. The payload is not encrypted here.
  const uint64_t key_pos = crypt_local_ ? reserve_locked(payload.size() + 16) : packet.key_pos;
  Bytes d = av_packet(version, packet, payload, key_pos, audio_marker);
  if (crypt_local_) sign(crypt_local_, d, key_pos);
  send_locked(d);
}

void Console::send_av_encrypted(uint8_t version, const vexlin_takion_av_packet_t &packet, const Bytes &payload,
                                uint8_t audio_marker) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!crypt_local_) return;
  // The payload is encrypted from 16 past the position, so the reservation covers both: 1000 bytes
  // at position 0 use 16 to 1015, and the next packet starts at 1016.
  const uint64_t key_pos = reserve_locked(payload.size() + 16);
  Bytes sealed = payload;
  if (!sealed.empty()) vexlin_gkcrypt_encrypt(crypt_local_, key_pos + 16, sealed.data(), sealed.size());
  // The header byte of a video packet is the first payload byte, so it is sent encrypted too.
  vexlin_takion_av_packet_t p = packet;
  // av_packet() writes video_header_byte over byte 21, where the payload starts without an
  // extension. Leaving the plain value there would overwrite the first encrypted byte.
  if (p.is_video && !sealed.empty()) p.video_header_byte = sealed[0];
  Bytes d = av_packet(version, p, sealed, key_pos, audio_marker);
  // Signed after encryption, since the MAC covers the bytes as they are sent.
  sign(crypt_local_, d, key_pos);
  send_locked(d);
}

Bytes Console::data_packet(uint32_t tag, uint64_t key_pos, uint32_t tsn, uint8_t data_type, const Bytes &payload,
                           uint8_t flags, uint16_t channel) {
  // The nine bytes before the payload are the TSN (4), the channel (2), two zero bytes and the
  // data type. A 3-byte payload makes a 29-byte datagram with length field 16.
  Bytes d(kMsgOffBody + 9 + payload.size(), 0);
  put32(&d[kMsgOffTag], tag);
  put32(&d[kMsgOffKeyPos], static_cast<uint32_t>(key_pos));
  d[kMsgOffChunkType] = kChunkData;
  d[kMsgOffChunkType + 1] = flags;
  put16(&d[kMsgOffChunkType + 2], static_cast<uint16_t>(4 + 9 + payload.size()));
  put32(&d[kMsgOffBody], tsn);
  put16(&d[kMsgOffBody + 4], channel);
  d[kMsgOffBody + 8] = data_type;
  if (!payload.empty()) memcpy(&d[kMsgOffBody + 9], payload.data(), payload.size());
  return d;
}

Bytes Console::av_packet(uint8_t version, const vexlin_takion_av_packet_t &p, const Bytes &payload, uint64_t key_pos,
                         uint8_t audio_marker) {
  const size_t e = p.header_extended ? 3 : 0;
  size_t start;
  // Audio headers grow with the version: 18 bytes for 7, 19 for 9 and 20 for the rest, plus three
  // zero bytes when extended.
  if (p.is_video)
    start = kVideoHeaderSize + e;
  else
    start = version == 7 ? 18 + e : version == 9 ? 19 + e : 20 + e;
  Bytes d(start, 0);
  // The low four bits are the packet type that fields_of() looks up, 2 for video and 3 for audio;
  // 0x10 marks the extension.
  d[0] = static_cast<uint8_t>((p.is_video ? 2 : 3) | (p.header_extended ? 0x10 : 0));
  put16(&d[1], p.packet_index);
  put16(&d[3], p.frame_index);
  uint32_t unit_word;
  // The total is stored less one. Unit 3 of 8 with 2 repair units packs as 11, 11 and 10 bits to
  // 0x00601c02 for video and version 7, and as 8, 8 and 16 bits to 0x03070002 for other audio.
  if (p.is_video || version == 7)
    unit_word = (uint32_t{p.unit_index} << 21) | ((uint32_t{p.units_in_frame_total} - 1) << 10) |
                (p.units_in_frame_fec & 0x3ffu);
  else
    unit_word = (uint32_t{p.unit_index} << 24) | ((uint32_t{p.units_in_frame_total} - 1) << 16) |
                p.units_in_frame_fec;
  put32(&d[5], unit_word);
  d[9] = p.codec;
  // Bytes 10 to 13 before it stay zero; sign() puts the MAC there.
  put32(&d[14], static_cast<uint32_t>(key_pos));
  if (p.is_video) {
    put16(&d[18], p.video_header_word);
    // The stream index sits in the top three bits: index 2 gives 0x40.
    d[20] = static_cast<uint8_t>(p.adaptive_stream_index << 5);
  } else if (version == 12) {
    // The marker is the last header byte, right before the payload.
    d[19 + e] = audio_marker;
  }
  d.insert(d.end(), payload.begin(), payload.end());
  // Byte 21 of a version 9 or 12 video packet is its header byte, also the first payload byte.
  if (p.is_video && version != 7 && d.size() > 21) d[21] = p.video_header_byte;
  return d;
}

bool Console::sign(vexlin_gkcrypt_t *crypt, Bytes &d, uint64_t key_pos) {
  if (d.empty()) return false;
  const uint8_t type = d[0] & 0x0f;
  size_t key_pos_off = 0, mac_off = 0;
  if (!fields_of(type, &key_pos_off, &mac_off) || d.size() < key_pos_off + 4 || d.size() < mac_off + 4) return false;
  Bytes work = d;
  // The MAC is computed with its own field zeroed, so a datagram that already carries one, as in
  // check_mac(), gives the same result.
  memset(&work[mac_off], 0, 4);
  if (type == 0 || type == 5) memset(&work[key_pos_off], 0, 4);  // signed with the position hidden
  uint8_t mac[4];
  // Works on the copy, so a failure leaves the caller's datagram unchanged. For types other than 0
  // and 5 the key position is part of the signed bytes and must be written before this call.
  if (vexlin_gkcrypt_gmac(crypt, key_pos, work.data(), work.size(), mac) != VEXLIN_ERR_SUCCESS) return false;
  memcpy(&d[mac_off], mac, 4);
  return true;
}

// Reads the field without checking the MAC; when it returns false, *key_pos is not written.
bool Console::key_pos_of(const Bytes &d, uint32_t *key_pos) {
  size_t key_pos_off = 0, mac_off = 0;
  if (d.empty() || !fields_of(d[0] & 0x0f, &key_pos_off, &mac_off) || d.size() < key_pos_off + 4) return false;
  *key_pos = get32(&d[key_pos_off]);
  return true;
}

}  // namespace console_takion
