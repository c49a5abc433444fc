/*
 * Turns one decoded picture into a small JPEG of fixed size. A hardware picture is first copied to
 * system memory, then reduced to full-range 4:2:0, then encoded at rising quantisers until the
 * result is small enough. The encoder belongs to the calling thread and stays open between
 * pictures, so it must be opened before encoding and is opened anew after a failure. Failures at
 * any stage, or a picture too large at every quantiser, come out as an empty byte array.
 */
#include "gatewayframejpegencoder.h"

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
}

namespace {

constexpr int kLambda = 118;  // FF_QP2LAMBDA
// Must stay in rising order, finest first: the ladder takes the first result that fits and keeps
// the latest fallback.
constexpr int kQuantisers[] = {9, 14, 22, 31};
constexpr int kTargetBytes = 28672;
constexpr int kMaxBytes = 65536;

struct FrameDeleter {
  void operator()(AVFrame *f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

}  // namespace

GatewayFrameJpegEncoder::~GatewayFrameJpegEncoder() { reset(); }

// Works on a half-opened encoder too, since both FFmpeg calls accept null and clear the pointer.
// The null context makes the next open() start over.
void GatewayFrameJpegEncoder::reset() {
  av_packet_free(&packet);
  avcodec_free_context(&context);
  width = height = 0;
  frame_counter = 0;
}

GatewayFrameJpegEncoder &GatewayFrameJpegEncoder::forThisThread() {
  thread_local GatewayFrameJpegEncoder encoder;
  return encoder;
}

bool GatewayFrameJpegEncoder::open(int w, int h) {
  if (context && width == w && height == h) return true;
  reset();
  const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (!codec) return false;
  context = avcodec_alloc_context3(codec);
  packet = av_packet_alloc();
  if (!context || !packet) {
    reset();
    return false;
  }
  context->width = w;
  context->height = h;
  context->pix_fmt = AV_PIX_FMT_YUVJ420P;
  // With this flag the quality set on each frame governs the encoding, so encode() can change the
  // quantiser without reopening.
  context->flags |= AV_CODEC_FLAG_QSCALE;
  context->global_quality = 9 * kLambda;
  context->time_base = AVRational{1, 30};
  context->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
  if (avcodec_open2(context, codec, nullptr) < 0) {
    reset();
    return false;
  }
  width = w;
  height = h;
  return true;
}

// Needs a successful open() before it. Quantiser 14, for example, sets a quality of 14 * 118 =
// 1652.
std::optional<QByteArray> GatewayFrameJpegEncoder::encode(AVFrame *frame, int quantiser) {
  frame->quality = quantiser * kLambda;
  // The ladder sends the same picture repeatedly, so each attempt gets a new, higher timestamp.
  frame->pts = frame_counter++;
  if (avcodec_send_frame(context, frame) < 0 || avcodec_receive_packet(context, packet) < 0) {
    // The context is gone after this, so the caller must not encode again before open(); the
    // ladder stops at the empty result.
    reset();
    return std::nullopt;
  }
  QByteArray bytes(reinterpret_cast<const char *>(packet->data), packet->size);
  av_packet_unref(packet);
  return bytes;
}

// Nearest-neighbour reduction to the preview size, without regard to aspect ratio. The caller owns
// the returned frame; null means an unsupported format, absent planes or a failed allocation.
AVFrame *gatewayScaleFrame(const AVFrame *src) {
  const int fmt = src->format;
  const bool planar8 = fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P;
  const bool planar10 = fmt == AV_PIX_FMT_YUV420P10LE;
  const bool nv12 = fmt == AV_PIX_FMT_NV12;
  const bool p010 = fmt == AV_PIX_FMT_P010LE;
  if (!planar8 && !planar10 && !nv12 && !p010) return nullptr;
  if (!src->data[0] || src->width <= 0 || src->height <= 0 || !src->data[1]) return nullptr;
  if ((planar8 || planar10) && !src->data[2]) return nullptr;

  FramePtr dst(av_frame_alloc());
  if (!dst) return nullptr;
  dst->format = AV_PIX_FMT_YUVJ420P;
  dst->width = kGatewayPreviewWidth;
  dst->height = kGatewayPreviewHeight;
  if (av_frame_get_buffer(dst.get(), 32) < 0) return nullptr;

  const int W = src->width, H = src->height;
  // Halving rounds down, so width 5 gives 2 chroma columns; width 1 would give 0 and is held at 1.
  const int CW = W < 4 ? 1 : W / 2, CH = H < 4 ? 1 : H / 2;
  auto row16 = [](const AVFrame *f, int plane, int y) {
    // linesize counts bytes, so the row offset is added before the cast to 16-bit samples.
    return reinterpret_cast<const uint16_t *>(f->data[plane] + int64_t(y) * f->linesize[plane]);
  };
  for (int y = 0; y < kGatewayPreviewHeight; y++) {
    // As y stays below the preview height, sy stays below H.
    const int sy = int(int64_t(y) * H / kGatewayPreviewHeight);
    uint8_t *out = dst->data[0] + int64_t(y) * dst->linesize[0];
    for (int x = 0; x < kGatewayPreviewWidth; x++) {
      const int sx = int(int64_t(x) * W / kGatewayPreviewWidth);
      // Planar 10-bit samples sit in the low bits (1023 >> 2 = 255), P010 samples in the high bits
      // (65472 >> 8 = 255).
      if (planar10) out[x] = uint8_t(row16(src, 0, sy)[sx] >> 2);
      else if (p010) out[x] = uint8_t(row16(src, 0, sy)[sx] >> 8);
      else out[x] = src->data[0][int64_t(sy) * src->linesize[0] + sx];
    }
  }
  for (int y = 0; y < kGatewayPreviewHeight / 2; y++) {
    const int sy = int(int64_t(y) * CH / (kGatewayPreviewHeight / 2));
    uint8_t *u = dst->data[1] + int64_t(y) * dst->linesize[1];
    uint8_t *v = dst->data[2] + int64_t(y) * dst->linesize[2];
    for (int x = 0; x < kGatewayPreviewWidth / 2; x++) {
      const int sx = int(int64_t(x) * CW / (kGatewayPreviewWidth / 2));
      if (planar8) {
        u[x] = src->data[1][int64_t(sy) * src->linesize[1] + sx];
        v[x] = src->data[2][int64_t(sy) * src->linesize[2] + sx];
      } else if (planar10) {
        u[x] = uint8_t(row16(src, 1, sy)[sx] >> 2);
        v[x] = uint8_t(row16(src, 2, sy)[sx] >> 2);
      } else if (nv12) {
        const uint8_t *pair = src->data[1] + int64_t(sy) * src->linesize[1] + 2 * sx;
        u[x] = pair[0];
        v[x] = pair[1];
      } else {
        // Here 2 * sx counts 16-bit samples, so each U and V pair spans four bytes.
        const uint16_t *pair = row16(src, 1, sy) + 2 * sx;
        u[x] = uint8_t(pair[0] >> 8);
        v[x] = uint8_t(pair[1] >> 8);
      }
    }
  }
  return dst.release();
}

// Sizes of 70000, 50000, 30000 and 20000 bytes reject the first, keep the second and then the
// third as fallback, and return the fourth. Had the last been 29000, it would be returned as the
// fallback. A failed attempt discards any fallback.
QByteArray gatewayQualityLadder(const std::function<std::optional<QByteArray>(int)> &try_quantiser) {
  QByteArray fallback;
  for (int q : kQuantisers) {
    const std::optional<QByteArray> image = try_quantiser(q);
    if (!image) return {};
    const qsizetype n = image->size();
    if (n >= 4 && n <= kTargetBytes) return *image;
    if (n >= 4 && n <= kMaxBytes) fallback = *image;
  }
  return fallback;
}

QByteArray gatewayPreviewJpeg(const AVFrame *frame) {
  const AVFrame *source = frame;
  FramePtr transferred;
  if (frame->hw_frames_ctx) {
    transferred.reset(av_frame_alloc());
    if (!transferred || av_hwframe_transfer_data(transferred.get(), frame, 0) < 0) return {};
    source = transferred.get();
  }
  FramePtr scaled(gatewayScaleFrame(source));
  if (!scaled) return {};
  GatewayFrameJpegEncoder &encoder = GatewayFrameJpegEncoder::forThisThread();
  if (!encoder.open(kGatewayPreviewWidth, kGatewayPreviewHeight)) return {};
  return gatewayQualityLadder([&](int q) { return encoder.encode(scaled.get(), q); });
}
