// Feedback payloads: the feedback state (motion and sticks, in the version 9 and version 12
// forms), feedback history events (buttons, triggers, touches) and the ring that collects
// them. Plain functions without locks; the feedback sender guards its own ring.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vexlin/common.h"

#define VEXLIN_FEEDBACK_STATE_V9_SIZE 25
#define VEXLIN_FEEDBACK_STATE_V12_SIZE 28
#define VEXLIN_FEEDBACK_HISTORY_EVENT_SIZE_MAX 5

typedef struct vexlin_feedback_state_t {
  float gyro_x, gyro_y, gyro_z;
  float accel_x, accel_y, accel_z;
  float orientation_x, orientation_y, orientation_z, orientation_w;
  int16_t left_x, left_y;
  int16_t right_x, right_y;
} vexlin_feedback_state_t;

// Gyro values outside -30..30 and accelerometer values outside -5..5 are sent as the nearest
// end of their range.
void vexlin_feedback_state_format_v9(uint8_t *buf, const vexlin_feedback_state_t *state);
void vexlin_feedback_state_format_v12(uint8_t *buf, const vexlin_feedback_state_t *state);
// The quaternion packed into 32 bits: sign and index of the largest component, 9 bits for
// each of the three others.
uint32_t vexlin_feedback_orientation_pack(float x, float y, float z, float w);

typedef struct vexlin_feedback_history_event_t {
  uint8_t buf[VEXLIN_FEEDBACK_HISTORY_EVENT_SIZE_MAX];
  size_t len;
} vexlin_feedback_history_event_t;

// button: one VexlinControllerButton bit or VEXLIN_CONTROLLER_ANALOG_BUTTON_L2/R2; state: 0xFF
// pressed, 0 released, or the trigger value. Another bit fails with VEXLIN_ERR_INVALID_DATA.
VexlinErrorCode vexlin_feedback_history_event_set_button(vexlin_feedback_history_event_t *event,
                                                         uint64_t button, uint8_t state);
void vexlin_feedback_history_event_set_touchpad(vexlin_feedback_history_event_t *event, bool down,
                                                uint8_t pointer_id, uint16_t x, uint16_t y);

// A ring of events, newest first.
typedef struct vexlin_feedback_history_buffer_t {
  vexlin_feedback_history_event_t *events;
  size_t size;  // capacity
  size_t begin;  // index of the newest event
  size_t len;
} vexlin_feedback_history_buffer_t;

VexlinErrorCode vexlin_feedback_history_buffer_init(vexlin_feedback_history_buffer_t *buffer, size_t size);
void vexlin_feedback_history_buffer_fini(vexlin_feedback_history_buffer_t *buffer);
// Stores the event as the newest; the oldest falls out when the ring is full.
void vexlin_feedback_history_buffer_push(vexlin_feedback_history_buffer_t *buffer,
                                         const vexlin_feedback_history_event_t *event);
// Concatenates the stored events, newest first. *buf_size: in the room, out the bytes written.
VexlinErrorCode vexlin_feedback_history_buffer_format(const vexlin_feedback_history_buffer_t *buffer,
                                                      uint8_t *buf, size_t *buf_size);
