// Motion orientation tracker and the accelerometer's new zero.
#include <gtest/gtest.h>

#include <cmath>

#include "vexlin/orientation.h"

namespace {
vexlin_controller_state_t applied(const vexlin_orientation_tracker_t &t) {
  vexlin_controller_state_t s;
  vexlin_controller_state_set_idle(&s);
  s.orientation_w = 7;  // overwritten
  vexlin_orientation_tracker_apply_to_controller_state(&t, &s);
  return s;
}

float norm(const vexlin_orientation_t &q) { return std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w); }
}  // namespace

TEST(Orientation, StartStateAppliesAsIdentityAtRest) {
  vexlin_orientation_tracker_t t;
  vexlin_orientation_tracker_init(&t);
  vexlin_controller_state_t s = applied(t);
  EXPECT_EQ(s.orientation_x, 0.0f);
  EXPECT_EQ(s.orientation_y, 0.0f);
  EXPECT_EQ(s.orientation_z, 0.0f);
  EXPECT_EQ(s.orientation_w, 1.0f);
  EXPECT_EQ(s.accel_x, 0.0f);
  EXPECT_EQ(s.accel_y, 1.0f);
  EXPECT_EQ(s.accel_z, 0.0f);
  EXPECT_EQ(s.gyro_x, 0.0f);
}

TEST(Orientation, FirstSampleOnlyRecordsTheTimestamp) {
  vexlin_orientation_tracker_t t;
  vexlin_orientation_tracker_init(&t);
  vexlin_accel_new_zero_t zero;
  vexlin_accel_new_zero_set_inactive(&zero, false);
  const vexlin_orientation_t start = t.orientation;
  EXPECT_FALSE(vexlin_orientation_tracker_update(&t, 2.0f, 0, 0, 0, 1, 0, &zero, false, 1000));
  EXPECT_EQ(t.timestamp, 1000u);
  EXPECT_EQ(t.gyro_x, 2.0f);  // the reading is stored
  EXPECT_EQ(t.orientation.x, start.x);
  EXPECT_EQ(t.orientation.w, start.w);
  EXPECT_TRUE(vexlin_orientation_tracker_update(&t, 2.0f, 0, 0, 0, 1, 0, &zero, false, 11000));
  EXPECT_NE(t.orientation.x, start.x);
  EXPECT_NEAR(norm(t.orientation), 1.0f, 1e-5f);
}

TEST(Orientation, GainIsHighForTheFirst29Samples) {
  // The same step on two trackers differs only by gain; compare with direct filter steps.
  vexlin_orientation_tracker_t t;
  vexlin_orientation_tracker_init(&t);
  // Tilted reading so the correction is active.
  const float ax = 0.5f, ay = 0.8f, az = 0.1f;
  uint32_t ts = 0;
  for (int sample = 1; sample <= 31; sample++) {
    vexlin_orientation_t expect_high = t.orientation, expect_low = t.orientation;
    vexlin_orientation_update(&expect_high, 0, 0, 0, ax, ay, az, 20.0f, 0.004f);
    vexlin_orientation_update(&expect_low, 0, 0, 0, ax, ay, az, 0.05f, 0.004f);
    vexlin_orientation_tracker_update(&t, 0, 0, 0, ax, ay, az, nullptr, true, ts);
    ts += 4000;
    if (sample == 1) continue;
    ASSERT_TRUE(expect_high.x != expect_low.x || expect_high.w != expect_low.w) << "gains indistinct";
    const vexlin_orientation_t &want = sample <= 29 ? expect_high : expect_low;
    EXPECT_EQ(t.orientation.x, want.x) << "sample " << sample;
    EXPECT_EQ(t.orientation.y, want.y) << "sample " << sample;
    EXPECT_EQ(t.orientation.w, want.w) << "sample " << sample;
  }
}

