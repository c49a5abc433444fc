// The main window's frame queue: decoded frames from the GUI thread go into libplacebo's
// pl_queue, from which the render loop takes the frame mix of every displayed frame. Holds the
// depth limit that keeps the queue short, the one pending frame that waits while the queue is
// full, the queue timeline (pts origin and playback clock), queue resets (requested from any
// thread, executed by the render loop, throttled to one non-preserving reset per 100 ms and
// refilled at once), the kept frame that keeps the last picture on screen, and the frame-drop
// accounting.
//
// Threads: presentFrame, the pending/snapshot/seed stores and clearForNewSession on the GUI thread;
// the apply* functions, resetPlaceboQueue, refreshPendingFrameAge and updateForRender where the
// render loop runs; queuePlaceboReset on any thread. Locks: queue, pending, seed, snapshot and age;
// only queue before snapshot and pending before age are ever held together. libplacebo's
// callbacks run inside pl_queue calls, which are made only under the queue lock.
//
// Every frame handed to libplacebo or kept in a slot carries this object in its `opaque` field.
#pragma once

#include <QMutex>
#include <QObject>

#include <atomic>
#include <cstdint>
#include <functional>

extern "C" {
#include <libavutil/frame.h>
}
#include <libplacebo/utils/frame_queue.h>

#include "vexlin/ffmpegdecoder.h"

Q_DECLARE_METATYPE(vexlin_ffmpeg_frame_t)

class PlaceboFrameQueue : public QObject {
  Q_OBJECT

 public:
  struct Hooks {
    // The stored queue depth limit; empty: the window has no settings object.
    std::function<int()> queueDepthLimitSetting;
    // Asks the render loop for one more frame soon; any thread.
    std::function<void()> requestRender;
    // Switches the presentation path away from zero-copy frames; true when it was on until now.
    std::function<bool()> switchOffZeroCopy;
    // A single-shot timer on this object's thread; empty: QTimer::singleShot.
    std::function<void(int ms, std::function<void()> fire)> singleShot;
    // Copies a hardware frame to system memory (FFmpeg's return code); empty: av_hwframe_transfer_data.
    std::function<int(AVFrame *dst, const AVFrame *src)> transferHardwareFrame;
  };

  // queue: the window's pl_queue (it outlives this object).
  PlaceboFrameQueue(pl_queue queue, Hooks hooks, QObject *parent = nullptr);
  // Empties the queue (libplacebo gives every frame back) and frees every slot.
  ~PlaceboFrameQueue() override;

  // Registers vexlin_ffmpeg_frame_t as "VexlinFfmpegFrame" for queued calls; idempotent.
  static void registerMetaType();

  // Takes ownership of the frame: queues it, parks it as the pending frame, or drops it.
  void presentFrame(vexlin_ffmpeg_frame_t frame, int32_t framesLost);
  bool queueStoredFrame(AVFrame *frame, double pts, float duration, void (*discard)(const pl_source_frame *));
  bool storePendingFrame(vexlin_ffmpeg_frame_t &frame, bool takeOwnership);
  void dropPendingFrameLocked();  // frees the pending frame and clears its fields; under pendingLock_
  void snapshotPendingFrame();
  void snapshotLastFrame(AVFrame *frame, double pts, float duration, bool takeOwnership);
  bool storeResetSeedFrame(const AVFrame *frame, double pts, float duration, uint64_t resetId);
  bool storeResetSeedFromPendingFrame(uint64_t resetId);
  bool applyResetSeedFrame(uint64_t resetId);
  bool applyPendingFrame();
  bool applyPendingFrameIfQueueHasCapacity();
  // A new reference to the kept frame (its copy when it has one) with its timing; null when none.
  AVFrame *keptFrameReference(double &pts, float &duration);
  bool applyKeptFrameSnapshot();
  // The caller holds the queue lock.
  bool enqueueKeptFrame(double origin, double &originUsed);
  void clearSnapshotFrame();
  void refreshPendingFrameAge();

  void queuePlaceboReset(bool preserveTimeline);
  void schedulePlaceboReset() { queuePlaceboReset(false); }
  // Executes a requested reset or defers it (throttle). The render loop calls it after taking
  // the request with takeResetRequest().
  void resetPlaceboQueue();
  void increaseDroppedFrames() { frameDropCounter_.fetch_add(1, std::memory_order_relaxed); }

