// The controller state's touch, compare and merge operations. Runs on the caller's thread.
#include "vexlin/controller.h"

#include <cstdlib>

namespace {
// Keeps a controller snapshot consistent while touches begin, move and end, and compares or merges
// two snapshots. Touches live in a fixed set of slots, where a special id marks a free slot;
// starting a touch takes the first free slot and an id from next_touch_id, and that id finds the
// slot again later. Merging goes field by field for buttons, sticks and touches, but takes the
// motion values as one block from a single input. Nothing here locks, so a state shared between
// threads needs a lock of the caller's.
constexpr double kMotionEpsilon = 1e-7;

bool within(float a, float b) {
  // Compared in double, because adding the tolerance in float would be lost to rounding near 1.0.
  // Between two values above 1.0 neighbouring floats lie further apart than the tolerance, so the
  // test is exact there. A NaN equals nothing, not even itself.
  const double da = a, db = b;
  return db - kMotionEpsilon <= da && da <= db + kMotionEpsilon;
}

void free_touch(vexlin_controller_touch_t *touch) {
  touch->id = VEXLIN_CONTROLLER_TOUCH_ID_FREE;
  touch->x = 0;
  touch->y = 0;
}

// Widened to int because the magnitude of -32768 does not fit 16 bits. A tie goes to b: -100 and
// 100 give 100.
int16_t larger_magnitude(int16_t a, int16_t b) { return std::abs(int{a}) > std::abs(int{b}) ? a : b; }

bool motion_at_rest(const vexlin_controller_state_t *s) {
  // These are the values that vexlin_controller_state_set_idle writes. The orientation is not
  // looked at, so a turned but still controller counts as at rest.
  return within(s->gyro_x, 0.0f) && within(s->gyro_y, 0.0f) && within(s->gyro_z, 0.0f) &&
         within(s->accel_x, 0.0f) && within(s->accel_y, 1.0f) && within(s->accel_z, 0.0f);
}

void copy_motion(vexlin_controller_state_t *out, const vexlin_controller_state_t *from) {
  out->gyro_x = from->gyro_x;
  out->gyro_y = from->gyro_y;
  out->gyro_z = from->gyro_z;
  out->accel_x = from->accel_x;
  out->accel_y = from->accel_y;
  out->accel_z = from->accel_z;
  out->orientation_x = from->orientation_x;
  out->orientation_y = from->orientation_y;
  out->orientation_z = from->orientation_z;
  out->orientation_w = from->orientation_w;
}
}  // namespace

void vexlin_controller_state_set_idle(vexlin_controller_state_t *state) {
  state->buttons = 0;
  state->l2 = 0;
  state->r2 = 0;
  state->left_x = state->left_y = 0;
  state->right_x = state->right_y = 0;
  state->next_touch_id = 0;
  for (auto &touch : state->touches) free_touch(&touch);
  state->gyro_x = state->gyro_y = state->gyro_z = 0.0f;
  state->accel_x = 0.0f;
  state->accel_y = 1.0f;
  state->accel_z = 0.0f;
  state->orientation_x = state->orientation_y = state->orientation_z = 0.0f;
  // The identity rotation; all zeros would not be a valid orientation quaternion.
  state->orientation_w = 1.0f;
}

int8_t vexlin_controller_state_start_touch(vexlin_controller_state_t *state, uint16_t x, uint16_t y) {
  for (auto &touch : state->touches) {
    if (touch.id != VEXLIN_CONTROLLER_TOUCH_ID_FREE) continue;
    // Ids run from 0 to 127 and then start again at 0, so they are never negative and cannot be
    // mistaken for a free slot.
    touch.id = static_cast<int8_t>(state->next_touch_id & 0x7f);
    touch.x = x;
    touch.y = y;
    state->next_touch_id = static_cast<uint8_t>((state->next_touch_id + 1) & 0x7f);
    return touch.id;
  }
  // All slots are in use; the id counter has not moved.
  return VEXLIN_CONTROLLER_TOUCH_ID_FREE;
}

