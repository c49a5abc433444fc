// The stream quality parser and snapshot: the parser reads the console's INFO and
// CONNECTIONQUALITY messages on the takion thread; the update runs under the stream connection's
// quality mutex.
#include "vexlin/streamquality.h"

#include "vexlin/protobuf.h"

VexlinErrorCode vexlin_stream_quality_parse_message(const uint8_t *buf, size_t size, VexlinStreamQualityKind *kind,
                                                    vexlin_stream_quality_snapshot_t *parsed) {
  if (!buf || !kind || !parsed) return VEXLIN_ERR_INVALID_DATA;
  *kind = VEXLIN_STREAM_QUALITY_KIND_NONE;
  *parsed = vexlin_stream_quality_snapshot_t{};
  tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
  pb_istream_t stream = pb_istream_from_buffer(buf, size);
  if (!pb_decode(&stream, tkproto_TakionMessage_fields, &msg)) return VEXLIN_ERR_INVALID_DATA;

  if (msg.type == VEXLIN_TAKION_MSG_INFO) {
    *kind = VEXLIN_STREAM_QUALITY_KIND_INFO;
    if (!msg.has_info_payload) return VEXLIN_ERR_SUCCESS;
    const tkproto_InfoPayload &info = msg.info_payload;
    parsed->info_present = true;
    parsed->effective_bw = info.effective_bw;
    parsed->bitrate = info.bitrate;
    parsed->min_bitrate = info.min_bitrate;
    parsed->target_bitrate = info.target_bitrate;
    parsed->fps = info.fps;
    parsed->min_fps = info.min_fps;
    parsed->monitor_interval = info.monitor_interval;
  } else if (msg.type == VEXLIN_TAKION_MSG_CONNECTIONQUALITY) {
    *kind = VEXLIN_STREAM_QUALITY_KIND_CONNECTION_QUALITY;
    if (!msg.has_connection_quality_payload) return VEXLIN_ERR_SUCCESS;
    const tkproto_ConnectionQualityPayload &cq = msg.connection_quality_payload;
    parsed->connection_quality_present = true;
    parsed->has_cq_target_bitrate = cq.has_target_bitrate;
    parsed->cq_target_bitrate = cq.target_bitrate;
    parsed->has_upstream_bitrate = cq.has_upstream_bitrate;
    parsed->upstream_bitrate = cq.upstream_bitrate;
    parsed->has_upstream_loss = cq.has_upstream_loss;
    parsed->upstream_loss = cq.upstream_loss;
    parsed->has_rtt = cq.has_rtt;
    parsed->rtt = cq.rtt;
    parsed->has_loss = cq.has_loss;
    parsed->loss = cq.loss;
  }
  return VEXLIN_ERR_SUCCESS;
}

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
