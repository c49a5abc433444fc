// The frame hand-off with a real stream session and its core decoder: H.264 encoded at test
// time goes in as video samples; the real main window (on the suite's display) receives the
// newest frame with the drops counted, at most one task in flight. What reaches the window is
// recorded on its way into presentFrame, and read back from the window's frame queue: the frame
// it keeps (the newest it got) and the drops it counts.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include <mutex>
#include <thread>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
}

#include "backend_access.h"
#include "backend_doubles.h"
#include "core/video_streams.h"
#include "real_window.h"
#include "settings.h"
#include "stream_fixture.h"
#include "streamsession.h"

namespace {

using A = QmlBackendTestAccess;

struct Presented {
  double pts;
  bool recovered;
  int lost;
  int width;
};

// The drops the window's frame queue counts from here on, as its one-second ticks (and read())
// publish them.
class WindowDrops {
 public:
  explicit WindowDrops(PlaceboFrameQueue *queue) : queue_(queue) {
    // Twice: the first publishes what came before, the second brings the shown count to 0.
    queue_->publishDroppedFrames();
    queue_->publishDroppedFrames();
    connection_ = QObject::connect(queue_, &PlaceboFrameQueue::droppedFramesChanged,
                                   [this] { total_ += queue_->droppedFrames(); });
  }
  ~WindowDrops() { QObject::disconnect(connection_); }
  int read() {
    queue_->publishDroppedFrames();
    return total_;
  }

 private:
  PlaceboFrameQueue *queue_;
  QMetaObject::Connection connection_;
  int total_ = 0;
};

// NV12 frames uploaded into FFmpeg's Vulkan hardware context on the software Vulkan driver.
class VulkanUploads {
 public:
  VulkanUploads() {
    if (av_hwdevice_ctx_create(&device_, AV_HWDEVICE_TYPE_VULKAN, nullptr, nullptr, 0) < 0) return;
    frames_ = av_hwframe_ctx_alloc(device_);
    auto *fc = reinterpret_cast<AVHWFramesContext *>(frames_->data);
    fc->format = AV_PIX_FMT_VULKAN;
    fc->sw_format = AV_PIX_FMT_NV12;
    fc->width = 128;
    fc->height = 64;
    if (av_hwframe_ctx_init(frames_) < 0) return;
    source_ = av_frame_alloc();
    source_->format = AV_PIX_FMT_NV12;
    source_->width = 128;
    source_->height = 64;
    if (av_frame_get_buffer(source_, 0) < 0) return;
    for (int y = 0; y < 64; y++)
      for (int x = 0; x < 128; x++) source_->data[0][y * source_->linesize[0] + x] = uint8_t(x * 2 + y);
    for (int y = 0; y < 32; y++)
      for (int x = 0; x < 128; x++) source_->data[1][y * source_->linesize[1] + x] = uint8_t(255 - x - y);
    ok_ = true;
  }
  ~VulkanUploads() {
    av_frame_free(&source_);
    av_buffer_unref(&frames_);
    av_buffer_unref(&device_);
  }
  bool ok() const { return ok_; }
  AVFrame *upload() {
    AVFrame *hw = av_frame_alloc();
    EXPECT_EQ(av_hwframe_get_buffer(frames_, hw, 0), 0);
    EXPECT_EQ(av_hwframe_transfer_data(hw, source_, 0), 0);
    hw->pts = 42;
    return hw;
  }
  // The backend's preparation of an uploaded frame gives a software frame equal byte for byte
  // to a download of the same frame.
  void expectArrivesAsItsDownload(QmlBackend &backend) {
    vexlin_ffmpeg_frame_t f{};
    f.frame = upload();
    AVFrame *expected = av_frame_alloc();
    ASSERT_EQ(av_hwframe_transfer_data(expected, f.frame, 0), 0);
    ASSERT_TRUE(backend.prepareFrameForPresentation(f, false));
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
  }

 private:
  AVBufferRef *device_ = nullptr;
  AVBufferRef *frames_ = nullptr;
  AVFrame *source_ = nullptr;
  bool ok_ = false;
};

struct FrameHandOff : ::testing::Test {
  backendtest::TestSettings store;
  QmlMainWindow *window = nullptr;
  QmlBackend *backend = nullptr;
  QTemporaryDir dir;
  streamtest::Tunnel tunnel;
  std::vector<Presented> presented;
  const vt::Stream &video = vt::stream({});
  StreamSession *stream = nullptr;
  size_t next_au = 0;

