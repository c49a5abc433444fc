// The audio header's wire layout.
#include "vexlin/audio.h"

namespace {

void put_u32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t get_u32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

void vexlin_audio_header_set(vexlin_audio_header_t *header, uint8_t channels, uint8_t bits, uint32_t rate,
                             uint32_t frame_size) {
  header->channels = channels;
  header->bits = bits;
  header->rate = rate;
  header->frame_size = frame_size;
  header->unknown = 1;
}

void vexlin_audio_header_load(vexlin_audio_header_t *header, const uint8_t *buf) {
  header->channels = buf[0];
  header->bits = buf[1];
  header->rate = get_u32(buf + 2);
  header->frame_size = get_u32(buf + 6);
  header->unknown = get_u32(buf + 10);
}

void vexlin_audio_header_save(const vexlin_audio_header_t *header, uint8_t *buf) {
  buf[0] = header->channels;
  buf[1] = header->bits;
  put_u32(buf + 2, header->rate);
  put_u32(buf + 6, header->frame_size);
  put_u32(buf + 10, header->unknown);
}
