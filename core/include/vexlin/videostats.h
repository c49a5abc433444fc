// The video part of the stream's packet statistics: unit tallies from the frame processor and
// the counters of the video receiver and its decode worker. The receivers, congestion control
// and the stream session share one record under its lock.
//
// Lock: `mutex` guards every field. Lock order: a video queue's lock, then this one.
#pragma once
#include <cstdint>

#include "vexlin/thread.h"

typedef struct vexlin_video_stats_t {
  vexlin_mutex_t mutex;
  // Units of flushed frames, pushed once per frame by the frame processor.
  uint64_t units_received;
  uint64_t units_lost;
  uint64_t unit_generations;

  uint32_t frames_submitted;
  uint64_t last_submit_us;
  // The block the stream session reports, in this order.
  uint32_t report_frames_submitted;
  uint32_t frames_fec_recovered;
  uint32_t frames_incomplete;
  uint32_t frames_skipped_for_idr;
  uint32_t frames_missing_reference;
  uint32_t decode_worker_active;
  uint32_t queue_decoded;
  uint32_t queue_dropped;
  uint32_t queue_late;
  uint32_t queue_overflow;
  uint32_t queue_failed;
  uint32_t queue_depth;
  uint32_t queue_wait_max_us;
  uint32_t decode_time_max_us;
  uint32_t submit_gap_max_us;
} vexlin_video_stats_t;

// Zeroes every counter and creates the lock.
VexlinErrorCode vexlin_video_stats_init(vexlin_video_stats_t *stats);
void vexlin_video_stats_fini(vexlin_video_stats_t *stats);
// One generation of unit counts: how many units of a frame arrived and how many were lost.
void vexlin_video_stats_push_units(vexlin_video_stats_t *stats, uint64_t received, uint64_t lost);
