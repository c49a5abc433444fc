// Congestion control. The thread "Vexlin Congestion Control" measures the loss of every
// 200 ms interval, runs the adaptive level rules and sends the congestion packet;
// vexlin_congestion_control_set_external_loss may be called from any thread.
#include "congestioncontrol.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vexlin/log.h"

namespace {
// Decides at each tick how much packet loss to report. congestion_tick reads the interval's
// counts, fetches the external hint, lets adaptive_tick raise that hint from the current level,
// and passes the result to vexlin_congestion_control_compute_packet, whose record goes to the
// transport. The level is kept in the statistics record and moves between 0 and 20 in steps of 5;
// a level of 20 asks for at least 2% reported loss. Start fills the control record before the
// thread exists, and stop joins the thread before it frees the condition.
constexpr uint64_t kFrameRateIntervalMinMs = 150;
constexpr uint64_t kFrameRateIntervalMaxMs = 499;
// Inputs and evaluations older than this are stale.
constexpr uint64_t kAdaptiveStaleMs = 2999;
constexpr uint64_t kLevelHoldMs = 999;
constexpr uint64_t kEpisodeMinMs = 250;
constexpr uint64_t kLevelStepMs = 2000;
constexpr uint64_t kLevelMaxAfterMs = 6000;
constexpr uint32_t kLevelStep = 5;
constexpr uint32_t kLevelLowFrameRate = 10;
constexpr uint32_t kLevelMax = 20;
constexpr double kLevelToLoss = 0.001;
constexpr double kHeavyLoss = 0.05;
constexpr double kCongestedLoss = 0.02;
constexpr double kMildLoss = 0.005;
constexpr double kHeavyLossFrameRate = 18.0;
constexpr double kMildLossFrameRate = 25.5;
constexpr double kMildLossRttMs = 140.0;
constexpr uint64_t kCountMax = 65535;

// Read with the stop condition's mutex held: the thread locks it before the wait that is given
// this predicate.
bool stop_pred(void *user) { return static_cast<vexlin_congestion_control_t *>(user)->stop_cond.pred; }

// A time ahead of now gives age 0; the plain unsigned subtraction would wrap to a huge age and
// look stale at once.
uint64_t age_ms(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

// The sum is made in doubles, so large counts cannot wrap, and an empty interval gives 0 instead
// of 0/0. For example, 95 received and 5 lost give 0.05.
double ratio_of(uint64_t received, uint64_t lost) {
  const double total = static_cast<double>(received) + static_cast<double>(lost);
  return total > 0 ? static_cast<double>(lost) / total : 0.0;
}

struct FrameRate {
  bool known = false;
  double fps = 0;
  // An unknown rate is never below a limit, so the rules that need a low frame rate stay off until
  // an interval could be measured.
  bool below(double limit) const { return known && fps < limit; }
};

// A congestion episode runs from the first congested interval until an uncongested one.
void start_episode(vexlin_packet_stats_t *stats, uint64_t now) {
  // A non-zero start time is also the mark of a running episode; evaluate_level ends the episode
  // by writing 0.
  stats->congestion_start_ms = now;
  stats->last_level_change_ms = now;
}

// Never lowers: a level of 10 set at once by heavy loss survives the 5 that the episode's age asks
// for a little later.
void raise_level(vexlin_packet_stats_t *stats, uint32_t level) { stats->level = std::max(stats->level, level); }

// One adaptive evaluation of an interval with loss ratio p, under the statistics mutex.
void evaluate_level(vexlin_packet_stats_t *stats, uint64_t now, double p, const FrameRate &rate) {
  const bool heavy_at_low_rate = p > kHeavyLoss && rate.below(kHeavyLossFrameRate);
  // The first congested interval only opens the episode, unless the loss is heavy at a low frame
  // rate. With 3% loss at 0, 200 and 400 ms, the first tick starts the episode, the second is
  // still under 250 ms, and the third raises the level to 5.
  if (p >= kCongestedLoss) {
    if (stats->congestion_start_ms == 0) {
      start_episode(stats, now);
      if (heavy_at_low_rate) raise_level(stats, kLevelLowFrameRate);
      return;
    }
    // Refreshed on every congested interval, even when the level stays the same, so the hold time
    // before a lowering counts from the last congested interval.
    stats->last_level_change_ms = now;
    const uint64_t t = age_ms(now, stats->congestion_start_ms);
    if (heavy_at_low_rate) raise_level(stats, kLevelLowFrameRate);
    if (t >= kEpisodeMinMs) {
      // The level follows the episode's age: 5 from 250 ms, 10 from 2000 ms, 15 from 4000 ms and
      // 20 from 6000 ms. At 4400 ms the integer division gives 2, so the level is 5 * 2 + 5 = 15.
      const uint32_t m = t >= kLevelMaxAfterMs ? kLevelMax : kLevelStep * static_cast<uint32_t>(t / kLevelStepMs) + kLevelStep;
      raise_level(stats, m);
    }
    return;
  }
  // Loss from 0.5% to just under 2% counts as congestion only together with a round trip above 140
  // ms and a known frame rate below 25.5. This branch asks for level 5 at most, however long the
  // episode lasts.
  if (p >= kMildLoss && stats->rtt_ms > kMildLossRttMs && rate.below(kMildLossFrameRate)) {
    if (stats->congestion_start_ms == 0) {
      start_episode(stats, now);
      return;
    }
    stats->last_level_change_ms = now;
    if (age_ms(now, stats->congestion_start_ms) >= kEpisodeMinMs) raise_level(stats, kLevelStep);
    return;
  }
  stats->congestion_start_ms = 0;
  // Lowering needs at least 1000 ms since the last change, so level 20 takes four such steps to
  // reach 0. The levels set here are multiples of 5, which keeps the unsigned subtraction from
  // going below 0.
  if (stats->level > 0 && age_ms(now, stats->last_level_change_ms) > kLevelHoldMs) {
    stats->level -= kLevelStep;
    stats->last_level_change_ms = now;
  }
}

// Under the statistics mutex: the frame rate, the adaptive rules, and the loss hint they add.
double adaptive_tick(vexlin_packet_stats_t *stats, uint64_t now, uint64_t received, uint64_t lost, double hint) {
  FrameRate rate;
  if (stats->last_tick_ms != 0 && now >= stats->last_tick_ms) {
    const uint64_t interval = now - stats->last_tick_ms;
    // Ticks that lie too close together or too far apart give no usable rate. Within the range, 6
    // frames over 200 ms give 30 frames per second.
    if (interval >= kFrameRateIntervalMinMs && interval <= kFrameRateIntervalMaxMs) {
      rate.known = true;
      rate.fps = stats->frames_submitted * 1000.0 / static_cast<double>(interval);
    }
  }
  stats->last_tick_ms = now;
  // Cleared even when no rate could be formed, so that the next tick counts only its own frames.
  stats->frames_submitted = 0;

  // With the rules switched off, or their input older than 2999 ms, all of their state returns to
  // 0 and a later start begins afresh. The external hint passes through unchanged.
  if (!stats->adaptive || age_ms(now, stats->adaptive_update_ms) > kAdaptiveStaleMs) {
    stats->last_eval_ms = 0;
    stats->congestion_start_ms = 0;
    stats->last_level_change_ms = 0;
    stats->level = 0;
    return hint;
  }
  // An interval without packets says nothing about loss, so it neither raises nor lowers the level
  // and does not end an episode.
  if (received == 0 && lost == 0) {
    if (stats->level > 0 && age_ms(now, stats->last_eval_ms) <= kAdaptiveStaleMs)
      hint = std::max(hint, stats->level * kLevelToLoss);
    return hint;
  }
  const double p = ratio_of(received, lost);
  // Stored in units of 0.0001 and rounded: a ratio of 0.0312 becomes 312. It is a running maximum
  // that nothing here lowers.
  stats->max_loss_e4 = std::max(stats->max_loss_e4, static_cast<uint32_t>(std::floor(10000.0 * p + 0.5)));
  stats->cc_updated = true;
  // A time equal to or before the last evaluation is skipped, which also keeps the subtraction
  // below from wrapping.
  if (stats->last_eval_ms == 0 || stats->last_eval_ms < now) {
    // After a long gap the old level no longer describes the stream. A last_eval_ms of 0 takes
    // this path too once the clock is past 2999 ms.
    if (now - stats->last_eval_ms > kAdaptiveStaleMs) {
      stats->level = 0;
      stats->congestion_start_ms = 0;
      stats->last_level_change_ms = 0;
    }
    stats->last_eval_ms = now;
    evaluate_level(stats, now, p, rate);
  }
  // The larger value wins, the two are not added: level 10 stands for 0.01, so a hint of 0.004
  // becomes 0.01 and a hint of 0.03 stays.
  if (stats->level > 0 && age_ms(now, stats->last_eval_ms) <= kAdaptiveStaleMs)
    hint = std::max(hint, stats->level * kLevelToLoss);
  return hint;
}

// The external hint, when one is set and its mutex is free; expired hints are cleared.
double external_hint(vexlin_congestion_control_t *control, uint64_t now_us) {
  if (!control->external_loss_enabled) return 0.0;
  // The tick does not wait for a thread that is setting the hint. If the mutex is taken, this
  // interval goes without the external hint and the next tick tries again.
  if (vexlin_mutex_trylock(&control->external_loss_mutex) != VEXLIN_ERR_SUCCESS) return 0.0;
  const bool expired = control->external_loss_expiry_us != 0 && now_us >= control->external_loss_expiry_us;
  if (control->external_loss <= 0 || expired) {
    control->external_loss = 0;
    control->external_loss_expiry_us = 0;
  }
  const double hint = control->external_loss;
  vexlin_mutex_unlock(&control->external_loss_mutex);
  return hint;
}

// One 200 ms interval: measure, decide, send.
void congestion_tick(vexlin_congestion_control_t *control) {
  vexlin_packet_stats_t *stats = control->stats;
  uint64_t received = 0, lost = 0;
  // These counts feed the adaptive rules, the measured ratio and the packet alike, so all three
  // judge the same interval.
  vexlin_packet_stats_get(stats, true, &received, &lost);
  double hint = external_hint(control, vexlin_time_now_monotonic_us());

  vexlin_mutex_lock(&stats->mutex);
  hint = adaptive_tick(stats, vexlin_time_now_monotonic_ms(), received, lost, hint);
  vexlin_mutex_unlock(&stats->mutex);

  const double measured = ratio_of(received, lost);
  if (control->packet_loss_max > 0 && measured > control->packet_loss_max)
    VEXLIN_LOGD(control->log, "Clamping reported packet loss: measured=%.1f%% reported_max=%.1f%%",
                measured * 100.0, control->packet_loss_max * 100.0);
  control->local_loss = measured;

  vexlin_congestion_record_t packet;
  double reported = 0;
  vexlin_congestion_control_compute_packet(received, lost, control->packet_loss_max, hint, &reported, &packet);
  // With nothing received and nothing lost no packet is sent, whatever the hint says; local_loss
  // has been set to 0 by then.
  if (received == 0 && lost == 0) return;
  VEXLIN_LOGV(control->log, "quality_congestion local=%.4f external=%.4f reported=%.4f", measured, hint,
              reported);
  VEXLIN_LOGV(control->log, "Sending Congestion Control Packet, received: %u, lost: %u",
              static_cast<unsigned>(packet.received), static_cast<unsigned>(packet.lost));
  // The reported totals below grow only after a successful send, and by the values in the packet,
  // which may be raised, capped or scaled against the measured counts.
  if (control->send.congestion(control->send.transport, packet.received, packet.lost) != VEXLIN_ERR_SUCCESS) return;
  vexlin_mutex_lock(&stats->mutex);
  stats->reported_total += uint64_t{packet.received} + packet.lost;
  stats->reported_lost += packet.lost;
  vexlin_mutex_unlock(&stats->mutex);
}

void *congestion_control_thread_func(void *user) {
  vexlin_thread_set_affinity(VEXLIN_THREAD_KIND_CONGESTION);
  auto *control = static_cast<vexlin_congestion_control_t *>(user);
  // Ticks keep a fixed 200 ms grid; after a stall past the next tick the grid restarts instead
  // of catching up with a burst of ticks over intervals too short to measure.
  uint64_t &next_tick = control->next_tick_ms;
  for (;;) {
    if (vexlin_bool_pred_cond_lock(&control->stop_cond) != VEXLIN_ERR_SUCCESS) break;
    // A timeout is the normal outcome and means that the tick is due; the flag is read again
    // below, still under the mutex, to tell a stop from it.
    VexlinErrorCode err =
        vexlin_cond_wait_until_pred(&control->stop_cond.cond, &control->stop_cond.mutex, next_tick, stop_pred, control);
    const bool stop = control->stop_cond.pred;
    // Released before the tick, so that a stop request can set its flag while the tick is sending.
    vexlin_bool_pred_cond_unlock(&control->stop_cond);
    if (stop || (err != VEXLIN_ERR_SUCCESS && err != VEXLIN_ERR_TIMEOUT)) break;
    congestion_tick(control);
    next_tick += VEXLIN_CONGESTION_CONTROL_INTERVAL_MS;
    const uint64_t now = vexlin_time_now_monotonic_ms();
    // A tick due at 1000 and finished at 1010 leaves the next one at 1200; finished at 1250, it
    // moves the next one to 1450.
    if (now > next_tick) next_tick = now + VEXLIN_CONGESTION_CONTROL_INTERVAL_MS;
  }
  return nullptr;
}
}  // namespace

VexlinErrorCode vexlin_congestion_control_start(vexlin_congestion_control_t *control, vexlin_log_t *log,
                                                const vexlin_stream_send_t *send, vexlin_packet_stats_t *stats,
                                                double packet_loss_max) {
  control->log = log;
  control->send = *send;
  control->stats = stats;
  control->packet_loss_max = packet_loss_max;
  control->local_loss = 0;
  control->thread_started = false;
  // Set before the thread is created, because the thread uses it without a lock. The first tick
  // comes one full interval after the start.
  control->next_tick_ms = vexlin_time_now_monotonic_ms() + VEXLIN_CONGESTION_CONTROL_INTERVAL_MS;
  VexlinErrorCode err = vexlin_bool_pred_cond_init(&control->stop_cond);
  if (err != VEXLIN_ERR_SUCCESS) return err;
  err = vexlin_thread_create(&control->thread, congestion_control_thread_func, control);
  if (err != VEXLIN_ERR_SUCCESS) {
    vexlin_bool_pred_cond_fini(&control->stop_cond);
    return err;
  }
  control->thread_started = true;
  vexlin_thread_set_name(&control->thread, "Vexlin Congestion Control");
  return VEXLIN_ERR_SUCCESS;
}

VexlinErrorCode vexlin_congestion_control_stop(vexlin_congestion_control_t *control) {
  // The order matters: set the flag, join, then free the condition, which the thread still locks
  // until it has ended. A failing step does not skip the later ones, and the first error is
  // returned.
  VexlinErrorCode err = vexlin_bool_pred_cond_signal(&control->stop_cond);
  VexlinErrorCode join_err = vexlin_thread_join(&control->thread, nullptr);
  if (err == VEXLIN_ERR_SUCCESS) err = join_err;
  control->thread_started = false;
  control->thread = vexlin_thread_t{};
  VexlinErrorCode fini_err = vexlin_bool_pred_cond_fini(&control->stop_cond);
  if (err == VEXLIN_ERR_SUCCESS) err = fini_err;
  return err;
}

void vexlin_congestion_control_set_external_loss(vexlin_congestion_control_t *control, double loss,
                                                 uint64_t duration_ms) {
  if (!control || !control->external_loss_enabled) return;
  if (vexlin_mutex_lock(&control->external_loss_mutex) != VEXLIN_ERR_SUCCESS) return;
  if (loss > 0) {
    control->external_loss = std::min(loss, VEXLIN_CONGESTION_EXTERNAL_LOSS_MAX);
    // The expiry is in microseconds: 500 ms ends 500000 µs from now. A new call replaces both the
    // previous hint and its expiry.
    control->external_loss_expiry_us = duration_ms ? vexlin_time_now_monotonic_us() + duration_ms * 1000 : 0;
  } else {
    control->external_loss = 0;
    control->external_loss_expiry_us = 0;
  }
  vexlin_mutex_unlock(&control->external_loss_mutex);
}

uint16_t vexlin_congestion_control_compute_packet(uint64_t received, uint64_t lost, double maximum, double external,
                                                  double *reported_ratio,
                                                  vexlin_congestion_record_t *packet) {
  packet->word_0 = 0;
  const double hint = external > 0 ? std::min(external, VEXLIN_CONGESTION_EXTERNAL_LOSS_MAX) : 0.0;
  // Saturates instead of wrapping, since a wrapped sum could pass for an empty or tiny interval.
  const uint64_t total =
      lost > std::numeric_limits<uint64_t>::max() - received ? std::numeric_limits<uint64_t>::max() : received + lost;
  if (total == 0) {
    packet->received = packet->lost = 0;
    if (reported_ratio) *reported_ratio = 0;
    return 0;
  }
  const double measured = static_cast<double>(lost) / static_cast<double>(total);
  // The maximum limits only the measured part; the hint is applied afterwards and may exceed it.
  // With a maximum of 0.05 and a measured 0.10, no hint gives 0.05 and a hint of 0.08 gives 0.08.
  const double target = maximum > 0 ? std::max(hint, std::min(maximum, measured)) : std::max(hint, measured);
  if (reported_ratio) *reported_ratio = target;
  if (target != measured) {
    // The total is kept and split anew: 90 received and 10 lost with a target of 0.05 become 95
    // and 5.
    const double want = std::floor(target * static_cast<double>(total) + 0.5);
    lost = want >= static_cast<double>(total) ? total : static_cast<uint64_t>(want);
    received = total - lost;
  }
  const uint64_t larger = std::max(received, lost);
  if (larger > kCountMax) {
    // Both counts shrink by the same factor, which keeps the ratio: 131070 received and 1000 lost
    // become 65535 and 500. The 128-bit product cannot overflow for 64-bit counts.
    received = static_cast<uint64_t>(static_cast<unsigned __int128>(received) * kCountMax / larger);
    lost = static_cast<uint64_t>(static_cast<unsigned __int128>(lost) * kCountMax / larger);
  }
  packet->received = static_cast<uint16_t>(std::min(received, kCountMax));
  packet->lost = static_cast<uint16_t>(std::min(lost, kCountMax));
  return packet->lost;
}
