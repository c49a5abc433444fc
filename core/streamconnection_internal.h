// What the stream connection's two files share (streamconnection.cpp: the run and the senders;
// streamconnection_messages.cpp: what the console sends): the message layout and the small
// encode and send steps.
#pragma once
#include <cstddef>
#include <cstdint>

#include "protobuf.h"
#include "session_internal.h"
#include "streamconnection.h"

namespace vexlin_stream_connection_layout {

constexpr uint8_t kFlagsEnd = 1;
constexpr uint8_t kFlagsMore = 0;
constexpr uint16_t kChannelControl = 1;
constexpr uint16_t kChannelVideoControl = 2;
constexpr uint16_t kChannelStreamInfoAck = 9;
constexpr size_t kBigSize = 3072;
constexpr size_t kHeartbeatSize = 8;
constexpr size_t kStreamInfoAckSize = 3;
constexpr size_t kIdrSize = 16;
constexpr size_t kCorruptFrameSize = 16;
constexpr size_t kDisconnectSize = 26;
constexpr size_t kControllerConnectionSize = 2048;
constexpr size_t kEcdhKeyBufSize = 128;
constexpr size_t kEcdhSigBufSize = 32;
constexpr size_t kKeyBufChunks = 64;
constexpr uint32_t kControllerTypeHapticPad = 6;
constexpr uint32_t kControllerTypeClassicPad = 2;
constexpr size_t kPadInfoShort = 0x11;
constexpr size_t kPadInfoLong = 0x19;
constexpr size_t kTriggerEffectsSize = 25;
constexpr size_t kRumbleSize = 3;

}  // namespace vexlin_stream_connection_layout

inline const char *vexlin_stream_connection_intensity_text(int value) {
  switch (value) {
    case 0: return "Off";
    case 1: return "Strong";
    case 2: return "Medium";
    case 3: return "Weak";
    default: return "Invalid";
  }
}

// Encodes a message into a buffer of `cap` bytes; false when it does not fit.
inline bool vexlin_stream_connection_encode(const tkproto_TakionMessage *msg, uint8_t *buf, size_t cap, size_t *size) {
  pb_ostream_t stream = pb_ostream_from_buffer(buf, cap);
  if (!pb_encode(&stream, tkproto_TakionMessage_fields, msg)) return false;
  *size = stream.bytes_written;
  return true;
}

inline VexlinErrorCode vexlin_stream_connection_send_whole(vexlin_stream_connection_t *c, uint16_t channel, const uint8_t *buf, size_t size) {
  return vexlin_takion_send_message_data(&c->takion, vexlin_stream_connection_layout::kFlagsEnd, channel, buf, size, nullptr);
}
