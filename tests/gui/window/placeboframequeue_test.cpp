// The frame queue against libplacebo's real pl_queue on a headless Vulkan device (lavapipe), fed
// with pictures that the core decoder decodes from an H.264 stream encoded here, on the core's
// manual clock. Every test ends by emptying the pl_queue behind the frame queue's back: each frame
// libplacebo still held comes back through a callback, so the frame queue's own count must then
// read exactly 0.
#include "placeboframequeue.h"

#include "core/video_streams.h"
#include "platform/clock.h"
#include "window_test_support.h"

#include <QLoggingCategory>
#include <QMutexLocker>
#include <QThread>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/hwcontext.h>
}
#include <libplacebo/vulkan.h>

#include <gtest/gtest.h>

namespace {

std::mutex gLogMutex;
std::vector<std::string> gLog;

void captureMessages(QtMsgType, const QMessageLogContext &context, const QString &message) {
  if (!context.category || std::string(context.category) != "vexlin.gui") return;
  std::lock_guard<std::mutex> lock(gLogMutex);
  gLog.push_back(message.toStdString());
}

void clearLog() {
  std::lock_guard<std::mutex> lock(gLogMutex);
  gLog.clear();
}

int logCount(const std::string &text) {
  std::lock_guard<std::mutex> lock(gLogMutex);
  int n = 0;
  for (const auto &line : gLog) n += line.find(text) != std::string::npos;
  return n;
}

struct Device {
  pl_log log = nullptr;
  pl_vulkan vulkan = nullptr;
  std::vector<AVFrame *> pictures;  // decoded, one reference each
};

Device &device() {
  static Device *d = [] {
    auto *made = new Device;
    made->log = pl_log_create(PL_API_VER, nullptr);
    pl_vulkan_params params = pl_vulkan_default_params;
    params.allow_software = true;
    made->vulkan = pl_vulkan_create(made->log, &params);
    vt::EncodeSettings settings;
    settings.width = 64;
    settings.height = 48;
    settings.frames = 6;
    const vt::Stream &stream = vt::stream(settings);
    vt::LogCapture logs;
    vexlin_ffmpeg_decoder_t decoder{};
    if (vexlin_ffmpeg_decoder_init(&decoder, &logs.log, VEXLIN_CODEC_H264, 30, nullptr, nullptr, nullptr, nullptr) == 0) {
      for (size_t i = 0; i < stream.aus.size(); i++) {
        std::vector<uint8_t> au = i == 0 ? stream.header : std::vector<uint8_t>{};
        au.insert(au.end(), stream.aus[i].begin(), stream.aus[i].end());
        std::vector<uint8_t> padded(au);
        padded.resize(au.size() + 64, 0);
        vexlin_ffmpeg_decoder_video_sample_cb(padded.data(), au.size(), 0, false, &decoder);
        vexlin_ffmpeg_frame_t frame = vexlin_ffmpeg_decoder_pull_frame(&decoder, nullptr);
        if (frame.frame) made->pictures.push_back(frame.frame);
      }
      vexlin_ffmpeg_decoder_fini(&decoder);
    }
    return made;
  }();
  return *d;
}

class FrameQueue : public ::testing::Test {
 public:
  void SetUp() override {
    testApplication();
    ASSERT_NE(device().vulkan, nullptr) << "no Vulkan device (lavapipe)";
    ASSERT_GE(device().pictures.size(), 4u) << "the decoder gave too few pictures";
    QLoggingCategory::setFilterRules(QStringLiteral("vexlin.gui.debug=true"));
    previousHandler_ = qInstallMessageHandler(captureMessages);
    clearLog();
    platform::clock_set_manual(true);
    platform::clock_advance_us(5000000);
    queue_ = pl_queue_create(device().vulkan->gpu);
    make();
  }

  void TearDown() override {
    if (frames_) {
      // Whatever libplacebo still holds comes back through the callbacks now.
      EXPECT_GE(frames_->queuedFrames(), 0);
      {
        QMutexLocker lock(&frames_->queueLock());
        pl_queue_reset(queue_);
      }
      EXPECT_EQ(frames_->queuedFrames(), 0) << "own count differs from the frames libplacebo held";
    }
    frames_.reset();
    pl_queue_destroy(&queue_);
    platform::clock_set_manual(false);
    qInstallMessageHandler(previousHandler_);
    QLoggingCategory::setFilterRules(QString());
  }

