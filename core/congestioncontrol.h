// Congestion control: every 200 ms the thread "Vexlin Congestion Control" takes the packet
// statistics' counts, decides which loss to report (raised while the stream shows congestion,
// capped by the configured maximum) and sends a congestion packet on the stream transport.
#pragma once
#include <cstdint>

#include "vexlin/common.h"
#include "vexlin/log.h"
#include "vexlin/packetstats.h"
#include "streamsend.h"
#include "vexlin/thread.h"

#define VEXLIN_CONGESTION_CONTROL_INTERVAL_MS 200
#define VEXLIN_CONGESTION_EXTERNAL_LOSS_MAX 0.25

// The congestion record of one interval, as the congestion packet carries it.
typedef struct vexlin_congestion_record_t {
  uint16_t word_0;  // always 0
  uint16_t received;
  uint16_t lost;
} vexlin_congestion_record_t;

// `local_loss` is written by the thread only; `external_loss_mutex` guards the three external
// fields; the stop condition's mutex guards its flag. The thread takes the statistics mutex
// and the external-loss mutex one at a time, never both, and neither while sending.
typedef struct vexlin_congestion_control_t {
  vexlin_log_t *log;
  vexlin_stream_send_t send;  // the transport and its senders; fixed after start
  vexlin_packet_stats_t *stats;
  vexlin_thread_t thread;
  bool thread_started;
  uint64_t next_tick_ms;  // the thread's tick grid, counted from the start; thread only after start
  vexlin_bool_pred_cond_t stop_cond;
  double local_loss;  // the last measured ratio
  double packet_loss_max;  // <= 0: no limit
  vexlin_mutex_t external_loss_mutex;
  bool external_loss_enabled;  // set by the stream connection at initialisation
  double external_loss;
  uint64_t external_loss_expiry_us;  // 0: no expiry
} vexlin_congestion_control_t;

// Starts the thread. The external-loss mutex and flag are the stream connection's to set up
// (the mutex is touched only while the flag is set).
VexlinErrorCode vexlin_congestion_control_start(vexlin_congestion_control_t *control, vexlin_log_t *log,
                                                const vexlin_stream_send_t *send, vexlin_packet_stats_t *stats,
                                                double packet_loss_max);
VexlinErrorCode vexlin_congestion_control_stop(vexlin_congestion_control_t *control);
void vexlin_congestion_control_set_external_loss(vexlin_congestion_control_t *control, double loss,
                                                 uint64_t duration_ms);
// The congestion record for one interval: the measured loss, raised to the external hint
// (at most 0.25) and capped at `maximum` (when > 0), scaled to 16-bit counts. Returns the
// record's lost value; *reported_ratio (may be null) receives the reported ratio.
uint16_t vexlin_congestion_control_compute_packet(uint64_t received, uint64_t lost, double maximum, double external,
                                                  double *reported_ratio,
                                                  vexlin_congestion_record_t *record);
