// Controller state: touches, comparison and merging of input sources.
#include <gtest/gtest.h>

#include "vexlin/controller.h"

namespace {
vexlin_controller_state_t idle() {
  vexlin_controller_state_t s;
  vexlin_controller_state_set_idle(&s);
  return s;
}
}  // namespace

TEST(ControllerState, IdleIsAtRestWithFreeTouches) {
  vexlin_controller_state_t s = idle();
  EXPECT_EQ(s.buttons, 0u);
  EXPECT_EQ(s.touches[0].id, -1);
  EXPECT_EQ(s.touches[1].id, -1);
  EXPECT_EQ(s.accel_y, 1.0f);
  EXPECT_EQ(s.orientation_w, 1.0f);
  vexlin_controller_state_t other = idle();
  EXPECT_TRUE(vexlin_controller_state_equals(&s, &other));
}

TEST(ControllerState, TouchSlotsAndIds) {
  vexlin_controller_state_t s = idle();
  EXPECT_EQ(vexlin_controller_state_start_touch(&s, 10, 20), 0);
  EXPECT_EQ(vexlin_controller_state_start_touch(&s, 30, 40), 1);
  EXPECT_EQ(vexlin_controller_state_start_touch(&s, 50, 60), -1);
  EXPECT_EQ(s.next_touch_id, 2);  // a refused touch takes no id

  vexlin_controller_state_stop_touch(&s, 0);
  EXPECT_EQ(s.touches[0].id, -1);
  EXPECT_EQ(vexlin_controller_state_start_touch(&s, 70, 80), 2);
  EXPECT_EQ(s.touches[0].id, 2);
  EXPECT_EQ(s.touches[0].x, 70);

  vexlin_controller_state_set_touch_pos(&s, 1, 300, 400);
  EXPECT_EQ(s.touches[1].x, 300);
  EXPECT_EQ(s.touches[1].y, 400);
  vexlin_controller_state_set_touch_pos(&s, 1 | 0x80, 301, 401);  // only the low 7 bits select
  EXPECT_EQ(s.touches[1].x, 301);
  vexlin_controller_state_set_touch_pos(&s, 9, 1, 1);  // no such touch
  EXPECT_EQ(s.touches[0].x, 70);
  EXPECT_EQ(s.touches[1].x, 301);
}

TEST(ControllerState, TouchIdWrapsAfter127) {
  vexlin_controller_state_t s = idle();
  for (int i = 0; i < 128; i++) {
    int8_t id = vexlin_controller_state_start_touch(&s, 0, 0);
    ASSERT_EQ(id, i);
    vexlin_controller_state_stop_touch(&s, static_cast<uint8_t>(id));
  }
  EXPECT_EQ(vexlin_controller_state_start_touch(&s, 0, 0), 0);
}

TEST(ControllerState, StopTouchWith255LeavesFreeSlotsUntouched) {
  vexlin_controller_state_t s = idle();
  s.touches[0].x = 5;  // a free slot keeps whatever position it holds
  vexlin_controller_state_stop_touch(&s, 255);
  EXPECT_EQ(s.touches[0].id, -1);
  EXPECT_EQ(s.touches[0].x, 5);
  EXPECT_EQ(s.touches[1].id, -1);
}

TEST(ControllerState, EqualsComparesMotionWithinTolerance) {
  vexlin_controller_state_t a = idle(), b = idle();
  b.accel_y = 1.0000002f;
  EXPECT_FALSE(vexlin_controller_state_equals(&b, &a));
  b = idle();
  b.gyro_x = 5e-8f;
  EXPECT_TRUE(vexlin_controller_state_equals(&b, &a));
  b = idle();
  b.next_touch_id = 9;  // not compared
  EXPECT_TRUE(vexlin_controller_state_equals(&b, &a));
  // A free slot's position does not count; a used slot's does.
  b = idle();
  b.touches[1].x = 77;
  EXPECT_TRUE(vexlin_controller_state_equals(&b, &a));
  b.touches[1].id = 4;
  a.touches[1].id = 4;
  EXPECT_FALSE(vexlin_controller_state_equals(&b, &a));
}

TEST(ControllerState, MergeSticksTriggersButtonsAndTouches) {
  struct {
    int16_t a, b, merged;
  } sticks[] = {{-32768, 32767, -32768}, {100, -100, -100}, {0, 5, 5}, {-7, 3, -7}};
  for (const auto &c : sticks) {
    vexlin_controller_state_t a = idle(), b = idle(), out;
    a.left_x = a.right_y = c.a;
    b.left_x = b.right_y = c.b;
    vexlin_controller_state_or(&out, &a, &b);
    EXPECT_EQ(out.left_x, c.merged) << c.a << " | " << c.b;
    EXPECT_EQ(out.right_y, c.merged) << c.a << " | " << c.b;
  }

  vexlin_controller_state_t a = idle(), b = idle();
  a.buttons = VEXLIN_CONTROLLER_BUTTON_CROSS;
  b.buttons = VEXLIN_CONTROLLER_BUTTON_GUIDE;
  a.l2 = 10;
  b.l2 = 200;
  a.r2 = 90;
  a.next_touch_id = 5;
  vexlin_controller_state_start_touch(&b, 1, 2);  // b: slot 0 in use
  vexlin_controller_state_start_touch(&b, 3, 4);  // b: slot 1 in use
  a.touches[1] = {9, 9, 42};                      // a's slot 1 wins over b's
  vexlin_controller_state_or(&a, &a, &b);         // out may alias an input
  EXPECT_EQ(a.buttons, 0x8001u);
  EXPECT_EQ(a.l2, 200);
  EXPECT_EQ(a.r2, 90);
  EXPECT_EQ(a.next_touch_id, 0);
  EXPECT_EQ(a.touches[0].id, 0);
  EXPECT_EQ(a.touches[0].x, 1);
  EXPECT_EQ(a.touches[1].id, 42);
}

TEST(ControllerState, MergeTakesMotionAsAWhole) {
  vexlin_controller_state_t a = idle(), b = idle(), out;
  b.gyro_z = 0.5f;
  b.accel_x = 0.25f;
  b.orientation_x = 0.6f;
  b.orientation_w = 0.8f;
  a.orientation_y = 0.3f;  // not part of the rest test: a still counts as at rest
  vexlin_controller_state_or(&out, &a, &b);
  EXPECT_EQ(out.gyro_z, 0.5f);
  EXPECT_EQ(out.accel_x, 0.25f);
  EXPECT_EQ(out.orientation_x, 0.6f);
  EXPECT_EQ(out.orientation_y, 0.0f);
  EXPECT_EQ(out.orientation_w, 0.8f);

  a.gyro_x = 0.1f;  // a moving: all of a's motion, none of b's
  vexlin_controller_state_or(&out, &a, &b);
  EXPECT_EQ(out.gyro_x, 0.1f);
  EXPECT_EQ(out.gyro_z, 0.0f);
  EXPECT_EQ(out.accel_x, 0.0f);
  EXPECT_EQ(out.orientation_y, 0.3f);
}
