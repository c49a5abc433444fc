// Packet statistics, the congestion record and the congestion control thread with its
// adaptive levels, on the test clock against a recording transport.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "fake_stream_send.h"
#include "platform/clock.h"
#include "congestioncontrol.h"
#include "vexlin/packetstats.h"

namespace {
uint64_t now_ms() { return vexlin_time_now_monotonic_us() / 1000; }

struct Counts {
  uint64_t received, lost;
};

Counts counts_of(vexlin_packet_stats_t *stats, bool reset) {
  Counts c{};
  vexlin_packet_stats_get(stats, reset, &c.received, &c.lost);
  return c;
}
}  // namespace

TEST(PacketStats, SequenceNumbers) {
  const struct {
    const char *name;
    std::vector<uint16_t> seqs;
    uint64_t received, lost;
  } cases[] = {
      {"wrap counts as newer", {65534, 65535, 0, 1}, 4, 0},
      {"jump of 100 resets the window", {10, 110}, 2, 99},
      {"repeat counted once", {5, 5, 6, 5}, 2, 0},
      {"late arrival inside the window", {1, 3, 2}, 3, 0},
      {"gap stays lost", {1, 4}, 2, 2},
      {"older than the window ignored", {100, 30}, 1, 0},
      {"older than the first number ignored", {100, 99}, 1, 0},
  };
  for (const auto &c : cases) {
    vexlin_packet_stats_t stats;
    ASSERT_EQ(vexlin_packet_stats_init(&stats), VEXLIN_ERR_SUCCESS);
    for (uint16_t s : c.seqs) vexlin_packet_stats_push_seq(&stats, s);
    const Counts got = counts_of(&stats, false);
    EXPECT_EQ(got.received, c.received) << c.name;
    EXPECT_EQ(got.lost, c.lost) << c.name;
    vexlin_packet_stats_fini(&stats);
  }
}

TEST(PacketStats, ResetStoresTheLossAndKeepsTheWindow) {
  vexlin_packet_stats_t stats;
  ASSERT_EQ(vexlin_packet_stats_init(&stats), VEXLIN_ERR_SUCCESS);
  vexlin_packet_stats_push_generation(&stats, 50, 10);
  for (uint16_t s : {1, 2, 4}) vexlin_packet_stats_push_seq(&stats, s);  // 3 is missing
  Counts got = counts_of(&stats, true);
  EXPECT_EQ(got.received, 53u);
  EXPECT_EQ(got.lost, 11u);
  EXPECT_DOUBLE_EQ(vexlin_packet_stats_loss(&stats), 11.0 / 64.0);

  // The next interval counts from the window's newest number; 3 arriving late is not counted
  // against it, and a duplicate of 4 is still recognised.
  vexlin_packet_stats_push_seq(&stats, 3);
  vexlin_packet_stats_push_seq(&stats, 4);
  vexlin_packet_stats_push_seq(&stats, 5);
  got = counts_of(&stats, true);
  EXPECT_EQ(got.received, 1u);
  EXPECT_EQ(got.lost, 0u);
  got = counts_of(&stats, true);
  EXPECT_EQ(got.received + got.lost, 0u);
  EXPECT_DOUBLE_EQ(vexlin_packet_stats_loss(&stats), 0.0);
  vexlin_packet_stats_fini(&stats);
}

TEST(CongestionRecord, ComputePacket) {
  constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();
  const struct {
    uint64_t received, lost;
    double maximum, external;
    uint16_t want_received, want_lost;
    double want_ratio;
  } cases[] = {
      {990, 10, 0.005, 0, 995, 5, 0.005},        // capped at the maximum
      {1000, 0, 0, 0.02, 980, 20, 0.02},         // raised to the hint
      {990, 10, 0.005, 0.02, 980, 20, 0.02},     // the hint wins over the cap
      {1000, 0, 0, 0.5, 750, 250, 0.25},         // the hint itself is capped
      {900, 100, 0.2, 0.01, 900, 100, 0.1},      // measured in range: unchanged
      {100000, 0, 0, 0, 65535, 0, 0},            // scaled into 16 bits
      {100000, 50000, 0, 0, 65535, 32767, 1.0 / 3},
      {kMax64, 1, 0, 0, 65535, 0, 1.0 / 1.8446744073709552e19},  // total saturates
      {0, 0, 0.005, 0.1, 0, 0, 0},               // no packets
  };
  for (const auto &c : cases) {
    vexlin_congestion_record_t record{0xffff, 0xffff, 0xffff};
    double ratio = -1;
    const uint16_t lost =
        vexlin_congestion_control_compute_packet(c.received, c.lost, c.maximum, c.external, &ratio, &record);
    EXPECT_EQ(record.word_0, 0);
    EXPECT_EQ(record.received, c.want_received) << c.received << "/" << c.lost;
    EXPECT_EQ(record.lost, c.want_lost) << c.received << "/" << c.lost;
    EXPECT_EQ(lost, c.want_lost);
    EXPECT_DOUBLE_EQ(ratio, c.want_ratio) << c.received << "/" << c.lost;
  }
  vexlin_congestion_record_t record{};
  EXPECT_EQ(vexlin_congestion_control_compute_packet(990, 10, 0, 0, nullptr, &record), 10);
}

