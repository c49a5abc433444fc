// Packet statistics of one stream: received and lost units (from finished frames and from the
// audio sequence numbers), the congestion controller's measurements and adaptive state, and
// the video pipeline's tallies. Written by the receivers (takion thread, decode worker), the
// congestion control thread and the stream session (GUI thread).
#pragma once
#include <cstdint>

#include "vexlin/common.h"
#include "vexlin/thread.h"

// `mutex` guards every field. The congestion control thread never sends while holding it.
typedef struct vexlin_packet_stats_t {
  vexlin_mutex_t mutex;

  // Frame processor: units of finished frames since the last reset.
  uint64_t gen_received;
  uint64_t gen_lost;

  // Audio receiver: sequence numbers.
  bool seq_started;
  uint64_t seq_window;  // bit d: seq_last - d has arrived
  uint64_t seq_expected;  // numbers the window advanced over since the last reset

  // Congestion control.
  double loss;  // loss ratio of the last completed interval
  uint64_t last_tick_ms;
  uint64_t adaptive_update_ms;  // stream session: when it last wrote the adaptive inputs
  uint64_t reported_total;  // sums over the congestion packets sent
  uint64_t reported_lost;
  uint32_t frames_submitted;  // video receiver; zeroed by every congestion tick
  uint32_t max_loss_e4;  // highest interval loss x 10000; read and reset by the stream session
  double rtt_ms;  // stream session
  bool adaptive;  // stream session: raise the reported loss while congested
  bool cc_updated;  // a loss measurement was taken; read and cleared by the stream session
  uint64_t report_period_start_ms;  // stream session

  // Video receiver: the video report block, read and zeroed by the stream session.
  uint64_t last_submit_us;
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

  // Congestion control: adaptive levels.
  uint64_t last_eval_ms;
  uint64_t congestion_start_ms;  // start of the current congestion episode, 0 = none
  uint64_t last_level_change_ms;
  uint32_t level;  // 0, 5, 10, 15 or 20 (tenths of a percent)

  // Boost block: when the last boost was set (ms) and its level. Nothing sets a boost yet, so
  // both stay 0 and the stream session reports level 0.
  uint64_t boost_ms;
  uint8_t boost_level;

  // Audio receiver.
  uint16_t seq_last;
  uint64_t seq_received;  // distinct numbers received since the last reset
} vexlin_packet_stats_t;

VexlinErrorCode vexlin_packet_stats_init(vexlin_packet_stats_t *stats);
VexlinErrorCode vexlin_packet_stats_fini(vexlin_packet_stats_t *stats);
VexlinErrorCode vexlin_packet_stats_reset(vexlin_packet_stats_t *stats);
void vexlin_packet_stats_push_generation(vexlin_packet_stats_t *stats, uint64_t received, uint64_t lost);
void vexlin_packet_stats_push_seq(vexlin_packet_stats_t *stats, uint16_t seq_num);
// Units received and lost since the last reset; with reset, stores the interval's loss ratio and
// starts a new interval (the sequence window stays).
void vexlin_packet_stats_get(vexlin_packet_stats_t *stats, bool reset, uint64_t *received, uint64_t *lost);
double vexlin_packet_stats_loss(vexlin_packet_stats_t *stats);
