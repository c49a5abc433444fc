// The frame hand-off and the gateway previews (see framehandoff.h for the threads and locks).
extern "C" {
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

#include "framehandoff.h"

#include <QLoggingCategory>
#include <QMetaObject>

#include "gatewayframejpegencoder.h"
#include "streaming/streamsession.h"
#include "vexlin/framemailbox.h"

// Held by shared_ptr: the signal connection's lambda and each queued presentation task keep a
// reference, so the mailbox outlives whichever of them ends first.
struct FrameHandoff::LatestFrame {
  LatestFrame() { vexlin_frame_mailbox_init(&box); }
  ~LatestFrame() { vexlin_frame_mailbox_fini(&box); }
  LatestFrame(const LatestFrame &) = delete;
  LatestFrame &operator=(const LatestFrame &) = delete;
  vexlin_frame_mailbox_t box;
};

namespace {

// A thread whose worker lives on it and owns the thread object.
QThread *start_owned_thread(const char *name, QThread::Priority priority, QObject **worker_out) {
  auto *worker = new QObject();
  auto *thread = new QThread(worker);
  thread->setObjectName(QString::fromLatin1(name));
  thread->start(priority);
  // The thread object is a child of the worker, so this call moves both; everything later posted
  // to the worker runs in the new thread's event loop.
  worker->moveToThread(thread);
  if (worker_out) *worker_out = worker;
  return thread;
}

// Quits and joins a thread of start_owned_thread, then deletes its worker (and with it the
// thread object). The worker's thread has ended, so the deletion runs here, where nothing
// else can reach it any more.
void stop_owned_thread(QThread *thread) {
  // Null is accepted because stop() clears its pointers and may run again from the destructor.
  if (!thread) return;
  QObject *worker = thread->parent();
  thread->quit();
  thread->wait();
  delete worker;
}

// Releases only the picture reference; the other fields of the record stay as they were, and an
// empty record is harmless.
void free_picture(vexlin_ffmpeg_frame_t &frame) {
  if (frame.frame) av_frame_free(&frame.frame);
  frame.frame = nullptr;
}

const char *format_name(int format) {
  const char *name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(format));
  return name ? name : "unknown";
}

// An unknown format has no descriptor and gives false before its planes are counted.
bool has_planes(const AVFrame *frame) {
  const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
  return frame->data[0] && desc && av_pix_fmt_count_planes(static_cast<AVPixelFormat>(frame->format)) >= 1;
}

}  // namespace

// No worker pointer is kept for the frame thread; connectStream reaches it as the thread's parent.
// The gateway worker is kept because preview tasks are posted to it.
FrameHandoff::FrameHandoff(Hooks hooks_, Seams seams_, QObject *parent)
    : QObject(parent), hooks(std::move(hooks_)), seams(std::move(seams_)) {
  frame_thread = start_owned_thread("frame", QThread::InheritPriority, nullptr);
  gateway_frame_thread = start_owned_thread("gateway-frame", QThread::LowPriority, &gateway_worker);
}

// The frame thread is joined first: its handler posts to gateway_worker, which must exist until
// that thread has ended. Clearing the pointers makes a second call do nothing.
void FrameHandoff::stop() {
  stop_owned_thread(frame_thread);
  frame_thread = nullptr;
  stop_owned_thread(gateway_frame_thread);
  gateway_frame_thread = nullptr;
  gateway_worker = nullptr;
}

// Taking the lock waits for a pull or a preview send in progress, so once this returns neither
// goes on with the previous session.
void FrameHandoff::setSession(StreamSession *stream) {
  std::lock_guard<std::mutex> lock(handoff.lock);
  handoff.session = stream;
}

StreamSession *FrameHandoff::session() {
  std::lock_guard<std::mutex> lock(handoff.lock);
  return handoff.session;
}

// Afterwards each format is reported once more, since the sets remember what was already logged.
void FrameHandoff::clearFormatLogs() {
  std::lock_guard<std::mutex> lock(format_log_lock);
  transferred_formats.clear();
  failed_formats.clear();
}

// Each call makes a fresh mailbox, so frames of two streams never share one. With the frame worker
// as context, the default connection queues the handler to the frame thread; once stop() has
// cleared frame_thread, the context is this object. The connection ends when its context is
// deleted.
void FrameHandoff::connectStream(StreamSession *stream, bool direct) {
  auto mailbox = std::make_shared<LatestFrame>();
  QPointer<StreamSession> weak(stream);
  QObject *context = frame_thread ? frame_thread->parent() : this;
  connect(
      stream, &StreamSession::FfmpegFrameAvailable, context,
      [this, weak, mailbox] { handleFrameAvailable(weak, mailbox); },
      direct ? Qt::DirectConnection : Qt::AutoConnection);
}

