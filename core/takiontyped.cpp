// The stream transport's typed packets (congestion, feedback state, feedback history,
// microphone) and the gateway datagrams ("ZTFRAME1" frames and the "ZTINPUT1" key share).
// Called from the congestion, feedback, microphone and gateway-frame threads, concurrently.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/wire.h"
#include "takion.h"

using platform::wire::put_be16;
using platform::wire::put_be32;

namespace {

constexpr uint64_t kCongestionKeyPosAdvance = 30;
constexpr size_t kFeedbackOffSeqNum = 1;
constexpr size_t kFeedbackOffKeyPos = 4;
constexpr size_t kFeedbackOffMac = 8;
constexpr uint64_t kBodyKeyStreamOffset = 16;  // typed bodies are encrypted at key position + 16
static_assert(kFeedbackOffMac + VEXLIN_TAKION_MAC_SIZE == VEXLIN_TAKION_FEEDBACK_HEADER_SIZE);

constexpr size_t kFeedbackStateV9Size = 25;
constexpr size_t kFeedbackStateV12Size = 28;

constexpr size_t kMicOffMac = 10;
constexpr size_t kMicOffKeyPos = 14;
constexpr size_t kMicHeaderSize = 19;

constexpr char kGatewayFrameMagic[8] = {'Z', 'T', 'F', 'R', 'A', 'M', 'E', '1'};
constexpr char kGatewayKeyShareMagic[8] = {'Z', 'T', 'I', 'N', 'P', 'U', 'T', '1'};
constexpr size_t kKeyShareOffVersion = 8;
constexpr size_t kKeyShareOffHandshakeKey = 12;
constexpr size_t kKeyShareOffSecret = 28;
static_assert(kKeyShareOffSecret + 32 == VEXLIN_TAKION_GATEWAY_KEY_SHARE_SIZE);
constexpr unsigned kGatewayFragmentsPerBurst = 4;

// Key stream a feedback packet reserves: its body at key position + 16, the body rounded as
// message data is (by its length mod 16, not up to a multiple of 16).
uint64_t body_key_pos_advance(size_t body_size) { return body_size + body_size % 16 + kBodyKeyStreamOffset; }

// Reserves `advance` bytes of local key stream; the caller holds gkcrypt_local_mutex.
VexlinErrorCode reserve_locked(vexlin_takion_t *takion, uint64_t advance, uint64_t *key_pos) {
  if (!takion->gkcrypt_local) {
    *key_pos = 0;
    return VEXLIN_ERR_SUCCESS;
  }
  if (takion->key_pos_local > UINT64_MAX - advance) return VEXLIN_ERR_OVERFLOW;
  *key_pos = takion->key_pos_local;
  takion->key_pos_local += advance;
  return VEXLIN_ERR_SUCCESS;
}

// Takes the pending key share, if any, counting it down. Caller holds gkcrypt_local_mutex.
bool take_key_share_locked(vexlin_takion_t *takion, uint8_t *copy) {
  if (takion->gateway_key_share_remaining == 0) return false;
  memcpy(copy, takion->gateway_key_share, VEXLIN_TAKION_GATEWAY_KEY_SHARE_SIZE);
  if (--takion->gateway_key_share_remaining == 0)
    memset(takion->gateway_key_share, 0, VEXLIN_TAKION_GATEWAY_KEY_SHARE_SIZE);
  return true;
}

void send_key_share_locked(vexlin_takion_t *takion) {
  uint8_t share[VEXLIN_TAKION_GATEWAY_KEY_SHARE_SIZE];
  if (!take_key_share_locked(takion, share)) return;
  vexlin_takion_send_raw(takion, share, sizeof share);
  memset(share, 0, sizeof share);
}

// Encrypts the body at key position + 16, writes the key position, signs the whole packet
// with the MAC field zero. Caller holds gkcrypt_local_mutex.
VexlinErrorCode seal_locked(vexlin_takion_t *takion, uint8_t *packet, size_t packet_size, size_t body_off,
                            size_t key_pos_off, size_t mac_off, uint64_t key_pos) {
  vexlin_gkcrypt_t *crypt = takion->gkcrypt_local;
  if (!crypt) return VEXLIN_ERR_UNINITIALIZED;
  VexlinErrorCode err =
      vexlin_gkcrypt_encrypt(crypt, key_pos + kBodyKeyStreamOffset, packet + body_off, packet_size - body_off);
  if (err != VEXLIN_ERR_SUCCESS) return err;
  put_be32(packet + key_pos_off, static_cast<uint32_t>(key_pos));
  memset(packet + mac_off, 0, VEXLIN_TAKION_MAC_SIZE);
  uint8_t mac[VEXLIN_TAKION_MAC_SIZE];
  err = vexlin_gkcrypt_gmac(crypt, key_pos, packet, packet_size, mac);
  if (err != VEXLIN_ERR_SUCCESS) return err;
  memcpy(packet + mac_off, mac, VEXLIN_TAKION_MAC_SIZE);
  return VEXLIN_ERR_SUCCESS;
}

// Sends a feedback packet (state or history) whose body the caller placed after the header.
VexlinErrorCode send_feedback_packet(vexlin_takion_t *takion, uint8_t type, uint16_t seq_num, uint8_t *packet,
                                     size_t packet_size, uint64_t key_pos_advance) {
  packet[0] = type;
  put_be16(packet + kFeedbackOffSeqNum, seq_num);
  packet[3] = 0;
  VexlinErrorCode err = vexlin_mutex_lock(&takion->gkcrypt_local_mutex);
  if (err != VEXLIN_ERR_SUCCESS) return err;
  send_key_share_locked(takion);
  uint64_t key_pos = 0;
  err = reserve_locked(takion, key_pos_advance, &key_pos);
  if (err == VEXLIN_ERR_SUCCESS)
    err = seal_locked(takion, packet, packet_size, VEXLIN_TAKION_FEEDBACK_HEADER_SIZE, kFeedbackOffKeyPos,
                      kFeedbackOffMac, key_pos);
  if (err == VEXLIN_ERR_SUCCESS) vexlin_takion_send_raw(takion, packet, packet_size);  // failure only logged
  vexlin_mutex_unlock(&takion->gkcrypt_local_mutex);
  return err;
}

VexlinErrorCode seam_congestion(void *transport, uint16_t received, uint16_t lost) {
  const vexlin_takion_congestion_packet_t packet{0, received, lost};
  return vexlin_takion_send_congestion(static_cast<vexlin_takion_t *>(transport), &packet);
}

VexlinErrorCode seam_feedback_state(void *transport, uint16_t seq_num, const vexlin_feedback_state_t *state) {
  return vexlin_takion_send_feedback_state(static_cast<vexlin_takion_t *>(transport), seq_num, state);
}

VexlinErrorCode seam_feedback_history(void *transport, uint16_t seq_num, const uint8_t *payload, size_t size) {
  return vexlin_takion_send_feedback_history(static_cast<vexlin_takion_t *>(transport), seq_num, payload, size);
}

}  // namespace