  void SetUp() override {
    window = new QmlMainWindow(&store.settings, false);
    backend = window->getBackend();
    ASSERT_NE(backend, nullptr);
    auto to_window = A::windowHooks(*backend).presentFrame;
    ASSERT_TRUE(to_window);
    A::windowHooks(*backend).presentFrame = [this, to_window](vexlin_ffmpeg_frame_t frame, int lost) {
      presented.push_back({frame.pts, frame.recovered, lost, frame.frame ? frame.frame->width : 0});
      to_window(frame, lost);
    };
  }
  void TearDown() override {
    A::frameSeams(*backend).preparation_fault = {};
    A::attachLog(nullptr);
    delete window;
    streamtest::Pump(20);
  }
  // The newest frame the window holds is the last one presented.
  void expectWindowKeepsTheLastFrame() {
    ASSERT_FALSE(presented.empty());
    double kept = -1;
    EXPECT_TRUE(window->frameQueue()->keptFrameDebugInfo(&kept, nullptr));
    EXPECT_DOUBLE_EQ(kept, presented.back().pts);
    EXPECT_TRUE(window->hasVideo());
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
  WindowDrops drops(window->frameQueue());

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
  expectWindowKeepsTheLastFrame();
  EXPECT_EQ(drops.read(), 1 + 2 + 3);
  EXPECT_FALSE(streamtest::ReadFile(dir.filePath("session.log")).contains("for recovered frame"));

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
  expectWindowKeepsTheLastFrame();
  // The window takes it as a recovered frame: it resets its queue to it (and counts the frames
  // that reset discards among its drops).
  EXPECT_TRUE(streamtest::ReadFile(dir.filePath("session.log"))
                  .contains(QStringLiteral("Queue reset requested for recovered frame frame_pts= %1")
                                .arg(presented[0].pts, 0, 'g', 6)));
  EXPECT_GE(drops.read(), 1 + 2 + 3 + 1);
}

// A recovered frame that cannot be prepared is dropped; the next frame carries its mark, once.
TEST_F(FrameHandOff, ARecoveredFrameThatFailsPreparationMarksTheNextFrame) {
  STREAMTEST_REQUIRE_TUNNEL(tunnel);
  ASSERT_NO_FATAL_FAILURE(createPrimed());
  A::frameSeams(*backend).preparation_fault = [](const vexlin_ffmpeg_frame_t &f) { return !f.recovered; };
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
  expectWindowKeepsTheLastFrame();
}

TEST_F(FrameHandOff, AfterTheSessionWasDetachedNothingIsPulled) {
  STREAMTEST_REQUIRE_TUNNEL(tunnel);
  ASSERT_NO_FATAL_FAILURE(createPrimed());
  double kept_before = -1;
  window->frameQueue()->keptFrameDebugInfo(&kept_before, nullptr);
  backend->clearGatewaySession();
  sample(0, false);
  settle();
  streamtest::Pump(100);
  EXPECT_TRUE(presented.empty());
  double kept = -1;
  window->frameQueue()->keptFrameDebugInfo(&kept, nullptr);
  EXPECT_DOUBLE_EQ(kept, kept_before);
  // The frame stayed in the decoder.
  int32_t lost = 0;
  vexlin_ffmpeg_frame_t left = stream->PullFrame(&lost);
  EXPECT_NE(left.frame, nullptr);
  av_frame_free(&left.frame);
}

// With "settings/use_zero_copy" false, Vulkan frames of the stream reach the window as copies.
TEST_F(FrameHandOff, ZeroCopyFollowsTheProfileSettingAtEachStream) {
  STREAMTEST_REQUIRE_TUNNEL(tunnel);
  store.settings.GetProfileStore()->setValue("settings/use_zero_copy", false);
  create();
  EXPECT_TRUE(A::zeroCopyOff(*backend));
  EXPECT_FALSE(window->zeroCopyOff());  // the window itself never failed to map
  VulkanUploads vulkan;
  if (!vulkan.ok()) GTEST_SKIP() << "no Vulkan device for FFmpeg";
  vulkan.expectArrivesAsItsDownload(*backend);
}

TEST(FramePreparation, SoftwareAndUnusablePictures) {
  backendtest::TestSettings store;
  auto *window = new QmlMainWindow(&store.settings, false);
  QmlBackend *backend = window->getBackend();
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

// The window shown with a plain root, so that its render loop maps what its queue holds.
bool show_window(QmlMainWindow &window, const QTemporaryDir &dir) {
  QFile qml(dir.filePath("Root.qml"));
  if (!qml.open(QIODevice::WriteOnly)) return false;
  qml.write("import QtQuick\nItem { anchors.fill: parent }\n");
  qml.close();
  if (!window.loadQmlRoot(QUrl::fromLocalFile(qml.fileName()))) return false;
  window.resize(320, 180);
  window.QWindow::show();
  return true;
}

// A picture in a hardware format without its frames context: no renderer can map it.
AVFrame *unmappable_frame() {
  AVFrame *frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_CUDA;
  frame->width = 64;
  frame->height = 48;
  frame->buf[0] = av_buffer_allocz(64);
  frame->data[0] = frame->buf[0]->data;
  return frame;
}

// With zero copy the Vulkan frames reach the window as they are; once the window has failed to
// map a frame they arrive as software frames equal to a download of the same frame.
TEST(FramePreparation, VulkanFramesPassOrArriveAsTheirDownload) {
  VulkanUploads vulkan;
  if (!vulkan.ok()) GTEST_SKIP() << "no Vulkan device for FFmpeg";
  backendtest::TestSettings store;
  auto *window = new QmlMainWindow(&store.settings, false);
  QmlBackend *backend = window->getBackend();
  vexlin_ffmpeg_frame_t f{};
  f.frame = vulkan.upload();
  AVFrame *hw = f.frame;
  EXPECT_TRUE(backend->prepareFrameForPresentation(f, false));
  EXPECT_EQ(f.frame, hw);
  EXPECT_EQ(f.frame->format, AV_PIX_FMT_VULKAN);
  av_frame_free(&f.frame);

  // The shown window's render loop fails to map a frame: zero copy goes off in the window and
  // in the backend's frame handler.
  QTemporaryDir root;
  ASSERT_TRUE(show_window(*window, root));
  window->presentFrame({unmappable_frame(), 1.0, 1.0 / 30, false}, 0);
  ASSERT_TRUE(streamtest::PumpUntil([&] { return A::zeroCopyOff(*backend); }, 60000));
  EXPECT_TRUE(window->zeroCopyOff());
  vulkan.expectArrivesAsItsDownload(*backend);
  delete window;
}

}  // namespace
