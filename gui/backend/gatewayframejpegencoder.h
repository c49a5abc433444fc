// The JPEG encoder of the gateway previews: FFmpeg's MJPEG encoder in fixed-quality mode, one
// per thread that encodes previews; and the pieces of a preview that tests reach directly: the
// integer nearest-neighbour scaler to 640 x 360 and the quantiser ladder.
#pragma once

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <optional>

extern "C" {
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
}

inline constexpr int kGatewayPreviewWidth = 640;
inline constexpr int kGatewayPreviewHeight = 360;

class GatewayFrameJpegEncoder {
 public:
  GatewayFrameJpegEncoder() = default;
  ~GatewayFrameJpegEncoder();
  GatewayFrameJpegEncoder(const GatewayFrameJpegEncoder &) = delete;
  GatewayFrameJpegEncoder &operator=(const GatewayFrameJpegEncoder &) = delete;

  void reset();
  // Opens the encoder for width x height unless it is open for that size.
  bool open(int width, int height);
  // One try at a quantiser: nullopt on a send or receive error (the encoder is then reset).
  std::optional<QByteArray> encode(AVFrame *frame, int quantiser);

  // The encoder of the calling thread.
  static GatewayFrameJpegEncoder &forThisThread();

 private:
  AVCodecContext *context = nullptr;
  AVPacket *packet = nullptr;
  int width = 0;
  int height = 0;
  int64_t frame_counter = 0;
};

// A new YUVJ420P frame of 640 x 360 scaled from a system-memory source in YUV420P, YUVJ420P,
// NV12, YUV420P10LE or P010LE; null for any other source.
AVFrame *gatewayScaleFrame(const AVFrame *source);

// The ladder 9, 14, 22, 31: the first image of at most 28,672 bytes, else the last one of at most
// 65,536 bytes; empty when none fits or a try failed. `try_quantiser` encodes one try.
QByteArray gatewayQualityLadder(const std::function<std::optional<QByteArray>(int quantiser)> &try_quantiser);

// The whole preview of a frame (hardware frames are transferred first); empty when none results.
QByteArray gatewayPreviewJpeg(const AVFrame *frame);
