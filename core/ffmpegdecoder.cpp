// The FFmpeg video decoder: access units in on the decode thread, newest picture out on the
// presentation thread, both under the decoder's lock.
#include "vexlin/ffmpegdecoder.h"

#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/pixdesc.h>
}

namespace {

// Used where the stream announces a rate of 0.
constexpr uint32_t kDefaultFps = 60;
constexpr double kMaxIntervalUs = 1000000.0 / 15.0;  // 66,666.67 us
// A spacing less than 20% off the current interval counts as jitter. A new interval must lie
// further away and then repeat to within 10%.
constexpr double kKeepTolerance = 0.2;
constexpr double kCandidateTolerance = 0.1;
// The sample that opens a candidate is hit 1 and adoption needs more than 2 hits, so the third
// agreeing sample switches the interval.
constexpr uint8_t kCandidateConfirmations = 2;
constexpr AVRational kMicroseconds = {1, 1000000};
constexpr int kHevcSliceThreads = 4;

double nominal_interval(uint32_t fps) { return 1000000.0 / (fps ? fps : kDefaultFps); }

// AVFrame has the `duration` field from libavutil 57.30.100 on; older headers offer pkt_duration
// instead.
int64_t frame_duration_of(const AVFrame *frame) {
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 30, 100)
  return frame->duration;
#else
  return frame->pkt_duration;
#endif
}

// Takes FFmpeg's best-effort timestamp, then the frame's pts, then 0, so that AV_NOPTS_VALUE, a
// huge negative number, is not scaled into a bogus time.
double frame_pts_seconds(const AVFrame *frame, double tb) {
  int64_t pts = frame->best_effort_timestamp;
  if (pts == AV_NOPTS_VALUE) pts = frame->pts;
  if (pts == AV_NOPTS_VALUE) pts = 0;
  return static_cast<double>(pts) * tb;
}

// Both parts must be positive before av_q2d divides them. With neither time base set the result is
// 1 us, the unit in which the sample callback stamps its packets.
double time_base_of(AVRational pkt_tb, AVRational codec_tb) {
  if (pkt_tb.num > 0 && pkt_tb.den > 0) return av_q2d(pkt_tb);
  if (codec_tb.num > 0 && codec_tb.den > 0) return av_q2d(codec_tb);
  return 0.000001;
}

// Runs before avcodec_open2. The time bases must match the microsecond stamps of the sample
// callback, or a pull would scale pts and duration wrongly. The chunks flag tells FFmpeg that an
// H.264 packet may end inside a frame.
void set_context_timing(vexlin_ffmpeg_decoder_t *d, VexlinCodec codec) {
  d->codec_context->framerate = AVRational{static_cast<int>(d->fps), 1};
  d->codec_context->pkt_timebase = kMicroseconds;
  d->codec_context->time_base = kMicroseconds;
  if (codec == VEXLIN_CODEC_H264) d->codec_context->flags2 |= AV_CODEC_FLAG2_CHUNKS;
}

// Needs d->codec and d->codec_context, and must run before avcodec_open2. A failure may leave a
// device reference behind, which the fail path of vexlin_ffmpeg_decoder_init releases.
bool setup_hw(vexlin_ffmpeg_decoder_t *d, const char *name) {
  VEXLIN_LOGI(d->log, "Trying to use hardware decoder \"%s\"", name);
  enum AVHWDeviceType type = av_hwdevice_find_type_by_name(name);
  if (type == AV_HWDEVICE_TYPE_NONE) {
    VEXLIN_LOGE(d->log, "Hardware decoder \"%s\" not found", name);
    return false;
  }
  // avcodec_get_hw_config returns null past the codec's last configuration, so the loop ends with
  // a match or with a failure.
  for (int i = 0;; i++) {
    const AVCodecHWConfig *config = avcodec_get_hw_config(d->codec, i);
    if (!config) {
      VEXLIN_LOGE(d->log, "avcodec_get_hw_config failed");
      return false;
    }
    if ((config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) && config->device_type == type) {
      d->hw_pix_fmt = config->pix_fmt;
      break;
    }
  }
  // A device handed to init is used as it is; one is opened here only when there is none.
  if (!d->hw_device_ctx && av_hwdevice_ctx_create(&d->hw_device_ctx, type, nullptr, nullptr, 0) < 0) {
    d->hw_device_ctx = nullptr;
    VEXLIN_LOGE(d->log, "Failed to create hwdevice context");
    return false;
  }
  // The codec context gets a reference of its own, which avcodec_free_context drops;
  // d->hw_device_ctx is released separately.
  d->codec_context->hw_device_ctx = av_buffer_ref(d->hw_device_ctx);
  if (!d->codec_context->hw_device_ctx) return false;
  const char *fmt = av_get_pix_fmt_name(d->hw_pix_fmt);
  VEXLIN_LOGI(d->log, "Using hardware decoder \"%s\" with pix_fmt=%s", name, fmt ? fmt : "none");
  return true;
}

