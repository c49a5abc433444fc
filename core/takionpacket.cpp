// Stream transport packet layouts shared by every direction: the key position and MAC fields of
// each packet type, the MAC rule, the parsers of the console's audio, haptics and video headers
// for protocol versions 7, 9 and 12, the version 7 header writer and the congestion packet.
// Pure functions; the receive thread parses, any sender thread formats.
#include <cstring>

#include "platform/wire.h"
#include "takion.h"

using platform::wire::get_be16;
using platform::wire::get_be32;
using platform::wire::get_u8;
using platform::wire::put_be16;
using platform::wire::put_be32;

namespace {

constexpr size_t kAvOffPacketIndex = 1;
constexpr size_t kAvOffFrameIndex = 3;
constexpr size_t kAvOffUnitWord = 5;
constexpr size_t kAvOffCodec = 9;
constexpr size_t kAvOffMac = 10;
constexpr size_t kAvOffKeyPos = 14;
constexpr size_t kAvOffVideoWord = 18;
constexpr size_t kAvOffAdaptiveIndex = 20;
constexpr size_t kAvOffVideoByte = 21;
constexpr size_t kAvExtensionSize = 3;
constexpr uint8_t kAudioMarkerHaptics = 2;
static_assert(kAvOffKeyPos == kAvOffMac + VEXLIN_TAKION_MAC_SIZE);

constexpr size_t kCongestionOffWord = 1;
constexpr size_t kCongestionOffReceived = 3;
constexpr size_t kCongestionOffLost = 5;
constexpr size_t kCongestionOffMac = 7;
constexpr size_t kCongestionOffKeyPos = 11;
static_assert(kCongestionOffKeyPos + 4 == VEXLIN_TAKION_CONGESTION_PACKET_SIZE);

struct AvLayout {
  size_t payload_start;
  size_t min_size;
};

// Where the payload starts and how short a datagram may be, by version and kind.
AvLayout av_layout(uint8_t version, bool video, bool extended) {
  const size_t e = extended ? kAvExtensionSize : 0;
  auto at_least = [](size_t a, size_t b) { return a > b ? a : b; };
  if (video) {
    const size_t start = 21 + e;
    return {start, version == 7 ? start : at_least(25, start)};
  }
  switch (version) {
    case 7: return {18 + e, 18 + e};
    case 9: return {19 + e, at_least(20, 19 + e)};
    default: return {20 + e, at_least(21, 20 + e)};  // 12: the marker byte at 19 + e
  }
}

VexlinErrorCode av_packet_parse(uint8_t version, vexlin_takion_av_packet_t *packet, vexlin_key_state_t *key_state,
                                uint8_t *buf, size_t buf_size) {
  *packet = vexlin_takion_av_packet_t{};
  uint8_t b0 = 0;
  if (!get_u8(buf, buf_size, 0, &b0)) return VEXLIN_ERR_BUF_TOO_SMALL;
  const uint8_t type = b0 & 0x0f;
  if (type != VEXLIN_TAKION_PACKET_TYPE_VIDEO && type != VEXLIN_TAKION_PACKET_TYPE_AUDIO)
    return VEXLIN_ERR_INVALID_DATA;
  packet->is_video = type == VEXLIN_TAKION_PACKET_TYPE_VIDEO;
  packet->header_extended = (b0 & 0x10) != 0;
  const AvLayout layout = av_layout(version, packet->is_video, packet->header_extended);
  if (buf_size < layout.min_size) return VEXLIN_ERR_BUF_TOO_SMALL;

  uint32_t unit_word = 0, key_pos = 0;
  if (!get_be16(buf, buf_size, kAvOffPacketIndex, &packet->packet_index) ||
      !get_be16(buf, buf_size, kAvOffFrameIndex, &packet->frame_index) ||
      !get_be32(buf, buf_size, kAvOffUnitWord, &unit_word) || !get_u8(buf, buf_size, kAvOffCodec, &packet->codec) ||
      !get_be32(buf, buf_size, kAvOffKeyPos, &key_pos))
    return VEXLIN_ERR_BUF_TOO_SMALL;

  if (packet->is_video || version == 7) {
    packet->unit_index = static_cast<uint16_t>(unit_word >> 21);
    packet->units_in_frame_total = static_cast<uint16_t>(((unit_word >> 10) & 0x7ff) + 1);
    packet->units_in_frame_fec = static_cast<uint16_t>(unit_word & 0x3ff);
  } else {
    packet->unit_index = static_cast<uint16_t>(unit_word >> 24);
    packet->units_in_frame_total = static_cast<uint16_t>(((unit_word >> 16) & 0xff) + 1);
    packet->units_in_frame_fec = static_cast<uint16_t>(unit_word & 0xffff);
  }

  if (packet->is_video) {
    uint8_t adaptive = 0;
    if (!get_be16(buf, buf_size, kAvOffVideoWord, &packet->video_header_word) ||
        !get_u8(buf, buf_size, kAvOffAdaptiveIndex, &adaptive))
      return VEXLIN_ERR_BUF_TOO_SMALL;
    packet->adaptive_stream_index = static_cast<uint8_t>(adaptive >> 5);
    if (version != 7 && !get_u8(buf, buf_size, kAvOffVideoByte, &packet->video_header_byte))
      return VEXLIN_ERR_BUF_TOO_SMALL;
  } else if (version == 12) {
    uint8_t marker = 0;
    if (!get_u8(buf, buf_size, layout.payload_start - 1, &marker)) return VEXLIN_ERR_BUF_TOO_SMALL;
    packet->is_haptics = marker == kAudioMarkerHaptics;
  }

  packet->key_pos = version == 7 ? key_pos : vexlin_key_state_request_pos(key_state, key_pos, true);
  packet->data = buf + layout.payload_start;
  packet->data_size = buf_size - layout.payload_start;
  return VEXLIN_ERR_SUCCESS;
}

}  // namespace

