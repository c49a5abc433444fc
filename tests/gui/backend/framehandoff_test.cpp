// The frame hand-off with a real stream session and its core decoder: H.264 encoded at test
// time goes in as video samples; the window's presentFrame (a recording hook here) receives
// the newest frame with the drops counted, at most one task in flight.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <dlfcn.h>

#include <mutex>
#include <thread>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
}

#include "backend_access.h"
#include "backend_doubles.h"
#include "core/video_streams.h"
#include "stream_fixture.h"
#include "streamsession.h"

namespace {

using A = QmlBackendTestAccess;

struct Presented {
  int64_t pts_ms;
  bool recovered;
  int lost;
  int width;
};

struct FrameHandOff : ::testing::Test {
  backendtest::TestSettings store;
  backendtest::FakeWindow *window = new backendtest::FakeWindow();
  QmlBackend *backend = new QmlBackend(&store.settings, window);
  QTemporaryDir dir;
  streamtest::Tunnel tunnel;
  std::vector<Presented> presented;
  const vt::Stream &video = vt::stream({});
  StreamSession *stream = nullptr;
  size_t next_au = 0;

  void SetUp() override {
    QmlBackend::WindowHooks hooks;
    hooks.renderBackend = [] { return 0; };
    hooks.presentFrame = [this](vexlin_ffmpeg_frame_t frame, int lost) {
      presented.push_back({int64_t(frame.pts * 1000), frame.recovered, lost, frame.frame ? frame.frame->width : 0});
      av_frame_free(&frame.frame);
    };
    backend->setWindowHooks(hooks);
  }
  void TearDown() override {
    QmlBackend::setPreparationFault({});
    A::attachLog(nullptr);
    delete window;
    streamtest::Pump(20);
  }
  void create() {
    backend->createSession(streamtest::MakeInfo(dir));
    stream = backend->qmlSession();
    ASSERT_NE(stream, nullptr);
  }
  // A stream whose decoder has started returning frames (it may hold a few back); nothing
  // presented is kept.
  void createPrimed() {
    ASSERT_NO_FATAL_FAILURE(create());
    for (int i = 0; i < 8; i++) ASSERT_NO_FATAL_FAILURE(sample(0, false));
    ASSERT_TRUE(streamtest::PumpUntil([&] { return !presented.empty(); }, 5000));
    streamtest::Pump(100);
    presented.clear();
  }
  // One access unit (the first with the parameter sets); the frame thread's handler then runs
  // while the GUI thread stays away.
  void sample(int32_t lost, bool recovered) {
    std::vector<uint8_t> au = next_au == 0 ? video.header : std::vector<uint8_t>();
    au.insert(au.end(), video.aus[next_au].begin(), video.aus[next_au].end());
    next_au++;
    ASSERT_TRUE(stream->VideoSample(au.data(), au.size(), lost, recovered));
  }
  void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }
};

TEST_F(FrameHandOff, TwoFramesBeforeTheGuiThreadRunsGiveTheSecondWithTheDrops) {
  STREAMTEST_REQUIRE_TUNNEL(tunnel);
  ASSERT_NO_FATAL_FAILURE(createPrimed());

  sample(2, false);
  settle();
  sample(3, false);
  settle();
  ASSERT_TRUE(presented.empty());
  ASSERT_TRUE(streamtest::PumpUntil([&] { return !presented.empty(); }, 3000));
  streamtest::Pump(50);
  ASSERT_EQ(presented.size(), 1u);
  EXPECT_EQ(presented[0].lost, 1 + 2 + 3);
  EXPECT_EQ(presented[0].width, video.width);
  EXPECT_FALSE(presented[0].recovered);

  // A recovered frame replaced by a normal one is presented as recovered.
  presented.clear();
  sample(0, true);
  settle();
  sample(0, false);
  settle();
  ASSERT_TRUE(streamtest::PumpUntil([&] { return !presented.empty(); }, 3000));
  streamtest::Pump(50);
  ASSERT_EQ(presented.size(), 1u);
  EXPECT_TRUE(presented[0].recovered);
  EXPECT_EQ(presented[0].lost, 1);
}

// A recovered frame that cannot be prepared is dropped; the next frame carries its mark, once.
TEST_F(FrameHandOff, ARecoveredFrameThatFailsPreparationMarksTheNextFrame) {
  STREAMTEST_REQUIRE_TUNNEL(tunnel);
  ASSERT_NO_FATAL_FAILURE(createPrimed());
  QmlBackend::setPreparationFault([](const vexlin_ffmpeg_frame_t &f) { return !f.recovered; });
  sample(0, true);
  settle();
  streamtest::Pump(100);
  EXPECT_TRUE(presented.empty());
  for (int i = 0; i < 2; i++) {
    sample(0, false);
    settle();
    ASSERT_TRUE(streamtest::PumpUntil([&] { return presented.size() == size_t(i + 1); }, 3000));
  }
  EXPECT_TRUE(presented[0].recovered);
  EXPECT_FALSE(presented[1].recovered);
}

TEST_F(FrameHandOff, AfterTheSessionWasDetachedNothingIsPulled) {
  STREAMTEST_REQUIRE_TUNNEL(tunnel);
  ASSERT_NO_FATAL_FAILURE(createPrimed());
  backend->clearGatewaySession();
  sample(0, false);
  settle();
  streamtest::Pump(100);
  EXPECT_TRUE(presented.empty());
  // The frame stayed in the decoder.
  int32_t lost = 0;
  vexlin_ffmpeg_frame_t left = stream->PullFrame(&lost);
  EXPECT_NE(left.frame, nullptr);
  av_frame_free(&left.frame);
}