// Folds one sample's spacing into the smoothed interval.
void smooth_interval(vexlin_ffmpeg_decoder_t *d, uint64_t now, int32_t frames_lost) {
  // The first sample has no predecessor to measure from.
  if (d->last_sample_us == 0) return;
  double nominal = nominal_interval(d->fps);
  double elapsed = static_cast<double>(now - d->last_sample_us);
  // A gap with n lost frames spans n + 1 intervals: 50,000 us with 2 lost gives 16,666.67 us.
  if (frames_lost > 0) elapsed /= static_cast<double>(frames_lost) + 1.0;
  // At 60 fps a burst counts as the nominal 16,666.67 us and a long pause as 66,666.67 us, so
  // neither can drag the estimate out of that range.
  double m = elapsed < nominal ? nominal : std::min(elapsed, kMaxIntervalUs);
  // A spacing near the current interval leaves it unchanged and discards the candidate, so that
  // scattered outliers do not add up to a switch.
  if (d->frame_interval_us > 0 && std::fabs(m - d->frame_interval_us) / d->frame_interval_us < kKeepTolerance) {
    d->candidate_hits = 0;
    d->candidate_interval_us = d->frame_interval_us;
  } else if (d->candidate_interval_us > 0 &&
             std::fabs(m - d->candidate_interval_us) / d->candidate_interval_us <= kCandidateTolerance) {
    // Example at 60 fps with samples 33,333 us apart: the first opens the candidate with 1 hit,
    // the second makes 2, the third makes 3 and the interval becomes 33,333 us.
    if (++d->candidate_hits > kCandidateConfirmations) {
      d->candidate_hits = 0;
      d->frame_interval_us = d->candidate_interval_us;
    }
  } else {
    d->candidate_hits = 1;
    d->candidate_interval_us = m;
  }
}

}  // namespace

