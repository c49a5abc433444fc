// Motion orientation with the gradient-descent (Madgwick) filter in its gyroscope and
// accelerometer form. Runs on the thread of the tracker's owner.
#include "vexlin/orientation.h"

#include <cmath>

namespace {
// The float value sets the start orientation; the double one below keeps the final rotation's
// arithmetic precise until its result is cast.
constexpr float kHalfSqrt2f = 0.70710677f;
constexpr double kHalfSqrt2 = 0.7071067811865476;
// A change of a component smaller than this is sensor noise and is not stored.
constexpr float kMinComponentChange = 3.5e-4f;
// This is compared with the squared length, so it stands for a gradient length of 0.001. Below
// that the direction is mostly rounding error, and a zero gradient could not be normalized at all.
constexpr float kGradientMinSquared = 1e-6f;
// The filter converges fast over the first samples, then follows the gyro.
constexpr uint64_t kWarmupSamples = 29;
constexpr float kBetaWarmup = 20.0f;
constexpr float kBeta = 0.05f;

float inv_sqrt(float x) { return static_cast<float>(1.0 / std::sqrt(static_cast<double>(x))); }

// With 0.5 stored, 0.5003 is dropped and 0.5004 is kept. Each component is decided alone, so the
// stored quaternion can be slightly off unit length until the next update normalizes its working
// copy.
void store_if_moved(float *stored, float value) {
  if (std::fabs(value - *stored) >= kMinComponentChange) *stored = value;
}
}  // namespace

// This is a quarter turn about x. For it the filter expects gravity along +y, so a resting reading
// of (0, 1, 0) gives a zero gradient and leaves the orientation where it is.
void vexlin_orientation_init(vexlin_orientation_t *orientation) {
  orientation->x = kHalfSqrt2f;
  orientation->y = 0.0f;
  orientation->z = 0.0f;
  orientation->w = kHalfSqrt2f;
}

// One filter step: integrate the gyro rates, pull the result towards the measured gravity by beta,
// normalize, and store what moved. The rates must be in radians per second and the step in
// seconds. The result tells whether the accelerometer took part, not whether the orientation
// changed.
bool vexlin_orientation_update(vexlin_orientation_t *orientation, float gx, float gy, float gz, float ax,
                               float ay, float az, float beta, float time_step_sec) {
  float q0 = orientation->w, q1 = orientation->x, q2 = orientation->y, q3 = orientation->z;

  // Rate of change from the gyroscope.
  float qdot0 = 0.5f * (-q1 * gx - q2 * gy - q3 * gz);
  // The factor 0.5 is there because a quaternion holds half the rotation angle: from the identity,
  // 1 rad/s about x changes q1 by 0.5 per second.
  float qdot1 = 0.5f * (q0 * gx + q2 * gz - q3 * gy);
  float qdot2 = 0.5f * (q0 * gy - q1 * gz + q3 * gx);
  float qdot3 = 0.5f * (q0 * gz + q1 * gy - q2 * gx);

  // An all-zero reading has no direction and would divide by zero in the normalization, so such a
  // sample is integrated from the gyro alone.
  const bool have_accel = !(ax == 0.0f && ay == 0.0f && az == 0.0f);
  if (have_accel) {
    // Only the direction of the acceleration matters from here on, so its unit cancels out.
    const float norm = inv_sqrt(ax * ax + ay * ay + az * az);
    ax *= norm;
    ay *= norm;
    az *= norm;

    const float _2q0 = 2.0f * q0, _2q1 = 2.0f * q1, _2q2 = 2.0f * q2, _2q3 = 2.0f * q3;
    const float _4q0 = 4.0f * q0, _4q1 = 4.0f * q1, _4q2 = 4.0f * q2;
    const float _8q1 = 8.0f * q1, _8q2 = 8.0f * q2;
    const float q0q0 = q0 * q0, q1q1 = q1 * q1, q2q2 = q2 * q2, q3q3 = q3 * q3;

    // Gradient of the objective function: gravity seen along the accelerometer.
    float s0 = _4q0 * q2q2 + _2q2 * ax + _4q0 * q1q1 - _2q1 * ay;
    float s1 = _4q1 * q3q3 - _2q3 * ax + 4.0f * q0q0 * q1 - _2q0 * ay - _4q1 + _8q1 * q1q1 + _8q1 * q2q2 +
               _4q1 * az;
    float s2 = 4.0f * q0q0 * q2 + _2q0 * ax + _4q2 * q3q3 - _2q3 * ay - _4q2 + _8q2 * q1q1 + _8q2 * q2q2 +
               _4q2 * az;
    float s3 = 4.0f * q1q1 * q3 - _2q1 * ax + 4.0f * q2q2 * q3 - _2q2 * ay;

    // The gradient is scaled to length 1, so beta alone sets how strongly the accelerometer
    // corrects the gyro, however large the error is.
    const float s_squared = s0 * s0 + s1 * s1 + s2 * s2 + s3 * s3;
    if (s_squared > kGradientMinSquared) {
      const float s_norm = inv_sqrt(s_squared);
      s0 *= s_norm;
      s1 *= s_norm;
      s2 *= s_norm;
      s3 *= s_norm;
      qdot0 -= beta * s0;
      qdot1 -= beta * s1;
      qdot2 -= beta * s2;
      qdot3 -= beta * s3;
    }
  }

  q0 += qdot0 * time_step_sec;
  q1 += qdot1 * time_step_sec;
  q2 += qdot2 * time_step_sec;
  q3 += qdot3 * time_step_sec;
  // Adding the step moves the quaternion off unit length; without this it would stop being a pure
  // rotation and the error would grow with each sample.
  const float q_norm = inv_sqrt(q0 * q0 + q1 * q1 + q2 * q2 + q3 * q3);
  q0 *= q_norm;
  q1 *= q_norm;
  q2 *= q_norm;
  q3 *= q_norm;

  store_if_moved(&orientation->w, q0);
  store_if_moved(&orientation->x, q1);
  store_if_moved(&orientation->y, q2);
  store_if_moved(&orientation->z, q3);
  return have_accel;
}

