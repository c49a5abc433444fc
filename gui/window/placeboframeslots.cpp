// The frame queue's stores outside libplacebo's queue: the pending frame that waits while the
// queue is full (with its age), the kept frame that keeps the last picture on screen (with its
// system-memory copy of a hardware frame), and the seed frame that refills the queue after a
// reset. Each store has its own lock; see placeboframequeue.h for the threads and lock order.
#include "placeboframequeue.h"

#include <QMutexLocker>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

#include "placeboframequeue_internal.h"
#include "settings/settingslog.h"
#include "vexlin/common.h"

using placeboframequeue::kPtsEpsilon;
using placeboframequeue::needsSystemCopy;

namespace {

// What the renderer reads of a picture besides its pixels: size, aspect and colour, and the
// frame's properties.
void copyPictureDescription(AVFrame *dst, const AVFrame *src) {
  // Set one by one because the transfer into system memory is only relied on for pixels; the
  // renderer needs the same size, aspect and colour on the copy as on the hardware frame.
  dst->width = src->width;
  dst->height = src->height;
  dst->sample_aspect_ratio = src->sample_aspect_ratio;
  dst->color_range = src->color_range;
  dst->color_primaries = src->color_primaries;
  dst->color_trc = src->color_trc;
  dst->colorspace = src->colorspace;
  av_frame_copy_props(dst, src);
}

}  // namespace

bool PlaceboFrameQueue::hasPendingFrame() const {
  QMutexLocker lock(&pendingLock_);
  return hasPending_ != 0;
}

double PlaceboFrameQueue::pendingFrameAge() const {
  QMutexLocker lock(&ageLock_);
  return pendingFrameAge_;
}

// Writes the pts even when it returns false, so the caller must test the result before using it.
// Either output pointer style of these debug getters accepts null.
bool PlaceboFrameQueue::pendingFrameDebugInfo(double *pts) const {
  QMutexLocker lock(&pendingLock_);
  if (pts) *pts = pendingPts_;
  return pendingFrame_ != nullptr;
}

bool PlaceboFrameQueue::keptFrameDebugInfo(double *pts, bool *hasCopy) const {
  QMutexLocker lock(&snapshotLock_);
  if (pts) *pts = snapshotPts_;
  // Also true when the transfer failed and the slot holds a second reference to the hardware frame
  // instead of a system-memory copy.
  if (hasCopy) *hasCopy = snapshotCopy_ != nullptr;
  return snapshotFrame_ != nullptr;
}

bool PlaceboFrameQueue::resetSeedDebugInfo(double *pts, uint64_t *id) const {
  QMutexLocker lock(&seedLock_);
  if (pts) *pts = seedPts_;
  if (id) *id = seedResetId_;
  return resetSeed_ != nullptr;
}

void PlaceboFrameQueue::setPendingAge(double age) {
  {
    // The inner scope releases ageLock_ before the signal, so a directly connected slot can call
    // pendingFrameAge() without deadlocking.
    QMutexLocker lock(&ageLock_);
    pendingFrameAge_ = age < 0 ? 0 : age;
  }
  emit pendingFrameAgeChanged();
}

// Keeps only the newest frame: a later pts replaces the waiting one, an equal or earlier pts is
// refused. When it returns false the caller still owns its frame, even with takeOwnership.
bool PlaceboFrameQueue::storePendingFrame(vexlin_ffmpeg_frame_t &frame, bool takeOwnership) {
  if (!frame.frame) return false;
  {
    QMutexLocker lock(&pendingLock_);
    // With 2.0 pending, a frame at 2.0000005 counts as the same one and is refused, while 2.04
    // goes on to replace it. Checking here saves a clone for a refused frame.
    if (hasPending_ && frame.pts <= pendingPts_ + kPtsEpsilon) return false;
  }
  AVFrame *stored = takeOwnership ? frame.frame : av_frame_clone(frame.frame);
  if (!stored) return false;
  {
    QMutexLocker lock(&pendingLock_);
    // The lock was released while cloning, so another thread may have stored a newer frame; the
    // test has to be repeated. Only a clone is freed here, since otherwise stored is the caller's
    // own frame.
    if (hasPending_ && frame.pts <= pendingPts_ + kPtsEpsilon) {
      if (!takeOwnership) av_frame_free(&stored);
      return false;
    }
    stored->opaque = this;
    av_frame_free(&pendingFrame_);
    pendingFrame_ = stored;
    pendingPts_ = frame.pts;
    pendingDuration_ = float(frame.duration);
    pendingStoredAt_ = vexlin_time_now_monotonic_us();
    hasPending_ = 1;
  }
  // Cleared only once the slot holds the frame, so that the caller cannot free it a second time.
  if (takeOwnership) frame.frame = nullptr;
  // Must run after the scope above has closed: it locks pendingLock_ itself, and the mutex is not
  // recursive.
  refreshPendingFrameAge();
  return true;
}

void PlaceboFrameQueue::refreshPendingFrameAge() {
  QMutexLocker lock(&pendingLock_);
  double age = 0;
  const uint64_t now = vexlin_time_now_monotonic_us();
  // Microseconds to seconds: stored at 5000000 and read at 5250000 gives 0.25. The now >
  // pendingStoredAt_ test keeps the unsigned subtraction from wrapping.
  if (hasPending_ && pendingStoredAt_ != 0 && now > pendingStoredAt_) age = double(now - pendingStoredAt_) / 1000000.0;
  setPendingAge(age);
}

