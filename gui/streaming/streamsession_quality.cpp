// The stream session's quality tick, once a second in sessions with the gateway flag: rates of
// the last second, the per-PC quality learning, the core congestion control's inputs and the
// gateway reports. GUI thread.
#include <QGuiApplication>
#include <QSettings>

#include <cmath>
#include <cstddef>
#include <optional>

#include "settings/productdevicequalitycap.h"
#include "qualityreports.h"
#include "streamsession.h"

namespace {

constexpr int64_t kGapMs = 3000;
// This limit and the next two lie one below a round number and are passed only by a greater value,
// so judging starts at 10000 ms, a downgrade needs 8000 ms and a confirmation 60000 ms.
constexpr int64_t kWarmUpMs = 9999;
constexpr int64_t kBadMs = 7999;
constexpr int64_t kStableMs = 59999;
constexpr uint64_t kBoostWindowMs = 2999;
constexpr double kRttMaxMs = 5000;
constexpr uint64_t kSnapshotMinMs = 250;
constexpr uint64_t kSnapshotMaxMs = 3000;

// A lower number is a sharper picture: 1080 gives 0, 720 gives 1, 540 gives 2. QualityLearn also
// uses the tier as an index into the sharpness ladder, so the two orders must agree.
int TierOfHeight(int height) { return height > 899 ? 0 : height >= 630 ? 1 : 2; }

uint64_t NowMs() { return vexlin_time_now_monotonic_us() / 1000; }

}  // namespace

void StreamSession::RecordLocalDecoded(int height) {
  last_decoded_height_.store(height);
  decoded_frames_.fetch_add(1);
}

// The console's round-trip time when its last quality message carried a usable one, else the
// connection test's, else -1.
double StreamSession::QualityRtt() {
  // Zeroed first, so has_rtt is false if the call fills in nothing.
  vexlin_stream_quality_snapshot_t q{};
  vexlin_session_get_quality(session_, &q);
  if (q.has_rtt && q.rtt >= 1 && q.rtt <= kRttMaxMs) return q.rtt;
  const uint64_t rtt_us = vexlin_session_rtt_us(session_);
  const double test_ms = static_cast<double>(rtt_us) / 1000.0;
  if (rtt_us != 0 && test_ms <= kRttMaxMs) return test_ms;
  return -1;
}

// Turns the counters into rates, then learns from them, then reports them. Learning and reports
// get the same figures; only the round-trip time is read again later.
void StreamSession::QualityTick() {
  // The counters are emptied before the connection check, so frames from before the connection do
  // not leak into the first measured second. exchange reads and clears in one step and loses no
  // count added by another thread.
  const uint64_t bytes = video_bytes_received_.exchange(0);
  const uint64_t frames = video_frames_received_.exchange(0);
  const uint64_t decoded = decoded_frames_.exchange(0);
  const uint64_t presented = presented_frames_.exchange(0);
  if (!connected_.load()) {
    quality_.tier = -1;
    quality_.last_tick_ms = 0;
    return;
  }
  const int64_t now = static_cast<int64_t>(NowMs());
  // Without a usable earlier tick this one only sets the starting point. It also keeps dt above
  // zero for the divisions below. After a gap of more than three seconds the tier is forgotten,
  // and learning starts over.
  if (quality_.last_tick_ms == 0 || quality_.last_tick_ms >= now || now - quality_.last_tick_ms > kGapMs) {
    if (quality_.last_tick_ms != 0 && now - quality_.last_tick_ms > kGapMs) quality_.tier = -1;
    quality_.last_tick_ms = now;
    return;
  }
  const int64_t dt = now - quality_.last_tick_ms;
  const double r = static_cast<double>(frames) * 1000.0 / static_cast<double>(dt);
  const double d = static_cast<double>(decoded) * 1000.0 / static_cast<double>(dt);
  const double p = static_cast<double>(presented) * 1000.0 / static_cast<double>(dt);
  // Bits per millisecond are kilobits per second: 1250000 bytes in 1000 ms give 10000.
  const double kbps = static_cast<double>(bytes) * 8.0 / static_cast<double>(dt);
  const double loss_percent = 100.0 * average_packet_loss_;
  const bool active = QGuiApplication::applicationState() == Qt::ApplicationActive;

  QualityLearn(now, dt, r, d, p, loss_percent, active);
  QualityReports(r, d, p, kbps, loss_percent, QualityRtt(), active);

  // Read again because a core thread can end the connection during the tick. In that case the
  // starting point is cleared, and the next connected tick sets a new one.
  if (connected_.load()) {
    if (now - quality_.last_tick_ms > kGapMs) quality_.tier = -1;
    quality_.last_tick_ms = now;
  } else {
    quality_.tier = -1;
    quality_.last_tick_ms = 0;
  }
}

