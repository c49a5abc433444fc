// The frame queue itself: libplacebo's callbacks, frames in from the GUI thread, the queue
// timeline, resets and the render loop's queue update. The stores beside the queue (pending,
// kept and seed frame) are in placeboframeslots.cpp.
#include "placeboframequeue.h"

#include <QMetaType>
#include <QMutexLocker>
#include <QTimer>

#include <algorithm>
#include <cstdio>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "placeboavframe.h"
#include "placeboframequeue_internal.h"
#include "settings/settingslog.h"
#include "vexlin/common.h"

using placeboframequeue::kPtsEpsilon;

namespace {

// The callbacks receive only the source frame, so the queue travels in the picture's opaque field.
// It has to be set before the frame is pushed.
PlaceboFrameQueue *ownerOf(const pl_source_frame *src) {
  return static_cast<PlaceboFrameQueue *>(static_cast<AVFrame *>(src->frame_data)->opaque);
}

const char *boolText(bool value) { return value ? "true" : "false"; }

// Start of a playback clock whose queue time is `sourcePts` now; 0 when that lies before the
// clock's zero.
uint64_t clockBaseFor(double sourcePts, uint64_t now) {
  // With now at 10,000,000 us and a queue time of 2 s the base is 8,000,000, so now minus base
  // reads 2 s again. A negative queue time counts as 0.
  const double lead = sourcePts > 0 ? sourcePts * 1000000.0 : 0.0;
  const double base = double(now) - lead;
  return base < 0 ? 0 : uint64_t(base);
}

// libplacebo reads the hardware frames context of every hardware format (and asserts a
// descriptor), so such frames without one, or of an unknown format, must never reach it.
bool mappable(const AVFrame *frame) {
  const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(AVPixelFormat(frame->format));
  if (!desc) return false;
  return !(desc->flags & AV_PIX_FMT_FLAG_HWACCEL) || frame->hw_frames_ctx;
}

}  // namespace

// Like the other callbacks, this runs inside libplacebo's queue calls, which this class makes with
// queueLock_ held. That is why they change queuedFrames_ without locking.
bool placeboFrameQueueMap(pl_gpu gpu, pl_tex *tex, const pl_source_frame *src, pl_frame *out) {
  auto *frame = static_cast<AVFrame *>(src->frame_data);
  PlaceboFrameQueue *owner = ownerOf(src);
  const bool mapped =
      mappable(frame) && vantro_placebo_map_avframe(gpu, out, tex, frame);
  // libplacebo neither unmaps nor discards a frame whose map failed.
  owner->queuedFrames_--;
  // Gives back the count taken off above: a mapped frame still occupies the queue until its unmap
  // callback.
  if (mapped && out->num_planes > 0) {
    owner->queuedFrames_++;
    return true;
  }
  if (mapped) {
    qCWarning(vexlinGui) << "Mapped frame contains no planes, dropping";
    // Returning false tells libplacebo that nothing was mapped, so the mapping that did succeed
    // has to be undone here.
    vantro_placebo_unmap_avframe(gpu, out);
  } else {
    std::fputs("Failed mapping AVFrame!\n", stderr);
    qCWarning(vexlinGui) << "Failed to map AVFrame to Placebo frame!";
    owner->mappingFailed();
  }
  av_frame_free(&frame);
  return false;
}

// The owner is read from the picture, so the picture must be freed last.
void placeboFrameQueueUnmap(pl_gpu gpu, pl_frame *frame, const pl_source_frame *src) {
  auto *picture = static_cast<AVFrame *>(src->frame_data);
  ownerOf(src)->queuedFrames_--;
  vantro_placebo_unmap_avframe(gpu, frame);
  av_frame_free(&picture);
}

// Called for a frame that leaves the queue without having been mapped, so there is nothing to
// unmap and the frame counts as dropped.
void placeboFrameQueueDiscard(const pl_source_frame *src) {
  auto *picture = static_cast<AVFrame *>(src->frame_data);
  PlaceboFrameQueue *owner = ownerOf(src);
  owner->queuedFrames_--;
  owner->increaseDroppedFrames();
  qCDebug(vexlinGui) << "Dropped frame with PTS" << src->pts;
  av_frame_free(&picture);
}

