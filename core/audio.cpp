// The audio header's wire layout.
#include "vexlin/audio.h"
#include "platform/wire.h"

namespace wire = platform::wire;

namespace {



}  // namespace

void vexlin_audio_header_set(vexlin_audio_header_t *header, uint8_t channels, uint8_t bits, uint32_t rate,
                             uint32_t frame_size) {
  header->channels = channels;
  header->bits = bits;
  header->rate = rate;
  header->frame_size = frame_size;
  // Fixed at 1 here, whereas a loaded header keeps whatever value its bytes held.
  header->unknown = 1;
}

// No length is passed in, so the caller must supply all 14 bytes: two single bytes, then three
// big-endian words at offsets 2, 6 and 10.
void vexlin_audio_header_load(vexlin_audio_header_t *header, const uint8_t *buf) {
  header->channels = buf[0];
  header->bits = buf[1];
  wire::get_be32(buf, VEXLIN_AUDIO_HEADER_SIZE, 2, &header->rate);
  wire::get_be32(buf, VEXLIN_AUDIO_HEADER_SIZE, 6, &header->frame_size);
  wire::get_be32(buf, VEXLIN_AUDIO_HEADER_SIZE, 10, &header->unknown);
}

void vexlin_audio_header_save(const vexlin_audio_header_t *header, uint8_t *buf) {
  buf[0] = header->channels;
  buf[1] = header->bits;
  // Offsets must match the load: a rate of 48000 becomes 00 00 BB 80 in bytes 2 to 5.
  wire::put_be32(buf + 2, header->rate);
  wire::put_be32(buf + 6, header->frame_size);
  wire::put_be32(buf + 10, header->unknown);
}