void FrameHandoff::handleFrameAvailable(const QPointer<StreamSession> &weak,
                                        const std::shared_ptr<LatestFrame> &mailbox) {
  vexlin_ffmpeg_frame_t frame{};
  int32_t lost = 0;
  AVFrame *gateway_ref = nullptr;
  StreamSession *stream = nullptr;
  {
    std::lock_guard<std::mutex> lock(handoff.lock);
    stream = weak.data();
    // A queued signal can arrive after its stream was destroyed or replaced, so both are checked
    // under the lock before the stream is used.
    if (!stream || stream != handoff.session) return;
    if (!stream->HasFfmpegDecoder()) {
      qCritical("Session has no FFmpeg decoder");
      return;
    }
    frame = stream->PullFrame(&lost);
    if (!frame.frame) return;
    stream->RecordLocalDecoded(frame.frame->height);
    if (hooks.frameDecoded) hooks.frameDecoded();
    // The mark is stored before preparation, which may drop this frame. If frame A is recovered
    // but fails and the next frame B is prepared, the exchange below finds 1 and marks B recovered
    // instead.
    if (frame.recovered) carried_recovered.store(1);
    if ((seams.preparation_fault && !seams.preparation_fault(frame)) || !prepareFrameForPresentation(frame)) {
      free_picture(frame);
      return;
    }
    if (carried_recovered.exchange(0)) frame.recovered = true;
    const bool capture = seams.gateway_decision ? seams.gateway_decision(stream) : stream->ShouldCaptureGatewayFrame();
    int expected = 0;
    // Only one capture may be outstanding: the exchange succeeds from 0 to 1 and fails while an
    // earlier preview is still being made. The clone is a new reference to the same picture
    // buffers, taken before the mailbox gets the frame, because the GUI thread may consume and
    // free it from then on. A failed clone gives the slot back, as no task would do so.
    if (gateway_worker && capture && gateway_capture_in_flight.compare_exchange_strong(expected, 1)) {
      gateway_ref = av_frame_clone(frame.frame);
      if (!gateway_ref) gateway_capture_in_flight.store(0);
    }
  }

  // Found empty: no presentation task waits, so one is queued.
  if (vexlin_frame_mailbox_put(&mailbox->box, frame, lost))
    QMetaObject::invokeMethod(this, [this, weak, mailbox] { presentLatestFrame(weak, mailbox); }, Qt::QueuedConnection);
  // The stream travels as a bare pointer; the task compares it with the current session under the
  // lock before using it.
  if (gateway_ref) {
    QMetaObject::invokeMethod(gateway_worker, [this, stream, gateway_ref] { gatewayFrameTask(stream, gateway_ref); },
                              Qt::QueuedConnection);
  }
}

void FrameHandoff::presentLatestFrame(const QPointer<StreamSession> &weak,
                                      const std::shared_ptr<LatestFrame> &mailbox) {
  int32_t dropped = 0;
  vexlin_ffmpeg_frame_t frame = vexlin_frame_mailbox_take(&mailbox->box, &dropped);
  // A true result hands the picture to the hook; otherwise it is freed here. The stream passed is
  // null if it was destroyed while the task was queued.
  if (!hooks.present || !hooks.present(weak.data(), frame, dropped)) free_picture(frame);
}

// Software pictures pass as they are, Vulkan pictures too unless zero copy is off, and any other
// hardware picture is replaced by a software copy. On false, whatever picture the record holds is
// still the caller's to free.
bool FrameHandoff::prepareFrameForPresentation(vexlin_ffmpeg_frame_t &frame) {
  AVFrame *picture = frame.frame;
  if (!picture || picture->format == AV_PIX_FMT_NONE) return false;
  if (!picture->hw_frames_ctx) return has_planes(picture);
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
  // The destination has no buffers yet, so FFmpeg allocates them and picks a software format that
  // the hardware context can deliver.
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
  // The transfer fills picture data only; timestamps, colour description and other properties must
  // be copied before the original is released on the next line.
  av_frame_copy_props(soft, picture);
  av_frame_free(&frame.frame);
  frame.frame = soft;
  return soft->hw_frames_ctx || has_planes(soft);
}

// The encoding runs without the frame lock, so frames can be pulled meanwhile; the lock is taken
// just for the session check and the send.
void FrameHandoff::gatewayFrameTask(StreamSession *stream, AVFrame *picture) {
  const QByteArray jpeg = gatewayPreviewJpeg(picture);
  if (!jpeg.isEmpty()) {
    std::lock_guard<std::mutex> lock(handoff.lock);
    if (stream == handoff.session)
      stream->SendGatewayFrame(reinterpret_cast<const uchar *>(jpeg.constData()), qulonglong(jpeg.size()),
                               kGatewayPreviewWidth, kGatewayPreviewHeight);
  }
  av_frame_free(&picture);
  // Reached whether or not a JPEG was made or sent, otherwise no further preview would be
  // captured.
  gateway_capture_in_flight.store(0);
}
