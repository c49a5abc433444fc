// Motion orientation: integrates a game controller's gyroscope and accelerometer readings into
// an orientation quaternion and copies the motion values into a controller state; the
// accelerometer offset ("new zero") lets a motion reset re-centre the accelerometer.
// Plain value functions without locks; the owner of a tracker calls them on one thread.
#pragma once
#include <cstdint>

#include "vexlin/controller.h"

typedef struct vexlin_orientation_t {
  float x, y, z, w;
} vexlin_orientation_t;

typedef struct vexlin_orientation_tracker_t {
  float gyro_x, gyro_y, gyro_z;
  float accel_x, accel_y, accel_z;  // after the new zero was subtracted
  vexlin_orientation_t orientation;
  uint32_t timestamp;  // µs, of the last reading
  uint64_t sample_count;
} vexlin_orientation_tracker_t;

typedef struct vexlin_accel_new_zero_t {
  float x, y, z;
} vexlin_accel_new_zero_t;

// A quarter turn about the x axis, the orientation of a controller lying flat.
void vexlin_orientation_init(vexlin_orientation_t *orientation);
// One filter step with the gyro in rad/s; false when the accelerometer reading is (0, 0, 0).
bool vexlin_orientation_update(vexlin_orientation_t *orientation, float gx, float gy, float gz, float ax,
                               float ay, float az, float beta, float time_step_sec);

void vexlin_orientation_tracker_init(vexlin_orientation_tracker_t *tracker);
// Stores the reading and runs a filter step; false for the first sample.
bool vexlin_orientation_tracker_update(vexlin_orientation_tracker_t *tracker, float gyro_x, float gyro_y,
                                       float gyro_z, float accel_x, float accel_y, float accel_z,
                                       const vexlin_accel_new_zero_t *accel_new_zero, bool accel_zero_skip,
                                       uint32_t timestamp_us);
void vexlin_orientation_tracker_apply_to_controller_state(const vexlin_orientation_tracker_t *tracker,
                                                          vexlin_controller_state_t *state);

void vexlin_accel_new_zero_set_inactive(vexlin_accel_new_zero_t *new_zero, bool remove_gravity);
void vexlin_accel_new_zero_set_active(vexlin_accel_new_zero_t *new_zero, float accel_x, float accel_y,
                                      float accel_z, bool remove_gravity);
