// The stream quality snapshot. Runs on the takion thread under the stream connection's
// quality mutex.
#include "vexlin/streamquality.h"

void vexlin_stream_quality_snapshot_update(vexlin_stream_quality_snapshot_t *snapshot, VexlinStreamQualityKind kind,
                                           const vexlin_stream_quality_snapshot_t *parsed) {
  if (!snapshot || !parsed) return;
  if (kind == VEXLIN_STREAM_QUALITY_KIND_INFO && parsed->info_present) {
    snapshot->info_present = true;
    snapshot->effective_bw = parsed->effective_bw;
    snapshot->bitrate = parsed->bitrate;
    snapshot->min_bitrate = parsed->min_bitrate;
    snapshot->target_bitrate = parsed->target_bitrate;
    snapshot->fps = parsed->fps;
    snapshot->min_fps = parsed->min_fps;
    snapshot->monitor_interval = parsed->monitor_interval;
    return;
  }
  if (kind != VEXLIN_STREAM_QUALITY_KIND_CONNECTION_QUALITY || !parsed->connection_quality_present) return;
  snapshot->connection_quality_present = true;
  if (parsed->has_cq_target_bitrate) {
    snapshot->has_cq_target_bitrate = true;
    snapshot->cq_target_bitrate = parsed->cq_target_bitrate;
  }
  if (parsed->has_upstream_bitrate) {
    snapshot->has_upstream_bitrate = true;
    snapshot->upstream_bitrate = parsed->upstream_bitrate;
  }
  if (parsed->has_upstream_loss) {
    snapshot->has_upstream_loss = true;
    snapshot->upstream_loss = parsed->upstream_loss;
  }
  if (parsed->has_rtt) {
    snapshot->has_rtt = true;
    snapshot->rtt = parsed->rtt;
  }
  if (parsed->has_loss) {
    snapshot->has_loss = true;
    snapshot->loss = parsed->loss;
  }
}