// The discard callback for kept frames. They repeat a picture, so losing one is not added to the
// dropped frames.
void placeboFrameQueueDiscardSnapshot(const pl_source_frame *src) {
  auto *picture = static_cast<AVFrame *>(src->frame_data);
  ownerOf(src)->queuedFrames_--;
  av_frame_free(&picture);
}

PlaceboFrameQueue::PlaceboFrameQueue(pl_queue queue, Hooks hooks, QObject *parent)
    : QObject(parent), queue_(queue), hooks_(std::move(hooks)) {
  registerMetaType();
}

PlaceboFrameQueue::~PlaceboFrameQueue() {
  {
    // The reset runs callbacks that reach this object through the pictures, so it has to happen
    // while the members still exist.
    QMutexLocker lock(&queueLock_);
    resetQueueLocked();
  }
  av_frame_free(&pendingFrame_);
  av_frame_free(&resetSeed_);
  av_frame_free(&snapshotFrame_);
  av_frame_free(&snapshotCopy_);
}

// pendingLock_ must be held. The published age is not touched here; callers follow with
// setPendingAge(0).
void PlaceboFrameQueue::dropPendingFrameLocked() {
  av_frame_free(&pendingFrame_);
  pendingPts_ = 0;
  pendingDuration_ = 0;
  pendingStoredAt_ = 0;
  hasPending_ = 0;
}

void PlaceboFrameQueue::registerMetaType() { qRegisterMetaType<vexlin_ffmpeg_frame_t>("VexlinFfmpegFrame"); }

// queueLock_ must be held. The callbacks free the pictures that the queue still owns and count
// them off; the assignment then fixes the count at zero.
void PlaceboFrameQueue::resetQueueLocked() {
  if (queue_) pl_queue_reset(queue_);
  queuedFrames_ = 0;
}

// Takes over the picture and needs queueLock_ held. From here on one of the three callbacks frees
// it.
void PlaceboFrameQueue::push(AVFrame *frame, double pts, float duration, void (*discard)(const pl_source_frame *)) {
  // libplacebo 4.208 knows neither durations nor field orders: every frame is progressive.
  Q_UNUSED(duration);
  frame->opaque = this;
  pl_source_frame source{};
  // Queue times are relative to the origin: pts 105.5 with origin 100 is pushed as 5.5.
  // Subtracting in double first keeps precision that a large pts would lose as a float.
  source.pts = float(pts - queuePtsOrigin_);
  source.frame_data = frame;
  source.map = placeboFrameQueueMap;
  source.unmap = placeboFrameQueueUnmap;
  source.discard = discard;
  // Counted before the push, so that a callback running during it finds the frame already
  // included.
  queuedFrames_++;
  pl_queue_push(queue_, &source);
  newestQueuedPts_ = std::max(newestQueuedPts_, pts);
}

int PlaceboFrameQueue::effectiveQueueDepthLimit() const {
  int limit = hooks_.queueDepthLimitSetting ? std::max(2, hooks_.queueDepthLimitSetting()) : 2;
  // A waiting frame, or an average depth close to the limit, earns one extra place. With a limit
  // of 3, an average of 2.8 reaches 2.75 and the limit becomes 4.
  if (hasPendingFrame() || queueDepthAverage_.load() >= limit - 0.25) limit++;
  return limit;
}

int PlaceboFrameQueue::queuedFrames() const {
  QMutexLocker lock(&queueLock_);
  return queuedFrames_;
}

double PlaceboFrameQueue::queuePtsOrigin() const {
  QMutexLocker lock(&queueLock_);
  return queuePtsOrigin_;
}

bool PlaceboFrameQueue::playbackStarted() const {
  QMutexLocker lock(&queueLock_);
  return playbackStarted_;
}

uint64_t PlaceboFrameQueue::playbackClockBase() const {
  QMutexLocker lock(&queueLock_);
  return playbackClockBase_;
}

uint64_t PlaceboFrameQueue::currentResetId() const { return currentResetId_.load(); }

void PlaceboFrameQueue::mappingFailed() {
  if (hooks_.switchOffZeroCopy && hooks_.switchOffZeroCopy())
    qCInfo(vexlinGui) << "Mapping frame failed, trying without zero copy!";
}

void PlaceboFrameQueue::markFirstFrame() {
  // The exchange lets only the first caller through, even when two threads arrive together.
  if (hasVideo_.exchange(true)) return;
  // The render thread may get here: the window's cursor and the signal belong to the GUI thread.
  QMetaObject::invokeMethod(this, [this] { emit hasVideoChanged(); }, Qt::QueuedConnection);
}