// Watches whether this PC keeps up with the picture size it is decoding, and lowers or confirms
// its stored cap. Time counts only while the tier stays the same; one tick that does not take part
// resets the tier and with it the warm-up.
void StreamSession::QualityLearn(int64_t now, int64_t dt, double r, double d, double p, double loss_percent,
                                 bool active) {
  const int height = last_decoded_height_.load();
  // Only clear conditions teach anything: the window is active, the height is known, loss is below
  // 1 percent and the received rate is near 30 or 60. Rates strictly between 35 and 50 fit neither
  // and are left out.
  const bool takes_part = !quality_.fingerprint.isEmpty() && active &&
                          (height == 540 || height == 720 || height == 1080) && loss_percent >= 0 &&
                          loss_percent < 1 && r >= 25 && r <= 65 && !(r > 35 && r < 50);
  if (!takes_part) {
    quality_.tier = -1;
    return;
  }
  const int tier = TierOfHeight(height);
  if (tier != quality_.tier) {
    quality_.tier = tier;
    quality_.tier_start_ms = now;
    quality_.bad_ms = 0;
    quality_.stable_ms = 0;
    return;
  }
  if (now - quality_.tier_start_ms <= kWarmUpMs) return;
  // At 60 received frames, fewer than 54 decoded is bad, and so is presenting less than nine
  // tenths of the decoded ones. Stable time needs at least 57 presented. With 60 decoded and 55
  // presented the tick is neither, and both sums go back to zero.
  if (0.9 * r > d || 0.9 * d > p) {
    quality_.bad_ms += dt;
    quality_.stable_ms = 0;
  } else {
    quality_.bad_ms = 0;
    quality_.stable_ms = p >= 0.95 * r ? quality_.stable_ms + dt : 0;
  }
  // One bit per tier, so a tier is downgraded or confirmed once. After a downgrade the tier is not
  // judged again while the bit stays set.
  const unsigned bit = 1u << tier;
  if (quality_.downgraded & bit) return;
  const bool downgrade = quality_.bad_ms > kBadMs;
  const bool confirm = !downgrade && quality_.stable_ms > kStableMs && !(quality_.confirmed & bit);
  if (!downgrade && !confirm) return;

  QSettings store;
  const qint64 now_ms = ProductQualityNowMs();
  ProductDeviceQualityCap cap = loadProductDeviceQualityCap(store, quality_.fingerprint, now_ms);
  const int cap_step = ProductLadderIndex(cap.height);
  if (downgrade) {
    // A downgrade at 1080 aims at step 1, a lower height at step 2. The larger of target and
    // present step wins, so a cap already at step 2 is not loosened by trouble at 1080.
    const int target = height >= 900 ? 1 : 2;
    const ProductQualityStep step = kProductSharpnessLadder[static_cast<size_t>(std::max(cap_step, target))];
    saveProductDeviceQualityCap(store, {step.height, step.fps, quality_.fingerprint, now_ms, 0});
    quality_.downgraded |= bit;
  } else {
    const int tier_step = tier;
    // Confirming a tier sharper than the cap raises the cap to it, at 30 fps: tier 0 with the cap
    // at step 1, for instance. Confirming the cap's own tier only counts one more stable session.
    // With a tier below the cap, the cap is saved as loaded.
    if ((tier_step == 0 && cap_step != 0) || (tier_step == 1 && cap_step == 2)) {
      cap = {kProductSharpnessLadder[static_cast<size_t>(tier_step)].height, 30, quality_.fingerprint, now_ms, 0};
    } else if (tier_step == cap_step) {
      cap.stable_sessions += 1;
    }
    const QString prefix = productCapPrefix(quality_.fingerprint);
    store.setValue(prefix + QStringLiteral("last_stable_v2"), tier_step);
    store.setValue(prefix + QStringLiteral("confirmed_ms"), static_cast<qint64>(now_ms));
    saveProductDeviceQualityCap(store, cap);
    quality_.confirmed |= bit;
  }
  emit ProductQualityChanged();
}

