// What the frame queue's own files share: the pts tolerance of the queue timeline and the rule
// for frames the renderer cannot map directly.
#pragma once

extern "C" {
#include <libavutil/frame.h>
}

namespace placeboframequeue {

// Two presentation times closer than this are the same frame.
constexpr double kPtsEpsilon = 0.000001;

// A hardware frame whose pixel data the renderer cannot map directly.
inline bool needsSystemCopy(const AVFrame *frame) {
  return frame->hw_frames_ctx && frame->format != AV_PIX_FMT_VULKAN;
}

}  // namespace placeboframequeue
