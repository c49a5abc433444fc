// The console's side of the stream connection for tests; see console_stream.h. The worker
// thread reads the client's datagrams from the transport console and answers BIG.
#include "console_stream.h"

#include <cstring>
#include <random>

#include "base64.h"
#include "frameprocessor.h"
#include "protobuf.h"

namespace console_stream {
namespace {

constexpr size_t kMsgOffChunkType = 13;
constexpr size_t kMsgOffFlags = 14;
// Both a data chunk and its acknowledgement have their TSN in the first four bytes here.
constexpr size_t kMsgOffBody = 17;
constexpr size_t kDataHeader = 9;      // TSN, channel, two zero bytes, data type
// Used for the second and later pieces of a message, whose payload therefore starts one byte
// earlier than in the first.
constexpr size_t kDataContHeader = 8;  // the same without the data type
constexpr uint8_t kChunkData = 0;
constexpr uint8_t kChunkDataAck = 3;
using console_takion::kVideoHeaderSize;

// Microseconds of the monotonic clock, so the times in a PlayReport can be compared with others
// from steady_clock but not with the time of day.
uint64_t steady_now_us() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

uint32_t get32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// Feedback history button codes, as the console reads them.
struct HistoryCode {
  uint8_t code;
  uint32_t bit;  // 0: a trigger, not in the button word
};
constexpr HistoryCode kValueCodes[] = {  // followed by a value byte
    {0x80, 0x40}, {0x81, 0x80}, {0x82, 0x10}, {0x83, 0x20}, {0x84, 0x100}, {0x85, 0x200},
    {0x86, 0},    {0x87, 0},    {0x88, 0x1},  {0x89, 0x2},  {0x8a, 0x4},   {0x8b, 0x8}};
// For example 0xac is the press of bit 0x1000 and 0x8c its release.
constexpr HistoryCode kPressCodes[] = {  // pressed; the code - 0x20 is the release
    {0xac, 0x1000}, {0xad, 0x2000}, {0xae, 0x8000}, {0xaf, 0x400}, {0xb0, 0x800}, {0xb1, 0x4000}};
constexpr uint8_t kEventButton = 0x80, kEventTouchDown = 0xd0, kEventTouchUp = 0xc0;
// Length of a whole touch event, its kind byte included.
constexpr size_t kTouchEventSize = 5;
constexpr uint8_t kTypeHistory = 1, kTypeState = 6, kTypeAudio = 3;

// Compares TSNs across the wrap at 2^32: for a = 1 and b = 0xffffffff the difference is 2, so a
// counts as later.
bool serial_ge(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) >= 0; }

// Encodes into a buffer of 4096 bytes and trims it to what was written. A message that does not
// fit gives false.
bool encode(tkproto_TakionMessage *msg, Bytes *out) {
  out->assign(4096, 0);
  pb_ostream_t stream = pb_ostream_from_buffer(out->data(), out->size());
  if (!pb_encode(&stream, tkproto_TakionMessage_fields, msg)) return false;
  out->resize(stream.bytes_written);
  return true;
}

struct ResolutionsArg {
  const std::vector<Resolution> *list;
};

// Writes the whole repeated field in one call, with a tag before each entry. nanopb encodes a
// submessage once to measure it and once to write it, so this runs twice per message and must give
// the same bytes both times.
bool encode_resolutions(pb_ostream_t *stream, const pb_field_iter_t *field, void *const *arg) {
  auto *r = static_cast<const ResolutionsArg *>(*arg);
  for (const Resolution &res : *r->list) {
    vexlin_pb_buf_t header{res.header.size(), res.header.data()};
    tkproto_ResolutionPayload p = tkproto_ResolutionPayload_init_zero;
    p.width = res.width;
    p.height = res.height;
    p.video_header = {{.encode = vexlin_pb_encode_buf}, &header};
    if (!pb_encode_tag_for_field(stream, field) || !pb_encode_submessage(stream, tkproto_ResolutionPayload_fields, &p))
      return false;
  }
  return true;
}

// The launch specification's handshake key ("handshakeKey":"<base64>").
Bytes handshake_key_of(const std::string &json) {
  // A plain text search, not a JSON parser: the key is found only when no space stands around the
  // colon. A missing key or closing quote gives an empty result.
  const std::string key = "\"handshakeKey\":\"";
  const size_t at = json.find(key);
  if (at == std::string::npos) return {};
  const size_t end = json.find('"', at + key.size());
  if (end == std::string::npos) return {};
  const std::string b64 = json.substr(at + key.size(), end - at - key.size());
  // Decoded keys of up to 64 bytes fit; on_big_locked then insists on exactly 16.
  uint8_t out[64];
  size_t out_size = sizeof out;
  if (vexlin_base64_decode(b64.data(), b64.size(), out, &out_size) != VEXLIN_ERR_SUCCESS) return {};
  return Bytes(out, out + out_size);
}

}  // namespace

