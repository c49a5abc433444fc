// Opus decoding of the console's audio frames; a frame of size 0 is a lost frame and is
// concealed by the codec.
#include "vexlin/opusdecoder.h"

#include <opus.h>

#include <cstdlib>
#include <cstring>

namespace {

void destroy_opus(vexlin_opus_decoder_t *decoder) {
  if (decoder->opus_decoder)
    opus_decoder_destroy(decoder->opus_decoder);
  decoder->opus_decoder = nullptr;
}

// Opus carries one or two channels at one of five rates and at most 120 ms a frame (5760
// samples at 48 kHz).
constexpr uint32_t kMaxFrameSamples = 5760;

bool header_usable(const vexlin_audio_header_t *header) {
  const uint32_t r = header->rate;
  const bool opus_rate = r == 8000 || r == 12000 || r == 16000 || r == 24000 || r == 48000;
  return (header->channels == 1 || header->channels == 2) && opus_rate && header->frame_size >= 1 &&
         header->frame_size <= kMaxFrameSamples;
}

// Called when the stream's audio header arrives.
void on_header(vexlin_audio_header_t *header, void *user) {
  auto *decoder = static_cast<vexlin_opus_decoder_t *>(user);
  decoder->audio_header = *header;
  destroy_opus(decoder);
  // The header comes from the console: nothing is sized from it before it is checked.
  if (!header_usable(header)) {
    VEXLIN_LOGE(decoder->log, "VexlinOpusDecoder got an unusable audio header (%u channels, %u Hz, %u samples)",
                header->channels, header->rate, header->frame_size);
    return;
  }
  int error = OPUS_OK;
  decoder->opus_decoder = opus_decoder_create(static_cast<opus_int32>(header->rate), header->channels, &error);
  if (error != OPUS_OK) {
    VEXLIN_LOGE(decoder->log, "VexlinOpusDecoder failed to initialize opus decoder: %s", opus_strerror(error));
    decoder->opus_decoder = nullptr;
  }
  VEXLIN_LOGI(decoder->log, "VexlinOpusDecoder initialized");

  size_t size = size_t{header->channels} * header->frame_size * sizeof(int16_t);
  if (!decoder->pcm_buf || decoder->pcm_buf_size != size) {
    auto *buf = static_cast<int16_t *>(realloc(decoder->pcm_buf, size ? size : 1));
    if (!buf) {
      free(decoder->pcm_buf);
      decoder->pcm_buf = nullptr;
      VEXLIN_LOGE(decoder->log, "VexlinOpusDecoder failed to alloc pcm buffer");
      destroy_opus(decoder);
      decoder->pcm_buf_size = 0;
      return;
    }
    decoder->pcm_buf = buf;
    decoder->pcm_buf_size = size;
  }
  if (decoder->settings_cb)
    decoder->settings_cb(header->channels, header->rate, decoder->cb_user);
}

// Called for every frame of the stream, lost ones included.
void on_frame(uint8_t *buf, size_t size, void *user) {
  auto *decoder = static_cast<vexlin_opus_decoder_t *>(user);
  if (!decoder->opus_decoder || !decoder->pcm_buf) {
    VEXLIN_LOGE(decoder->log, "Received audio frame, but opus decoder is not initialized");
    return;
  }
  int samples = opus_decode(decoder->opus_decoder, size ? buf : nullptr, static_cast<opus_int32>(size),
                            decoder->pcm_buf, static_cast<int>(decoder->audio_header.frame_size), 0);
  if (samples < 1) {
    VEXLIN_LOGE(decoder->log, "Decoding audio frame with opus failed: %s", opus_strerror(samples));
    return;
  }
  if (decoder->frame_cb)
    decoder->frame_cb(decoder->pcm_buf, static_cast<size_t>(samples), decoder->cb_user);
}

}  // namespace

void vexlin_opus_decoder_init(vexlin_opus_decoder_t *decoder, vexlin_log_t *log) {
  memset(decoder, 0, sizeof(*decoder));
  decoder->log = log;
}

void vexlin_opus_decoder_fini(vexlin_opus_decoder_t *decoder) {
  free(decoder->pcm_buf);
  decoder->pcm_buf = nullptr;
  decoder->pcm_buf_size = 0;
  destroy_opus(decoder);
}

void vexlin_opus_decoder_get_sink(vexlin_opus_decoder_t *decoder, vexlin_audio_sink_t *sink) {
  sink->user = decoder;
  sink->header_cb = on_header;
  sink->frame_cb = on_frame;
}