// The acceleration starts as 1 on y, which is what the start orientation expects at rest, so a
// state filled in before the first sample is consistent.
void vexlin_orientation_tracker_init(vexlin_orientation_tracker_t *tracker) {
  tracker->gyro_x = tracker->gyro_y = tracker->gyro_z = 0.0f;
  tracker->accel_x = 0.0f;
  tracker->accel_y = 1.0f;
  tracker->accel_z = 0.0f;
  vexlin_orientation_init(&tracker->orientation);
  tracker->timestamp = 0;
  tracker->sample_count = 0;
}

bool vexlin_orientation_tracker_update(vexlin_orientation_tracker_t *tracker, float gyro_x, float gyro_y,
                                       float gyro_z, float accel_x, float accel_y, float accel_z,
                                       const vexlin_accel_new_zero_t *accel_new_zero, bool accel_zero_skip,
                                       uint32_t timestamp_us) {
  tracker->gyro_x = gyro_x;
  tracker->gyro_y = gyro_y;
  tracker->gyro_z = gyro_z;
  // The correction is applied before the values are stored, so the filter and the controller state
  // both see the corrected acceleration. The gyro rates pass through unchanged.
  if (!accel_zero_skip && accel_new_zero) {
    accel_x -= accel_new_zero->x;
    accel_y -= accel_new_zero->y;
    accel_z -= accel_new_zero->z;
  }
  tracker->accel_x = accel_x;
  tracker->accel_y = accel_y;
  tracker->accel_z = accel_z;

  tracker->sample_count++;
  // The first sample has no earlier timestamp to measure a step from. Its sensor values are
  // already stored, but the orientation stays at its start value.
  if (tracker->sample_count == 1) {
    tracker->timestamp = timestamp_us;
    return false;
  }
  // Unsigned difference: a smaller timestamp is the 32-bit counter wrapping around.
  const uint32_t delta_us = timestamp_us - tracker->timestamp;
  tracker->timestamp = timestamp_us;
  // Across a wrap, 0x00000100 after 0xFFFFFF00 gives 0x200, which is 512 microseconds or 0.000512
  // s.
  const float time_step_sec = static_cast<float>(delta_us) / 1000000.0f;
  // Since the first sample never reaches this line, samples 2 to 29 use the strong correction and
  // sample 30 onwards the weak one.
  const float beta = tracker->sample_count <= kWarmupSamples ? kBetaWarmup : kBeta;
  return vexlin_orientation_update(&tracker->orientation, gyro_x, gyro_y, gyro_z, accel_x, accel_y, accel_z,
                                   beta, time_step_sec);
}

void vexlin_orientation_tracker_apply_to_controller_state(const vexlin_orientation_tracker_t *tracker,
                                                          vexlin_controller_state_t *state) {
  state->gyro_x = tracker->gyro_x;
  state->gyro_y = tracker->gyro_y;
  state->gyro_z = tracker->gyro_z;
  state->accel_x = tracker->accel_x;
  state->accel_y = tracker->accel_y;
  state->accel_z = tracker->accel_z;
  // (-sqrt(1/2), 0, 0, sqrt(1/2)) * q turns the lying-flat start orientation into the identity.
  const double x = tracker->orientation.x, y = tracker->orientation.y, z = tracker->orientation.z,
               w = tracker->orientation.w;
  // For the start orientation x = w = sqrt(1/2), so x becomes 0 and w becomes sqrt(1/2) * 2 *
  // sqrt(1/2) = 1, with y and z at 0.
  state->orientation_x = static_cast<float>(kHalfSqrt2 * (x - w));
  state->orientation_y = static_cast<float>(kHalfSqrt2 * (y + z));
  state->orientation_z = static_cast<float>(kHalfSqrt2 * (z - y));
  state->orientation_w = static_cast<float>(kHalfSqrt2 * (w + x));
}

// The offset is subtracted from later readings, so with remove_gravity a resting (0, 1, 0) comes
// out as all zeros; otherwise readings pass unchanged.
void vexlin_accel_new_zero_set_inactive(vexlin_accel_new_zero_t *new_zero, bool remove_gravity) {
  new_zero->x = 0.0f;
  new_zero->y = remove_gravity ? 1.0f : 0.0f;
  new_zero->z = 0.0f;
}

// Makes the current reading the new rest position. For (0.02, 1.03, -0.01) without remove_gravity
// the y offset is 0.03, so the same reading is corrected to (0, 1, 0); with remove_gravity it
// becomes (0, 0, 0).
void vexlin_accel_new_zero_set_active(vexlin_accel_new_zero_t *new_zero, float accel_x, float accel_y,
                                      float accel_z, bool remove_gravity) {
  new_zero->x = accel_x;
  new_zero->y = remove_gravity ? accel_y : accel_y - 1.0f;
  new_zero->z = accel_z;
}