// On failure the fail label has already released everything, the mutex included, so fini must not
// follow. A device passed in is referenced, and the caller keeps its own reference.
VexlinErrorCode vexlin_ffmpeg_decoder_init(vexlin_ffmpeg_decoder_t *d, vexlin_log_t *log, VexlinCodec codec,
                                           uint32_t fps, const char *hw_decoder_name,
                                           AVBufferRef *hw_device_ctx,
                                           vexlin_ffmpeg_frame_available_cb_t frame_available_cb,
                                           void *frame_available_cb_user) {
  // The null pointers this leaves let the fail path run from any of the later steps.
  memset(d, 0, sizeof *d);
  d->log = log;
  VexlinErrorCode err = vexlin_mutex_init(&d->mutex, false);
  if (err != VEXLIN_ERR_SUCCESS) return err;
  vexlin_mutex_lock(&d->mutex);
  d->hw_pix_fmt = AV_PIX_FMT_NONE;
  d->hw_device_ctx = hw_device_ctx ? av_buffer_ref(hw_device_ctx) : nullptr;
  d->hdr_enabled = codec == VEXLIN_CODEC_H265_HDR;
  d->frame_available_cb = frame_available_cb;
  d->frame_available_cb_user = frame_available_cb_user;
  d->time_base = kMicroseconds;
  d->fps = fps ? fps : kDefaultFps;
  d->fps_den = 1;
  d->frame_interval_us = nominal_interval(d->fps);
  d->candidate_interval_us = d->frame_interval_us;

  d->codec = avcodec_find_decoder(codec == VEXLIN_CODEC_H264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
  if (!d->codec) {
    VEXLIN_LOGE(d->log, "%s Codec not available", vexlin_codec_name(codec));
    goto fail;
  }
  d->codec_context = avcodec_alloc_context3(d->codec);
  if (!d->codec_context) {
    VEXLIN_LOGE(d->log, "Failed to alloc codec context");
    goto fail;
  }
  if (hw_decoder_name) {
    if (!setup_hw(d, hw_decoder_name)) goto fail;
    set_context_timing(d, codec);
  } else {
    set_context_timing(d, codec);
    // Slice threads share the work within one picture and, unlike frame threads, do not delay
    // output by whole pictures.
    if (codec == VEXLIN_CODEC_H265 && !hw_device_ctx) {
      d->codec_context->thread_count = kHevcSliceThreads;
      d->codec_context->thread_type = FF_THREAD_SLICE;
    }
  }
  if (avcodec_open2(d->codec_context, d->codec, nullptr) < 0) {
    VEXLIN_LOGE(d->log, "Failed to open codec context");
    goto fail;
  }
  vexlin_mutex_unlock(&d->mutex);
  return VEXLIN_ERR_SUCCESS;

fail:
  av_buffer_unref(&d->hw_device_ctx);
  avcodec_free_context(&d->codec_context);
  vexlin_mutex_unlock(&d->mutex);
  vexlin_mutex_fini(&d->mutex);
  return VEXLIN_ERR_UNKNOWN;
}

// Waits for a call in progress, then destroys the mutex, so the threads that feed and pull must
// have stopped using the decoder before.
void vexlin_ffmpeg_decoder_fini(vexlin_ffmpeg_decoder_t *d) {
  vexlin_mutex_lock(&d->mutex);
  avcodec_free_context(&d->codec_context);
  av_buffer_unref(&d->hw_device_ctx);
  vexlin_mutex_unlock(&d->mutex);
  vexlin_mutex_fini(&d->mutex);
}

// Discards the learned interval and its candidate, and smoothing starts again from the nominal
// spacing of the new rate.
void vexlin_ffmpeg_decoder_set_fps(vexlin_ffmpeg_decoder_t *d, uint32_t fps) {
  vexlin_mutex_lock(&d->mutex);
  d->fps = fps ? fps : kDefaultFps;
  d->fps_den = 1;
  d->frame_interval_us = nominal_interval(d->fps);
  d->candidate_interval_us = d->frame_interval_us;
  if (d->codec_context) d->codec_context->framerate = AVRational{static_cast<int>(d->fps), 1};
  vexlin_mutex_unlock(&d->mutex);
}

// Stamps one access unit with a timestamp made from the smoothed interval and returns true once
// FFmpeg has accepted it.
bool vexlin_ffmpeg_decoder_video_sample_cb(uint8_t *data, size_t size, int32_t frames_lost,
                                           bool frame_recovered, void *user) {
  auto *d = static_cast<vexlin_ffmpeg_decoder_t *>(user);
  // AVPacket holds its size in an int.
  if (size > static_cast<size_t>(INT32_MAX)) return false;
  bool ok = false;
  AVPacket *packet = nullptr;
  vexlin_mutex_lock(&d->mutex);
  uint32_t lost = frames_lost > 0 ? static_cast<uint32_t>(frames_lost) : 0;
  d->frames_lost_pending += lost;
  d->frame_recovered_pending = frame_recovered;
  uint64_t now = vexlin_time_now_monotonic_us();
  smooth_interval(d, now, static_cast<int32_t>(lost));
  d->last_sample_us = now;
  // Rounds to whole microseconds: 16,666.67 becomes 16,667.
  int64_t duration = static_cast<int64_t>(d->frame_interval_us + 0.5);
  if (duration < 1) duration = 1;
  // Lost frames keep their room on the timeline: 2 lost at 16,667 us move the pts on by 33,334
  // before this packet is stamped.
  if (lost) d->pts_next += static_cast<int64_t>(lost) * duration;

  packet = av_packet_alloc();
  if (!packet) goto unlock;
  // The packet borrows the caller's bytes: with no AVBufferRef set, av_packet_free does not free
  // them.
  packet->data = data;
  packet->size = static_cast<int>(size);
  packet->duration = duration;
  packet->time_base = kMicroseconds;
  packet->pts = packet->dts = d->pts_next;
  d->pts_next += duration;

  // EAGAIN means that output must be read before more input fits. Each such pass takes out one
  // decoded picture, counts it as lost and tries again.
  while (true) {
    int rc = avcodec_send_packet(d->codec_context, packet);
    if (rc == 0) {
      ok = true;
      break;
    }
    if (rc != AVERROR(EAGAIN)) {
      char text[128];
      av_strerror(rc, text, sizeof text);
      VEXLIN_LOGE(d->log, "Failed to push frame: %s", text);
      break;
    }
    VEXLIN_LOGW(d->log, "AVCodec internal buffer is full, dropping a decoded frame to push new packet");
    AVFrame *frame = av_frame_alloc();
    if (!frame) {
      VEXLIN_LOGE(d->log, "Failed to alloc AVFrame");
      break;
    }
    rc = avcodec_receive_frame(d->codec_context, frame);
    av_frame_free(&frame);
    if (rc < 0) {
      VEXLIN_LOGE(d->log, "Failed to pull frame from full codec buffer");
      break;
    }
    d->frames_lost_pending++;
  }
unlock:
  av_packet_free(&packet);
  vexlin_mutex_unlock(&d->mutex);
  // Called after the unlock, because a callback that pulls the frame takes the same mutex.
  if (ok && d->frame_available_cb) d->frame_available_cb(d, d->frame_available_cb_user);
  return ok;
}

// Drains the codec and keeps the last picture it gives. The caller owns the returned frame; a null
// frame means that none was ready, while the loss count is still handed over.
vexlin_ffmpeg_frame_t vexlin_ffmpeg_decoder_pull_frame(vexlin_ffmpeg_decoder_t *d, int32_t *frames_lost) {
  vexlin_ffmpeg_frame_t out = {nullptr, 0.0, 0.0, false};
  vexlin_mutex_lock(&d->mutex);
  double interval_us = d->frame_interval_us;
  AVFrame *newest = nullptr;
  AVFrame *next = av_frame_alloc();
  while (next) {
    int rc = avcodec_receive_frame(d->codec_context, next);
    if (rc < 0) {
      if (rc != AVERROR(EAGAIN)) VEXLIN_LOGE(d->log, "Decoding with FFMPEG failed");
      break;
    }
    // Two AVFrames take turns: the picture just overtaken is emptied and becomes the target of the
    // next receive. If an allocation fails, the loop ends with the picture held so far.
    AVFrame *older = newest;
    newest = next;
    next = older ? older : av_frame_alloc();
    if (older) av_frame_unref(older);
  }
  av_frame_free(&next);
  if (frames_lost) *frames_lost = static_cast<int32_t>(d->frames_lost_pending);
  d->frames_lost_pending = 0;
  // Without a picture the mark stays pending for a later pull.
  if (newest && d->frame_recovered_pending) {
    d->frame_recovered_pending = false;
    newest->decode_error_flags |= FF_DECODE_ERROR_INVALID_BITSTREAM;
    out.recovered = true;
  }
  // Copied under the lock, so that the timing can be worked out after it is released.
  AVRational pkt_tb = d->codec_context->pkt_timebase;
  AVRational codec_tb = d->codec_context->time_base;
  vexlin_mutex_unlock(&d->mutex);

  if (!newest) return out;
  double tb = time_base_of(pkt_tb, codec_tb);
  out.frame = newest;
  out.pts = frame_pts_seconds(newest, tb);
  int64_t duration = frame_duration_of(newest);
  // A picture without a duration gets the smoothed interval, turned from microseconds into
  // seconds.
  out.duration = duration > 0 ? static_cast<double>(duration) * tb : interval_us / 1000000.0;
  return out;
}

// The same timing rules for a caller that has just the frame and its time bases; a frame rate of 0
// or less counts as 60.
void vexlin_ffmpeg_frame_get_timing(const AVFrame *frame, AVRational pkt_time_base,
                                    AVRational codec_time_base, double frame_rate, double *pts_out,
                                    double *duration_out) {
  double tb = time_base_of(pkt_time_base, codec_time_base);
  *pts_out = frame_pts_seconds(frame, tb);
  int64_t duration = frame_duration_of(frame);
  *duration_out = duration > 0 ? static_cast<double>(duration) * tb : 1.0 / (frame_rate > 0 ? frame_rate : 60.0);
}

// With a device the answer is a two-plane format, without one a three-plane format, in 10 bits for
// HDR and 8 bits otherwise.
enum AVPixelFormat vexlin_ffmpeg_decoder_get_pixel_format(vexlin_ffmpeg_decoder_t *d) {
  if (d->hw_device_ctx) return d->hdr_enabled ? AV_PIX_FMT_P010LE : AV_PIX_FMT_NV12;
  return d->hdr_enabled ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
}