vexlin_stream_send_t vexlin_takion_stream_send(vexlin_takion_t *takion) {
  return vexlin_stream_send_t{takion, seam_congestion, seam_feedback_state, seam_feedback_history};
}

VexlinErrorCode vexlin_takion_send_congestion(vexlin_takion_t *takion, const vexlin_takion_congestion_packet_t *packet) {
  uint8_t buf[VEXLIN_TAKION_CONGESTION_PACKET_SIZE];
  VexlinErrorCode err = vexlin_mutex_lock(&takion->gkcrypt_local_mutex);
  if (err != VEXLIN_ERR_SUCCESS) return err;
  uint64_t key_pos = 0;
  err = reserve_locked(takion, kCongestionKeyPosAdvance, &key_pos);
  if (err == VEXLIN_ERR_SUCCESS) {
    vexlin_takion_format_congestion(buf, packet, key_pos);
    err = vexlin_takion_packet_mac(takion->gkcrypt_local, buf, sizeof buf, key_pos, nullptr, nullptr);
  }
  vexlin_mutex_unlock(&takion->gkcrypt_local_mutex);
  if (err != VEXLIN_ERR_SUCCESS) return err;
  return vexlin_takion_send_raw(takion, buf, sizeof buf);
}

VexlinErrorCode vexlin_takion_send_feedback_history(vexlin_takion_t *takion, uint16_t seq_num, const uint8_t *payload,
                                                    size_t payload_size) {
  if (payload_size && !payload) return VEXLIN_ERR_INVALID_DATA;
  const size_t packet_size = VEXLIN_TAKION_FEEDBACK_HEADER_SIZE + payload_size;
  auto *packet = static_cast<uint8_t *>(malloc(packet_size));
  if (!packet) return VEXLIN_ERR_MEMORY;
  if (payload_size) memcpy(packet + VEXLIN_TAKION_FEEDBACK_HEADER_SIZE, payload, payload_size);
  VexlinErrorCode err = send_feedback_packet(takion, VEXLIN_TAKION_PACKET_TYPE_FEEDBACK_HISTORY, seq_num, packet,
                                             packet_size, body_key_pos_advance(payload_size));
  free(packet);
  return err;
}

