// The audio header that describes an audio stream, and the sink that takes its frames.
#pragma once
#include <cstddef>
#include <cstdint>

#define VEXLIN_AUDIO_HEADER_SIZE 14

typedef struct vexlin_audio_header_t {
  uint8_t channels;
  uint8_t bits;
  uint32_t rate;        // Hz
  uint32_t frame_size;  // samples per channel and frame
  uint32_t unknown;
} vexlin_audio_header_t;

// Fills the header; `unknown` is 1, as the client always sends it.
void vexlin_audio_header_set(vexlin_audio_header_t *header, uint8_t channels, uint8_t bits, uint32_t rate,
                             uint32_t frame_size);
// The 14-byte big-endian wire layout: channels, bits, rate, frame size, unknown.
void vexlin_audio_header_load(vexlin_audio_header_t *header, const uint8_t *buf);
void vexlin_audio_header_save(const vexlin_audio_header_t *header, uint8_t *buf);

typedef void (*vexlin_audio_sink_header_cb)(vexlin_audio_header_t *header, void *user);
// `buf` is NULL and `size` 0 for a frame that was lost.
typedef void (*vexlin_audio_sink_frame_cb)(uint8_t *buf, size_t size, void *user);

typedef struct vexlin_audio_sink_t {
  void *user;
  vexlin_audio_sink_header_cb header_cb;
  vexlin_audio_sink_frame_cb frame_cb;
} vexlin_audio_sink_t;