void vexlin_controller_state_stop_touch(vexlin_controller_state_t *state, uint8_t id) {
  for (auto &touch : state->touches) {
    // A free slot holds -1, which never equals an unsigned byte.
    if (int{touch.id} == int{id}) {
      touch.id = VEXLIN_CONTROLLER_TOUCH_ID_FREE;
      return;
    }
  }
}

void vexlin_controller_state_set_touch_pos(vexlin_controller_state_t *state, uint8_t id, uint16_t x,
                                           uint16_t y) {
  // The mask keeps the wanted id in 0 to 127, so a free slot cannot match. An id that no slot
  // holds changes nothing.
  const int wanted = id & 0x7f;
  for (auto &touch : state->touches) {
    if (int{touch.id} == wanted) {
      touch.x = x;
      touch.y = y;
      return;
    }
  }
}

// next_touch_id is left out of the comparison, so two states that differ only in their id counter
// are equal.
bool vexlin_controller_state_equals(const vexlin_controller_state_t *a, const vexlin_controller_state_t *b) {
  if (a->buttons != b->buttons || a->l2 != b->l2 || a->r2 != b->r2) return false;
  if (a->left_x != b->left_x || a->left_y != b->left_y || a->right_x != b->right_x || a->right_y != b->right_y)
    return false;
  for (int i = 0; i < VEXLIN_CONTROLLER_TOUCHES_MAX; i++) {
    const vexlin_controller_touch_t &ta = a->touches[i], &tb = b->touches[i];
    if (ta.id != tb.id) return false;
    // The position counts only for a slot in use; left-over coordinates in a free slot make no
    // difference.
    if (ta.id != VEXLIN_CONTROLLER_TOUCH_ID_FREE && (ta.x != tb.x || ta.y != tb.y)) return false;
  }
  return within(a->gyro_x, b->gyro_x) && within(a->gyro_y, b->gyro_y) && within(a->gyro_z, b->gyro_z) &&
         within(a->accel_x, b->accel_x) && within(a->accel_y, b->accel_y) && within(a->accel_z, b->accel_z) &&
         within(a->orientation_x, b->orientation_x) && within(a->orientation_y, b->orientation_y) &&
         within(a->orientation_z, b->orientation_z) && within(a->orientation_w, b->orientation_w);
}

void vexlin_controller_state_or(vexlin_controller_state_t *out, const vexlin_controller_state_t *a,
                                const vexlin_controller_state_t *b) {
  // Work on copies: out may alias a or b.
  const vexlin_controller_state_t sa = *a, sb = *b;
  vexlin_controller_state_t merged;
  merged.buttons = sa.buttons | sb.buttons;
  merged.l2 = sa.l2 > sb.l2 ? sa.l2 : sb.l2;
  merged.r2 = sa.r2 > sb.r2 ? sa.r2 : sb.r2;
  merged.left_x = larger_magnitude(sa.left_x, sb.left_x);
  merged.left_y = larger_magnitude(sa.left_y, sb.left_y);
  merged.right_x = larger_magnitude(sa.right_x, sb.right_x);
  merged.right_y = larger_magnitude(sa.right_y, sb.right_y);
  merged.next_touch_id = 0;
  // Merged slot by slot: where both inputs hold a touch in the same slot, the one from a is taken
  // and the one from b is left out.
  for (int i = 0; i < VEXLIN_CONTROLLER_TOUCHES_MAX; i++) {
    if (sa.touches[i].id != VEXLIN_CONTROLLER_TOUCH_ID_FREE)
      merged.touches[i] = sa.touches[i];
    else if (sb.touches[i].id != VEXLIN_CONTROLLER_TOUCH_ID_FREE)
      merged.touches[i] = sb.touches[i];
    else
      free_touch(&merged.touches[i]);
  }
  // Taken whole from one input, since mixing axes of two controllers would give a motion that
  // neither made. An idle a gives way to b.
  copy_motion(&merged, motion_at_rest(&sa) ? &sb : &sa);
  *out = merged;
}
