// The audio sender: microphone packets of three 40-byte Opus frames, sent on the stream
// transport under the sender's lock. Runs on the microphone encoder's thread.
#include "audiosender.h"

#include <cstdlib>
#include <cstring>

#include "takion.h"
#include "platform/wire.h"

namespace wire = platform::wire;

namespace {

// The microphone packet, laid out as an audio packet of the Gen4-family stream.
constexpr size_t kOffType = 0;
constexpr size_t kOffPacketIndex = 1;
constexpr size_t kOffFrameIndex = 3;
constexpr size_t kOffUnitWord = 5;
constexpr size_t kOffCodec = 9;
constexpr size_t kOffMarker = 19;  // Gen5 family only
constexpr uint8_t kTypeAudio = 3;
constexpr uint8_t kCodecOpus = 5;
// One source frame and two redundant ones of 40 bytes: 3 units, 2 redundant, 1 source.
constexpr uint32_t kUnitWord = 0x00022821u;
static_assert(VEXLIN_AUDIO_SENDER_HEADER_SIZE + 1 + VEXLIN_AUDIO_SENDER_PAYLOAD_SIZE ==
              VEXLIN_AUDIO_SENDER_PACKET_SIZE);
static_assert(3 * VEXLIN_AUDIO_SENDER_FRAME_SIZE == VEXLIN_AUDIO_SENDER_PAYLOAD_SIZE);


// Stores a copy of the frame in *slot, allocating it on first use.
bool keep_frame(uint8_t **slot, const uint8_t *frame, size_t size) {
  if (!*slot) *slot = static_cast<uint8_t *>(malloc(size));
  if (!*slot) return false;
  memcpy(*slot, frame, size);
  return true;
}

}  // namespace

VexlinErrorCode vexlin_audio_sender_init(vexlin_audio_sender_t *sender, vexlin_log_t *log, bool gen5,
                                         vexlin_takion_t *takion) {
  *sender = vexlin_audio_sender_t{};
  sender->log = log;
  sender->gen5 = gen5;
  sender->takion = takion;
  sender->frame_size = VEXLIN_AUDIO_SENDER_FRAME_SIZE;
  sender->payload_size = VEXLIN_AUDIO_SENDER_PAYLOAD_SIZE;
  sender->payload = static_cast<uint8_t *>(malloc(VEXLIN_AUDIO_SENDER_PAYLOAD_SIZE));
  sender->packet = static_cast<uint8_t *>(calloc(1, VEXLIN_AUDIO_SENDER_PACKET_SIZE));
  if (!sender->payload || !sender->packet) {
    free(sender->payload);
    free(sender->packet);
    sender->payload = sender->packet = nullptr;
    return VEXLIN_ERR_MEMORY;
  }
  VexlinErrorCode err = vexlin_mutex_init(&sender->mutex, false);
  if (err != VEXLIN_ERR_SUCCESS) {
    free(sender->payload);
    free(sender->packet);
    sender->payload = sender->packet = nullptr;
  }
  return err;
}

VexlinErrorCode vexlin_audio_sender_fini(vexlin_audio_sender_t *sender) {
  free(sender->payload);
  free(sender->packet);
  free(sender->frame_a);
  free(sender->frame_b);
  sender->payload = sender->packet = sender->frame_a = sender->frame_b = nullptr;
  return vexlin_mutex_fini(&sender->mutex);
}

void vexlin_audio_sender_opus_data(vexlin_audio_sender_t *sender, const uint8_t *frame, size_t size) {
  if (size != sender->frame_size) return;
  if (!sender->frame_b) {
    if (!keep_frame(&sender->frame_b, frame, size)) VEXLIN_LOGE(sender->log, "Error allocating audio frameb");
    return;
  }
  if (!sender->frame_a) {
    if (!keep_frame(&sender->frame_a, frame, size)) VEXLIN_LOGE(sender->log, "Error allocating audio framea");
    return;
  }
  // Slot 1 the current frame, slot 2 the previous one, slot 3 the current one again.
  memcpy(sender->payload, frame, size);
  memcpy(sender->payload + size, sender->frame_a, size);
  memcpy(sender->payload + 2 * size, frame, size);
  memcpy(sender->frame_a, frame, size);
  memcpy(sender->frame_b, frame, size);

  VexlinErrorCode err = vexlin_mutex_lock(&sender->mutex);
  if (err != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(sender->log, "Failed to lock audio sender mutex: %s", vexlin_error_string(err));
    return;
  }
  uint8_t *p = sender->packet;
  memset(p, 0, VEXLIN_AUDIO_SENDER_PACKET_SIZE);
  p[kOffType] = kTypeAudio;
  wire::put_be16(p + kOffPacketIndex, sender->packet_counter);
  wire::put_be16(p + kOffFrameIndex, static_cast<uint16_t>(sender->packet_counter + 1));
  wire::put_be32(p + kOffUnitWord, kUnitWord);
  p[kOffCodec] = kCodecOpus;
  const size_t header_size = VEXLIN_AUDIO_SENDER_HEADER_SIZE + (sender->gen5 ? 1 : 0);
  if (sender->gen5) p[kOffMarker] = 0;
  memcpy(p + header_size, sender->payload, sender->payload_size);
  const size_t packet_size = header_size + sender->payload_size;
  err = vexlin_takion_send_mic_packet(sender->takion, p, packet_size, sender->gen5);
  if (err != VEXLIN_ERR_SUCCESS)
    VEXLIN_LOGE(sender->log, "Failed to send mic audio packet: %s", vexlin_error_string(err));
  sender->packet_counter++;
  err = vexlin_mutex_unlock(&sender->mutex);
  if (err != VEXLIN_ERR_SUCCESS)
    VEXLIN_LOGE(sender->log, "Failed to unlock audio sender mutex: %s", vexlin_error_string(err));
}
