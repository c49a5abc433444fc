// The console's side of the connection test: protocol answers, echo, MTU responses and the
// outbound MTU pongs, on a worker over the stream transport peer. See console_senkusha.h.
#include "console_senkusha.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <pb_decode.h>
#include <pb_encode.h>

#include "takion.pb.h"

namespace console_senkusha {
namespace {

constexpr uint32_t kMsgBig = 0, kMsgBang = 1, kMsgDisconnect = 8, kMsgSenkusha = 12, kMsgProtocolRequest = 31,
                   kMsgProtocolRequestAck = 32;
constexpr uint32_t kCommandEcho = 0, kCommandMtu = 1, kCommandClientMtu = 4;
// MTU figures count 20 bytes of IPv4 and 8 of UDP header, which a datagram's own size leaves out.
// An MTU of 1454 is therefore a datagram of 1426 bytes.
constexpr size_t kIpUdpHeaders = 28;
constexpr size_t kV7VideoHeader = 21;
// The data type sits at offset 25, so the protobuf begins right after it; shorter datagrams hold
// no message and are dropped.
constexpr size_t kDataPayloadOffset = 26;

uint32_t get32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// nanopb runs this again for further values of the repeated field, so one call reads one varint
// and appends it.
bool decode_versions(pb_istream_t *stream, const pb_field_iter_t *, void **arg) {
  uint64_t v = 0;
  if (!pb_decode_varint(stream, &v)) return false;
  static_cast<std::vector<uint32_t> *>(*arg)->push_back(static_cast<uint32_t>(v));
  return true;
}

// nanopb hands the callback a stream limited to this field, so bytes_left is the length of the
// text.
bool decode_text(pb_istream_t *stream, const pb_field_iter_t *, void **arg) {
  std::string *text = static_cast<std::string *>(*arg);
  text->resize(stream->bytes_left);
  return pb_read(stream, reinterpret_cast<pb_byte_t *>(text->data()), text->size());
}

// A callback field without an encoder is left out of the message. Writing the tag and a zero
// length makes the field present though empty.
bool encode_empty_text(pb_ostream_t *stream, const pb_field_iter_t *field, void *const *) {
  return pb_encode_tag_for_field(stream, field) && pb_encode_string(stream, nullptr, 0);
}

// Gives an empty buffer when the message cannot be encoded, which includes one that needs more
// than 256 bytes.
Bytes encode(const tkproto_TakionMessage &msg) {
  Bytes buf(256);
  pb_ostream_t stream = pb_ostream_from_buffer(buf.data(), buf.size());
  if (!pb_encode(&stream, tkproto_TakionMessage_fields, &msg)) return {};
  buf.resize(stream.bytes_written);
  return buf;
}

}  // namespace

// A std::thread that is still joinable when destroyed ends the program, so the worker is joined
// first.
Console::~Console() { stop(); }

// The state is reset without the lock because no worker runs yet. After an earlier start, call
// stop() first: assigning to a worker_ that is still joinable ends the program.
bool Console::start(const Options &options) {
  options_ = options;
  seen_tsns_.clear();
  echo_ = mtu_out_ = big_ = false;
  mtu_requests_.clear();
  client_mtu_commands_.clear();
  mtu_ping_sizes_.clear();
  echo_commands_.clear();
  ping_count_ = 0;
  next_video_index_ = 0;
  versions_.clear();
  disconnect_reason_.clear();
  console_takion::Options takion_options;
  takion_options.answer_init = options.answer_init;
  takion_options.ack_data = options.ack_data;
  takion_options.address = options.address;
  takion_options.port = options.port;
  // The first data chunk sent carries the transport's tag as its TSN; reply() counts up from
  // there.
  next_tsn_ = takion_options.tag;
  if (!takion_.start(takion_options)) return false;
  stop_ = false;
  worker_ = std::thread([this] { run(); });
  return true;
}

void Console::stop() {
  {
    // The lock is released before the join, since run() needs it to read stop_. The transport is
    // stopped last because the worker uses it until it ends.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  if (worker_.joinable()) worker_.join();
  takion_.stop();
}

void Console::run() {
  // Number of datagrams already handled, used as an index into the transport's growing list. The
  // 10 ms limit on the wait lets stop_ be read again when nothing arrives.
  size_t seen = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
    }
    if (!takion_.wait_received([&](const std::vector<Bytes> &r) { return r.size() > seen; },
                               std::chrono::milliseconds(10)))
      continue;
    const std::vector<Bytes> all = takion_.received();
    for (; seen < all.size(); seen++) on_datagram(all[seen]);
  }
}