// queueLock_ must be held. The base is chosen so that the given frame is due right now; a running
// clock is left alone.
void PlaceboFrameQueue::startClockIfStopped(double sourcePts, uint64_t now) {
  if (playbackStarted_) return;
  playbackStarted_ = true;
  playbackClockBase_ = clockBaseFor(sourcePts, now);
}

// Takes ownership of the picture: it ends up in the queue or is freed on each path. Recovered
// frames go through the pending slot, a pts before the origin first starts a new timeline, and
// other frames are queued directly or, when the queue is full, stored as pending.
void PlaceboFrameQueue::presentFrame(vexlin_ffmpeg_frame_t frame, int32_t framesLost) {
  // Comes before the null check, so that losses reported without a picture are counted too.
  frameDropCounter_.fetch_add(framesLost, std::memory_order_relaxed);
  if (!frame.frame) return;

  if (frame.recovered) {
    if (storePendingFrame(frame, true)) snapshotPendingFrame();
    av_frame_free(&frame.frame);
    double origin, position;
    {
      QMutexLocker lock(&queueLock_);
      origin = queuePtsOrigin_;
      position = origin;
      if (playbackStarted_ && playbackClockBase_ != 0)
        position = origin + double(vexlin_time_now_monotonic_us() - playbackClockBase_) / 1000000.0;
    }
    // The frame is still in time when playback has not passed it. With origin 100 and a clock
    // started 3 s ago the position is 103, so a recovered frame at 102 is late and needs a reset.
    if (origin >= 0 && position <= frame.pts + kPtsEpsilon) return;
    if (!resetRequested_.load()) {
      qCInfo(vexlinGui) << "Queue reset requested for recovered frame" << "frame_pts=" << frame.pts
                        << "preserve_timeline=true";
      queuePlaceboReset(true);
    }
    // Comes after the reset request, which makes sure that there is a reset id for the seed to
    // carry.
    storeResetSeedFromPendingFrame(currentResetId_.load());
    return;
  }

  AVFrame *picture = frame.frame;
  picture->opaque = this;
  if (rollsBack(frame.pts)) {
    // A reset frees the frames of a mix being drawn, and the render thread holds the mix lock
    // for a whole pass: the GUI thread never waits for it. While a pass runs, the frame waits
    // in the pending slot and the render loop's next frame resets and founds the new timeline
    // on it.
    if (!mixLock_.tryLock()) return handOffRollback(frame);
    {
      QMutexLocker lock(&queueLock_);
      // Tested again because rollsBack released the queue lock, and the render loop may have
      // changed the timeline since. A first frame also gets here, as the origin is still -1.
      if (queuePtsOrigin_ < 0 || queuePtsOrigin_ > frame.pts + kPtsEpsilon) {
        qCInfo(vexlinGui) << "Queue reset in presentFrame due to pts rollback" << "frame_pts=" << frame.pts
                          << "queue_pts_origin=" << queuePtsOrigin_;
        resetQueueLocked();
        rendererCacheFlushRequest_.store(1);
        playbackClockBase_ = 0;
        playbackStarted_ = false;
        queuePtsOrigin_ = frame.pts;
        newestQueuedPts_ = -1;
      }
    }
    mixLock_.unlock();
  }
  const int limit = effectiveQueueDepthLimit();

  QMutexLocker lock(&queueLock_);
  const int n = queuedFrames_;
  // A moving average: with 2 so far and 4 frames queued now, it becomes 0.85 * 2 + 0.15 * 4 = 2.3.
  // The limit above was worked out from the previous average.
  queueDepthAverage_.store(0.85 * queueDepthAverage_.load() + 0.15 * n);
  if (n < limit) {
    // Worked out under the lock, since a reset may move the origin before the clock is started
    // below.
    const double sourcePts = frame.pts - queuePtsOrigin_;
    push(picture, frame.pts, float(frame.duration), placeboFrameQueueDiscard);
    // The queue holds the picture now; the slots below take references of their own, made before
    // a render can release it: the queue lock stays held until they exist.
    AVFrame *reference = av_frame_clone(picture);
    lock.unlock();
    emit queueDepthAverageChanged();
    // The picture itself is already queued, so a failed clone only costs the seed and the
    // snapshot.
    if (!reference) {
      if (hooks_.requestRender) hooks_.requestRender();
      return;
    }
    bool droppedPending = false;
    {
      QMutexLocker pending(&pendingLock_);
      // Playing an older pending frame after this one would step backwards, so it is dropped.
      if (pendingFrame_ && pendingPts_ <= frame.pts + kPtsEpsilon) {
        qCDebug(vexlinGui) << "Dropping stale pending frame after newer direct queue submission"
                           << "pending_pts=" << pendingPts_ << "queued_pts=" << frame.pts;
        dropPendingFrameLocked();
        droppedPending = true;
      }
    }
    if (droppedPending) setPendingAge(0);
    const uint64_t resetId = currentResetId_.load();
    // While a reset is armed, the newest frame is also stored as its seed, so that the reset can
    // restart from it instead of from an empty queue.
    if (resetSeedArmed_.load() && resetId != 0) storeResetSeedFrame(reference, frame.pts, float(frame.duration), resetId);
    snapshotLastFrame(reference, frame.pts, float(frame.duration), true);
    {
      QMutexLocker queue(&queueLock_);
      // The render loop may have started the clock since the push; the call then changes nothing.
      startClockIfStopped(sourcePts, vexlin_time_now_monotonic_us());
    }
    markFirstFrame();
    if (hooks_.requestRender) hooks_.requestRender();
    return;
  }

  lock.unlock();
  emit queueDepthAverageChanged();
  const uint64_t resetId = currentResetId_.load();
  if (resetSeedArmed_.load() && resetId != 0) storeResetSeedFrame(picture, frame.pts, float(frame.duration), resetId);
  if (storePendingFrame(frame, true)) snapshotPendingFrame();
  av_frame_free(&frame.frame);
  if (hooks_.requestRender) hooks_.requestRender();
}