Console::Console() { vexlin_log_init(&log_, 0, nullptr, nullptr); }
Console::~Console() { stop(); }

// Ends an earlier session first, so a console can be started again. After stop() no worker runs,
// which is why the state is reset without the lock; the thread starts last, when the transport is
// up.
bool Console::start(const Script &script, const vexlin_rpcrypt_t &rpcrypt) {
  stop();
  script_ = script;
  rpcrypt_ = rpcrypt;
  next_tsn_ = script.takion.tag;
  cursor_ = 0;
  have_tsn_ = in_message_ = false;
  next_client_tsn_ = 0;
  current_ = Message{};
  messages_.clear();
  big_ = Big{};
  bang_sent_ = streaming_ = false;
  bang_tsn_ = 0;
  // Stands until the client's BIG names its own version.
  version_ = 12;
  if (!takion_.start(script.takion)) return false;
  stop_ = false;
  thread_ = std::thread([this] { run(); });
  return true;
}

void Console::stop() {
  {
    // The order matters: the flag is set and the lock released so the worker can end, then the
    // worker is joined, then the transport is stopped. Only after that are the ciphers freed,
    // because the transport was given pointers to them. The flags cleared at the end make a second
    // call harmless.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  if (thread_.joinable()) thread_.join();
  takion_.stop();
  if (crypt_made_) {
    vexlin_gkcrypt_fini(&crypt_local_);
    vexlin_gkcrypt_fini(&crypt_remote_);
  }
  crypt_made_ = crypt_ready_ = false;
  if (ecdh_ready_) vexlin_ecdh_fini(&ecdh_);
  ecdh_ready_ = false;
}

// Walks the events from the front and updates the button word. The first event for a button
// decides it and later ones in the same body are skipped, so the body is read as newest first.
// With the bytes 80 8c 80 ac, the release of 0x1000 counts and the press after it does not.
// Returns false at an event it cannot read; changes made before that stay.
bool Console::apply_history(const Bytes &body, uint32_t *buttons) {
  uint32_t decided = 0;
  for (size_t i = 0; i < body.size();) {
    const uint8_t kind = body[i];
    if (kind == kEventTouchDown || kind == kEventTouchUp) {
      i += kTouchEventSize;
      continue;
    }
    if (kind != kEventButton || i + 1 >= body.size()) return false;
    const uint8_t code = body[i + 1];
    uint32_t bit = 0;
    bool pressed = false, known = false;
    // These events take three bytes, and a value other than zero means pressed. The value codes
    // overlap neither the press codes nor the releases, so just one of the two loops moves i on.
    for (const HistoryCode &c : kValueCodes) {
      if (c.code != code) continue;
      if (i + 2 >= body.size()) return false;
      bit = c.bit, pressed = body[i + 2] != 0, known = true;
      i += 3;
      break;
    }
    for (const HistoryCode &c : kPressCodes) {
      if (c.code != code && c.code - 0x20 != code) continue;
      bit = c.bit, pressed = c.code == code, known = true;
      i += 2;
      break;
    }
    if (!known) return false;
    // Triggers have no bit in the word: their event is stepped over without changing anything.
    if (!bit || (decided & bit)) continue;
    decided |= bit;
    *buttons = pressed ? (*buttons | bit) : (*buttons & ~bit);
  }
  return true;
}

std::vector<uint32_t> Console::feedback_buttons() {
  std::vector<uint32_t> out;
  // Carried over from one history packet to the next, since a packet changes just the buttons it
  // mentions. The result has one entry per packet: the word after applying it.
  uint32_t buttons = 0;
  for (const console_takion::Opened &o : takion_.opened()) {
    if (o.type != kTypeHistory) continue;
    apply_history(o.body, &buttons);
    out.push_back(buttons);
  }
  return out;
}

std::vector<size_t> Console::feedback_state_sizes() {
  std::vector<size_t> out;
  for (const console_takion::Opened &o : takion_.opened())
    if (o.type == kTypeState) out.push_back(o.body.size());
  return out;
}

std::vector<Bytes> Console::mic_payloads() {
  std::vector<Bytes> out;
  for (const console_takion::Opened &o : takion_.opened())
    if (o.type == kTypeAudio) out.push_back(o.body);
  return out;
}

// Polls under the lock, then wakes waiters and sleeps without it, so tests calling the public
// functions can get the mutex between rounds.
void Console::run() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
      poll_locked();
    }
    changed_.notify_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Takes up the transport's list where the last call stopped. An acknowledgement that covers BANG