  // The render loop's share: takes (exchanges with 0) the reset request and the renderer cache
  // flush request.
  bool takeResetRequest() { return resetRequested_.exchange(0) != 0; }
  bool resetRequested() const { return resetRequested_.load() != 0; }
  bool takeRendererCacheFlush() { return rendererCacheFlushRequest_.exchange(0) != 0; }
  // The queue update of one displayed frame: queue time from the playback clock plus the vsync
  // duration, the kept frame re-queued when the mix comes back empty, a waiting pending frame
  // applied when there is room, then the pending age refreshed. keptEnqueued tells whether the
  // kept frame was pushed. Any status but PL_QUEUE_ERR lets the render loop draw.
  pl_queue_status updateForRender(float vsyncDuration, float radius, pl_frame_mix *mix, bool *keptEnqueued);
  // Guards the frame queue and the render options the render loop rebuilds.
  QMutex &queueLock() { return queueLock_; }
  // Held by the render thread from the queue update until its pass has drawn the frame mix (the
  // mix points into the queue's frames); resets on other threads take it before queueLock, the
  // GUI thread's only when it is free (presentFrame hands its reset to the render loop).
  QMutex &mixLock() { return mixLock_; }

  // Forgets the stream: queue, seed, kept and pending frame, timeline and has-video.
  void clearForNewSession();
  // The dropped-frames timer's tick (every second): publishes the drops since the last tick.
  void publishDroppedFrames();

  bool hasVideo() const { return hasVideo_.load(); }
  double queueDepthAverage() const { return queueDepthAverage_.load(); }
  double pendingFrameAge() const;
  int droppedFrames() const { return displayedDropCount_.load(); }
  bool hasPendingFrame() const;
  int effectiveQueueDepthLimit() const;
  // Frames libplacebo holds (pushed and neither unmapped, discarded nor failed to map).
  int queuedFrames() const;
  double queuePtsOrigin() const;
  bool playbackStarted() const;
  uint64_t playbackClockBase() const;
  uint64_t resetCounter() const { return resetCounter_.load(); }
  uint64_t currentResetId() const;
  bool pendingFrameDebugInfo(double *pts) const;
  bool keptFrameDebugInfo(double *pts, bool *hasCopy) const;
  bool resetSeedDebugInfo(double *pts, uint64_t *id) const;

 signals:
  // Emitted on this object's thread (the first frame's change is queued there).
  void hasVideoChanged();
  void queueDepthAverageChanged();
  // On the thread that changed the age.
  void pendingFrameAgeChanged();
  void droppedFramesChanged();

 private:
  friend bool placeboFrameQueueMap(pl_gpu, pl_tex *, const pl_source_frame *, pl_frame *);
  friend void placeboFrameQueueUnmap(pl_gpu, pl_frame *, const pl_source_frame *);
  friend void placeboFrameQueueDiscard(const pl_source_frame *);
  friend void placeboFrameQueueDiscardSnapshot(const pl_source_frame *);

  // Whether a frame of this pts starts a new timeline (no origin yet, or the pts went back).
  bool rollsBack(double pts) const;
  // presentFrame's rollback while a pass is drawn: parks the frame as the pending one and asks
  // the render loop for the reset.
  void handOffRollback(vexlin_ffmpeg_frame_t &frame);
  // A new reference to the pending frame with its timing; null when none.
  AVFrame *pendingFrameReference(double &pts, float &duration);
  // Queue lock held.
  void push(AVFrame *frame, double pts, float duration, void (*discard)(const pl_source_frame *));
  void resetQueueLocked();
  // Sets has-video; the change reaches the GUI thread queued.
  void markFirstFrame();
  void startClockIfStopped(double sourcePts, uint64_t now);
  void setPendingAge(double age);
  void mappingFailed();

  pl_queue queue_;
  Hooks hooks_;
  std::atomic<bool> hasVideo_{false};

  mutable QMutex queueLock_;
  QMutex mixLock_;
  uint64_t playbackClockBase_ = 0;
  double queuePtsOrigin_ = -1;
  double newestQueuedPts_ = -1;
  bool playbackStarted_ = false;
  bool timelinePreserved_ = false;
  int queuedFrames_ = 0;

  std::atomic<int> displayedDropCount_{0};
  std::atomic<int> frameDropCounter_{0};
  std::atomic<double> queueDepthAverage_{0};

  mutable QMutex ageLock_;
  double pendingFrameAge_ = 0;

  uint64_t lastResetTimeMs_ = 0;

  mutable QMutex pendingLock_;
  AVFrame *pendingFrame_ = nullptr;
  double pendingPts_ = 0;
  float pendingDuration_ = 0;
  uint64_t pendingStoredAt_ = 0;
  int hasPending_ = 0;

  mutable QMutex seedLock_;
  AVFrame *resetSeed_ = nullptr;
  double seedPts_ = 0;
  float seedDuration_ = 0;
  uint64_t seedResetId_ = 0;

  mutable QMutex snapshotLock_;
  AVFrame *snapshotFrame_ = nullptr;
  double snapshotPts_ = 0;
  float snapshotDuration_ = 0;
  AVFrame *snapshotCopy_ = nullptr;

  std::atomic<int> rendererCacheFlushRequest_{0};
  std::atomic<int> resetRequested_{0};
  std::atomic<int> preserveTimelineRequested_{0};
  std::atomic<int> resetSeedArmed_{0};
  std::atomic<uint64_t> currentResetId_{0};
  std::atomic<uint64_t> resetCounter_{0};
};
