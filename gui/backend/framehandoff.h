// The frame hand-off from the core's decoder to the window, and the gateway previews. The frame
// handler runs on the "frame" thread (on the decoding thread when connected directly): it pulls
// the newest frame of the hand-off session under the frame lock, makes it presentable, offers a
// gateway capture, and leaves it in the session's latest-frame mailbox; at most one presentation
// task per session is queued to the GUI thread, and it takes whatever frame is newest when it
// runs. The gateway preview task runs on the "gateway-frame" thread. The backend owns it, made
// with the backend's worker threads; both threads end in stop().
//
// Locks, in the order they nest:
//   handoff.lock     handoff.session; held for the whole pull and preparation of a frame (the
//                    decoder's lock nests inside) and while a preview is sent
//   format_log_lock  transferred_formats, failed_formats
// The mailbox's lock (the core's latest-frame mailbox) is never held with another.
// zero_copy_off, gateway_capture_in_flight and carried_recovered are atomics.
#pragma once

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "vexlin/ffmpegdecoder.h"

class StreamSession;
struct AVFrame;

class FrameHandoff : public QObject {
 public:
  struct Hooks {
    // Under the frame lock, for each pulled frame (the product road's video clock).
    std::function<void()> frameDecoded;
    // GUI thread: presents the frame when stream is the one shown; false leaves it to be freed.
    std::function<bool(StreamSession *stream, vexlin_ffmpeg_frame_t frame, int frames_lost)> present;
  };
  // Tests: set in place of the stream's own answers.
  struct Seams {
    // In place of StreamSession::ShouldCaptureGatewayFrame.
    std::function<bool(StreamSession *)> gateway_decision;
    // Runs before the preparation of each pulled frame; false drops the frame as a failed
    // preparation does.
    std::function<bool(const vexlin_ffmpeg_frame_t &)> preparation_fault;
  };

  // Starts the "frame" and "gateway-frame" threads.
  FrameHandoff(Hooks hooks, Seams seams, QObject *parent);
  ~FrameHandoff() override { stop(); }
  // Quits and joins both threads (each ends at its event loop); later frames are handled where
  // they arrive and no preview is taken.
  void stop();

  // The session whose frames are pulled; null detaches.
  void setSession(StreamSession *stream);
  StreamSession *session();
  // The stream's frames go to the frame handler; direct runs it on the decoding thread.
  void connectStream(StreamSession *stream, bool direct);

  void setZeroCopyOff(bool off) { zero_copy_off.store(off); }
  bool zeroCopyOff() const { return zero_copy_off.load(); }
  void clearCarriedRecovered() { carried_recovered.store(0); }
  void clearFormatLogs();

  bool prepareFrameForPresentation(vexlin_ffmpeg_frame_t &frame);
  // The JPEG of one frame reference (owned), sent to the stream when it is still the hand-off
  // session; the next capture is allowed at its end.
  void gatewayFrameTask(StreamSession *stream, AVFrame *frame);

 private:
  friend class QmlBackendTestAccess;
  struct LatestFrame;

  void handleFrameAvailable(const QPointer<StreamSession> &stream, const std::shared_ptr<LatestFrame> &mailbox);
  void presentLatestFrame(const QPointer<StreamSession> &stream, const std::shared_ptr<LatestFrame> &mailbox);

  Hooks hooks;
  Seams seams;
  QThread *frame_thread = nullptr;
  QThread *gateway_frame_thread = nullptr;
  QObject *gateway_worker = nullptr;
  std::atomic<int> gateway_capture_in_flight{0};
  std::atomic<bool> zero_copy_off{false};
  std::atomic<int> carried_recovered{0};
  struct {
    std::mutex lock;
    StreamSession *session = nullptr;  // the stream whose frames are pulled
  } handoff;
  std::mutex format_log_lock;
  QSet<int> transferred_formats;  // format_log_lock
  QSet<int> failed_formats;       // format_log_lock
};