TEST(Orientation, TimestampWrapGivesShortStep) {
  vexlin_orientation_tracker_t wrapped, plain;
  vexlin_orientation_tracker_init(&wrapped);
  vexlin_orientation_tracker_init(&plain);
  vexlin_orientation_tracker_update(&wrapped, 0, 0, 0, 0, 1, 0, nullptr, true, 4294967196u);
  vexlin_orientation_tracker_update(&wrapped, 5.0f, 0, 0, 0, 1, 0, nullptr, true, 100);
  vexlin_orientation_tracker_update(&plain, 0, 0, 0, 0, 1, 0, nullptr, true, 1000);
  vexlin_orientation_tracker_update(&plain, 5.0f, 0, 0, 0, 1, 0, nullptr, true, 1200);  // 200 µs
  EXPECT_EQ(wrapped.timestamp, 100u);
  EXPECT_EQ(wrapped.orientation.x, plain.orientation.x);
  EXPECT_EQ(wrapped.orientation.w, plain.orientation.w);
  EXPECT_NE(wrapped.orientation.x, 0.70710677f);
}

TEST(Orientation, ZeroAccelerometerSkipsCorrection) {
  vexlin_orientation_t q, reference;
  vexlin_orientation_init(&q);
  reference = q;
  // Gyro-only step: the same as a step whose accelerometer agrees with the orientation.
  EXPECT_FALSE(vexlin_orientation_update(&q, 1.0f, 0, 0, 0, 0, 0, 20.0f, 0.01f));
  EXPECT_TRUE(vexlin_orientation_update(&reference, 1.0f, 0, 0, 0, 1, 0, 20.0f, 0.01f));
  EXPECT_EQ(q.x, reference.x);
  EXPECT_EQ(q.w, reference.w);
}

TEST(Orientation, SmallChangeKeepsStoredComponent) {
  vexlin_orientation_t q;
  vexlin_orientation_init(&q);
  // 0.1 rad/s for 1 ms moves x and w by about 2.5e-5: both stay.
  vexlin_orientation_update(&q, 0.1f, 0, 0, 0, 1, 0, 0.05f, 0.001f);
  EXPECT_EQ(q.x, 0.70710677f);
  EXPECT_EQ(q.w, 0.70710677f);
  // 1 rad/s for 10 ms moves them by about 2.5e-3: both change.
  vexlin_orientation_update(&q, 1.0f, 0, 0, 0, 1, 0, 0.05f, 0.01f);
  EXPECT_NE(q.x, 0.70710677f);
  EXPECT_NE(q.w, 0.70710677f);
  EXPECT_EQ(q.y, 0.0f);
}

TEST(Orientation, NewZeroRecentresAccelerometer) {
  vexlin_accel_new_zero_t zero;
  vexlin_accel_new_zero_set_active(&zero, 0.2f, 0.9f, -0.1f, false);
  vexlin_orientation_tracker_t t;
  vexlin_orientation_tracker_init(&t);
  vexlin_orientation_tracker_update(&t, 0, 0, 0, 0.2f, 0.9f, -0.1f, &zero, false, 0);
  EXPECT_FLOAT_EQ(t.accel_x, 0.0f);
  EXPECT_FLOAT_EQ(t.accel_y, 1.0f);
  EXPECT_FLOAT_EQ(t.accel_z, 0.0f);
  // Skipping the offset keeps the raw reading.
  vexlin_orientation_tracker_update(&t, 0, 0, 0, 0.2f, 0.9f, -0.1f, &zero, true, 10);
  EXPECT_EQ(t.accel_y, 0.9f);

  vexlin_accel_new_zero_set_active(&zero, 0.2f, 0.9f, -0.1f, true);
  EXPECT_EQ(zero.y, 0.9f);
  vexlin_accel_new_zero_set_inactive(&zero, true);
  EXPECT_EQ(zero.y, 1.0f);
  vexlin_accel_new_zero_set_inactive(&zero, false);
  EXPECT_EQ(zero.y, 0.0f);
}