  void make() {
    PlaceboFrameQueue::Hooks hooks;
    if (limit_) hooks.queueDepthLimitSetting = [this] { return *limit_; };
    hooks.requestRender = [this] { renders_++; };
    hooks.switchOffZeroCopy = [this] { return !zeroCopyOff_.exchange(true); };
    if (captureTimers_)
      hooks.singleShot = [this](int ms, std::function<void()> fire) { timers_.push_back({ms, std::move(fire)}); };
    hooks.transferHardwareFrame = [this](AVFrame *dst, const AVFrame *) {
      return transferFails_ ? AVERROR(EIO) : av_frame_ref(dst, device().pictures[3]);
    };
    frames_ = std::make_unique<PlaceboFrameQueue>(queue_, hooks);
    QObject::connect(frames_.get(), &PlaceboFrameQueue::hasVideoChanged, [this] { hasVideoSignals_++; });
  }

  static vexlin_ffmpeg_frame_t frame(double pts, bool recovered = false, int picture = 0) {
    return {av_frame_clone(device().pictures[size_t(picture)]), pts, 1.0 / 30, recovered};
  }
  void present(double pts, bool recovered = false) { frames_->presentFrame(frame(pts, recovered), 0); }
  // One render-loop step: the reset request, then the queue update.
  pl_queue_status render(pl_frame_mix *mix = nullptr, bool *kept = nullptr) {
    if (frames_->takeResetRequest()) frames_->resetPlaceboQueue();
    pl_frame_mix local{};
    return frames_->updateForRender(1.0f / 60, 0, mix ? mix : &local, kept);
  }
  bool hasPending(double *pts = nullptr) const { return frames_->pendingFrameDebugInfo(pts); }

