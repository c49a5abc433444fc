// One libavcodec H.264/H.265 decoder for a stream: takes the video receiver's access units
// (its video sample callback), paces them with a smoothed frame interval, and hands the newest
// decoded picture to presentation.
//
// Threads: samples arrive on the video receiver's decode worker (or the transport thread in the
// synchronous mode); pulls come from the presentation hand-off thread. `mutex` guards every field
// except `log`, and is held for each whole exchange with the codec. Init, fini and re-pacing
// must not overlap other calls.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
}

#include "vexlin/common.h"
#include "vexlin/log.h"
#include "vexlin/thread.h"

struct vexlin_ffmpeg_decoder_t;
// After every accepted access unit, on the delivering thread, with the decoder's lock released.
typedef void (*vexlin_ffmpeg_frame_available_cb_t)(struct vexlin_ffmpeg_decoder_t *decoder, void *user);

typedef struct vexlin_ffmpeg_decoder_t {
  vexlin_log_t *log;
  vexlin_mutex_t mutex;
  const AVCodec *codec;
  AVCodecContext *codec_context;
  enum AVPixelFormat hw_pix_fmt;
  AVBufferRef *hw_device_ctx;
  bool hdr_enabled;
  vexlin_ffmpeg_frame_available_cb_t frame_available_cb;
  void *frame_available_cb_user;
  uint32_t frames_lost_pending;
  bool frame_recovered_pending;
  int64_t pts_next;
  AVRational time_base;
  uint32_t fps;
  uint32_t fps_den;
  double frame_interval_us;
  double candidate_interval_us;
  uint64_t last_sample_us;
  uint8_t candidate_hits;
} vexlin_ffmpeg_decoder_t;

// One decoded picture; `frame` belongs to the receiver of the structure (av_frame_free).
typedef struct vexlin_ffmpeg_frame_t {
  AVFrame *frame;
  double pts;       // seconds
  double duration;  // seconds
  bool recovered;   // follows a repaired reference
} vexlin_ffmpeg_frame_t;

// 0, the lock creation's error, or 1 on any other failure (everything undone).
VexlinErrorCode vexlin_ffmpeg_decoder_init(vexlin_ffmpeg_decoder_t *decoder, vexlin_log_t *log,
                                           VexlinCodec codec, uint32_t fps, const char *hw_decoder_name,
                                           AVBufferRef *hw_device_ctx,
                                           vexlin_ffmpeg_frame_available_cb_t frame_available_cb,
                                           void *frame_available_cb_user);
void vexlin_ffmpeg_decoder_fini(vexlin_ffmpeg_decoder_t *decoder);
// New expected frame rate on an open decoder.
void vexlin_ffmpeg_decoder_set_fps(vexlin_ffmpeg_decoder_t *decoder, uint32_t fps);
// The video sample callback; `user` is the decoder.
bool vexlin_ffmpeg_decoder_video_sample_cb(uint8_t *data, size_t size, int32_t frames_lost,
                                           bool frame_recovered, void *user);
vexlin_ffmpeg_frame_t vexlin_ffmpeg_decoder_pull_frame(vexlin_ffmpeg_decoder_t *decoder,
                                                       int32_t *frames_lost);
void vexlin_ffmpeg_frame_get_timing(const AVFrame *frame, AVRational pkt_time_base,
                                    AVRational codec_time_base, double frame_rate, double *pts_out,
                                    double *duration_out);
enum AVPixelFormat vexlin_ffmpeg_decoder_get_pixel_format(vexlin_ffmpeg_decoder_t *decoder);
