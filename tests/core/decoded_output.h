// What a session's video and audio sinks decoded, kept for comparing with the ffmpeg program's
// decode of the same stream: each picture's md5 by the access unit it came from, and how much
// PCM the audio gave. Filled from the session's threads; `mutex` guards every field.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "video_streams.h"
#include "vexlin/ffmpegdecoder.h"
#include "vexlin/opusdecoder.h"

namespace vt {

struct DecodedOutput {
  std::mutex mutex;
  vexlin_ffmpeg_decoder_t decoder{};
  std::map<int, std::string> md5;       // by access unit
  std::map<int, std::string> repaired;  // decoded from a repaired or substituted reference
  vexlin_opus_decoder_t opus{};
  size_t pcm_frames = 0;
  size_t pcm_samples = 0;

  // The video decoder for `codec` and the audio decoder counting into this.
  VexlinErrorCode init(VexlinCodec codec, vexlin_log_t *log) {
    VexlinErrorCode rc = vexlin_ffmpeg_decoder_init(&decoder, nullptr, codec, 60, nullptr, nullptr, nullptr, nullptr);
    if (rc != VEXLIN_ERR_SUCCESS) return rc;
    vexlin_opus_decoder_init(&opus, log);
    opus.frame_cb = &DecodedOutput::on_pcm;
    opus.cb_user = this;
    return rc;
  }
  void fini() {
    if (decoder.codec_context) vexlin_ffmpeg_decoder_fini(&decoder);
    vexlin_opus_decoder_fini(&opus);
  }

  // One video sample into the decoder; the picture it gives is kept under `au` (-1: a sample
  // of no known access unit, decoded but not kept). Called with `mutex` held.
  void decode(uint8_t *data, size_t size, int32_t frames_lost, bool recovered, int au) {
    if (!vexlin_ffmpeg_decoder_video_sample_cb(data, size, frames_lost, recovered, &decoder)) return;
    vexlin_ffmpeg_frame_t f = vexlin_ffmpeg_decoder_pull_frame(&decoder, nullptr);
    if (f.frame && au >= 0) (f.recovered ? repaired : md5)[au] = frame_md5(f.frame);
    av_frame_free(&f.frame);
  }

  static void on_pcm(int16_t *, size_t samples, void *user) {
    auto *o = static_cast<DecodedOutput *>(user);
    std::lock_guard<std::mutex> lock(o->mutex);
    o->pcm_frames++;
    o->pcm_samples += samples;
  }
};

}  // namespace vt