VexlinErrorCode vexlin_takion_send_feedback_state_body(vexlin_takion_t *takion, uint16_t seq_num,
                                                       const uint8_t *body, size_t body_size) {
  if (!body || (body_size != kFeedbackStateV9Size && body_size != kFeedbackStateV12Size))
    return VEXLIN_ERR_INVALID_DATA;
  uint8_t packet[VEXLIN_TAKION_FEEDBACK_HEADER_SIZE + kFeedbackStateV12Size];
  memcpy(packet + VEXLIN_TAKION_FEEDBACK_HEADER_SIZE, body, body_size);
  const size_t packet_size = VEXLIN_TAKION_FEEDBACK_HEADER_SIZE + body_size;
  // 50 for the version 9 form, 56 for the version 12 form.
  VexlinErrorCode err = send_feedback_packet(takion, VEXLIN_TAKION_PACKET_TYPE_FEEDBACK_STATE, seq_num, packet,
                                             packet_size, body_key_pos_advance(body_size));
  memset(packet, 0, sizeof packet);
  return err;
}

VexlinErrorCode vexlin_takion_send_feedback_state(vexlin_takion_t *takion, uint16_t seq_num,
                                                  const vexlin_feedback_state_t *feedback_state) {
  if (!feedback_state) return VEXLIN_ERR_INVALID_DATA;
  uint8_t body[kFeedbackStateV12Size];
  size_t body_size = kFeedbackStateV9Size;
  if (takion->protocol_version > 9) {
    vexlin_feedback_state_format_v12(body, feedback_state);
    body_size = kFeedbackStateV12Size;
  } else {
    vexlin_feedback_state_format_v9(body, feedback_state);
  }
  return vexlin_takion_send_feedback_state_body(takion, seq_num, body, body_size);
}

VexlinErrorCode vexlin_takion_send_mic_packet(vexlin_takion_t *takion, uint8_t *buf, size_t buf_size, bool ext) {
  const size_t e = ext ? 1 : 0;
  if (!buf || buf_size < kMicHeaderSize + e) return VEXLIN_ERR_BUF_TOO_SMALL;
  const uint64_t n = buf_size - e - 3;
  VexlinErrorCode err = vexlin_mutex_lock(&takion->gkcrypt_local_mutex);
  if (err != VEXLIN_ERR_SUCCESS) return err;
  uint64_t key_pos = 0;
  err = reserve_locked(takion, n + n % 16, &key_pos);
  if (err == VEXLIN_ERR_SUCCESS)
    err = seal_locked(takion, buf, buf_size, kMicHeaderSize + e, kMicOffKeyPos, kMicOffMac, key_pos);
  if (err == VEXLIN_ERR_SUCCESS) vexlin_takion_send_raw(takion, buf, buf_size);  // failure only logged
  vexlin_mutex_unlock(&takion->gkcrypt_local_mutex);
  return err;
}

