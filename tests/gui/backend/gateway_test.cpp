// Gateway previews: the scaler and JPEG encoder on real frames (ffprobe reads the result), the
// quantiser ladder with sizes fed in, and a source without a preview freeing the next capture.
#include <gtest/gtest.h>

#include <QFile>
#include <map>
#include <QProcess>
#include <QTemporaryDir>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "backend_access.h"
#include "backend_doubles.h"
#include "gatewayframejpegencoder.h"
#include "real_window.h"

namespace {

// The caller frees the frame. Whole lines are filled by linesize, not width, which also covers
// two-byte samples and interleaved chroma. Planes after the first get half the rows, rounded up:
// 1080 gives 540. Plane 0 holds 7 at byte 1 of row 2 (1 + 2 * 3).
AVFrame *pattern(AVPixelFormat format, int w, int h) {
  AVFrame *f = av_frame_alloc();
  f->format = format;
  f->width = w;
  f->height = h;
  EXPECT_EQ(av_frame_get_buffer(f, 32), 0);
  for (int p = 0; p < 4 && f->data[p]; p++)
    for (int y = 0; y < (p ? (h + 1) / 2 : h); y++)
      for (int x = 0; x < f->linesize[p]; x++) f->data[p][y * f->linesize[p] + x] = uint8_t((x + y * 3 + p * 50) & 0xff);
  return f;
}

// Only standard output is returned, so an image ffprobe cannot read gives an empty string, which
// matches no expected text. The file is closed first so that all bytes are on disk when ffprobe
// opens it.
QString probe(const QByteArray &jpeg) {
  QTemporaryDir dir;
  QFile file(dir.filePath("preview.jpg"));
  file.open(QIODevice::WriteOnly);
  file.write(jpeg);
  file.close();
  QProcess p;
  p.start("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0",
                      file.fileName()});
  p.waitForFinished(20000);
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

TEST(GatewayPreview, Nv12FullHdGivesA640x360Jpeg) {
  AVFrame *src = pattern(AV_PIX_FMT_NV12, 1920, 1080);
  const QByteArray jpeg = gatewayPreviewJpeg(src);
  av_frame_free(&src);
  // Has to stop the test here, as the lines below index into the bytes.
  ASSERT_GE(jpeg.size(), 4);
  // FF D8 is the marker that starts a JPEG.
  EXPECT_EQ(uint8_t(jpeg[0]), 0xFF);
  EXPECT_EQ(uint8_t(jpeg[1]), 0xD8);
  EXPECT_LE(jpeg.size(), 65536);
  EXPECT_EQ(probe(jpeg), "mjpeg,640,360");
}

TEST(GatewayPreview, AcceptedAndRefusedSources) {
  const struct {
    AVPixelFormat format;
    int w, h;
    bool preview;
  } rows[] = {{AV_PIX_FMT_YUV420P, 1280, 720, true},   {AV_PIX_FMT_YUVJ420P, 640, 360, true},
              {AV_PIX_FMT_YUV420P10LE, 1920, 1080, true}, {AV_PIX_FMT_P010LE, 1920, 1080, true},
              {AV_PIX_FMT_NV12, 2, 2, true},             {AV_PIX_FMT_RGB24, 640, 360, false},
              {AV_PIX_FMT_YUV444P, 640, 360, false}};
  for (const auto &r : rows) {
    SCOPED_TRACE(av_get_pix_fmt_name(r.format));
    AVFrame *src = pattern(r.format, r.w, r.h);
    const QByteArray jpeg = gatewayPreviewJpeg(src);
    av_frame_free(&src);
    EXPECT_EQ(!jpeg.isEmpty(), r.preview);
    if (r.preview) {
      EXPECT_EQ(probe(jpeg), "mjpeg,640,360");
    }
  }
}

TEST(GatewayPreview, ScalerTakesTheNearestSamples) {
  AVFrame *src = pattern(AV_PIX_FMT_P010LE, 1280, 720);
  // Luma (x, y) = (2x, 2y); P010 keeps the high byte.
  auto *row = reinterpret_cast<uint16_t *>(src->data[0] + 10 * src->linesize[0]);
  // Sample 6 of row 10 lands at (3, 5) of the 640x360 picture, and 0xAB40 >> 8 is 0xAB. The
  // neighbours hold 0x29 and 0x2D in their high bytes, so a blend of samples would not give 0xAB.
  row[6] = 0xAB40;
  AVFrame *dst = gatewayScaleFrame(src);
  ASSERT_NE(dst, nullptr);
  EXPECT_EQ(dst->format, AV_PIX_FMT_YUVJ420P);
  EXPECT_EQ(dst->data[0][5 * dst->linesize[0] + 3], 0xAB);
  av_frame_free(&dst);
  av_frame_free(&src);
}

TEST(GatewayPreview, QuantiserLadder) {
  // A size of 25000 ends the ladder, 40000 does not, but is remembered as a fallback while within
  // 65536. In "the last fallback wins" 64000 is replaced by 60000, then 70000 and 80000 are too
  // big, so 60000 is taken. A failed try gives nothing, even with a fallback of 40000 at hand.
  const struct {
    const char *name;
    std::map<int, int> sizes;  // quantiser -> bytes; -1: the try fails
    int expected;              // bytes of the image taken; 0: none
    int tries;
  } rows[] = {
      {"first fits", {{9, 20000}}, 20000, 1},
      {"9 too big, 14 fits", {{9, 40000}, {14, 25000}}, 25000, 2},
      {"only the fallback of 31", {{9, 70000}, {14, 60000}, {22, 50000}, {31, 40000}}, 40000, 4},
      {"the last fallback wins", {{9, 64000}, {14, 60000}, {22, 70000}, {31, 80000}}, 60000, 4},
      {"nothing within 65536", {{9, 90000}, {14, 80000}, {22, 70000}, {31, 65537}}, 0, 4},
      {"a failed try ends it", {{9, 40000}, {14, -1}}, 0, 2},
      {"3 bytes are no image", {{9, 3}, {14, 3}, {22, 3}, {31, 3}}, 0, 4},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    int tries = 0;
    const QByteArray out = gatewayQualityLadder([&](int q) -> std::optional<QByteArray> {
      tries++;
      // at() throws for a quantiser the row does not list, so a try beyond the expected ones fails
      // the test.
      const int n = r.sizes.at(q);
      if (n < 0) return std::nullopt;
      return QByteArray(n, 'j');
    });
    EXPECT_EQ(out.size(), r.expected);
    EXPECT_EQ(tries, r.tries);
  }
}

TEST(GatewayPreview, TaskWithoutAPreviewFreesTheNextCapture) {
  backendtest::TestSettings store;
  auto *window = new QmlMainWindow(&store.settings, false);
  QmlBackend *backend = window->getBackend();
  // Stands for a capture under way; the task has to bring it back to 0 even though RGB24 gives no
  // preview.
  QmlBackendTestAccess::gatewayInFlight(*backend).store(1);
  backend->gatewayFrameTask(nullptr, pattern(AV_PIX_FMT_RGB24, 64, 36));
  EXPECT_EQ(QmlBackendTestAccess::gatewayInFlight(*backend).load(), 0);
  delete window;
}

}  // namespace
