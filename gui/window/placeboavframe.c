/*
 * Maps and unmaps FFmpeg frames for libplacebo in C, because the pl_avframe_params macro builds a
 * C compound literal.
 */
#include "placeboavframe.h"

#include <libplacebo/utils/libav.h>

bool vantro_placebo_map_avframe(pl_gpu gpu, struct pl_frame *out, pl_tex *tex, const struct AVFrame *frame) {
  return pl_map_avframe_ex(gpu, out, pl_avframe_params(.frame = frame, .tex = tex, .map_dovi = false));
}

void vantro_placebo_unmap_avframe(pl_gpu gpu, struct pl_frame *frame) { pl_unmap_avframe(gpu, frame); }