int vexlin_takion_packet_type_key_pos_offset(uint8_t type) {
  switch (type) {
    case VEXLIN_TAKION_PACKET_TYPE_CONTROL: return 9;
    case VEXLIN_TAKION_PACKET_TYPE_VIDEO:
    case VEXLIN_TAKION_PACKET_TYPE_AUDIO: return static_cast<int>(kAvOffKeyPos);
    case VEXLIN_TAKION_PACKET_TYPE_CONGESTION: return static_cast<int>(kCongestionOffKeyPos);
    default: return -1;
  }
}

int vexlin_takion_packet_type_mac_offset(uint8_t type) {
  switch (type) {
    case VEXLIN_TAKION_PACKET_TYPE_CONTROL: return 5;
    case VEXLIN_TAKION_PACKET_TYPE_VIDEO:
    case VEXLIN_TAKION_PACKET_TYPE_AUDIO: return static_cast<int>(kAvOffMac);
    case VEXLIN_TAKION_PACKET_TYPE_CONGESTION: return static_cast<int>(kCongestionOffMac);
    default: return -1;
  }
}

VexlinErrorCode vexlin_takion_packet_mac(vexlin_gkcrypt_t *crypt, uint8_t *buf, size_t buf_size, uint64_t key_pos,
                                         uint8_t *mac_out, uint8_t *mac_old_out) {
  if (!buf || buf_size == 0) return VEXLIN_ERR_BUF_TOO_SMALL;
  const uint8_t type = buf[0] & 0x0f;
  const int mac_off = vexlin_takion_packet_type_mac_offset(type);
  const int key_pos_off = vexlin_takion_packet_type_key_pos_offset(type);
  if (mac_off < 0 || key_pos_off < 0) return VEXLIN_ERR_INVALID_DATA;
  if (!platform::wire::fits(buf_size, static_cast<size_t>(mac_off), VEXLIN_TAKION_MAC_SIZE) ||
      !platform::wire::fits(buf_size, static_cast<size_t>(key_pos_off), 4))
    return VEXLIN_ERR_BUF_TOO_SMALL;

  uint8_t *mac = buf + mac_off;
  uint8_t *key_pos_field = buf + key_pos_off;
  if (mac_old_out) memcpy(mac_old_out, mac, VEXLIN_TAKION_MAC_SIZE);
  memset(mac, 0, VEXLIN_TAKION_MAC_SIZE);

  // Messages and congestion packets are signed with their key position field zeroed.
  const bool hide_key_pos = type == VEXLIN_TAKION_PACKET_TYPE_CONTROL || type == VEXLIN_TAKION_PACKET_TYPE_CONGESTION;
  uint8_t key_pos_saved[4] = {};
  if (hide_key_pos) {
    memcpy(key_pos_saved, key_pos_field, sizeof key_pos_saved);
    memset(key_pos_field, 0, sizeof key_pos_saved);
  }
  VexlinErrorCode err = VEXLIN_ERR_SUCCESS;
  if (crypt) {
    uint8_t computed[VEXLIN_TAKION_MAC_SIZE];
    err = vexlin_gkcrypt_gmac(crypt, key_pos, buf, buf_size, computed);
    if (err == VEXLIN_ERR_SUCCESS) memcpy(mac, computed, VEXLIN_TAKION_MAC_SIZE);
  }
  if (hide_key_pos) memcpy(key_pos_field, key_pos_saved, sizeof key_pos_saved);
  if (err != VEXLIN_ERR_SUCCESS) return err;
  if (mac_out) memcpy(mac_out, mac, VEXLIN_TAKION_MAC_SIZE);
  return VEXLIN_ERR_SUCCESS;
}

