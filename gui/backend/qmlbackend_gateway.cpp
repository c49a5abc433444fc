// The gateway preview task on the "gateway-frame" thread: a JPEG of the frame, sent while its
// session is still the hand-off session; the next capture is allowed at its end.
extern "C" {
#include <libavutil/frame.h>
}

#include "gatewayframejpegencoder.h"
#include "qmlbackend.h"
#include "streamsession.h"

void QmlBackend::gatewayFrameTask(StreamSession *stream, AVFrame *frame) {
  const QByteArray jpeg = gatewayPreviewJpeg(frame);
  if (!jpeg.isEmpty()) {
    std::lock_guard<std::mutex> lock(frame_lock);
    if (stream == handoff_session)
      stream->SendGatewayFrame(reinterpret_cast<const uchar *>(jpeg.constData()), qulonglong(jpeg.size()),
                               kGatewayPreviewWidth, kGatewayPreviewHeight);
  }
  av_frame_free(&frame);
  gateway_capture_in_flight.store(0);
}