namespace {
// The congestion control thread over a recording transport; the test clock drives its ticks,
// and each tick is awaited before the next interval's counts are pushed.
class CongestionControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::clock_set_manual(true);
    ASSERT_EQ(vexlin_packet_stats_init(&stats_), VEXLIN_ERR_SUCCESS);
    control_ = {};
    ASSERT_EQ(vexlin_mutex_init(&control_.external_loss_mutex, false), VEXLIN_ERR_SUCCESS);
  }
  void TearDown() override {
    if (started_) {
      EXPECT_EQ(vexlin_congestion_control_stop(&control_), VEXLIN_ERR_SUCCESS);
    }
    vexlin_mutex_fini(&control_.external_loss_mutex);
    vexlin_packet_stats_fini(&stats_);
    platform::clock_set_manual(false);
  }
  void start(double packet_loss_max) {
    const vexlin_stream_send_t send = fake_.send();
    ASSERT_EQ(vexlin_congestion_control_start(&control_, fake_.log(), &send, &stats_, packet_loss_max),
              VEXLIN_ERR_SUCCESS);
    started_ = true;
  }

  // The stream session's inputs and the receivers' counts for the coming interval.
  void interval(uint64_t received, uint64_t lost, uint32_t frames) {
    vexlin_mutex_lock(&stats_.mutex);
    stats_.adaptive = true;
    stats_.adaptive_update_ms = now_ms();
    stats_.frames_submitted = frames;
    vexlin_mutex_unlock(&stats_.mutex);
    vexlin_packet_stats_push_generation(&stats_, received, lost);
  }
  // Ends the interval and waits until its tick has taken the counts.
  bool tick() {
    platform::clock_advance_us(VEXLIN_CONGESTION_CONTROL_INTERVAL_MS * 1000);
    const uint64_t at = now_ms();
    for (int i = 0; i < 5000; i++) {
      vexlin_mutex_lock(&stats_.mutex);
      const bool done = stats_.last_tick_ms == at;
      vexlin_mutex_unlock(&stats_.mutex);
      if (done) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Ends an interval with packets and returns the congestion packet it sent.
  FakeStreamSend::Congestion sent() {
    const size_t n = fake_.congestion().size();
    EXPECT_TRUE(tick());
    EXPECT_TRUE(fake_.wait_congestion(n + 1));
    const auto all = fake_.congestion();
    return all.size() > n ? all[n] : FakeStreamSend::Congestion{0xffff, 0xffff};
  }
  uint32_t level() {
    vexlin_mutex_lock(&stats_.mutex);
    const uint32_t l = stats_.level;
    vexlin_mutex_unlock(&stats_.mutex);
    return l;
  }

  FakeStreamSend fake_;
  vexlin_packet_stats_t stats_;
  vexlin_congestion_control_t control_;
  bool started_ = false;
};

#define EXPECT_CONGESTION(packet, want_received, want_lost) \
  do {                                                      \
    const auto p_ = (packet);                               \
    EXPECT_EQ(p_.received, want_received);                  \
    EXPECT_EQ(p_.lost, want_lost);                          \
  } while (0)
}  // namespace

TEST_F(CongestionControlTest, IntervalWithoutPacketsSendsNothing) {
  fake_.fail_congestion(true);
  start(0);
  ASSERT_TRUE(tick());  // empty
  interval(90, 10, 0);
  EXPECT_CONGESTION(sent(), 90, 10);
  fake_.fail_congestion(false);
  interval(45, 5, 0);
  EXPECT_CONGESTION(sent(), 45, 5);
  ASSERT_TRUE(tick());  // empty again
  EXPECT_EQ(fake_.congestion().size(), 2u);

  // Only the packet that went out counts as reported.
  vexlin_mutex_lock(&stats_.mutex);
  EXPECT_EQ(stats_.reported_total, 50u);
  EXPECT_EQ(stats_.reported_lost, 5u);
  vexlin_mutex_unlock(&stats_.mutex);
}

