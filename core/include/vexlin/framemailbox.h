// The newest decoded frame on its way to its consumer. The producer (the frame handler) leaves
// every frame it pulls; one that was not taken yet is replaced, freed and counted as dropped,
// and its recovered mark carries over to the frame that replaced it. The consumer (one task at a
// time) takes the newest frame with the drops since its last take. The producer queues a
// consumer only when it found the mailbox empty, so at most one is ever waiting. Any thread.
#pragma once

#include <cstdint>

#include "vexlin/ffmpegdecoder.h"
#include "vexlin/thread.h"

typedef struct vexlin_frame_mailbox_t {
  vexlin_mutex_t lock;
  vexlin_ffmpeg_frame_t frame;  // picture null: empty
  int32_t dropped;
} vexlin_frame_mailbox_t;

VexlinErrorCode vexlin_frame_mailbox_init(vexlin_frame_mailbox_t *box);
// Frees a frame still left.
void vexlin_frame_mailbox_fini(vexlin_frame_mailbox_t *box);
// Leaves frame (the mailbox owns its picture from here) with its pull's lost count. True when
// the mailbox was empty: the caller then queues the consumer.
bool vexlin_frame_mailbox_put(vexlin_frame_mailbox_t *box, vexlin_ffmpeg_frame_t frame, int32_t lost);
// The newest frame (picture null when none) and, in *dropped, the drops since the last take.
vexlin_ffmpeg_frame_t vexlin_frame_mailbox_take(vexlin_frame_mailbox_t *box, int32_t *dropped);