AVFrame *PlaceboFrameQueue::pendingFrameReference(double &pts, float &duration) {
  QMutexLocker lock(&pendingLock_);
  if (!pendingFrame_) return nullptr;
  pts = pendingPts_;
  duration = pendingDuration_;
  // The clone shares the pixel buffers but has its own lifetime, so it stays valid after the slot
  // is replaced. The caller frees it, and gets null if cloning fails.
  return av_frame_clone(pendingFrame_);
}

void PlaceboFrameQueue::snapshotPendingFrame() {
  double pts = 0;
  float duration = 0;
  AVFrame *reference = pendingFrameReference(pts, duration);
  // pendingLock_ is already released here, so it is never held together with snapshotLock_ or
  // during a slow hardware transfer.
  if (reference) snapshotLastFrame(reference, pts, duration, true);
}

// With takeOwnership the frame is consumed on every path, including rejection; otherwise a new
// reference is kept and the caller's frame is untouched. A rejected frame leaves the previous kept
// picture in place.
void PlaceboFrameQueue::snapshotLastFrame(AVFrame *frame, double pts, float duration, bool takeOwnership) {
  if (!frame) return;
  // Software frames need pixel data in a known format; hardware frames carry theirs in the
  // frames context.
  if (!frame->hw_frames_ctx && (!frame->data[0] || av_pix_fmt_count_planes(AVPixelFormat(frame->format)) <= 0)) {
    if (takeOwnership) av_frame_free(&frame);
    return;
  }
  AVFrame *snapshot = frame;
  if (!takeOwnership) {
    snapshot = av_frame_clone(frame);
    if (!snapshot) return;
    snapshot->format = frame->format;
    copyPictureDescription(snapshot, frame);
  }
  snapshot->opaque = this;

  AVFrame *copy = nullptr;
  bool copyFailed = false;
  if (needsSystemCopy(snapshot)) {
    copy = av_frame_alloc();
    const int status = !copy ? AVERROR(ENOMEM)
                       : hooks_.transferHardwareFrame ? hooks_.transferHardwareFrame(copy, snapshot)
                                                      : av_hwframe_transfer_data(copy, snapshot, 0);
    if (copy && status >= 0) {
      if (copy->format < 0) copy->format = snapshot->format;
      copyPictureDescription(copy, snapshot);
      // Without a frames context needsSystemCopy() is false for the copy, so it is handled as a
      // software frame.
      av_buffer_unref(&copy->hw_frames_ctx);
    } else {
      av_frame_free(&copy);
      copyFailed = true;
      // After a failed transfer the slot falls back to another reference to the hardware frame.
      copy = av_frame_clone(snapshot);
    }
    if (copy) copy->opaque = this;
  }
  {
    // Frame, copy and timing change under one lock, so a reader never pairs one picture with
    // another's pts. The transfer is done before this to keep the lock short.
    QMutexLocker lock(&snapshotLock_);
    av_frame_free(&snapshotFrame_);
    av_frame_free(&snapshotCopy_);
    snapshotFrame_ = snapshot;
    snapshotCopy_ = copy;
    snapshotPts_ = pts;
    snapshotDuration_ = duration;
  }
  if (copyFailed || (needsSystemCopy(snapshot) && !copy))
    qCWarning(vexlinGui) << "snapshotLastFrame: failed to create fallback frame";
}

bool PlaceboFrameQueue::storeResetSeedFrame(const AVFrame *frame, double pts, float duration, uint64_t resetId) {
  if (!frame || resetId == 0) return false;
  AVFrame *reference = av_frame_clone(frame);
  if (!reference) return false;
  reference->opaque = this;
  QMutexLocker lock(&seedLock_);
  // Within one reset the latest pts wins: with a seed at 4.0 for id 7, 3.96 for id 7 is refused
  // and 4.04 replaces it. A different id replaces the seed whatever its pts.
  if (resetSeed_ && seedResetId_ == resetId && seedPts_ >= pts - kPtsEpsilon) {
    av_frame_free(&reference);
    return false;
  }
  av_frame_free(&resetSeed_);
  resetSeed_ = reference;
  seedPts_ = pts;
  seedDuration_ = duration;
  seedResetId_ = resetId;
  return true;
}

bool PlaceboFrameQueue::storeResetSeedFromPendingFrame(uint64_t resetId) {
  if (resetId == 0) return false;
  double pts = 0;
  float duration = 0;
  AVFrame *reference = pendingFrameReference(pts, duration);
  if (!reference) return false;
  const bool stored = storeResetSeedFrame(reference, pts, duration, resetId);
  // Freed whether or not the seed was stored, because storeResetSeedFrame() keeps its own clone.
  av_frame_free(&reference);
  return stored;
}

AVFrame *PlaceboFrameQueue::keptFrameReference(double &pts, float &duration) {
  QMutexLocker lock(&snapshotLock_);
  // The copy comes first because it exists only for frames the renderer cannot map directly.
  AVFrame *source = snapshotCopy_ ? snapshotCopy_ : snapshotFrame_;
  if (!source) return nullptr;
  pts = snapshotPts_;
  duration = snapshotDuration_;
  return av_frame_clone(source);
}

void PlaceboFrameQueue::clearSnapshotFrame() {
  QMutexLocker lock(&snapshotLock_);
  av_frame_free(&snapshotFrame_);
  av_frame_free(&snapshotCopy_);
  snapshotPts_ = 0;
  snapshotDuration_ = 0;
}