VexlinErrorCode vexlin_takion_v7_av_packet_parse(vexlin_takion_av_packet_t *packet, vexlin_key_state_t *key_state,
                                                 uint8_t *buf, size_t buf_size) {
  return av_packet_parse(7, packet, key_state, buf, buf_size);
}

VexlinErrorCode vexlin_takion_v9_av_packet_parse(vexlin_takion_av_packet_t *packet, vexlin_key_state_t *key_state,
                                                 uint8_t *buf, size_t buf_size) {
  return av_packet_parse(9, packet, key_state, buf, buf_size);
}

VexlinErrorCode vexlin_takion_v12_av_packet_parse(vexlin_takion_av_packet_t *packet, vexlin_key_state_t *key_state,
                                                  uint8_t *buf, size_t buf_size) {
  return av_packet_parse(12, packet, key_state, buf, buf_size);
}

VexlinErrorCode vexlin_takion_v7_av_packet_format_header(uint8_t *buf, size_t buf_size, size_t *header_size_out,
                                                         const vexlin_takion_av_packet_t *packet) {
  const size_t e = packet->header_extended ? kAvExtensionSize : 0;
  const size_t header_size = (packet->is_video ? 21 : 18) + e;
  *header_size_out = header_size;
  if (!buf || buf_size < header_size) return VEXLIN_ERR_BUF_TOO_SMALL;

  memset(buf, 0, header_size);
  buf[0] = static_cast<uint8_t>((packet->is_video ? VEXLIN_TAKION_PACKET_TYPE_VIDEO : VEXLIN_TAKION_PACKET_TYPE_AUDIO) |
                                (packet->header_extended ? 0x10 : 0));
  put_be16(buf + kAvOffPacketIndex, packet->packet_index);
  put_be16(buf + kAvOffFrameIndex, packet->frame_index);
  const uint32_t unit_word = (static_cast<uint32_t>(packet->unit_index & 0x7ff) << 21) |
                             (static_cast<uint32_t>((packet->units_in_frame_total - 1) & 0x7ff) << 10) |
                             static_cast<uint32_t>(packet->units_in_frame_fec & 0x3ff);
  put_be32(buf + kAvOffUnitWord, unit_word);
  buf[kAvOffCodec] = packet->codec;
  put_be32(buf + kAvOffKeyPos, static_cast<uint32_t>(packet->key_pos));
  if (packet->is_video) {
    put_be16(buf + kAvOffVideoWord, packet->video_header_word);
    buf[kAvOffAdaptiveIndex] = static_cast<uint8_t>((packet->adaptive_stream_index & 0x7) << 5);
  }
  return VEXLIN_ERR_SUCCESS;
}

void vexlin_takion_format_congestion(uint8_t *buf, const vexlin_takion_congestion_packet_t *packet,
                                     uint64_t key_pos) {
  buf[0] = VEXLIN_TAKION_PACKET_TYPE_CONGESTION;
  put_be16(buf + kCongestionOffWord, packet->word_0);
  put_be16(buf + kCongestionOffReceived, packet->received);
  put_be16(buf + kCongestionOffLost, packet->lost);
  memset(buf + kCongestionOffMac, 0, VEXLIN_TAKION_MAC_SIZE);
  put_be32(buf + kCongestionOffKeyPos, static_cast<uint32_t>(key_pos));
}