TEST_F(FrameHandOff, ZeroCopyFollowsTheProfileSettingAtEachStream) {
  STREAMTEST_REQUIRE_TUNNEL(tunnel);
  store.settings.GetProfileStore()->setValue("settings/use_zero_copy", false);
  create();
  EXPECT_TRUE(A::zeroCopyOff(*backend));
}

TEST(FramePreparation, SoftwareAndUnusablePictures) {
  backendtest::TestSettings store;
  auto *window = new backendtest::FakeWindow();
  auto *backend = new QmlBackend(&store.settings, window);
  vexlin_ffmpeg_frame_t none{};
  EXPECT_FALSE(backend->prepareFrameForPresentation(none, false));
  vexlin_ffmpeg_frame_t f{};
  f.frame = av_frame_alloc();
  f.frame->format = AV_PIX_FMT_NONE;
  EXPECT_FALSE(backend->prepareFrameForPresentation(f, false));
  f.frame->format = AV_PIX_FMT_YUV420P;
  f.frame->width = 64;
  f.frame->height = 32;
  EXPECT_FALSE(backend->prepareFrameForPresentation(f, false));  // no plane yet
  ASSERT_EQ(av_frame_get_buffer(f.frame, 32), 0);
  AVFrame *before = f.frame;
  EXPECT_TRUE(backend->prepareFrameForPresentation(f, false));
  EXPECT_EQ(f.frame, before);  // a software picture passes unchanged
  av_frame_free(&f.frame);
  delete window;
}

// Frames in FFmpeg's Vulkan hardware context on the software Vulkan driver: with zero copy they
// reach the window as they are; once it is off they arrive as software frames equal to a
// download of the same frame.
TEST(FramePreparation, VulkanFramesPassOrArriveAsTheirDownload) {
  // The driver stays mapped after the loader lets it go, so that what it keeps for the
  // process's life is named (and left to it) at exit.
  dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
  AVBufferRef *device = nullptr;
  if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VULKAN, nullptr, nullptr, 0) < 0)
    GTEST_SKIP() << "no Vulkan device for FFmpeg";
  AVBufferRef *frames = av_hwframe_ctx_alloc(device);
  auto *fc = reinterpret_cast<AVHWFramesContext *>(frames->data);
  fc->format = AV_PIX_FMT_VULKAN;
  fc->sw_format = AV_PIX_FMT_NV12;
  fc->width = 128;
  fc->height = 64;
  ASSERT_EQ(av_hwframe_ctx_init(frames), 0);
  AVFrame *source = av_frame_alloc();
  source->format = AV_PIX_FMT_NV12;
  source->width = 128;
  source->height = 64;
  ASSERT_EQ(av_frame_get_buffer(source, 0), 0);
  for (int y = 0; y < 64; y++)
    for (int x = 0; x < 128; x++) source->data[0][y * source->linesize[0] + x] = uint8_t(x * 2 + y);
  for (int y = 0; y < 32; y++)
    for (int x = 0; x < 128; x++) source->data[1][y * source->linesize[1] + x] = uint8_t(255 - x - y);
  auto upload = [&] {
    AVFrame *hw = av_frame_alloc();
    EXPECT_EQ(av_hwframe_get_buffer(frames, hw, 0), 0);
    EXPECT_EQ(av_hwframe_transfer_data(hw, source, 0), 0);
    hw->pts = 42;
    return hw;
  };

  backendtest::TestSettings store;
  auto *window = new backendtest::FakeWindow();
  auto *backend = new QmlBackend(&store.settings, window);
  vexlin_ffmpeg_frame_t f{};
  f.frame = upload();
  AVFrame *hw = f.frame;
  EXPECT_TRUE(backend->prepareFrameForPresentation(f, false));
  EXPECT_EQ(f.frame, hw);
  EXPECT_EQ(f.frame->format, AV_PIX_FMT_VULKAN);
  av_frame_free(&f.frame);

  backend->setZeroCopyOff();  // as after the window's first mapping failure
  f.frame = upload();
  AVFrame *expected = av_frame_alloc();
  ASSERT_EQ(av_hwframe_transfer_data(expected, f.frame, 0), 0);
  ASSERT_TRUE(backend->prepareFrameForPresentation(f, false));
  ASSERT_EQ(f.frame->format, expected->format);
  EXPECT_EQ(f.frame->hw_frames_ctx, nullptr);
  EXPECT_EQ(f.frame->pts, 42);
  for (int plane = 0; plane < 2; plane++) {
    const int rows = plane == 0 ? 64 : 32;
    for (int y = 0; y < rows; y++)
      ASSERT_EQ(memcmp(f.frame->data[plane] + y * f.frame->linesize[plane],
                       expected->data[plane] + y * expected->linesize[plane], 128),
                0)
          << "plane " << plane << " row " << y;
  }
  av_frame_free(&f.frame);
  av_frame_free(&expected);
  av_frame_free(&source);
  av_buffer_unref(&frames);
  av_buffer_unref(&device);
  delete window;
}

}  // namespace
