// The console's test picture, encoded with libavcodec.
#include "test_picture.h"

#include "annexb.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace vantro_console {
namespace {

// 3x5 digits, one row a byte (bit 2 the left column).
constexpr uint8_t kDigits[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
};
constexpr int kCounterDigits = 5;

// The result depends only on the arguments, so encode_picture and picture_luma get the same luma
// for frame n. Padding bytes between `width` and `stride` are left as they are.
void fill_luma(uint8_t *plane, int stride, int width, int height, int n) {
  for (int y = 0; y < height; y++) {
    uint8_t *row = plane + y * stride;
    for (int x = 0; x < width; x++) {
      // The remainder is 0 to 159, so the pattern stays within 16 to 175, darker than the stripes
      // (200) and the digits (235).
      int v = 16 + ((x + 2 * n) ^ (y + n)) % 160;
      // Stripes 32 pixels wide repeat every 256 and move left 4 pixels a frame: the one at x 0 to
      // 31 in frame 0 leaves the left edge by frame 8, when its neighbour covers 224 to 255.
      if (((x + 4 * n) / 32) % 8 == 0) v = 200;
      row[x] = static_cast<uint8_t>(v);
    }
  }
  // The counter: black box, white digits of cells `cell` pixels wide.
  const int cell = height / 40 > 2 ? height / 40 : 2;
  // Each digit takes 3 cells and a gap, with a one-cell margin around them: at height 720 a cell
  // is 18 pixels and the box 378 by 126.
  const int box_w = (kCounterDigits * 4 + 1) * cell, box_h = 7 * cell;
  for (int y = 0; y < box_h && y < height; y++)
    memset(plane + y * stride, 16, static_cast<size_t>(box_w < width ? box_w : width));
  // Digits are drawn from the last to the first, with leading zeros: frame 123 shows 00123, and
  // frame 100000 would show 00000 again.
  int value = n;
  for (int d = kCounterDigits - 1; d >= 0; d--, value /= 10) {
    const uint8_t *glyph = kDigits[value % 10];
    for (int gy = 0; gy < 5; gy++)
      for (int gx = 0; gx < 3; gx++) {
        // Row value 6 (binary 110) lights the left and middle columns.
        if (!(glyph[gy] & (4 >> gx))) continue;
        for (int py = 0; py < cell; py++)
          for (int px = 0; px < cell; px++) {
            const int x = (1 + d * 4 + gx) * cell + px, y = (1 + gy) * cell + py;
            if (x < width && y < height) plane[y * stride + x] = 235;
          }
      }
  }
}

}  // namespace

std::vector<uint8_t> picture_luma(int width, int height, int n) {
  std::vector<uint8_t> luma(static_cast<size_t>(width) * static_cast<size_t>(height));
  fill_luma(luma.data(), width, width, height, n);
  return luma;
}

// `keyint` must not be 0, as the frame number is divided by it. Access units are appended and then
// counted against `frames`, so p->aus has to be empty on entry; after a failure it may hold part
// of the picture.
bool encode_picture(Picture *p, int frames, int keyint, std::string *error) {
  const bool h264 = p->codec == VEXLIN_CODEC_H264;
  av_log_set_level(AV_LOG_ERROR);
  const AVCodec *codec = avcodec_find_encoder_by_name(h264 ? "libx264" : "libx265");
  if (!codec) {
    *error = h264 ? "no libx264 encoder" : "no libx265 encoder";
    return false;
  }
  AVCodecContext *ctx = avcodec_alloc_context3(codec);
  AVFrame *frame = av_frame_alloc();
  AVPacket *packet = av_packet_alloc();
  bool ok = ctx && frame && packet;
  if (ok) {
    ctx->width = p->width;
    ctx->height = p->height;
    ctx->time_base = AVRational{1, p->fps};
    ctx->framerate = AVRational{p->fps, 1};
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->gop_size = keyint;
    // Without B-frames packets come out in frame order, so aus[n] and key[n] belong to frame n.
    ctx->max_b_frames = 0;
    // Puts the parameter sets in extradata, from which p->header is filled below.
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(ctx->priv_data, "preset", "veryfast", 0);
    const std::string params = h264 ? "bframes=0:rc-lookahead=0:scenecut=0:keyint-min=" + std::to_string(keyint)
                                    : "bframes=0:rc-lookahead=0:log-level=error:open-gop=0:scenecut=0:min-keyint=" +
                                          std::to_string(keyint);
    av_opt_set(ctx->priv_data, h264 ? "x264-params" : "x265-params", params.c_str(), 0);
    ok = avcodec_open2(ctx, codec, nullptr) == 0;
    if (!ok) *error = "the encoder does not open";
  }
  if (ok) {
    p->header = annexb::normalise(p->codec, ctx->extradata, static_cast<size_t>(ctx->extradata_size));
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = p->width;
    frame->height = p->height;
    ok = av_frame_get_buffer(frame, 0) == 0;
  }
  for (int n = 0; ok && n <= frames; n++) {
    if (n < frames) {
      // The encoder may still hold a reference to the previous frame's buffer; this gives the
      // frame a buffer of its own before it is overwritten.
      ok = av_frame_make_writable(frame) == 0;
      if (!ok) break;
      fill_luma(frame->data[0], frame->linesize[0], p->width, p->height, n);
      // The chroma planes are half size each way. The first stays at 128; the second runs from 96
      // to 159 over 64 frames, then starts again.
      for (int plane = 1; plane < 3; plane++)
        for (int y = 0; y < p->height / 2; y++)
          memset(frame->data[plane] + y * frame->linesize[plane], plane == 1 ? 128 : 128 + (n % 64) - 32,
                 static_cast<size_t>(p->width / 2));
      frame->pts = n;
      frame->pict_type = n % keyint == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    }
    // The extra round at n == frames sends a null frame, which makes the encoder hand out the
    // packets it still holds.
    if (avcodec_send_frame(ctx, n < frames ? frame : nullptr) < 0) ok = false;
    while (ok && avcodec_receive_packet(ctx, packet) == 0) {
      p->aus.push_back(annexb::normalise(p->codec, packet->data, static_cast<size_t>(packet->size)));
      p->key.push_back((packet->flags & AV_PKT_FLAG_KEY) != 0);
      av_packet_unref(packet);
    }
  }
  if (ok && (p->aus.size() != static_cast<size_t>(frames) || p->header.empty())) {
    *error = "the encoder gave " + std::to_string(p->aus.size()) + " of " + std::to_string(frames) + " frames";
    ok = false;
  } else if (!ok && error->empty()) {
    *error = "encoding failed";
  }
  // Every path after the allocations ends here; the free functions accept pointers that are still
  // null.
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return ok;
}

}  // namespace vantro_console
