// libplacebo's FFmpeg helpers are C only: these two wrap them for the frame queue.
#pragma once

#include <stdbool.h>

#include <libplacebo/gpu.h>
#include <libplacebo/renderer.h>

#ifdef __cplusplus
extern "C" {
#endif

struct AVFrame;

// pl_map_avframe_ex on the frame with the given backing textures, Dolby Vision mapping off.
bool vantro_placebo_map_avframe(pl_gpu gpu, struct pl_frame *out, pl_tex *tex, const struct AVFrame *frame);
void vantro_placebo_unmap_avframe(pl_gpu gpu, struct pl_frame *frame);

#ifdef __cplusplus
}
#endif