// switches encryption on; data chunks are joined into messages. The caller holds mutex_.
void Console::poll_locked() {
  const std::vector<Bytes> all = takion_.received();
  for (; cursor_ < all.size(); cursor_++) {
    const Bytes &d = all[cursor_];
    if (d.size() < kMsgOffBody + 4 || d[0] != 0) continue;
    const uint8_t chunk = d[kMsgOffChunkType];
    // bang_sent_ is needed because bang_tsn_ is 0 before BANG and could match by chance. An
    // acknowledgement of a later TSN covers BANG too, and crypt_ready_ makes the switch happen
    // once.
    if (chunk == kChunkDataAck && bang_sent_ && !crypt_ready_ && serial_ge(get32(&d[kMsgOffBody]), bang_tsn_)) {
      // The client has handled BANG and checks our MACs from now on.
      takion_.set_crypt(&crypt_local_, &crypt_remote_);
      crypt_ready_ = true;
      // STREAMINFO goes out after the ciphers are installed, unless the script had copies sent
      // ahead of BANG.
      if (script_.send_streaminfo && script_.early_streaminfos == 0)
        send_message_locked(streaminfo_message(script_.resolutions, script_.audio_header), 1);
      // Set even when the script sends no STREAMINFO; play() waits for this.
      streaming_ = true;
      continue;
    }
    if (chunk != kChunkData || d.size() < kMsgOffBody + kDataContHeader) continue;
    const uint32_t tsn = get32(&d[kMsgOffBody]);
    // The starting TSN is the client's choice, so it is read from the transport when the first
    // data chunk arrives.
    if (!have_tsn_) {
      have_tsn_ = true;
      next_client_tsn_ = takion_.client_initial_tsn();
    }
    // Chunks are taken strictly in TSN order. One that is ahead of its turn is passed over as well
    // and is taken only if the client sends it again later.
    if (tsn != next_client_tsn_) continue;  // a repeat of a chunk already taken
    next_client_tsn_++;
    const uint8_t flags = d[kMsgOffFlags];
    if (!in_message_) {
      if (d.size() < kMsgOffBody + kDataHeader) continue;
      current_ = Message{};
      current_.channel = get16(&d[kMsgOffBody + 4]);
      current_.data_type = d[kMsgOffBody + 8];
      current_.bytes.assign(d.begin() + kMsgOffBody + kDataHeader, d.end());
      // Keeps the payload size of each chunk, so a test can see how the client split the message.
      current_.pieces.push_back(d.size() - kMsgOffBody - kDataHeader);
    } else {
      current_.bytes.insert(current_.bytes.end(), d.begin() + kMsgOffBody + kDataContHeader, d.end());
      current_.pieces.push_back(d.size() - kMsgOffBody - kDataContHeader);
    }
    current_.flags.push_back(flags);
    // Flags of zero mean that more pieces follow; a chunk with other flags ends the message. Flags
    // of 0, 0, 1 make one message of three pieces.
    in_message_ = flags == 0;
    if (!in_message_) on_message_locked(current_);
  }
}

