// The video part of the packet statistics: lock set-up and the unit tally. Any thread.
#include "vexlin/videostats.h"

#include <cstring>

VexlinErrorCode vexlin_video_stats_init(vexlin_video_stats_t *stats) {
  memset(stats, 0, sizeof *stats);
  return vexlin_mutex_init(&stats->mutex, false);
}

void vexlin_video_stats_fini(vexlin_video_stats_t *stats) { vexlin_mutex_fini(&stats->mutex); }

void vexlin_video_stats_push_units(vexlin_video_stats_t *stats, uint64_t received, uint64_t lost) {
  vexlin_mutex_lock(&stats->mutex);
  stats->units_received += received;
  stats->units_lost += lost;
  stats->unit_generations++;
  vexlin_mutex_unlock(&stats->mutex);
}