void Console::on_datagram(const Bytes &d) {
  if (d.empty()) return;
  const uint8_t type = d[0] & 0x0f;
  if (type == 3) {
    on_ping(d);
    return;
  }
  // A data chunk, handled once even when the client sends it again.
  if (type != 0 || d.size() < kDataPayloadOffset || d[13] != 0 || d[25] != 0) return;
  const uint32_t tsn = get32(&d[17]);
  // Chunks are handled in order of arrival. A gap in the TSNs does not hold back later chunks, and
  // each chunk is decoded as one whole message.
  if (std::find(seen_tsns_.begin(), seen_tsns_.end(), tsn) != seen_tsns_.end()) return;
  seen_tsns_.push_back(tsn);
  on_message(Bytes(d.begin() + kDataPayloadOffset, d.end()));
}

// Decodes the message, then records it and builds the answer under the lock. Branches that return
// send no protobuf answer; those that break fall through to reply(). The two callbacks must be set
// before pb_decode, or the versions and the reason would be skipped.
void Console::on_message(const Bytes &payload) {
  std::vector<uint32_t> versions;
  std::string reason;
  tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
  msg.takion_protocol_request_payload.versions.funcs.decode = decode_versions;
  msg.takion_protocol_request_payload.versions.arg = &versions;
  msg.disconnect_payload.reason.funcs.decode = decode_text;
  msg.disconnect_payload.reason.arg = &reason;
  pb_istream_t stream = pb_istream_from_buffer(payload.data(), payload.size());
  if (!pb_decode(&stream, tkproto_TakionMessage_fields, &msg)) return;

  tkproto_TakionMessage answer = tkproto_TakionMessage_init_zero;
  std::unique_lock<std::mutex> lock(mutex_);
  switch (msg.type) {
    case kMsgProtocolRequest:
      versions_ = versions;
      if (!options_.answer_protocol_request) return;
      answer.type = kMsgProtocolRequestAck;
      answer.has_takion_protocol_request_ack_payload = true;
      answer.takion_protocol_request_ack_payload.has_version = true;
      // The first version offered is the one accepted, or 0 when the list is empty.
      answer.takion_protocol_request_ack_payload.version = versions.empty() ? 0 : versions[0];
      break;
    case kMsgBig:
      big_ = msg.has_big_payload;
      if (!options_.answer_big) return;
      answer.type = kMsgBang;
      answer.has_bang_payload = true;
      answer.bang_payload.encrypted_key_accepted = true;
      answer.bang_payload.version_accepted = true;
      answer.bang_payload.field_5.funcs.encode = encode_empty_text;
      break;
    case kMsgDisconnect: disconnect_reason_ = reason; return;
    case kMsgSenkusha: {
      const tkproto_SenkushaPayload &p = msg.senkusha_payload;
      if (!msg.has_senkusha_payload) return;
      if (p.command == kCommandEcho && p.has_echo_command) {
        echo_ = p.echo_command.enable;
        echo_commands_.push_back(echo_);
        return;
      }
      if (p.command == kCommandMtu && p.has_mtu_command) {
        // Recorded before the limits are checked, so tests also see the requests that get no
        // answer.
        mtu_requests_.push_back({p.mtu_command.id, p.mtu_command.size});
        const uint32_t size = p.mtu_command.size;
        // 28 + 21 = 49 is the smallest size that can be built, with an empty payload; below it the
        // unsigned subtraction for the filler would wrap round. A request of 1454 gets 1405 filler
        // bytes.
        if (size > options_.mtu_in_limit || size < kIpUdpHeaders + kV7VideoHeader) return;
        vexlin_takion_av_packet_t video{};
        video.is_video = true;
        video.packet_index = next_video_index_++;  // the client puts video packets in order
        // Holds the low 16 bits of the request's id: 70000 goes out as 4464.
        video.frame_index = static_cast<uint16_t>(p.mtu_command.id);
        video.units_in_frame_total = 1;
        takion_.send_raw(console_takion::Console::av_packet(
            7, video, Bytes(size - kIpUdpHeaders - kV7VideoHeader, 0x4d), 0));
        return;
      }
      if (p.command == kCommandClientMtu && p.has_client_mtu_command) {
        const tkproto_SenkushaClientMtuCommand &c = p.client_mtu_command;
        client_mtu_commands_.push_back({c.id, c.size, c.start, c.has_inbound_mtu ? c.inbound_mtu : 0});
        // Start switches the MTU pongs on and a command without it switches them off. Only a start
        // is answered, with the client's own command copied back.
        mtu_out_ = c.start;
        if (!c.start || !options_.answer_client_mtu) return;
        answer.type = kMsgSenkusha;
        answer.has_senkusha_payload = true;
        answer.senkusha_payload.command = kCommandClientMtu;
        answer.senkusha_payload.has_client_mtu_command = true;
        answer.senkusha_payload.client_mtu_command = c;
        break;
      }
      return;
    }
    default: return;
  }
  // reply() takes the same mutex, which is not recursive, so it must be released here.
  lock.unlock();
  reply(encode(answer));
}

