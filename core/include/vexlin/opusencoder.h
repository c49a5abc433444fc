// The microphone encoder: turns 16-bit PCM frames into Opus frames of exactly 40 bytes and
// passes them to its audio sender. The stream session owns it and calls every operation on
// one thread (its GUI thread); there is no lock.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vexlin/audio.h"
#include "vexlin/log.h"

struct OpusEncoder;
struct vexlin_audio_sender_t;
struct vexlin_takion_t;

#define VEXLIN_OPUS_ENCODER_FRAME_BYTES 40

typedef struct vexlin_opus_encoder_t {
  vexlin_log_t *log;
  struct OpusEncoder *opus_encoder;  // none until a header is set
  vexlin_audio_header_t audio_header;
  uint8_t *opus_buf;
  size_t opus_buf_size;
  struct vexlin_audio_sender_t *audio_sender;  // owned, none until a header is set
} vexlin_opus_encoder_t;

void vexlin_opus_encoder_init(vexlin_opus_encoder_t *encoder, vexlin_log_t *log);
// (Re)creates the audio sender and the Opus encoder for the header. `gen5` and `takion` are the
// session's console family and its stream connection's transport.
void vexlin_opus_encoder_header(vexlin_audio_header_t *header, vexlin_opus_encoder_t *encoder, bool gen5,
                                struct vexlin_takion_t *takion);
// One frame of the header's frame size: frame size x channels interleaved samples.
void vexlin_opus_encoder_frame(const int16_t *pcm, vexlin_opus_encoder_t *encoder);
void vexlin_opus_encoder_fini(vexlin_opus_encoder_t *encoder);