// Also true when there is no timeline yet, because the origin is then -1. The epsilon keeps
// rounding from looking like a step back.
bool PlaceboFrameQueue::rollsBack(double pts) const {
  QMutexLocker lock(&queueLock_);
  return queuePtsOrigin_ < 0 || queuePtsOrigin_ > pts + kPtsEpsilon;
}

void PlaceboFrameQueue::handOffRollback(vexlin_ffmpeg_frame_t &frame) {
  qCInfo(vexlinGui) << "Queue reset in presentFrame due to pts rollback" << "frame_pts=" << frame.pts
                    << "deferred_to_render=true";
  bool droppedPending = false;
  {
    // A pending frame ahead of this one belongs to the timeline being left.
    QMutexLocker pending(&pendingLock_);
    if (pendingFrame_ && pendingPts_ > frame.pts + kPtsEpsilon) {
      dropPendingFrameLocked();
      droppedPending = true;
    }
  }
  if (droppedPending) setPendingAge(0);
  if (storePendingFrame(frame, true)) snapshotPendingFrame();
  av_frame_free(&frame.frame);
  // Comes last, so that the render loop finds the frame in the pending slot when it acts on the
  // reset. The timeline is not preserved because this frame founds a new one.
  queuePlaceboReset(false);  // also asks for the render
}

bool PlaceboFrameQueue::applyResetSeedFrame(uint64_t resetId) {
  AVFrame *seed = nullptr;
  double pts = 0;
  float duration = 0;
  {
    QMutexLocker lock(&seedLock_);
    if (!resetSeed_) return false;
    // A seed stored for another reset is out of date and is freed instead of queued.
    if (seedResetId_ != resetId) {
      av_frame_free(&resetSeed_);
      seedPts_ = 0;
      seedDuration_ = 0;
      seedResetId_ = 0;
      return false;
    }
    // The seed is moved out under its own lock and queued after that lock is released, so
    // seedLock_ is not held while queueLock_ is taken.
    seed = resetSeed_;
    pts = seedPts_;
    duration = seedDuration_;
    resetSeed_ = nullptr;
    seedPts_ = 0;
    seedDuration_ = 0;
    seedResetId_ = 0;
  }
  return queueStoredFrame(seed, pts, duration, placeboFrameQueueDiscard);
}