// Only data type 0 is decoded as protobuf. Other messages, and those that fail to decode, are
// recorded too, with type left at its initial value.
void Console::on_message_locked(Message &m) {
  if (m.data_type == 0) {
    tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
    pb_istream_t stream = pb_istream_from_buffer(m.bytes.data(), m.bytes.size());
    if (pb_decode(&stream, tkproto_TakionMessage_fields, &msg)) m.type = msg.type;
  }
  messages_.push_back(m);
  if (m.type == VEXLIN_TAKION_MSG_BIG) on_big_locked(m);
}

// Reads BIG, unseals the launch specification, derives the shared secret, sets up both ciphers and
// answers with BANG. A step that fails returns without an answer, but what was read up to then
// stays in big_ for the test to look at.
void Console::on_big_locked(const Message &m) {
  uint8_t session_key[256], launch_spec[4096], encrypted_key[64], pub_key[256], sig[64];
  vexlin_pb_decode_buf_t sk{sizeof session_key, 0, session_key}, ls{sizeof launch_spec, 0, launch_spec},
      ek{sizeof encrypted_key, 0, encrypted_key}, pk{sizeof pub_key, 0, pub_key}, sg{sizeof sig, 0, sig};
  tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
  // These callbacks fill the local buffers above and set their sizes, which the rest of the method
  // reads.
  msg.big_payload.session_key = {{.decode = vexlin_pb_decode_buf}, &sk};
  msg.big_payload.launch_spec = {{.decode = vexlin_pb_decode_buf}, &ls};
  msg.big_payload.encrypted_key = {{.decode = vexlin_pb_decode_buf}, &ek};
  msg.big_payload.ecdh_pub_key = {{.decode = vexlin_pb_decode_buf}, &pk};
  msg.big_payload.ecdh_sig = {{.decode = vexlin_pb_decode_buf}, &sg};
  pb_istream_t stream = pb_istream_from_buffer(m.bytes.data(), m.bytes.size());
  if (!pb_decode(&stream, tkproto_TakionMessage_fields, &msg) || !msg.has_big_payload) return;

  big_.seen = true;
  big_.client_version = msg.big_payload.client_version;
  version_ = static_cast<uint8_t>(big_.client_version);
  big_.session_key.assign(reinterpret_cast<char *>(session_key), sk.size);
  big_.encrypted_key.assign(encrypted_key, encrypted_key + ek.size);
  big_.ecdh_pub_key.assign(pub_key, pub_key + pk.size);
  // The launch specification: base64 of the text and its zero byte, XORed with the control
  // cipher's key stream of counter 0.
  uint8_t sealed[4096];
  size_t sealed_size = sizeof sealed;
  if (vexlin_base64_decode(reinterpret_cast<char *>(launch_spec), ls.size, sealed, &sealed_size) !=
      VEXLIN_ERR_SUCCESS)
    return;
  Bytes zeros(sealed_size, 0), stream_key(sealed_size, 0);
  // Encrypting zeros yields the bare key stream, and XOR with it unseals the text.
  vexlin_rpcrypt_encrypt(&rpcrypt_, 0, zeros.data(), stream_key.data(), sealed_size);
  std::string json;
  for (size_t i = 0; i < sealed_size; i++) {
    const char ch = static_cast<char>(sealed[i] ^ stream_key[i]);
    if (ch == '\0') break;
    json.push_back(ch);
  }
  big_.launch_spec_json = json;
  big_.handshake_key = handshake_key_of(json);
  // The callback may change the resolutions, and the STREAMINFO sent later uses the changed list.
  // It runs with mutex_ held, so it must not call functions of this console that lock it, such as
  // messages() or big().
  if (script_.on_launch_spec) script_.on_launch_spec(json, &script_.resolutions);
  // The key is passed on below as a bare pointer without a length, so its size has to be checked
  // here.
  if (big_.handshake_key.size() != 16 || !script_.answer_big) return;

  // Our key pair, the shared secret and the two ciphers.
  if (vexlin_ecdh_init(&ecdh_) != VEXLIN_ERR_SUCCESS) return;
  // Set at once, so that stop() frees the key pair even when a later step returns early.
  ecdh_ready_ = true;
  uint8_t secret[32];
  if (vexlin_ecdh_derive_secret(&ecdh_, secret, pub_key, pk.size, big_.handshake_key.data(), sig, sg.size) !=
      VEXLIN_ERR_SUCCESS)
    return;
  uint8_t own_key[128], own_sig[32];
  size_t own_key_size = sizeof own_key, own_sig_size = sizeof own_sig;
  if (vexlin_ecdh_get_local_pub_key(&ecdh_, own_key, &own_key_size, big_.handshake_key.data(), own_sig,
                                    &own_sig_size) != VEXLIN_ERR_SUCCESS)
    return;
  // The indices are crossed because they are named from the client's side: what is local here is
  // remote there.
  if (vexlin_gkcrypt_init(&crypt_local_, &log_, 0, VEXLIN_GKCRYPT_INDEX_REMOTE, big_.handshake_key.data(), secret) !=
      VEXLIN_ERR_SUCCESS)
    return;
  if (vexlin_gkcrypt_init(&crypt_remote_, &log_, 0, VEXLIN_GKCRYPT_INDEX_LOCAL, big_.handshake_key.data(), secret) !=
      VEXLIN_ERR_SUCCESS) {
    // crypt_made_ is still false, so stop() would not free the first cipher.
    vexlin_gkcrypt_fini(&crypt_local_);
    return;
  }
  crypt_made_ = true;  // installed once the client acknowledged BANG

  // These go out before BANG and so have lower TSNs. If the first TSN is 100 and the script asks
  // for two, they take 100 and 101 and BANG takes 102.
  for (int i = 0; i < script_.early_streaminfos; i++)
    send_message_locked(streaminfo_message(script_.resolutions, script_.audio_header), 1);

  vexlin_pb_buf_t key_buf{own_key_size, own_key}, sig_buf{own_sig_size, own_sig};
  tkproto_TakionMessage bang = tkproto_TakionMessage_init_zero;
  bang.type = VEXLIN_TAKION_MSG_BANG;
  bang.has_bang_payload = true;
  bang.bang_payload.version_accepted = script_.version_accepted;
  bang.bang_payload.encrypted_key_accepted = script_.encrypted_key_accepted;
  bang.bang_payload.field_5 = {{.encode = vexlin_pb_encode_string}, const_cast<char *>("")};
  bang.bang_payload.ecdh_pub_key = {{.encode = vexlin_pb_encode_buf}, &key_buf};
  bang.bang_payload.ecdh_sig = {{.encode = vexlin_pb_encode_buf}, &sig_buf};
  Bytes out;
  if (!encode(&bang, &out)) return;
  // Must be noted before sending, which moves next_tsn_ on. The acknowledgement cannot be handled
  // in between, as the same worker does both.
  bang_tsn_ = next_tsn_;
  bang_sent_ = true;
  send_message_locked(out, 1);
}