  pl_queue queue_ = nullptr;
  std::unique_ptr<PlaceboFrameQueue> frames_;
  std::optional<int> limit_;
  std::atomic<int> renders_{0};
  std::atomic<bool> zeroCopyOff_{false};
  bool captureTimers_ = true;
  bool transferFails_ = false;
  std::vector<std::pair<int, std::function<void()>>> timers_;
  int hasVideoSignals_ = 0;
  QtMessageHandler previousHandler_ = nullptr;
};

TEST_F(FrameQueue, FirstFrameFoundsTheTimelineAndHasVideoReachesTheGuiThreadQueued) {
  const uint64_t now = platform::clock_now_us();
  present(12.5);
  EXPECT_EQ(logCount("Queue reset in presentFrame due to pts rollback"), 1);
  EXPECT_EQ(frames_->queuePtsOrigin(), 12.5);
  EXPECT_TRUE(frames_->playbackStarted());
  EXPECT_EQ(frames_->playbackClockBase(), now);  // queue-relative pts 0 shows now
  EXPECT_EQ(frames_->queuedFrames(), 1);
  EXPECT_TRUE(frames_->hasVideo());
  EXPECT_EQ(hasVideoSignals_, 0);
  QCoreApplication::processEvents();
  EXPECT_EQ(hasVideoSignals_, 1);
  pl_frame_mix mix{};
  EXPECT_NE(render(&mix), PL_QUEUE_ERR);
  EXPECT_EQ(mix.num_frames, 1);
  present(12.6);
  EXPECT_EQ(logCount("Queue reset in presentFrame due to pts rollback"), 1);
}

// The render thread draws a mix whose frames belong to the queue for a whole pass. The GUI
// thread's frames, a time stamp that goes back among them, are taken while the pass still runs,
// and the mix being drawn keeps its frames: the rollback's reset waits for the render thread's
// next frame instead of freeing them under the pass.
TEST_F(FrameQueue, PresentFrameNeverWaitsForThePassBeingDrawn) {
  present(5.0);
  QMutexLocker drawing(&frames_->mixLock());
  pl_frame_mix mix{};
  ASSERT_NE(render(&mix), PL_QUEUE_ERR);
  ASSERT_EQ(mix.num_frames, 1);
  std::atomic<int> presented{0};
  std::thread gui([&] {
    present(5.1);
    presented++;
    present(1.0);
    presented++;
  });
  for (int waited = 0; waited < 10000 && presented < 2; waited++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(presented, 2) << "presentFrame waited for the pass";
  EXPECT_GT(mix.frames[0]->num_planes, 0);
  drawing.unlock();
  gui.join();
  // The next frame of the render loop resets and founds the new timeline on the parked frame.
  pl_frame_mix next{};
  ASSERT_NE(render(&next), PL_QUEUE_ERR);
  EXPECT_EQ(frames_->queuePtsOrigin(), 1.0);
  EXPECT_EQ(frames_->queuedFrames(), 1);
  EXPECT_FALSE(hasPending());
}

TEST_F(FrameQueue, FullQueueParksOnePendingFrameAndAllowsOneMore) {
  present(1.0);
  present(1.1);
  EXPECT_EQ(frames_->effectiveQueueDepthLimit(), 2);
  present(1.2);
  double pts = 0;
  ASSERT_TRUE(hasPending(&pts));
  EXPECT_EQ(pts, 1.2);
  EXPECT_EQ(frames_->queuedFrames(), 2);
  EXPECT_EQ(frames_->effectiveQueueDepthLimit(), 3);

  // The extra room while a frame waits takes a newer direct push, which drops the pending frame.
  platform::clock_advance_us(40000);
  frames_->refreshPendingFrameAge();
  EXPECT_NEAR(frames_->pendingFrameAge(), 0.04, 1e-9);
  present(1.2 + 0.0000005);
  EXPECT_FALSE(hasPending());
  EXPECT_EQ(frames_->pendingFrameAge(), 0);
  EXPECT_EQ(logCount("Dropping stale pending frame after newer direct queue submission"), 1);
  EXPECT_EQ(frames_->queuedFrames(), 3);
}

TEST_F(FrameQueue, FrameNotNewerThanThePendingOneIsDroppedUncounted) {
  present(1.0);
  present(1.1);
  present(1.3);  // parked
  present(1.2);  // direct, into the extra room; the pending frame is newer and stays
  EXPECT_EQ(frames_->queuedFrames(), 3);
  for (double late : {1.25, 1.3 + 0.0000005}) {
    present(late);
    double pts = 0;
    ASSERT_TRUE(hasPending(&pts)) << late;
    EXPECT_EQ(pts, 1.3) << late;
  }
  frames_->publishDroppedFrames();
  EXPECT_EQ(frames_->droppedFrames(), 0);
  EXPECT_EQ(frames_->queuedFrames(), 3);
}

TEST_F(FrameQueue, StoredLimitBelowTwoCountsAsTwo) {
  for (int stored : {0, 1, 2, 4}) {
    limit_ = stored;
    make();
    EXPECT_EQ(frames_->effectiveQueueDepthLimit(), std::max(2, stored)) << stored;
  }
}

TEST_F(FrameQueue, RecoveredFrameAheadOfPlaybackOnlyWaits) {
  present(1.0);
  platform::clock_advance_us(100000);
  present(1.5, true);
  EXPECT_TRUE(hasPending());
  EXPECT_FALSE(frames_->resetRequested());
  EXPECT_EQ(frames_->queuedFrames(), 1);
  render();
  EXPECT_FALSE(hasPending());  // applied when the queue had room
  EXPECT_EQ(frames_->queuedFrames(), 2);
}

TEST_F(FrameQueue, PassedRecoveredFrameTriggersOnePreservingResetAndIsQueuedFirst) {
  present(1.0);
  const uint64_t base = frames_->playbackClockBase();
  platform::clock_advance_us(2000000);  // playback at 3.0
  present(1.5, true);
  present(1.6, true);  // a reset is already requested: no second request
  EXPECT_EQ(logCount("Queue reset requested for recovered frame"), 1);
  EXPECT_EQ(logCount("Queue reset scheduled"), 1);
  double seedPts = 0;
  uint64_t seedId = 0;
  ASSERT_TRUE(frames_->resetSeedDebugInfo(&seedPts, &seedId));
  EXPECT_EQ(seedPts, 1.6);
  EXPECT_EQ(seedId, 1u);

  render();
  EXPECT_EQ(logCount("Queue reset executing preserve_timeline= true"), 1);
  EXPECT_FALSE(frames_->resetSeedDebugInfo(nullptr, nullptr));
  EXPECT_EQ(frames_->resetCounter(), 1u);
  // The seed went in first; the pending frame of the same time is stale behind it.
  EXPECT_EQ(frames_->queuePtsOrigin(), 1.0);
  EXPECT_EQ(frames_->playbackClockBase(), base);
  EXPECT_FALSE(hasPending());
  EXPECT_EQ(logCount("Dropping stale stored frame before queue submission"), 1);
  EXPECT_EQ(frames_->queuedFrames(), 1);
}

TEST_F(FrameQueue, NonPreservingResetsAreThrottledAndAnExecutedResetCancelsTheDeferredOne) {
  present(1.0);
  frames_->queuePlaceboReset(false);
  render();
  EXPECT_EQ(logCount("Queue reset executing"), 1);
  platform::clock_advance_us(30000);
  frames_->queuePlaceboReset(false);
  render();
  EXPECT_EQ(logCount("Queue reset throttled wait_ms=70 preserve_timeline=false"), 1);
  ASSERT_EQ(timers_.size(), 1u);
  EXPECT_EQ(timers_[0].first, 70);
  EXPECT_FALSE(frames_->resetRequested());
  platform::clock_advance_us(70000);
  timers_[0].second();
  EXPECT_TRUE(frames_->resetRequested());
  render();
  EXPECT_EQ(logCount("Queue reset executing"), 2);

  // Deferred again, then a preserving reset executes within the wait: the timer does nothing.
  platform::clock_advance_us(30000);
  frames_->queuePlaceboReset(false);
  render();
  ASSERT_EQ(timers_.size(), 2u);
  platform::clock_advance_us(10000);
  frames_->queuePlaceboReset(true);
  render();
  EXPECT_EQ(logCount("Queue reset executing"), 3);
  timers_[1].second();
  EXPECT_FALSE(frames_->resetRequested());
}

TEST_F(FrameQueue, EitherOrderOfRequestsExecutesOnePreservingReset) {
  for (bool preserveFirst : {false, true}) {
    make();
    clearLog();
    present(1.0);
    frames_->queuePlaceboReset(preserveFirst);
    frames_->queuePlaceboReset(!preserveFirst);
    EXPECT_EQ(frames_->currentResetId(), frames_->resetCounter() + 1);
    render();
    EXPECT_EQ(logCount("Queue reset executing"), 1) << preserveFirst;
    EXPECT_EQ(logCount("Queue reset executing preserve_timeline= true"), 1) << preserveFirst;
    EXPECT_EQ(frames_->queuePtsOrigin(), 1.0);
    EXPECT_TRUE(frames_->playbackStarted());
    EXPECT_FALSE(frames_->resetRequested());
    {
      QMutexLocker lock(&frames_->queueLock());
      pl_queue_reset(queue_);
    }
    EXPECT_EQ(frames_->queuedFrames(), 0) << preserveFirst;
  }
}

TEST_F(FrameQueue, ResetRefillsFromSeedThenPendingThenKeptFrame) {
  struct Row {
    const char *name;
    std::function<void(FrameQueue &)> setUp;
    int queued;
    double origin;
  };
  const std::vector<Row> rows = {
      {"seed",
       [](FrameQueue &t) {
         t.present(1.0);
         t.frames_->queuePlaceboReset(false);
         t.present(1.2);  // room (limit 3): queued and kept as the seed
       },
       1, 1.2},
      {"pending",
       [](FrameQueue &t) {
         t.present(1.0);
         t.present(1.1);
         t.present(1.2);  // parked
         t.frames_->queuePlaceboReset(false);
       },
       1, 1.2},
      {"kept",
       [](FrameQueue &t) {
         t.present(1.0);
         t.frames_->queuePlaceboReset(false);
       },
       1, 1.0},
      {"none", [](FrameQueue &t) { t.frames_->queuePlaceboReset(false); }, 0, -1},
  };
  for (const Row &row : rows) {
    limit_ = std::string(row.name) == "seed" ? 3 : 2;
    make();
    row.setUp(*this);
    render();
    EXPECT_EQ(frames_->queuedFrames(), row.queued) << row.name;
    EXPECT_EQ(frames_->queuePtsOrigin(), row.origin) << row.name;
    EXPECT_FALSE(hasPending()) << row.name;
    EXPECT_FALSE(frames_->resetSeedDebugInfo(nullptr, nullptr)) << row.name;
  }
}

TEST_F(FrameQueue, EmptyMixReQueuesTheKeptFrame) {
  present(1.0);
  pl_frame_mix mix{};
  bool kept = false;
  render(&mix, &kept);
  EXPECT_FALSE(kept);
  EXPECT_EQ(mix.num_frames, 1);
  // The queue runs dry (here emptied behind the frame queue's back): the kept picture comes back.
  {
    QMutexLocker lock(&frames_->queueLock());
    pl_queue_reset(queue_);
  }
  EXPECT_EQ(frames_->queuedFrames(), 0);
  platform::clock_advance_us(20000);
  render(&mix, &kept);
  EXPECT_TRUE(kept);
  EXPECT_EQ(mix.num_frames, 1);
  EXPECT_EQ(frames_->queuedFrames(), 1);
}

TEST_F(FrameQueue, DroppedFramesShowTheLastSecondOnly) {
  frames_->presentFrame({nullptr, 1.0, 0, false}, 3);
  EXPECT_FALSE(frames_->hasVideo());
  EXPECT_EQ(frames_->queuedFrames(), 0);
  int changes = 0;
  QObject::connect(frames_.get(), &PlaceboFrameQueue::droppedFramesChanged, [&] { changes++; });
  frames_->publishDroppedFrames();
  EXPECT_EQ(frames_->droppedFrames(), 3);
  frames_->publishDroppedFrames();
  EXPECT_EQ(frames_->droppedFrames(), 0);
  frames_->publishDroppedFrames();
  EXPECT_EQ(changes, 2);
}

TEST_F(FrameQueue, SessionChangeEmptiesEverySlot) {
  present(1.0);
  frames_->queuePlaceboReset(false);
  present(1.1);
  present(1.2);  // pending, and the seed
  QCoreApplication::processEvents();
  ASSERT_TRUE(hasPending());
  frames_->clearForNewSession();
  EXPECT_FALSE(hasPending());
  EXPECT_FALSE(frames_->resetSeedDebugInfo(nullptr, nullptr));
  EXPECT_FALSE(frames_->keptFrameDebugInfo(nullptr, nullptr));
  EXPECT_EQ(frames_->queuedFrames(), 0);
  EXPECT_EQ(frames_->queuePtsOrigin(), -1);
  EXPECT_FALSE(frames_->playbackStarted());
  EXPECT_FALSE(frames_->hasVideo());
  EXPECT_EQ(hasVideoSignals_, 2);
  EXPECT_EQ(frames_->pendingFrameAge(), 0);
  // The next stream starts a timeline of its own, even at an older pts.
  present(0.5);
  EXPECT_EQ(frames_->queuePtsOrigin(), 0.5);
}

AVFrame *unmappableFrame(AVPixelFormat format) {
  AVFrame *frame = av_frame_alloc();
  frame->format = format;
  frame->width = 64;
  frame->height = 48;
  if (format == AV_PIX_FMT_CUDA) {
    frame->buf[0] = av_buffer_allocz(64);
    frame->data[0] = frame->buf[0]->data;
  } else {
    av_frame_get_buffer(frame, 0);
  }
  return frame;
}

TEST_F(FrameQueue, UnmappableFramesAreDroppedAndSwitchOffZeroCopyOnce) {
  const AVPixelFormat formats[] = {AV_PIX_FMT_MONOBLACK, AV_PIX_FMT_CUDA, AV_PIX_FMT_MONOBLACK};
  double pts = 1.0;
  for (AVPixelFormat format : formats) {
    frames_->presentFrame({unmappableFrame(format), pts, 1.0 / 30, false}, 0);
    pts += 0.1;
    pl_frame_mix mix{};
    render(&mix);
    EXPECT_EQ(mix.num_frames, 0);
    platform::clock_advance_us(100000);
  }
  EXPECT_EQ(logCount("Failed to map AVFrame to Placebo frame!"), 3);
  EXPECT_EQ(logCount("Mapping frame failed, trying without zero copy!"), 1);
  EXPECT_TRUE(zeroCopyOff_.load());
  // A format without planes is never kept; the others are.
  frames_->clearSnapshotFrame();
  frames_->snapshotLastFrame(unmappableFrame(AV_PIX_FMT_CUDA), 2.0, 0.03f, true);
  EXPECT_FALSE(frames_->keptFrameDebugInfo(nullptr, nullptr));
}

AVFrame *hardwareFrame() {
  AVBufferRef *deviceRef = av_hwdevice_ctx_alloc(AV_HWDEVICE_TYPE_VAAPI);
  if (!deviceRef) return nullptr;
  AVFrame *frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_VAAPI;
  frame->width = 64;
  frame->height = 48;
  frame->hw_frames_ctx = av_hwframe_ctx_alloc(deviceRef);
  frame->buf[0] = av_buffer_allocz(16);
  frame->data[3] = frame->buf[0]->data;
  av_buffer_unref(&deviceRef);
  return frame;
}

TEST_F(FrameQueue, HardwareFrameIsKeptWithASystemMemoryCopy) {
  AVFrame *hw = hardwareFrame();
  if (!hw) GTEST_SKIP() << "FFmpeg here has no VAAPI device type";
  frames_->snapshotLastFrame(hw, 1.0, 0.03f, true);
  bool hasCopy = false;
  ASSERT_TRUE(frames_->keptFrameDebugInfo(nullptr, &hasCopy));
  EXPECT_TRUE(hasCopy);
  EXPECT_EQ(logCount("snapshotLastFrame: failed to create fallback frame"), 0);
  // The copy, not the hardware frame, goes back into the queue and maps.
  EXPECT_TRUE(frames_->applyKeptFrameSnapshot());
  pl_frame_mix mix{};
  render(&mix);
  EXPECT_EQ(mix.num_frames, 1);
  EXPECT_EQ(logCount("Failed to map AVFrame"), 0);

  transferFails_ = true;
  make();
  frames_->snapshotLastFrame(hardwareFrame(), 1.0, 0.03f, true);
  EXPECT_EQ(logCount("snapshotLastFrame: failed to create fallback frame"), 1);
  EXPECT_TRUE(frames_->keptFrameDebugInfo(nullptr, &hasCopy));
  EXPECT_TRUE(hasCopy);  // a second reference of the hardware frame
  frames_->clearSnapshotFrame();
}

// A producer on this (GUI) thread and the render loop on a thread of its own, both requesting
// resets, on the real clock for ten seconds.
TEST_F(FrameQueue, ProducerAndRenderLoopOnTwoThreads) {
  platform::clock_set_manual(false);
  captureTimers_ = false;
  make();
  std::atomic<bool> stop{false};
  std::atomic<int> renders{0};
  QThread *loop = QThread::create([&] {
    int n = 0;
    while (!stop.load()) {
      pl_frame_mix mix{};
      if (frames_->takeResetRequest()) frames_->resetPlaceboQueue();
      frames_->takeRendererCacheFlush();
      frames_->updateForRender(1.0f / 60, 0, &mix, nullptr);
      if (++n % 97 == 0) frames_->queuePlaceboReset(n % 2 == 0);
      renders++;
      QThread::usleep(2000);
    }
  });
  loop->start();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  double pts = 0;
  int n = 0;
  while (std::chrono::steady_clock::now() < end) {
    pts += 1.0 / 60;
    const bool recovered = n % 53 == 0;
    if (n % 211 == 0) pts -= 1.0;  // a rollback now and then
    frames_->presentFrame(frame(pts, recovered, n % 4), n % 7 == 0 ? 1 : 0);
    if (n % 61 == 0) frames_->schedulePlaceboReset();
    if (n % 500 == 0) frames_->clearForNewSession();
    if (n % 60 == 0) frames_->publishDroppedFrames();
    QCoreApplication::processEvents();
    n++;
    QThread::usleep(4000);
  }
  stop = true;
  loop->wait();
  delete loop;
  QCoreApplication::processEvents();
  EXPECT_GT(renders.load(), 100);
  EXPECT_GT(n, 100);
}

}  // namespace

namespace {

// Frames the queue time has passed before they were shown come back through the discard
// callback and count as dropped.
TEST_F(FrameQueue, FramesPassedUnshownAreDiscardedAndCounted) {
  limit_ = 8;
  make();
  for (int i = 0; i < 6; i++) present(1.0 + i * 0.01);
  platform::clock_advance_us(1000000);
  render();
  frames_->publishDroppedFrames();
  EXPECT_GE(frames_->droppedFrames(), 4);
  EXPECT_GE(logCount("Dropped frame with PTS"), 4);
}

}  // namespace