// Empties the slot under pendingLock_ and passes the picture on; queueStoredFrame then queues or
// frees it.
bool PlaceboFrameQueue::applyPendingFrame() {
  AVFrame *frame = nullptr;
  double pts = 0;
  float duration = 0;
  {
    QMutexLocker lock(&pendingLock_);
    frame = pendingFrame_;
    pts = pendingPts_;
    duration = pendingDuration_;
    pendingFrame_ = nullptr;
    pendingPts_ = 0;
    pendingDuration_ = 0;
    pendingStoredAt_ = 0;
    hasPending_ = 0;
    setPendingAge(0);
  }
  if (!frame) return false;
  return queueStoredFrame(frame, pts, duration, placeboFrameQueueDiscard);
}

// The waiting frame itself raises the limit by one: with a base limit of 2, a queue holding 2
// frames still accepts it. True means that the slot was emptied, even if the frame then proved
// stale.
bool PlaceboFrameQueue::applyPendingFrameIfQueueHasCapacity() {
  if (!hasPendingFrame()) return false;
  const int limit = effectiveQueueDepthLimit();
  int n;
  {
    QMutexLocker lock(&queueLock_);
    n = queuedFrames_;
  }
  if (n >= limit) return false;
  applyPendingFrame();
  return true;
}

// Takes ownership of the picture, which is freed when the frame is refused. Used for seed, pending
// and kept frames.
bool PlaceboFrameQueue::queueStoredFrame(AVFrame *frame, double pts, float duration,
                                         void (*discard)(const pl_source_frame *)) {
  if (!frame) return false;
  frame->opaque = this;
  QMutexLocker lock(&queueLock_);
  // After a reset newestQueuedPts_ is -1, so the first stored frame passes whatever its pts.
  if (newestQueuedPts_ >= 0 && pts <= newestQueuedPts_ + kPtsEpsilon) {
    qCDebug(vexlinGui) << "Dropping stale stored frame before queue submission" << "frame_pts=" << pts
                       << "newest_queued_pts=" << newestQueuedPts_;
    av_frame_free(&frame);
    return false;
  }
  // Good for one frame only: the first one accepted after a reset that kept the timeline.
  const bool preserved = timelinePreserved_;
  timelinePreserved_ = false;
  if (queuePtsOrigin_ < 0 || queuePtsOrigin_ > pts + kPtsEpsilon) {
    qCInfo(vexlinGui) << "Queue reset in applyPendingFrame due to pts rollback" << "frame_pts=" << pts
                      << "queue_pts_origin=" << queuePtsOrigin_ << "preserve_timeline=" << boolText(preserved);
    const double oldOrigin = queuePtsOrigin_;
    resetQueueLocked();
    rendererCacheFlushRequest_.store(1);
    queuePtsOrigin_ = pts;
    newestQueuedPts_ = -1;
    if (preserved && oldOrigin >= 0 && playbackStarted_) {
      // Keeps the playback position while the origin moves. With now at 10,000,000, base 8,000,000
      // and origin 100 the position is 102; a frame at 98 moves the base to 6,000,000, and 98 plus
      // 4 s is 102 again.
      const double shifted = double(playbackClockBase_) + (pts - oldOrigin) * 1000000.0;
      playbackClockBase_ = shifted < 0 ? 0 : uint64_t(shifted);
    } else {
      playbackClockBase_ = 0;
      playbackStarted_ = false;
    }
  }
  const double sourcePts = pts - queuePtsOrigin_;
  push(frame, pts, duration, discard);
  const uint64_t now = vexlin_time_now_monotonic_us();
  if (!playbackStarted_) {
    startClockIfStopped(sourcePts, now);
  } else if (playbackClockBase_ != 0 && now >= playbackClockBase_) {
    const double clock = double(now - playbackClockBase_) / 1000000.0;
    // A frame too far ahead moves the clock forward so that it is due now. With a clock at 3.0 s
    // and a duration of 0.0167 the margin is 0.05, so a frame at 3.2 makes the jump and one at
    // 3.04 does not.
    if (sourcePts > clock + std::max(0.05, 2.0 * duration)) playbackClockBase_ = clockBaseFor(sourcePts, now);
  }
  lock.unlock();
  markFirstFrame();
  if (hooks_.requestRender) hooks_.requestRender();
  return true;
}

bool PlaceboFrameQueue::applyKeptFrameSnapshot() {
  double pts = 0;
  float duration = 0;
  AVFrame *reference = keptFrameReference(pts, duration);
  if (!reference) return false;
  return queueStoredFrame(reference, pts, duration, placeboFrameQueueDiscardSnapshot);
}

