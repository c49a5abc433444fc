// The microphone encoder: Opus with the restricted low-delay application at the constant rate
// that makes every frame exactly 40 bytes, handing the frames to the audio sender. Runs on the
// stream session's thread.
#include "vexlin/opusencoder.h"

#include <opus.h>

#include <cstdlib>
#include <cstring>

#include "audiosender.h"

namespace {

// Does nothing when there is no sender, and clears the pointer after the free, so the failure
// paths of the header function and the later fini can both call it without freeing twice. The
// sender is shut down before its memory goes, because the memory was allocated separately from its
// initialization.
void destroy_sender(vexlin_opus_encoder_t *encoder) {
  if (!encoder->audio_sender) return;
  vexlin_audio_sender_fini(encoder->audio_sender);
  free(encoder->audio_sender);
  encoder->audio_sender = nullptr;
}

void destroy_opus(vexlin_opus_encoder_t *encoder) {
  if (encoder->opus_encoder) opus_encoder_destroy(encoder->opus_encoder);
  encoder->opus_encoder = nullptr;
}

// The console drops microphone frames of any other size than 40 bytes. Left to itself Opus
// shrinks silence to a few bytes, so the encoder runs at the constant bit rate of 40 bytes a
// frame: 32 kbit/s for 10 ms frames.
bool set_constant_rate(vexlin_opus_encoder_t *encoder) {
  // With a rate of 48000 and a frame size of 480 samples this gives 40 * 8 * 48000 / 480 = 32000
  // bit/s; with 960 samples it gives 16000. The product is formed in 64 bits so that a large rate
  // cannot overflow it, and a zero frame size has to be turned away before the division.
  const vexlin_audio_header_t &h = encoder->audio_header;
  if (h.frame_size == 0) return false;
  const uint64_t bitrate = uint64_t{VEXLIN_OPUS_ENCODER_FRAME_BYTES} * 8 * h.rate / h.frame_size;
  // At a rate of 48000 a frame of 30 samples gives exactly 512000 and passes, while 29 samples
  // would be refused. The bound also keeps the value well inside opus_int32 for the cast below.
  if (bitrate == 0 || bitrate > 512000) return false;
  return opus_encoder_ctl(encoder->opus_encoder, OPUS_SET_VBR(0)) == OPUS_OK &&
         opus_encoder_ctl(encoder->opus_encoder, OPUS_SET_BITRATE(static_cast<opus_int32>(bitrate))) == OPUS_OK;
}

}  // namespace

// Overwrites the whole struct without freeing anything, so it belongs on a new struct or on one
// that has been through fini. The other functions rely on the null pointers it leaves.
void vexlin_opus_encoder_init(vexlin_opus_encoder_t *encoder, vexlin_log_t *log) {
  *encoder = vexlin_opus_encoder_t{};
  encoder->log = log;
}

// May be called again when the stream's format changes: the old codec and sender are torn down
// first and rebuilt from the new header, while the output buffer is kept. Every failure leaves
// both the codec and the sender null, which the frame function then reports instead of encoding.
void vexlin_opus_encoder_header(vexlin_audio_header_t *header, vexlin_opus_encoder_t *encoder, bool gen5,
                                vexlin_takion_t *takion) {
  encoder->audio_header = *header;
  destroy_opus(encoder);
  destroy_sender(encoder);

  auto *sender = static_cast<vexlin_audio_sender_t *>(malloc(sizeof(vexlin_audio_sender_t)));
  // This covers both a failed allocation, where freeing null does nothing, and a failed
  // initialization, where the memory is released without calling the sender's fini.
  if (!sender || vexlin_audio_sender_init(sender, encoder->log, gen5, takion) != VEXLIN_ERR_SUCCESS) {
    free(sender);
    VEXLIN_LOGE(encoder->log, "Opus encoder failed to initialize Audio Sender");
    return;
  }
  encoder->audio_sender = sender;

  int error = OPUS_OK;
  encoder->opus_encoder = opus_encoder_create(static_cast<opus_int32>(header->rate), header->channels,
                                              OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
  if (error != OPUS_OK) {
    VEXLIN_LOGE(encoder->log, "VexlinOpusEncoder failed to initialize opus encoder: %s", opus_strerror(error));
    encoder->opus_encoder = nullptr;
    destroy_sender(encoder);
    return;
  }
  if (!set_constant_rate(encoder)) {
    VEXLIN_LOGE(encoder->log, "VexlinOpusEncoder failed to initialize opus encoder: %s",
                "no constant rate for this frame size");
    destroy_opus(encoder);
    destroy_sender(encoder);
    return;
  }
  VEXLIN_LOGI(encoder->log, "VexlinOpusEncoder initialized");

  // The size is 0 until the first successful allocation, so the buffer is allocated once and
  // reused by later headers. A null pointer makes realloc act as malloc.
  if (encoder->opus_buf_size != VEXLIN_OPUS_ENCODER_FRAME_BYTES) {
    auto *buf = static_cast<uint8_t *>(realloc(encoder->opus_buf, VEXLIN_OPUS_ENCODER_FRAME_BYTES));
    if (!buf) {
      VEXLIN_LOGE(encoder->log, "VexlinOpusEncoder failed to alloc opus buffer");
      destroy_opus(encoder);
      destroy_sender(encoder);
      return;
    }
    encoder->opus_buf = buf;
    encoder->opus_buf_size = VEXLIN_OPUS_ENCODER_FRAME_BYTES;
  }
}

// The pcm block must hold frame_size samples for each channel, interleaved, as announced in the
// last header; no length is passed that could be checked.
void vexlin_opus_encoder_frame(const int16_t *pcm, vexlin_opus_encoder_t *encoder) {
  if (!encoder->opus_encoder || !encoder->opus_buf) {
    VEXLIN_LOGE(encoder->log, "Received audio frame, but opus encoder is not initialized");
    return;
  }
  const int n = opus_encode(encoder->opus_encoder, pcm, static_cast<int>(encoder->audio_header.frame_size),
                            encoder->opus_buf, static_cast<opus_int32>(encoder->opus_buf_size));
  if (n <= 0) {
    VEXLIN_LOGE(encoder->log, "Encoding audio frame with opus failed: %s", opus_strerror(n));
    return;
  }
  // The buffer size is both the most Opus may write and the exact size wanted, so only a shorter
  // packet can end up here.
  if (static_cast<size_t>(n) != encoder->opus_buf_size) {
    VEXLIN_LOGV(encoder->log,
                "Encoded audio frame with unexpected size %d, expected %zu; dropping packet as protocol violation", n,
                encoder->opus_buf_size);
    return;
  }
  vexlin_audio_sender_opus_data(encoder->audio_sender, encoder->opus_buf, static_cast<size_t>(n));
}

void vexlin_opus_encoder_fini(vexlin_opus_encoder_t *encoder) {
  free(encoder->opus_buf);
  encoder->opus_buf = nullptr;
  // The zero size makes a later header call allocate the buffer again.
  encoder->opus_buf_size = 0;
  destroy_sender(encoder);
  destroy_opus(encoder);
}
