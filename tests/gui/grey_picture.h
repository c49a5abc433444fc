// A small mid-grey YUV 4:2:0 picture (64x36) for the main window's frame queue.
#pragma once

#include <cstring>

extern "C" {
#include <libavutil/frame.h>
}

namespace guitest {

inline AVFrame *grey_picture() {
  AVFrame *frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = 64;
  frame->height = 36;
  av_frame_get_buffer(frame, 0);
  for (int plane = 0; plane < 3; plane++)
    for (int row = 0; row < (plane ? 18 : 36); row++)
      memset(frame->data[plane] + row * frame->linesize[plane], 128, plane ? 32 : 64);
  return frame;
}

}  // namespace guitest