// queueLock_ must be held. Goes straight to push() because queueStoredFrame would refuse a picture
// no newer than the last one queued.
bool PlaceboFrameQueue::enqueueKeptFrame(double origin, double &originUsed) {
  double pts = 0;
  float duration = 0;
  AVFrame *reference = keptFrameReference(pts, duration);
  if (!reference) return false;
  // Without a timeline the kept frame becomes its start, at queue time 0. The member is changed
  // only for the push; the caller decides whether to adopt originUsed.
  originUsed = origin >= 0 ? origin : pts;
  const double savedOrigin = queuePtsOrigin_;
  queuePtsOrigin_ = originUsed;
  push(reference, pts, duration, placeboFrameQueueDiscardSnapshot);
  queuePtsOrigin_ = savedOrigin;
  return true;
}

void PlaceboFrameQueue::queuePlaceboReset(bool preserveTimeline) {
  qCInfo(vexlinGui) << "Queue reset scheduled" << "preserve_timeline=" << boolText(preserveTimeline);
  // Only ever set here, so a later plain request does not cancel an earlier wish to keep the
  // timeline.
  if (preserveTimeline) preserveTimelineRequested_.store(1);
  uint64_t expected = 0;
  // Requests made before the reset runs share one id, so a seed stored for the first still
  // matches. Zero means that no reset is waiting.
  currentResetId_.compare_exchange_strong(expected, resetCounter_.load() + 1);
  resetSeedArmed_.store(1);
  // Raised last, so that the id and the armed flag are in place when the render loop sees the
  // request.
  resetRequested_.store(1);
  if (hooks_.requestRender) hooks_.requestRender();
}

void PlaceboFrameQueue::resetPlaceboQueue() {
  const uint64_t nowMs = vexlin_time_now_monotonic_us() / 1000;
  const bool preserve = preserveTimelineRequested_.load() != 0;
  // A plain reset within 99 ms of the last one is put off: at 40 ms the wait is 60 ms. A reset
  // that keeps the timeline is not delayed.
  if (!preserve && lastResetTimeMs_ != 0 && nowMs - lastResetTimeMs_ <= 99) {
    // Any later reset, or another delay, raises the counter again, and this timer then finds a
    // different number and does nothing.
    const uint64_t generation = ++resetCounter_;
    const int wait = int(100 - (nowMs - lastResetTimeMs_));
    qCInfo(vexlinGui).nospace() << "Queue reset throttled wait_ms=" << wait << " preserve_timeline=false";
    // Only the request is withdrawn. The id and the armed flag stay, so frames that arrive during
    // the wait can still become the seed.
    resetRequested_.store(0);
    auto fire = [this, generation] {
      if (resetCounter_.load() == generation) queuePlaceboReset(false);
    };
    if (hooks_.singleShot)
      hooks_.singleShot(wait, fire);
    else
      QTimer::singleShot(wait, this, fire);
    return;
  }
  lastResetTimeMs_ = nowMs;
  ++resetCounter_;
  preserveTimelineRequested_.store(0);
  {
    // The mix lock comes before the queue lock, as in presentFrame and clearForNewSession; the
    // opposite order could deadlock with them.
    QMutexLocker mix(&mixLock_);
    QMutexLocker lock(&queueLock_);
    qCInfo(vexlinGui) << "Queue reset executing" << "preserve_timeline=" << boolText(preserve)
                      << "queue_pts_origin=" << queuePtsOrigin_ << "playback_started=" << boolText(playbackStarted_);
    resetQueueLocked();
    newestQueuedPts_ = -1;
    rendererCacheFlushRequest_.store(1);
    if (preserve && queuePtsOrigin_ >= 0 && playbackStarted_) {
      // Origin and clock stay as they are, and the flag lets queueStoredFrame shift the clock if
      // the next frame lies before the origin.
      timelinePreserved_ = true;
    } else {
      playbackStarted_ = false;
      playbackClockBase_ = 0;
      queuePtsOrigin_ = -1;
      timelinePreserved_ = false;
    }
  }
  const bool hadPending = hasPendingFrame();
  // Read before it is cleared, since the seed has to match it.
  const uint64_t resetId = currentResetId_.load();
  resetSeedArmed_.store(0);
  currentResetId_.store(0);
  // The queue restarts from the first source available: the seed, then the pending frame, then the
  // kept picture. When the seed is used, a pending frame stays in its slot.
  if (applyResetSeedFrame(resetId)) return;
  if (hadPending)
    applyPendingFrame();
  else
    applyKeptFrameSnapshot();
}

