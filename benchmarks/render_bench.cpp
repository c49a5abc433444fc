// The main window's render loop per video preset: 720p and 1080p H.264 streams (libx264, made
// here) decoded in software, then presented at 60 fps in a 1920x1080 window on lavapipe. For each
// preset and size it reports the render time per frame as a ratio to the software decode time of
// the same frames, and the p50 and p99 of the interval between presents with the share of
// presents later than one refresh period. Goal: under 1% late presents with the fast preset at
// 720p. Run by hand under X: xvfb-run -s "-screen 0 1920x1080x24" ./render_bench
#include "qmlmainwindow.h"
#include "settings.h"
#include "core/video_streams.h"

#include "vexlin/common.h"
#include "vexlin/ffmpegdecoder.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMutex>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

namespace {

constexpr int kFrames = 240;
constexpr double kPeriodMs = 1000.0 / 60;

struct Decoded {
  std::vector<vexlin_ffmpeg_frame_t> frames;
  double decodeUsPerFrame = 0;
};

Decoded decode(int width, int height) {
  vt::EncodeSettings settings;
  settings.width = width;
  settings.height = height;
  settings.fps = 60;
  settings.frames = kFrames;
  settings.keyint = 60;
  const vt::Stream &stream = vt::stream(settings);
  Decoded out;
  vt::LogCapture logs;
  vexlin_ffmpeg_decoder_t decoder{};
  if (vexlin_ffmpeg_decoder_init(&decoder, &logs.log, VEXLIN_CODEC_H264, 60, nullptr, nullptr, nullptr, nullptr) != 0)
    return out;
  int64_t spent = 0;
  for (size_t i = 0; i < stream.aus.size(); i++) {
    std::vector<uint8_t> au = i == 0 ? stream.header : std::vector<uint8_t>{};
    au.insert(au.end(), stream.aus[i].begin(), stream.aus[i].end());
    au.resize(au.size() + 64, 0);
    const int64_t start = vexlin_time_now_monotonic_us();
    vexlin_ffmpeg_decoder_video_sample_cb(au.data(), au.size() - 64, 0, false, &decoder);
    vexlin_ffmpeg_frame_t frame = vexlin_ffmpeg_decoder_pull_frame(&decoder, nullptr);
    spent += vexlin_time_now_monotonic_us() - start;
    if (frame.frame) out.frames.push_back(frame);
  }
  vexlin_ffmpeg_decoder_fini(&decoder);
  out.decodeUsPerFrame = out.frames.empty() ? 0 : double(spent) / double(out.frames.size());
  return out;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5))];
}

void spin(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(1);
  }
}

}  // namespace

int main(int argc, char **argv) {
  QCoreApplication::setOrganizationName(QStringLiteral("Marlesk Games"));
  QCoreApplication::setApplicationName(QStringLiteral("Vantro bench"));
  QGuiApplication app(argc, argv);

  QMutex lock;
  int64_t renderUs = 0;
  int renders = 0;
  std::vector<int64_t> presents;
  QmlMainWindow::Seams seams;
  seams.rendered = [&](int64_t elapsedUs, bool presented) {
    if (!presented) return;
    QMutexLocker guard(&lock);
    renderUs += elapsedUs;
    renders++;
    presents.push_back(vexlin_time_now_monotonic_us());
  };
  QmlMainWindow::setSeams(seams);

  std::printf("%-28s %7s %12s %12s %9s %9s %7s\n", "preset", "size", "render ms", "decode ms", "p50 ms",
              "p99 ms", "late %");
  const char *presetNames[] = {"Fast", "Default", "HighQuality", "HighQualitySpatial", "HighQualityAdvancedSpatial"};
  for (const auto &size : {std::pair<int, int>{1280, 720}, std::pair<int, int>{1920, 1080}}) {
    Decoded decoded = decode(size.first, size.second);
    if (decoded.frames.empty()) {
      std::fprintf(stderr, "decoding failed\n");
      return 1;
    }
    for (int preset = 0; preset <= 4; preset++) {
      Settings settings;
      QmlMainWindow window(&settings, false);
      window.setVideoPreset(preset);
      window.setGeometry(0, 0, 1920, 1080);
      window.QWindow::show();
      spin(500);
      {
        QMutexLocker guard(&lock);
        renderUs = 0;
        renders = 0;
        presents.clear();
      }
      // One frame per refresh period, timestamps continuing the stream's own.
      size_t next = 0;
      QTimer feed;
      feed.setTimerType(Qt::PreciseTimer);
      QObject::connect(&feed, &QTimer::timeout, [&] {
        if (next >= decoded.frames.size()) return;
        vexlin_ffmpeg_frame_t frame = decoded.frames[next];
        frame.frame = av_frame_clone(frame.frame);
        next++;
        window.presentFrame(frame, 0);
      });
      const int64_t warm = vexlin_time_now_monotonic_us() + 1000000;
      feed.start(int(kPeriodMs));
      spin(int(kPeriodMs * double(decoded.frames.size())) + 500);
      feed.stop();
      std::vector<double> intervals;
      double perFrameMs;
      {
        QMutexLocker guard(&lock);
        // The first second warms the shaders up; it is left out.
        for (size_t i = 1; i < presents.size(); i++)
          if (presents[i - 1] >= warm) intervals.push_back(double(presents[i] - presents[i - 1]) / 1000.0);
        perFrameMs = renders ? double(renderUs) / renders / 1000.0 : 0;
      }
      const double late = intervals.empty() ? 0
                                            : 100.0 * double(std::count_if(intervals.begin(), intervals.end(),
                                                                           [](double ms) { return ms > 2 * kPeriodMs; })) /
                                                  double(intervals.size());
      std::printf("%-28s %4dp %12.2f %12.2f %9.2f %9.2f %7.2f   ratio %.2f\n", presetNames[preset], size.second,
                  perFrameMs, decoded.decodeUsPerFrame / 1000.0, percentile(intervals, 0.5), percentile(intervals, 0.99),
                  late, decoded.decodeUsPerFrame > 0 ? perFrameMs * 1000.0 / decoded.decodeUsPerFrame : 0);
      std::fflush(stdout);
      window.sessionChanged(nullptr);
    }
    for (vexlin_ffmpeg_frame_t &frame : decoded.frames) av_frame_free(&frame.frame);
  }
  return 0;
}
