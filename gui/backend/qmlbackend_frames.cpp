// The frame hand-off from the core's decoder to the window: the frame handler pulls the newest
// frame under the frame lock, makes it presentable, offers a gateway capture, and leaves it in
// the session's latest-frame mailbox; at most one presentation task per session is queued to
// the GUI thread, and it takes whatever frame is newest when it runs.
//
// Locks: the frame lock is held for the whole pull and preparation (the decoder's lock and the
// format log lock nest inside it); the mailbox's lock (the core's latest-frame mailbox) is never
// held with another.
extern "C" {
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

#include <QLoggingCategory>
#include <QMetaObject>

#include <chrono>

#include "productsessionport.h"
#include "qmlbackend.h"
#include "streamsession.h"
#include "vexlin/framemailbox.h"

// Carries each decoded picture from the session to the window hook, with one owner at a time: the
// handler, then the mailbox, then the presentation task. Each connectFrameHandler call makes one
// mailbox, shared by the handler and its queued tasks, so it lives until the last of them is gone.
// The handler works for the hand-off session alone, the presentation task for the current session.
// A gateway capture travels separately as its own frame reference.
struct QmlBackend::LatestFrame {
  LatestFrame() { vexlin_frame_mailbox_init(&box); }
  ~LatestFrame() { vexlin_frame_mailbox_fini(&box); }
  LatestFrame(const LatestFrame &) = delete;
  LatestFrame &operator=(const LatestFrame &) = delete;
  vexlin_frame_mailbox_t box;
};

namespace {

std::function<bool(StreamSession *)> &gateway_decision() {
  static std::function<bool(StreamSession *)> decision;
  return decision;
}

// A result of false makes the frame count as failed and be dropped. With no function set, frames
// go straight to the real preparation.
std::function<bool(const vexlin_ffmpeg_frame_t &)> &preparation_fault() {
  static std::function<bool(const vexlin_ffmpeg_frame_t &)> fault;
  return fault;
}

void free_picture(vexlin_ffmpeg_frame_t &frame) {
  if (frame.frame) av_frame_free(&frame.frame);
  frame.frame = nullptr;
}

// FFmpeg returns null for a format it does not know, and a null must not reach the %s of the log
// calls.
const char *format_name(int format) {
  const char *name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(format));
  return name ? name : "unknown";
}

// An unknown format has no descriptor and is refused before its planes are counted.
bool has_planes(const AVFrame *frame) {
  const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
  return frame->data[0] && desc && av_pix_fmt_count_planes(static_cast<AVPixelFormat>(frame->format)) >= 1;
}

// Milliseconds of a monotonic clock, unaffected by changes of the system time. They compare only
// with values from the same clock.
qint64 steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void QmlBackend::setGatewayCaptureDecision(std::function<bool(StreamSession *)> decision) {
  gateway_decision() = std::move(decision);
}

void QmlBackend::setPreparationFault(std::function<bool(const vexlin_ffmpeg_frame_t &)> fault) {
  preparation_fault() = std::move(fault);
}

void QmlBackend::clearFormatLogs() {
  std::lock_guard<std::mutex> lock(format_log_lock);
  transferred_formats.clear();
  failed_formats.clear();
}

// Waits for a pull or gateway send in progress, since both hold this lock. Afterwards neither
// matches the old session, so neither touches it.
void QmlBackend::clearGatewaySession() {
  std::lock_guard<std::mutex> lock(frame_lock);
  handoff_session = nullptr;
}

void QmlBackend::connectFrameHandler(StreamSession *stream, bool direct) {
  auto mailbox = std::make_shared<LatestFrame>();
  QPointer<StreamSession> weak(stream);
  QObject *context = frame_thread ? frame_thread->parent() : this;
  // Without direct, the handler runs in the thread of the context object; with it, in the thread
  // that emits the signal.
  connect(
      stream, &StreamSession::FfmpegFrameAvailable, context,
      [this, weak, mailbox] { handleFrameAvailable(weak, mailbox); },
      direct ? Qt::DirectConnection : Qt::AutoConnection);
}

void QmlBackend::handleFrameAvailable(const QPointer<StreamSession> &weak, const std::shared_ptr<LatestFrame> &mailbox) {
  vexlin_ffmpeg_frame_t frame{};
  int32_t lost = 0;
  AVFrame *gateway_ref = nullptr;
  StreamSession *stream = nullptr;
  {
    std::lock_guard<std::mutex> lock(frame_lock);
    stream = weak.data();
    if (!stream || stream != handoff_session) return;
    if (!stream->HasFfmpegDecoder()) {
      qCritical("Session has no FFmpeg decoder");
      return;
    }
    frame = stream->PullFrame(&lost);
    if (!frame.frame) return;
    stream->RecordLocalDecoded(frame.frame->height);
    if (product_mode && session_client) session_client->videoFrameAtMs().store(steady_ms());
    // The mark must survive a dropped frame. If a recovered frame fails preparation, the flag
    // stays 1, and the next frame that passes takes it through the exchange below and is marked
    // recovered instead.
    if (frame.recovered) carried_recovered.store(1);
    if ((preparation_fault() && !preparation_fault()(frame)) || !prepareFrameForPresentation(frame, false)) {
      free_picture(frame);
      return;
    }
    if (carried_recovered.exchange(0)) frame.recovered = true;
    const bool capture = gateway_decision() ? gateway_decision()(stream) : stream->ShouldCaptureGatewayFrame();
    int expected = 0;
    // The exchange comes last in the condition, so the flag is taken only when a capture is really
    // wanted. It admits one capture at a time, until gatewayFrameTask or a failed clone sets it
    // back to 0.
    if (gateway_worker && capture && gateway_capture_in_flight.compare_exchange_strong(expected, 1)) {
      // Adds a reference to the same buffers without copying pixels. It must happen before the
      // mailbox takes the frame, which may then be presented and freed at any moment.
      gateway_ref = av_frame_clone(frame.frame);
      if (!gateway_ref) gateway_capture_in_flight.store(0);
    }
  }

  // Found empty: no presentation task waits, so one is queued.
  if (vexlin_frame_mailbox_put(&mailbox->box, frame, lost))
    QMetaObject::invokeMethod(this, [this, weak, mailbox] { presentLatestFrame(weak, mailbox); }, Qt::QueuedConnection);
  // The raw session pointer is only compared on the worker; it is used there once it equals the
  // hand-off session under the frame lock.
  if (gateway_ref) {
    QMetaObject::invokeMethod(gateway_worker, [this, stream, gateway_ref] { gatewayFrameTask(stream, gateway_ref); },
                              Qt::QueuedConnection);
  }
}

void QmlBackend::presentLatestFrame(const QPointer<StreamSession> &weak, const std::shared_ptr<LatestFrame> &mailbox) {
  int32_t dropped = 0;
  vexlin_ffmpeg_frame_t frame = vexlin_frame_mailbox_take(&mailbox->box, &dropped);
  StreamSession *stream = weak.data();
  // The session may have ended or changed while the task was queued. The frame has already left
  // the mailbox, so in that case it has to be freed here.
  if (stream && stream == session && window_hooks.presentFrame) {
    stream->RecordPresentedFrame();
    window_hooks.presentFrame(frame, dropped);
  } else {
    free_picture(frame);
  }
}

bool QmlBackend::prepareFrameForPresentation(vexlin_ffmpeg_frame_t &frame, bool) {
  AVFrame *picture = frame.frame;
  if (!picture || picture->format == AV_PIX_FMT_NONE) return false;
  if (!picture->hw_frames_ctx) return has_planes(picture);
  // Vulkan frames stay on the GPU unless zero copy is off; other hardware frames are copied to
  // system memory below.
  if (picture->format == AV_PIX_FMT_VULKAN && !zero_copy_off.load()) return true;
  const int format = picture->format;
  {
    std::lock_guard<std::mutex> lock(format_log_lock);
    if (!transferred_formats.contains(format)) {
      transferred_formats.insert(format);
      qInfo("Transferring hardware-decoded frames to software for presentation: %s", format_name(format));
    }
  }
  AVFrame *soft = av_frame_alloc();
  if (!soft) return false;
  // The empty target lets FFmpeg choose the software format and allocate the buffers. On failure
  // frame.frame still holds the hardware picture, which the caller frees.
  if (av_hwframe_transfer_data(soft, picture, 0) < 0) {
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(format_log_lock);
      if (!failed_formats.contains(format)) {
        failed_formats.insert(format);
        first = true;
      }
    }
    if (first) qWarning("Failed to transfer hardware frame for presentation: %s", format_name(format));
    av_frame_free(&soft);
    return false;
  }
  // The transfer brings just the pixels. Timestamps and colour properties come from this call, so
  // it must precede the release of the source.
  av_frame_copy_props(soft, picture);
  av_frame_free(&frame.frame);
  frame.frame = soft;
  return soft->hw_frames_ctx || has_planes(soft);
}