pl_queue_status PlaceboFrameQueue::updateForRender(float vsyncDuration, float radius, pl_frame_mix *mix,
                                                   bool *keptEnqueued) {
  if (keptEnqueued) *keptEnqueued = false;
  const bool pendingWaited = hasPendingFrame();
  // The depth at which the waiting frame could not be taken in below; zero when none waits.
  const int target = pendingWaited ? effectiveQueueDepthLimit() : 0;
  pl_queue_params params{};
  params.radius = radius;
  params.vsync_duration = vsyncDuration;
  params.interpolation_threshold = 0.01f;
  // libplacebo returns at once instead of waiting for more frames while the queue lock is held.
  params.timeout = 0;
  pl_queue_status status;
  {
    QMutexLocker lock(&queueLock_);
    const uint64_t now = vexlin_time_now_monotonic_us();
    auto queueTime = [&] {
      if (!playbackStarted_ || now < playbackClockBase_) return 0.0;
      // Aims one refresh ahead: 2 s after the base with a vsync of 0.0167 s asks for 2.0167. Until
      // the clock runs, the queue time is 0.
      return double(now - playbackClockBase_) / 1000000.0 + vsyncDuration;
    };
    params.pts = float(queueTime());
    status = pl_queue_update(queue_, mix, &params);
    // The kept picture fills an empty mix only when no pending frame waits or the queue has no
    // room for it; otherwise the pending frame is tried below.
    if (status != PL_QUEUE_ERR && (!pendingWaited || queuedFrames_ >= target) && mix->num_frames == 0) {
      double originUsed = -1;
      if (enqueueKeptFrame(queuePtsOrigin_, originUsed)) {
        queuePtsOrigin_ = originUsed;
        if (!playbackStarted_) {
          playbackClockBase_ = now;
          playbackStarted_ = true;
        }
        if (keptEnqueued) *keptEnqueued = true;
        params.pts = float(queueTime());
        status = pl_queue_update(queue_, mix, &params);
      }
    }
  }
  if (status == PL_QUEUE_ERR) return status;
  // Runs after the lock is released, because it takes the lock itself. The second update uses the
  // same time, so that the added frame can still join this mix.
  if (applyPendingFrameIfQueueHasCapacity()) {
    QMutexLocker lock(&queueLock_);
    status = pl_queue_update(queue_, mix, &params);
    if (status == PL_QUEUE_ERR) return status;
  }
  refreshPendingFrameAge();
  return status;
}

void PlaceboFrameQueue::clearForNewSession() {
  {
    QMutexLocker mix(&mixLock_);
    QMutexLocker lock(&queueLock_);
    resetQueueLocked();
    newestQueuedPts_ = -1;
  }
  {
    QMutexLocker lock(&seedLock_);
    av_frame_free(&resetSeed_);
    seedPts_ = 0;
    seedDuration_ = 0;
    seedResetId_ = 0;
  }
  clearSnapshotFrame();
  // No frame of the previous stream may show in the next one.
  bool hadPending;
  {
    QMutexLocker lock(&pendingLock_);
    hadPending = pendingFrame_ != nullptr;
    dropPendingFrameLocked();
  }
  if (hadPending) setPendingAge(0);
  rendererCacheFlushRequest_.store(1);
  {
    QMutexLocker lock(&queueLock_);
    queuePtsOrigin_ = -1;
    // Set again along with the timeline, because the lock was released in between and a frame may
    // have been queued.
    newestQueuedPts_ = -1;
    playbackClockBase_ = 0;
    playbackStarted_ = false;
  }
  resetSeedArmed_.store(0);
  currentResetId_.store(0);
  // Announced only if there was video, and directly, unlike in markFirstFrame.
  if (hasVideo_.exchange(false)) emit hasVideoChanged();
}

void PlaceboFrameQueue::publishDroppedFrames() {
  // Reading also sets the counter to zero, so the published number covers the time since the last
  // call: 3 drops and then a quiet interval publish 3 and then 0.
  const int dropped = frameDropCounter_.exchange(0);
  if (dropped == displayedDropCount_.load()) return;
  displayedDropCount_.store(dropped);
  emit droppedFramesChanged();
}
