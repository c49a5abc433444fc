// The frame hand-off from the decoder to the window. For 1080p software frames: from the
// decoder's frame announcement through the pull, the preparation and the latest-frame mailbox
// to the window's presentFrame (the presentation task included), beside the decode of the same
// access units in the same run. For 1080p Vulkan frames on the software Vulkan driver: the
// transfer to a software frame that a window without zero copy gets, beside the same decode
// time. Goal: the hand-off under 2% of the decode time on the software path.
// Run by hand: ./handoff_bench
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QObject>
#include <QTemporaryDir>

#include <dlfcn.h>

#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
}

#include "backend_access.h"
#include "core/video_streams.h"
#include "gui/streaming/stream_fixture.h"
#include "settings.h"
#include "streamsession.h"

namespace {

using A = QmlBackendTestAccess;

constexpr int kWidth = 1920, kHeight = 1080, kFps = 60;

const vt::Stream &stream1080() {
  vt::EncodeSettings s;
  s.width = kWidth;
  s.height = kHeight;
  s.fps = kFps;
  s.frames = 120;
  s.keyint = kFps;
  return vt::stream(s);
}

// One access unit as the receiver hands it on: the parameter sets before the first, and the
// decoder's input padding after it.
std::vector<uint8_t> access_unit(const vt::Stream &video, size_t i, size_t *size) {
  std::vector<uint8_t> au = i == 0 ? video.header : std::vector<uint8_t>();
  au.insert(au.end(), video.aus[i].begin(), video.aus[i].end());
  *size = au.size();
  au.resize(au.size() + 64, 0);
  return au;
}

// The core decoder's time per 1080p frame (sample in, frame out), measured once.
double software_decode_us() {
  static double us = [] {
    const vt::Stream &video = stream1080();
    vt::LogCapture logs;
    vexlin_ffmpeg_decoder_t decoder{};
    if (vexlin_ffmpeg_decoder_init(&decoder, &logs.log, VEXLIN_CODEC_H264, kFps, nullptr, nullptr, nullptr, nullptr) != 0)
      return 0.0;
    int64_t spent = 0;
    int frames = 0;
    for (size_t i = 0; i < video.aus.size(); i++) {
      size_t size = 0;
      std::vector<uint8_t> au = access_unit(video, i, &size);
      const int64_t start = vexlin_time_now_monotonic_us();
      vexlin_ffmpeg_decoder_video_sample_cb(au.data(), size, 0, false, &decoder);
      vexlin_ffmpeg_frame_t frame = vexlin_ffmpeg_decoder_pull_frame(&decoder, nullptr);
      spent += vexlin_time_now_monotonic_us() - start;
      if (frame.frame) frames++;
      av_frame_free(&frame.frame);
    }
    vexlin_ffmpeg_decoder_fini(&decoder);
    return frames ? double(spent) / frames : 0.0;
  }();
  return us;
}

void BM_HandOff1080pSoftware(benchmark::State &state) {
  streamtest::EnsureApp();
  QTemporaryDir dir;
  streamtest::ConfigHome home(dir.path());
  streamtest::Tunnel tunnel;
  if (tunnel.handle() == 0) {
    state.SkipWithError("no in-process tunnel (a build with its own network-authorization key)");
    return;
  }
  const vt::Stream &video = stream1080();
  Settings settings(QStringLiteral("handoff-bench"));
  QObject window;
  auto *backend = new QmlBackend(&settings, &window);
  int64_t announced = 0, shown = 0;
  QmlBackend::WindowHooks hooks;
  hooks.renderBackend = [] { return 0; };
  hooks.presentFrame = [&shown](vexlin_ffmpeg_frame_t frame, int) {
    shown = vexlin_time_now_monotonic_us();
    av_frame_free(&frame.frame);
  };
  backend->setWindowHooks(hooks);

  StreamSessionConnectInfo info = streamtest::MakeInfo(dir);
  info.video_profile = {kWidth, kHeight, kFps, 15000, VEXLIN_CODEC_H264};
  info.log_level_mask = VEXLIN_LOG_ERROR;
  auto *stream = new StreamSession(info, backend);
  // Connected before the hand-off, so it runs first at each announcement.
  QObject::connect(
      stream, &StreamSession::FfmpegFrameAvailable, stream, [&announced] { announced = vexlin_time_now_monotonic_us(); },
      Qt::DirectConnection);
  A::setSession(*backend, stream);
  A::setHandoff(*backend, stream);
  A::connectFrames(*backend, stream, true);

  size_t next = 0;
  int64_t decode = 0, handoff = 0, frames = 0;
  for (auto _ : state) {
    size_t size = 0;
    std::vector<uint8_t> au = access_unit(video, next, &size);
    next = (next + 1) % video.aus.size();
    announced = shown = 0;
    const int64_t start = vexlin_time_now_monotonic_us();
    stream->VideoSample(au.data(), size, 0, false);
    QCoreApplication::sendPostedEvents(backend);  // the presentation task
    const int64_t end = vexlin_time_now_monotonic_us();
    state.SetIterationTime(double(end - start) / 1e6);
    if (announced && shown) {
      decode += announced - start;
      handoff += shown - announced;
      frames++;
    }
  }
  if (frames) {
    state.counters["decode_us"] = double(decode) / frames;
    state.counters["handoff_us"] = double(handoff) / frames;
    state.counters["handoff_pct"] = 100.0 * double(handoff) / double(decode);
  }
  state.SetLabel("goal: handoff_pct under 2");
  A::setHandoff(*backend, nullptr);
  A::setSession(*backend, nullptr);
  delete stream;
  delete backend;
}
BENCHMARK(BM_HandOff1080pSoftware)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(600);

void BM_VulkanTransfer1080p(benchmark::State &state) {
  streamtest::EnsureApp();
  // The driver stays mapped after the loader lets it go.
  dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
  AVBufferRef *device = nullptr;
  if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VULKAN, nullptr, nullptr, 0) < 0) {
    state.SkipWithError("no Vulkan device for FFmpeg");
    return;
  }
  AVBufferRef *frames = av_hwframe_ctx_alloc(device);
  auto *fc = reinterpret_cast<AVHWFramesContext *>(frames->data);
  fc->format = AV_PIX_FMT_VULKAN;
  fc->sw_format = AV_PIX_FMT_NV12;
  fc->width = kWidth;
  fc->height = kHeight;
  AVFrame *source = av_frame_alloc();
  source->format = AV_PIX_FMT_NV12;
  source->width = kWidth;
  source->height = kHeight;
  if (av_hwframe_ctx_init(frames) < 0 || av_frame_get_buffer(source, 0) < 0) {
    state.SkipWithError("no 1080p NV12 Vulkan frames");
    av_frame_free(&source);
    av_buffer_unref(&frames);
    av_buffer_unref(&device);
    return;
  }
  for (int y = 0; y < kHeight; y++)
    for (int x = 0; x < kWidth; x++) source->data[0][y * source->linesize[0] + x] = uint8_t(x + y);
  for (int y = 0; y < kHeight / 2; y++)
    for (int x = 0; x < kWidth; x++) source->data[1][y * source->linesize[1] + x] = uint8_t(255 - x);

  QTemporaryDir dir;
  streamtest::ConfigHome home(dir.path());
  Settings settings(QStringLiteral("handoff-bench"));
  QObject window;
  auto *backend = new QmlBackend(&settings, &window);
  backend->setZeroCopyOff();  // as after the window's first mapping failure
  const double decode_us = software_decode_us();
  int64_t spent = 0, count = 0;
  for (auto _ : state) {
    vexlin_ffmpeg_frame_t f{};
    f.frame = av_frame_alloc();
    if (av_hwframe_get_buffer(frames, f.frame, 0) < 0 || av_hwframe_transfer_data(f.frame, source, 0) < 0) {
      state.SkipWithError("upload into the Vulkan frame failed");
      av_frame_free(&f.frame);
      break;
    }
    const int64_t start = vexlin_time_now_monotonic_us();
    const bool ok = backend->prepareFrameForPresentation(f, false);
    const int64_t end = vexlin_time_now_monotonic_us();
    av_frame_free(&f.frame);
    if (!ok) {
      state.SkipWithError("the transfer failed");
      break;
    }
    state.SetIterationTime(double(end - start) / 1e6);
    spent += end - start;
    count++;
  }
  if (count && decode_us > 0) {
    state.counters["transfer_us"] = double(spent) / count;
    state.counters["decode_us"] = decode_us;
    state.counters["transfer_pct"] = 100.0 * double(spent) / count / decode_us;
  }
  delete backend;
  av_frame_free(&source);
  av_buffer_unref(&frames);
  av_buffer_unref(&device);
}
BENCHMARK(BM_VulkanTransfer1080p)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(60);

}  // namespace
