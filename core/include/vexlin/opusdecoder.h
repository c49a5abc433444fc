// Turns the stream's Opus frames into 16-bit PCM. Its sink is installed as the session's audio
// sink; both steps run on the stream transport's thread.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vexlin/audio.h"
#include "vexlin/log.h"

typedef void (*vexlin_opus_decoder_settings_cb)(uint32_t channels, uint32_t rate, void *user);
// `buf` is valid only during the call.
typedef void (*vexlin_opus_decoder_frame_cb)(int16_t *buf, size_t samples_count, void *user);

struct OpusDecoder;

typedef struct vexlin_opus_decoder_t {
  vexlin_log_t *log;
  struct OpusDecoder *opus_decoder;  // none until a header arrives
  vexlin_audio_header_t audio_header;
  int16_t *pcm_buf;
  size_t pcm_buf_size;  // bytes: channels x frame size x 2
  vexlin_opus_decoder_settings_cb settings_cb;
  vexlin_opus_decoder_frame_cb frame_cb;
  void *cb_user;
} vexlin_opus_decoder_t;

void vexlin_opus_decoder_init(vexlin_opus_decoder_t *decoder, vexlin_log_t *log);
void vexlin_opus_decoder_fini(vexlin_opus_decoder_t *decoder);
void vexlin_opus_decoder_get_sink(vexlin_opus_decoder_t *decoder, vexlin_audio_sink_t *sink);