void StreamSession::QualityReports(double r, double d, double p, double kbps, double loss_percent, double rtt,
                                   bool active) {
  quality_.seq += 1;
  // The number goes up even when reports are off. Zero is skipped, so no report carries it.
  if (!gateway_frames_ || quality_.seq == 0) return;
  const vexlin_connect_video_profile_t &profile = quality_.profile;
  // The first matching test wins, so quality mode 2 at height 540 gives 1 and not 4. Only 0 turns
  // on the adaptive inputs below.
  uint8_t state = 0;
  if (quality_.quality_mode == 2) {
    state = 1;
  } else if (!gen5_) {
    state = 2;
  } else if (profile.max_fps != 30) {
    state = 3;
  } else if (profile.height <= 540) {
    state = 4;
  } else if (!adaptive_stream_) {
    state = 5;
  }

  vexlin_packet_stats_t *ps = vexlin_session_packet_stats(session_);
  uint32_t words[kVideoWords];
  std::optional<uint32_t> max_loss, ratio;
  uint8_t boost = 0;
  uint64_t previous_report_ms = 0;
  const uint64_t now_ms = NowMs();
  // The reading and the reset happen under one lock, so nothing counted between them is lost. The
  // reports are built and sent after the unlock, which keeps the lock short.
  vexlin_mutex_lock(&ps->mutex);
  ps->adaptive = state == 0;
  ps->rtt_ms = rtt;
  ps->adaptive_update_ms = now_ms;
  // A boost is reported only in state 0 and for up to 2999 ms after it was set; otherwise it is
  // cleared.
  if (state == 0 && ps->boost_ms != 0 && now_ms - ps->boost_ms <= kBoostWindowMs) {
    boost = ps->boost_level;
  } else {
    ps->boost_ms = 0;
    ps->boost_level = 0;
  }
  previous_report_ms = ps->report_period_start_ms;
  ps->report_period_start_ms = now_ms;
  uint32_t *block = &ps->report_frames_submitted;
  static_assert(offsetof(vexlin_packet_stats_t, submit_gap_max_us) ==
                    offsetof(vexlin_packet_stats_t, report_frames_submitted) + 14 * sizeof(uint32_t),
                "the fifteen video words lie in a row");
  // Walks the neighbouring fields as an array, so their order in the struct is the order of the
  // words in the report. Words 5 and 11 keep their values from one report to the next; the others
  // start again at zero.
  for (int w = 0; w < kVideoWords; ++w) {
    words[w] = block[w];
    if (w != 5 && w != 11) block[w] = 0;
  }
  if (state == 0 && ps->cc_updated) max_loss = ps->max_loss_e4;
  if (ps->reported_total != 0) {
    // Lost per ten thousand, rounded to the nearest: 3 of 200 gives 150. With nothing reported the
    // ratio stays empty, which is not the same as a ratio of 0.
    ratio = static_cast<uint32_t>(static_cast<double>(ps->reported_lost) / static_cast<double>(ps->reported_total) * 10000.0 + 0.5);
  }
  ps->cc_updated = false;
  ps->max_loss_e4 = 0;
  ps->reported_total = 0;
  ps->reported_lost = 0;
  vexlin_mutex_unlock(&ps->mutex);

  auto send = [this](const QByteArray &report) {
    // A sink that is set takes the reports in place of the core session.
    if (report_sink_) {
      report_sink_(report);
      return;
    }
    vexlin_session_send_raw(session_, reinterpret_cast<const uint8_t *>(report.constData()),
                            static_cast<size_t>(report.size()));
  };
  const int height = last_decoded_height_.load();
  send(BuildQP02({quality_.seq, static_cast<uint16_t>(profile.height), static_cast<uint16_t>(profile.max_fps),
                  profile.bitrate, quality_.quality_mode, static_cast<uint16_t>(height), boost}));
  send(BuildQD01(quality_.seq, state, max_loss, ratio));
  // Zero means that no period was open before this report, so there is no interval to give the
  // words a meaning. Later, an interval outside 250 to 3000 ms is not sent either, although its
  // words have already been reset.
  if (previous_report_ms != 0) {
    const uint64_t interval = now_ms - previous_report_ms;
    if (interval >= kSnapshotMinMs && interval <= kSnapshotMaxMs) send(BuildQV01(quality_.seq, interval, words, !active));
  }
  const double rtt_now = QualityRtt();
  std::optional<double> rtt_opt;
  // QualityRtt answers -1 when it knows no time; the report then gets an empty value and not a
  // negative one.
  if (rtt_now >= 0) rtt_opt = rtt_now;
  send(BuildQOS(quality_.seq, {d, p, kbps, loss_percent, r}, rtt_opt));
}
