/*
 * Hands the newest decoded picture from one thread to another through a single place. A put over a
 * picture not yet taken frees that picture, counts it as dropped and keeps its recovered mark; a
 * take empties the place and resets the count.
 */
#include "vexlin/framemailbox.h"

VexlinErrorCode vexlin_frame_mailbox_init(vexlin_frame_mailbox_t *box) {
  box->frame = vexlin_ffmpeg_frame_t{};
  box->dropped = 0;
  return vexlin_mutex_init(&box->lock, false);
}

void vexlin_frame_mailbox_fini(vexlin_frame_mailbox_t *box) {
  if (box->frame.frame) av_frame_free(&box->frame.frame);
  vexlin_mutex_fini(&box->lock);
}

bool vexlin_frame_mailbox_put(vexlin_frame_mailbox_t *box, vexlin_ffmpeg_frame_t frame, int32_t lost) {
  vexlin_ffmpeg_frame_t replaced{};
  bool was_empty;
  {
    vexlin_mutex_guard_t guard(&box->lock);
    was_empty = box->frame.frame == nullptr;
    if (!was_empty) {
      frame.recovered = frame.recovered || box->frame.recovered;
      box->dropped += 1;
      replaced = box->frame;
    }
    box->dropped += lost;
    box->frame = frame;
  }
  // Outside the lock: the consumer need not wait for FFmpeg's free.
  if (replaced.frame) av_frame_free(&replaced.frame);
  return was_empty;
}

// The caller then owns the frame and must free it; a null frame means that nothing was waiting.
vexlin_ffmpeg_frame_t vexlin_frame_mailbox_take(vexlin_frame_mailbox_t *box, int32_t *dropped) {
  vexlin_mutex_guard_t guard(&box->lock);
  vexlin_ffmpeg_frame_t frame = box->frame;
  if (dropped) *dropped = box->dropped;
  box->frame = vexlin_ffmpeg_frame_t{};
  box->dropped = 0;
  return frame;
}