// The caller holds mutex_. Messages from the worker and from tests share this counter, so no two
// get the same TSN.
void Console::send_message_locked(const Bytes &protobuf, uint16_t channel, uint8_t data_type) {
  takion_.send_data(next_tsn_++, data_type, protobuf, 1, channel);
}

std::vector<Message> Console::messages() {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

// messages() takes the lock and returns a copy, so this must not be called with mutex_ held.
std::vector<Message> Console::messages_of(int64_t type) {
  std::vector<Message> out;
  for (const Message &m : messages())
    if (m.type == type) out.push_back(m);
  return out;
}

// The condition is checked before the time, so one that already holds succeeds even with a limit
// of zero. It runs without mutex_, which lets it call locking functions such as streaming().
bool Console::wait(const std::function<bool()> &pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

Big Console::big() {
  std::lock_guard<std::mutex> lock(mutex_);
  return big_;
}

bool Console::streaming() {
  std::lock_guard<std::mutex> lock(mutex_);
  return streaming_;
}

void Console::send_message(const Bytes &protobuf, uint16_t channel) {
  std::lock_guard<std::mutex> lock(mutex_);
  send_message_locked(protobuf, channel);
}

void Console::send_data(uint8_t data_type, const Bytes &payload) {
  std::lock_guard<std::mutex> lock(mutex_);
  send_message_locked(payload, 1, data_type);
}

void Console::send_disconnect(const std::string &reason) { send_message(disconnect_message(reason)); }

void Console::send_streaminfo() { send_message(streaminfo_message(script_.resolutions, script_.audio_header)); }

void Console::send_connection_quality(bool with_target_bitrate, uint32_t target_bitrate) {
  tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
  msg.type = VEXLIN_TAKION_MSG_CONNECTIONQUALITY;
  msg.has_connection_quality_payload = true;
  // nanopb writes an optional field only when its has_ flag is set, so the value below is left out
  // of the message when this is false.
  msg.connection_quality_payload.has_target_bitrate = with_target_bitrate;
  msg.connection_quality_payload.target_bitrate = target_bitrate;
  msg.connection_quality_payload.has_rtt = true;
  msg.connection_quality_payload.rtt = 12.5;
  Bytes out;
  if (encode(&msg, &out)) send_message(out);
}

void Console::send_info(uint32_t bitrate) {
  tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
  msg.type = VEXLIN_TAKION_MSG_INFO;
  msg.has_info_payload = true;
  msg.info_payload.bitrate = bitrate;
  msg.info_payload.fps = 60;
  Bytes out;
  if (encode(&msg, &out)) send_message(out);
}

// Call it once streaming() is true: the transport gets its ciphers just before that.
void Console::send_av(const vexlin_takion_av_packet_t &packet, const Bytes &payload, uint8_t audio_marker) {
  takion_.send_av_encrypted(version(), packet, payload, audio_marker);
}

Bytes Console::streaminfo_message(const std::vector<Resolution> &resolutions, const Bytes &audio_header) {
  // The message holds pointers to these locals, so they must live until encode() returns.
  ResolutionsArg arg{&resolutions};
  vexlin_pb_buf_t audio{audio_header.size(), audio_header.data()};
  tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
  msg.type = VEXLIN_TAKION_MSG_STREAMINFO;
  msg.has_stream_info_payload = true;
  msg.stream_info_payload.resolution = {{.encode = encode_resolutions}, &arg};
  msg.stream_info_payload.audio_header = {{.encode = vexlin_pb_encode_buf}, &audio};
  Bytes out;
  encode(&msg, &out);
  return out;
}

Bytes Console::disconnect_message(const std::string &reason) {
  tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
  msg.type = VEXLIN_TAKION_MSG_DISCONNECT;
  msg.has_disconnect_payload = true;
  msg.disconnect_payload.reason = {{.encode = vexlin_pb_encode_string}, const_cast<char *>(reason.c_str())};
  Bytes out;
  encode(&msg, &out);
  return out;
}

// Splits a frame into k source units and adds fec repair units. A source unit starts with a
// two-byte big-endian padding count, leaving unit_size - 2 bytes for data. For 2500 bytes and
// units of 1000, k is 3; the last unit carries 504 bytes and a padding count of 494.
CutFrame cut_frame(const Bytes &frame, size_t unit_size, unsigned fec) {
  CutFrame out;
  out.m = fec;
  const size_t per_unit = unit_size - 2;
  out.k = static_cast<unsigned>((frame.size() + per_unit - 1) / per_unit);
  // Units lie in the buffer at multiples of 16 bytes: a unit of 1000 gets a stride of 1008.
  const size_t stride = (unit_size + 15) / 16 * 16;
  Bytes buf((out.k + fec) * stride + 64, 0);
  std::vector<size_t> sent;
  for (unsigned i = 0; i < out.k; i++) {
    const size_t offset = i * per_unit;
    const size_t n = std::min(per_unit, frame.size() - offset);
    const auto padding = static_cast<uint16_t>(per_unit - n);
    uint8_t *unit = buf.data() + i * stride;
    unit[0] = static_cast<uint8_t>(padding >> 8);
    unit[1] = static_cast<uint8_t>(padding);
    memcpy(unit + 2, frame.data() + offset, n);
    // The padding itself is not sent, so the last unit of the example is 506 bytes long. The
    // repair units are still computed over the full unit_size, with zeros in the padding.
    sent.push_back(unit_size - padding);
  }
  if (fec) {
    // An empty result tells play() that the frame could not be cut.
    if (vexlin_fec_encode(buf.data(), unit_size, stride, out.k, fec) != VEXLIN_ERR_SUCCESS) return CutFrame{};
    for (unsigned j = 0; j < fec; j++) sent.push_back(unit_size);
  }
  for (unsigned i = 0; i < out.k + fec; i++) {
    const uint8_t *unit = buf.data() + i * stride;
    out.units.emplace_back(unit, unit + sent[i]);
  }
  return out;
}

// Sends the access units as paced video frames, with losses and IDR answers as planned, and fills
// the report. False means that streaming did not begin within 10 seconds, abort was set before the
// first frame, or a frame could not be cut to the plan's limits. An abort later on ends the loop
// and still gives true.
bool Console::play(const StreamPlan &plan, const std::atomic<bool> *abort, PlayReport *report) {
  *report = PlayReport{};
  auto aborted = [&] { return abort && abort->load(); };
  if (!wait([&] { return streaming() || aborted(); }, std::chrono::seconds(10)) || aborted()) return false;
  // The seed fixes the losses, so a test can repeat them.
  std::mt19937 rng(plan.seed);
  std::bernoulli_distribution drop(plan.drop_rate);
  uint16_t packet_index = 0;
  auto next = std::chrono::steady_clock::now();
  const size_t total = plan.aus.size() * plan.loops;
  // Units are kept per access unit, so later loops skip the splitting and the FEC work.
  std::vector<CutFrame> cuts(plan.aus.size());
  std::vector<bool> cut(plan.aus.size(), false);
  size_t idr_seen = 0, next_au = 0;
  for (size_t f = 0; f < total && !aborted(); f++) {
    if (!plan.key.empty()) {
      // Compares the total of IDR requests with those already answered. Several that arrived since
      // the last frame are answered by a single jump.
      const size_t idr_asked = messages_of(VEXLIN_TAKION_MSG_IDRREQUEST).size();
      if (idr_asked > idr_seen) {
        idr_seen = idr_asked;
        // Looks for the nearest key unit from next_au onwards, wrapping round. With 10 units,
        // next_au at 7 and keys at 0 and 5, it tries 7, 8 and 9 and takes 0.
        for (size_t step = 0; step < plan.aus.size(); step++) {
          const size_t candidate = (next_au + step) % plan.aus.size();
          if (candidate < plan.key.size() && plan.key[candidate]) {
            next_au = candidate;
            report->idr_answered++;
            break;
          }
        }
      }
    }
    const size_t index = next_au;
    next_au = (next_au + 1) % plan.aus.size();
    const Bytes &au = plan.aus[index];
    if (!cut[index]) {
      // Rounds up to the same count as k in cut_frame, so a frame that is too large is refused
      // before it is cut.
      const size_t source = (au.size() + plan.unit_size - 3) / (plan.unit_size - 2);
      if (source > plan.max_units) return false;
      // The share is rounded to the nearest unit, raised to fec_min and then capped by the room
      // left under max_units. For 2500 bytes, units of 1000 and a ratio of 0.5, 3 * 0.5 + 0.5
      // gives 2 repair units.
      const auto fec = std::min(
          static_cast<unsigned>(plan.max_units - source),
          std::max(plan.fec_min, static_cast<unsigned>((au.size() / (plan.unit_size - 2) + 1) * plan.fec_ratio + 0.5)));
      cuts[index] = cut_frame(au, plan.unit_size, fec);
      cut[index] = true;
    }
    CutFrame &frame = cuts[index];
    if (frame.units.empty()) return false;
    unsigned dropped = 0;
    // Stays 0 in the report when the last source unit is dropped.
    uint64_t last_source_us = 0;
    size_t last_source_bytes = 0;
    for (unsigned u = 0; u < frame.k + frame.m; u++) {
      vexlin_takion_av_packet_t p{};
      // Counts dropped units too, so a loss shows as a gap in the numbering. It wraps after 65535.
      p.packet_index = packet_index++;
      p.frame_index = static_cast<uint16_t>(f + 1);
      p.is_video = true;
      p.unit_index = static_cast<uint16_t>(u);
      p.units_in_frame_total = static_cast<uint16_t>(frame.k + frame.m);
      p.units_in_frame_fec = static_cast<uint16_t>(frame.m);
      p.data = frame.units[u].data();
      p.data_size = frame.units[u].size();
      report->units++;
      // The random draw comes first, so it is made for each unit whether or not a drop is still
      // allowed. With drop_within_fec, at most m units of a frame are lost, which the repair units
      // can make up for.
      if (drop(rng) && (!plan.drop_within_fec || dropped < frame.m)) {
        dropped++;
        if (u + 1 == frame.k) last_source_us = 0;
        continue;
      }
      if (u + 1 == frame.k) {
        // Taken just before sending, while last_unit_sent_us is taken after the whole frame.
        last_source_us = steady_now_us();
        last_source_bytes = kVideoHeaderSize + frame.units[u].size();
      }
      send_av(p, frame.units[u]);
    }
    report->last_source_unit_us.push_back(last_source_us);
    report->last_source_unit_bytes.push_back(last_source_bytes);
    report->au_of_frame.push_back(index);
    report->last_unit_sent_us.push_back(steady_now_us());
    report->units_dropped += dropped;
    report->dropped_per_frame.push_back(dropped);
    report->fec_per_frame.push_back(frame.m);
    report->frames++;
    if (plan.audio) {
      vexlin_takion_av_packet_t p;
      Bytes payload;
      // One audio packet goes with each video frame. It is encoded before the draw, so a dropped
      // packet still moves the audio source on.
      if (plan.audio->next_packet(&p, &payload)) {
        report->audio_packets++;
        if (drop(rng))
          report->audio_dropped++;
        else
          send_av(p, payload);
      }
    }
    // The schedule is counted from the start and not from the last wake-up, so a slow frame does
    // not delay those after it: sleep_until returns at once until the schedule is caught up.
    next += plan.frame_interval;
    std::this_thread::sleep_until(next);
  }
  // Sleeps in steps of 5 ms so that an abort is noticed during the delay.
  for (auto end = std::chrono::steady_clock::now() + plan.end_delay; !aborted() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // After an abort, or with an empty reason, no DISCONNECT is sent.
  if (!aborted() && !plan.end_reason.empty()) send_disconnect(plan.end_reason);
  return true;
}

}  // namespace console_stream
