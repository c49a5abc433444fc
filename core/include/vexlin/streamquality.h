// The stream quality snapshot: the last INFO and CONNECTIONQUALITY values the console sent,
// written on the takion thread and copied once per second by the stream session.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vexlin/common.h"

typedef enum {
  VEXLIN_STREAM_QUALITY_KIND_NONE = 0,
  VEXLIN_STREAM_QUALITY_KIND_INFO = 1,
  VEXLIN_STREAM_QUALITY_KIND_CONNECTION_QUALITY = 2,
} VexlinStreamQualityKind;

typedef struct vexlin_stream_quality_snapshot_t {
  bool info_present;
  uint32_t effective_bw;
  uint32_t bitrate;
  uint32_t min_bitrate;
  uint32_t target_bitrate;
  uint32_t fps;
  uint32_t min_fps;
  uint32_t monitor_interval;

  bool connection_quality_present;
  bool has_cq_target_bitrate;
  uint32_t cq_target_bitrate;
  bool has_upstream_bitrate;
  uint32_t upstream_bitrate;
  bool has_upstream_loss;
  float upstream_loss;
  bool has_rtt;
  double rtt;
  bool has_loss;
  uint64_t loss;
} vexlin_stream_quality_snapshot_t;

// Reads one TakionMessage: INFO gives kind 1 and, with its payload, the seven INFO values;
// CONNECTIONQUALITY gives kind 2 and, with its payload, each value it carried with its presence
// flag; any other type gives kind 0. Kind and values are cleared first. 11 for missing arguments
// or a message that does not decode. Any thread.
VexlinErrorCode vexlin_stream_quality_parse_message(const uint8_t *buf, size_t size, VexlinStreamQualityKind *kind,
                                                    vexlin_stream_quality_snapshot_t *parsed);

// Folds the values of one parsed message into the snapshot: an INFO payload replaces the INFO
// part; a CONNECTIONQUALITY payload replaces only the values it carried. The caller holds the
// stream connection's quality mutex.
void vexlin_stream_quality_snapshot_update(vexlin_stream_quality_snapshot_t *snapshot, VexlinStreamQualityKind kind,
                                           const vexlin_stream_quality_snapshot_t *parsed);