// The caller must not hold mutex_. The TSN is taken under the lock and the sending happens outside
// it.
void Console::reply(const Bytes &message) {
  uint32_t tsn;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tsn = next_tsn_++;
  }
  takion_.send_data(tsn, 0, message);
}

// Echo takes precedence over the MTU pongs when both are on. The flags are copied under the lock
// so that before_pong runs without it and may call the public getters.
void Console::on_ping(const Bytes &d) {
  bool echo, mtu_out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    echo = echo_;
    mtu_out = mtu_out_;
    if (echo) ping_count_++;
    if (!echo && mtu_out) mtu_ping_sizes_.push_back(d.size());
  }
  // Shorter pings have been counted or recorded above but get no pong.
  if (d.size() < 18) return;
  if (echo) {
    Bytes pong = d;
    // The ping number is the top 11 bits of the big-endian word at offset 5: 0x00600000 gives 3.
    const auto number = static_cast<uint16_t>(get32(&d[5]) >> 21);
    if (options_.before_pong && !options_.before_pong(number, pong)) return;
    takion_.send_raw(pong);
  } else if (mtu_out && d.size() + kIpUdpHeaders <= options_.mtu_out_limit) {
    // The ping goes back unchanged. With a limit of 1454, a datagram of 1426 bytes is still
    // answered and one of 1427 is not.
    takion_.send_raw(d);
  }
}

// This and the getters below return copies, so a test can go through the result while the worker
// adds more.
std::vector<MtuRequest> Console::mtu_requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return mtu_requests_;
}
std::vector<ClientMtuCommand> Console::client_mtu_commands() {
  std::lock_guard<std::mutex> lock(mutex_);
  return client_mtu_commands_;
}
std::vector<size_t> Console::mtu_ping_sizes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return mtu_ping_sizes_;
}
std::vector<bool> Console::echo_commands() {
  std::lock_guard<std::mutex> lock(mutex_);
  return echo_commands_;
}
size_t Console::ping_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ping_count_;
}
std::vector<uint32_t> Console::protocol_versions() {
  std::lock_guard<std::mutex> lock(mutex_);
  return versions_;
}
bool Console::big_received() {
  std::lock_guard<std::mutex> lock(mutex_);
  return big_;
}
std::string Console::disconnect_reason() {
  std::lock_guard<std::mutex> lock(mutex_);
  return disconnect_reason_;
}

}  // namespace console_senkusha
