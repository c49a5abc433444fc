// The stream quality snapshot. Runs on the takion thread under the stream connection's
// quality mutex.
#include "vexlin/streamquality.h"

#include "protobuf.h"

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

VexlinErrorCode vexlin_stream_quality_parse_message(const uint8_t *buf, size_t size, VexlinStreamQualityKind *kind,
                                                    vexlin_stream_quality_snapshot_t *out) {
  if (!buf || !kind || !out) return VEXLIN_ERR_INVALID_DATA;
  *kind = VEXLIN_STREAM_QUALITY_KIND_NONE;
  *out = vexlin_stream_quality_snapshot_t{};
  tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
  pb_istream_t stream = pb_istream_from_buffer(buf, size);
  if (!pb_decode(&stream, tkproto_TakionMessage_fields, &msg)) return VEXLIN_ERR_INVALID_DATA;
  if (msg.type == VEXLIN_TAKION_MSG_INFO) {
    *kind = VEXLIN_STREAM_QUALITY_KIND_INFO;
    if (msg.has_info_payload) {
      const tkproto_InfoPayload &p = msg.info_payload;
      out->info_present = true;
      out->effective_bw = p.effective_bw;
      out->bitrate = p.bitrate;
      out->min_bitrate = p.min_bitrate;
      out->target_bitrate = p.target_bitrate;
      out->fps = p.fps;
      out->min_fps = p.min_fps;
      out->monitor_interval = p.monitor_interval;
    }
  } else if (msg.type == VEXLIN_TAKION_MSG_CONNECTIONQUALITY) {
    *kind = VEXLIN_STREAM_QUALITY_KIND_CONNECTION_QUALITY;
    if (msg.has_connection_quality_payload) {
      const tkproto_ConnectionQualityPayload &p = msg.connection_quality_payload;
      out->connection_quality_present = true;
      out->has_cq_target_bitrate = p.has_target_bitrate;
      out->cq_target_bitrate = p.target_bitrate;
      out->has_upstream_bitrate = p.has_upstream_bitrate;
      out->upstream_bitrate = p.upstream_bitrate;
      out->has_upstream_loss = p.has_upstream_loss;
      out->upstream_loss = p.upstream_loss;
      out->has_rtt = p.has_rtt;
      out->rtt = p.rtt;
      out->has_loss = p.has_loss;
      out->loss = p.loss;
    }
  }
  return VEXLIN_ERR_SUCCESS;
}