TEST_F(CongestionControlTest, ReportedLossIsCappedAtTheMaximum) {
  start(0.005);
  interval(990, 10, 0);
  EXPECT_CONGESTION(sent(), 995, 5);
  EXPECT_DOUBLE_EQ(control_.local_loss, 0.01);
}

TEST_F(CongestionControlTest, HeavyLossAtLowFrameRateRaisesTheLevelAndItFallsBack) {
  start(0);
  interval(1000, 0, 3);  // 15 frames per second; the frame rate is known from the second tick on
  EXPECT_CONGESTION(sent(), 1000, 0);

  interval(940, 60, 3);  // 6% loss: level 10 at once
  EXPECT_CONGESTION(sent(), 940, 60);
  EXPECT_EQ(level(), 10u);
  vexlin_mutex_lock(&stats_.mutex);
  EXPECT_EQ(stats_.max_loss_e4, 600u);
  EXPECT_TRUE(stats_.cc_updated);
  const uint64_t raised_at = stats_.last_level_change_ms;
  vexlin_mutex_unlock(&stats_.mutex);

  // The loss stops: 1% is reported until the level has held for more than a second.
  int ticks_at_10 = 0;
  for (;;) {
    interval(1000, 0, 3);
    const auto p = sent();
    if (level() != 10) {
      EXPECT_CONGESTION(p, 995, 5);
      break;
    }
    EXPECT_CONGESTION(p, 990, 10);
    ASSERT_LT(++ticks_at_10, 20);
  }
  EXPECT_GT(now_ms() - raised_at, 999u);
  EXPECT_LE(now_ms() - raised_at, 999u + VEXLIN_CONGESTION_CONTROL_INTERVAL_MS);

  // Level 5 reports 0.5% for another second, then the measured loss.
  int ticks_at_5 = 0;
  for (;;) {
    interval(1000, 0, 3);
    const auto p = sent();
    if (level() == 0) {
      EXPECT_CONGESTION(p, 1000, 0);
      break;
    }
    EXPECT_CONGESTION(p, 995, 5);
    ASSERT_LT(++ticks_at_5, 20);
  }
  EXPECT_EQ(ticks_at_5, ticks_at_10);
}

TEST_F(CongestionControlTest, LastingCongestionClimbsToTheTopLevel) {
  start(0);
  interval(1000, 0, 3);
  sent();
  // 3% loss at 30 fps: no low-rate shortcut, the level grows with the episode's age.
  std::vector<uint32_t> levels;
  for (int i = 0; i < 32; i++) {
    interval(970, 30, 6);
    sent();
    levels.push_back(level());
  }
  // Episode ages 0, 200: none; 400 .. 1800: 5; 2000 .. 3800: 10; 4000 .. 5800: 15; 6000 on: 20.
  EXPECT_EQ(levels[0], 0u);
  EXPECT_EQ(levels[1], 0u);
  EXPECT_EQ(levels[2], 5u);
  EXPECT_EQ(levels[9], 5u);
  EXPECT_EQ(levels[10], 10u);
  EXPECT_EQ(levels[20], 15u);
  EXPECT_EQ(levels[30], 20u);
  // The loss then drops below 2%: the level is still reported as a floor above the measure.
  interval(995, 5, 6);
  EXPECT_CONGESTION(sent(), 980, 20);
}

TEST_F(CongestionControlTest, StaleAdaptiveInputsClearTheLevel) {
  start(0);
  interval(1000, 0, 3);
  sent();
  interval(940, 60, 3);
  const uint64_t updated = now_ms();
  sent();
  ASSERT_EQ(level(), 10u);
  // The loss goes on but the stream session stops writing its inputs: once they are more
  // than 2999 ms old the rules no longer apply.
  for (int i = 0;; i++) {
    ASSERT_LT(i, 20);
    vexlin_packet_stats_push_generation(&stats_, 940, 60);
    sent();
    if (level() == 0) break;
    EXPECT_LE(now_ms() - updated, 2999u);
  }
  EXPECT_GT(now_ms() - updated, 2999u);
  // Without the rules a clean interval reports its measure, not the last level.
  vexlin_packet_stats_push_generation(&stats_, 1000, 0);
  EXPECT_CONGESTION(sent(), 1000, 0);
}
