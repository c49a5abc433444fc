// The controller state: one plain record describing the user's game controller (buttons,
// triggers, sticks, two touch points, motion), and its touch, compare and merge operations.
// Plain value functions without locks; callers guard the records they share.
#pragma once
#include <cstdint>

typedef enum {
  VEXLIN_CONTROLLER_BUTTON_CROSS = 0x1,
  VEXLIN_CONTROLLER_BUTTON_MOON = 0x2,
  VEXLIN_CONTROLLER_BUTTON_BOX = 0x4,
  VEXLIN_CONTROLLER_BUTTON_PYRAMID = 0x8,
  VEXLIN_CONTROLLER_BUTTON_DPAD_LEFT = 0x10,
  VEXLIN_CONTROLLER_BUTTON_DPAD_RIGHT = 0x20,
  VEXLIN_CONTROLLER_BUTTON_DPAD_UP = 0x40,
  VEXLIN_CONTROLLER_BUTTON_DPAD_DOWN = 0x80,
  VEXLIN_CONTROLLER_BUTTON_L1 = 0x100,
  VEXLIN_CONTROLLER_BUTTON_R1 = 0x200,
  VEXLIN_CONTROLLER_BUTTON_L3 = 0x400,
  VEXLIN_CONTROLLER_BUTTON_R3 = 0x800,
  VEXLIN_CONTROLLER_BUTTON_OPTIONS = 0x1000,
  VEXLIN_CONTROLLER_BUTTON_SHARE = 0x2000,
  VEXLIN_CONTROLLER_BUTTON_TOUCHPAD = 0x4000,
  VEXLIN_CONTROLLER_BUTTON_GUIDE = 0x8000,
} VexlinControllerButton;

// Not stored in `buttons`: they name the analog triggers in feedback history events.
#define VEXLIN_CONTROLLER_ANALOG_BUTTON_L2 0x10000u
#define VEXLIN_CONTROLLER_ANALOG_BUTTON_R2 0x20000u

#define VEXLIN_CONTROLLER_BUTTON_COUNT 16
#define VEXLIN_CONTROLLER_TOUCHES_MAX 2
#define VEXLIN_CONTROLLER_TOUCH_ID_FREE (-1)

typedef struct vexlin_controller_touch_t {
  uint16_t x;
  uint16_t y;
  int8_t id;  // -1: the slot is free
} vexlin_controller_touch_t;

typedef struct vexlin_controller_state_t {
  uint32_t buttons;
  uint8_t l2;
  uint8_t r2;
  int16_t left_x;
  int16_t left_y;
  int16_t right_x;
  int16_t right_y;
  uint8_t next_touch_id;  // 7 bits
  vexlin_controller_touch_t touches[VEXLIN_CONTROLLER_TOUCHES_MAX];
  float gyro_x, gyro_y, gyro_z;
  float accel_x, accel_y, accel_z;  // (0, 1, 0) at rest
  float orientation_x, orientation_y, orientation_z, orientation_w;  // identity (0, 0, 0, 1)
} vexlin_controller_state_t;

void vexlin_controller_state_set_idle(vexlin_controller_state_t *state);
// The new touch's id, or -1 (and no change) when both slots are in use.
int8_t vexlin_controller_state_start_touch(vexlin_controller_state_t *state, uint16_t x, uint16_t y);
void vexlin_controller_state_stop_touch(vexlin_controller_state_t *state, uint8_t id);
void vexlin_controller_state_set_touch_pos(vexlin_controller_state_t *state, uint8_t id, uint16_t x,
                                           uint16_t y);
// Motion values compare within 1e-7; next_touch_id is not compared.
bool vexlin_controller_state_equals(const vexlin_controller_state_t *a, const vexlin_controller_state_t *b);
// Merges two input sources into out (out may be a or b).
void vexlin_controller_state_or(vexlin_controller_state_t *out, const vexlin_controller_state_t *a,
                                const vexlin_controller_state_t *b);