VexlinErrorCode vexlin_takion_send_gateway_frame(vexlin_takion_t *takion, const uint8_t *jpeg, size_t jpeg_size,
                                                 uint16_t width, uint16_t height) {
  if (!takion || !jpeg || jpeg_size < 4 || jpeg_size > VEXLIN_TAKION_GATEWAY_FRAME_MAX || width == 0 || height == 0 ||
      jpeg[0] != 0xff || jpeg[1] != 0xd8 || jpeg[jpeg_size - 2] != 0xff || jpeg[jpeg_size - 1] != 0xd9)
    return VEXLIN_ERR_INVALID_DATA;

  uint8_t share[VEXLIN_TAKION_GATEWAY_KEY_SHARE_SIZE];
  VexlinErrorCode err = vexlin_mutex_lock(&takion->gkcrypt_local_mutex);
  if (err != VEXLIN_ERR_SUCCESS) return err;
  const bool have_share = take_key_share_locked(takion, share);
  if (++takion->gateway_frame_counter == 0) takion->gateway_frame_counter = 1;
  const uint32_t counter = takion->gateway_frame_counter;
  vexlin_mutex_unlock(&takion->gkcrypt_local_mutex);

  if (have_share) {
    vexlin_takion_send_raw(takion, share, sizeof share);
    memset(share, 0, sizeof share);
  }

  const size_t count = (jpeg_size + VEXLIN_TAKION_GATEWAY_FRAGMENT_SIZE - 1) / VEXLIN_TAKION_GATEWAY_FRAGMENT_SIZE;
  uint8_t datagram[VEXLIN_TAKION_GATEWAY_FRAME_HEADER_SIZE + VEXLIN_TAKION_GATEWAY_FRAGMENT_SIZE];
  memcpy(datagram, kGatewayFrameMagic, sizeof kGatewayFrameMagic);
  put_be32(datagram + 8, counter);
  put_be16(datagram + 14, static_cast<uint16_t>(count));
  put_be16(datagram + 16, width);
  put_be16(datagram + 18, height);
  for (size_t index = 0; index < count; index++) {
    const size_t off = index * VEXLIN_TAKION_GATEWAY_FRAGMENT_SIZE;
    const size_t len = jpeg_size - off < VEXLIN_TAKION_GATEWAY_FRAGMENT_SIZE ? jpeg_size - off
                                                                          : VEXLIN_TAKION_GATEWAY_FRAGMENT_SIZE;
    put_be16(datagram + 12, static_cast<uint16_t>(index));
    memcpy(datagram + VEXLIN_TAKION_GATEWAY_FRAME_HEADER_SIZE, jpeg + off, len);
    if (vexlin_takion_send_raw(takion, datagram, VEXLIN_TAKION_GATEWAY_FRAME_HEADER_SIZE + len) != VEXLIN_ERR_SUCCESS)
      return VEXLIN_ERR_NETWORK;
    const size_t sent = index + 1;
    if (sent % kGatewayFragmentsPerBurst == 0 && sent != count)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return VEXLIN_ERR_SUCCESS;
}

void vexlin_takion_arm_gateway_key_share(vexlin_takion_t *takion, const uint8_t handshake_key[16],
                                         const uint8_t ecdh_secret[32]) {
  vexlin_mutex_lock(&takion->gkcrypt_local_mutex);
  uint8_t *share = takion->gateway_key_share;
  memset(share, 0, VEXLIN_TAKION_GATEWAY_KEY_SHARE_SIZE);
  memcpy(share, kGatewayKeyShareMagic, sizeof kGatewayKeyShareMagic);
  share[kKeyShareOffVersion] = takion->protocol_version;
  memcpy(share + kKeyShareOffHandshakeKey, handshake_key, 16);
  memcpy(share + kKeyShareOffSecret, ecdh_secret, 32);
  takion->gateway_key_share_remaining = VEXLIN_TAKION_GATEWAY_KEY_SHARE_COUNT;
  vexlin_mutex_unlock(&takion->gkcrypt_local_mutex);
}
