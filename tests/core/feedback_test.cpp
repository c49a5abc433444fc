// Feedback state and history payloads: known bytes, range limits and the history ring.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "vexlin/controller.h"
#include "feedback.h"

namespace {
using Bytes = std::vector<uint8_t>;

// Checks the feedback encoders byte for byte against expected payloads, and the history ring
// through its formatted output. The helpers turn the C calls into byte vectors that compare
// directly: v9 formats a whole state and button builds a single event. State tests start from this
// idle state, which is zero except for accel_y and orientation_w at 1, and change just the fields
// they examine. The ring test pushes more events than fit, then formats them into buffers of
// differing room.
vexlin_feedback_state_t idle_feedback() {
  vexlin_feedback_state_t f{};
  f.accel_y = 1.0f;
  f.orientation_w = 1.0f;
  return f;
}

Bytes v9(const vexlin_feedback_state_t &f) {
  Bytes out(VEXLIN_FEEDBACK_STATE_V9_SIZE);
  vexlin_feedback_state_format_v9(out.data(), &f);
  return out;
}

Bytes event_bytes(const vexlin_feedback_history_event_t &e) { return Bytes(e.buf, e.buf + e.len); }

// Starts from a zeroed event and returns just the len bytes in use, so two-byte and three-byte
// events both compare exactly.
Bytes button(uint64_t bit, uint8_t state) {
  vexlin_feedback_history_event_t e{};
  EXPECT_EQ(vexlin_feedback_history_event_set_button(&e, bit, state), VEXLIN_ERR_SUCCESS);
  return event_bytes(e);
}
}  // namespace

TEST(FeedbackState, IdleV9AndV12Payloads) {
  // Motion values are 16-bit, low byte first. Zero sits mid-range: floor(30 * 65535 / 60) = 32767,
  // stored as ff 7f. For accel_y = 1, (1 + 5) * 65535 / 10 = 39321 = 0x9999.
  const Bytes idle_v9 = {0xa0, 0xff, 0x7f, 0xff, 0x7f, 0xff, 0x7f,  // gyro
                         0xff, 0x7f, 0x99, 0x99, 0xff, 0x7f,        // accel
                         0xfe, 0xf7, 0xef, 0x1f,                    // orientation 0x1FEFF7FE
                         0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(v9(idle_feedback()), idle_v9);

  // The 0xee fill exposes any byte the formatter leaves unwritten.
  Bytes out(VEXLIN_FEEDBACK_STATE_V12_SIZE, 0xee);
  const vexlin_feedback_state_t idle = idle_feedback();
  vexlin_feedback_state_format_v12(out.data(), &idle);
  Bytes idle_v12 = idle_v9;
  idle_v12.insert(idle_v12.end(), {0, 0, 1});
  EXPECT_EQ(out, idle_v12);
}

TEST(FeedbackState, SticksAreBigEndian) {
  vexlin_feedback_state_t f = idle_feedback();
  f.left_x = 0x1234;
  f.left_y = -1;
  f.right_x = -32768;
  f.right_y = 32767;
  const Bytes out = v9(f);
  // The sticks start at offset 17, after 1 leading byte, 6 of gyro, 6 of accel and 4 of
  // orientation. They are sent high byte first, unlike the motion values.
  EXPECT_EQ(Bytes(out.begin() + 17, out.end()), (Bytes{0x12, 0x34, 0xff, 0xff, 0x80, 0x00, 0x7f, 0xff}));
}

TEST(FeedbackState, MotionOutsideItsRangeIsClampedNotWrapped) {
  struct {
    float gyro, accel;
    uint16_t gyro_raw, accel_raw;
  } cases[] = {
      {30.0f, 5.0f, 65535, 65535},     {31.0f, 6.0f, 65535, 65535},  // would wrap to 1091 / 6553
      {1e30f, 1e30f, 65535, 65535},    {-30.0f, -5.0f, 0, 0},
      {-31.0f, -6.0f, 0, 0},           {-1e30f, -1e30f, 0, 0},
      {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), 65535, 0},
      {std::nanf(""), std::nanf(""), 0, 0},
      {1.0f, 0.5f, 33859, 36044},  // inside: floor(31 * 65535 / 60), floor(5.5 * 65535 / 10)
  };
  for (const auto &c : cases) {
    vexlin_feedback_state_t f = idle_feedback();
    f.gyro_y = c.gyro;
    f.accel_z = c.accel;
    const Bytes out = v9(f);
    // gyro_y is the second gyro value, at bytes 3 and 4; accel_z is the third accel value, at
    // bytes 11 and 12.
    EXPECT_EQ(out[3] | out[4] << 8, c.gyro_raw) << "gyro " << c.gyro;
    EXPECT_EQ(out[11] | out[12] << 8, c.accel_raw) << "accel " << c.accel;
  }
}

TEST(FeedbackState, OrientationPacking) {
  // Bit 0 is the sign of the largest component, bits 1 and 2 its index, and the other three follow
  // in order at bits 3, 12 and 21, nine bits each. They span -1/sqrt(2) to 1/sqrt(2), so 0.5 gives
  // floor((0.5 + 0.7071) / 1.4142 * 511) = 436. In the last case y is largest, x = 0.8 is clamped
  // to 511, z = -0.8 to 0, and w = 0 gives 255.
  struct {
    float x, y, z, w;
    uint32_t packed;
  } cases[] = {
      {0, 0, 0, 1, 0x1FEFF7FE},                    // index 3, sign 0, three times 255
      {0, 0, -1, 0, 0x1FEFF7FD},                   // index 2, negative
      {0.5f, 0.5f, 0.5f, 0.5f, 0x369B4DA0},        // equal magnitudes: the first; 436 each
      {0.8f, 0.9f, -0.8f, 0, (511u << 3) | (0u << 12) | (255u << 21) | (1u << 1)},  // ends of the range
  };
  for (const auto &c : cases)
    EXPECT_EQ(vexlin_feedback_orientation_pack(c.x, c.y, c.z, c.w), c.packed)
        << c.x << " " << c.y << " " << c.z << " " << c.w;
  // A broken quaternion still packs into the 30 defined bits.
  EXPECT_EQ(vexlin_feedback_orientation_pack(0, std::nanf(""), 0, 1) >> 30, 0u);
}

TEST(FeedbackHistory, ButtonAndTouchEvents) {
  EXPECT_EQ(button(VEXLIN_CONTROLLER_BUTTON_CROSS, 0xff), (Bytes{0x80, 0x88, 0xff}));
  EXPECT_EQ(button(VEXLIN_CONTROLLER_BUTTON_DPAD_UP, 0), (Bytes{0x80, 0x80, 0x00}));
  // L3 has no state byte: the press is part of the code itself, 0x8f released and 0xaf pressed, so
  // the event is two bytes long.
  EXPECT_EQ(button(VEXLIN_CONTROLLER_BUTTON_L3, 0), (Bytes{0x80, 0x8f}));
  EXPECT_EQ(button(VEXLIN_CONTROLLER_BUTTON_L3, 0xff), (Bytes{0x80, 0xaf}));
  EXPECT_EQ(button(VEXLIN_CONTROLLER_BUTTON_GUIDE, 1), (Bytes{0x80, 0xae}));  // any nonzero state is pressed
  EXPECT_EQ(button(VEXLIN_CONTROLLER_ANALOG_BUTTON_R2, 0x42), (Bytes{0x80, 0x87, 0x42}));

  vexlin_feedback_history_event_t e{};
  EXPECT_EQ(vexlin_feedback_history_event_set_button(&e, 0x40000, 0xff), VEXLIN_ERR_INVALID_DATA);
  // An event describes one button, so a mask with two bits set is refused like an unknown bit.
  EXPECT_EQ(vexlin_feedback_history_event_set_button(&e, 0x3, 0xff), VEXLIN_ERR_INVALID_DATA);

  vexlin_feedback_history_event_set_touchpad(&e, true, 3, 1000, 500);
  // x and y take 12 bits each across three bytes: 1000 = 0x3e8 and 500 = 0x1f4 give 3e 81 f4. The
  // first byte is 0xd0 for a touch and 0xc0 for a lift.
  EXPECT_EQ(event_bytes(e), (Bytes{0xd0, 0x03, 0x3e, 0x81, 0xf4}));
  // The id keeps its low seven bits, so 0x85 is sent as 5.
  vexlin_feedback_history_event_set_touchpad(&e, false, 0x85, 0xfff, 0xfff);
  EXPECT_EQ(event_bytes(e), (Bytes{0xc0, 0x05, 0xff, 0xff, 0xff}));
}

TEST(FeedbackHistory, RingHoldsNewestFirstAndChecksRoom) {
  vexlin_feedback_history_buffer_t ring;
  ASSERT_EQ(vexlin_feedback_history_buffer_init(&ring, 3), VEXLIN_ERR_SUCCESS);
  uint8_t out[16];
  // Carries the room available in and the bytes written out, so it must be set again before each
  // call. The empty ring below leaves it at 0.
  size_t len = sizeof out;
  EXPECT_EQ(vexlin_feedback_history_buffer_format(&ring, out, &len), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(len, 0u);

  vexlin_feedback_history_event_t e{};
  for (uint64_t bit : {0x1u, 0x2u, 0x4u, 0x8u}) {  // the fourth push drops the oldest
    // The same event object is refilled for every push, so the ring has to keep its own copy.
    vexlin_feedback_history_event_set_button(&e, bit, 0xff);
    vexlin_feedback_history_buffer_push(&ring, &e);
  }
  len = sizeof out;
  ASSERT_EQ(vexlin_feedback_history_buffer_format(&ring, out, &len), VEXLIN_ERR_SUCCESS);
  // Bits 8, 4 and 2 come out in that order; the event for bit 1 has been dropped.
  EXPECT_EQ(Bytes(out, out + len), (Bytes{0x80, 0x8b, 0xff, 0x80, 0x8a, 0xff, 0x80, 0x89, 0xff}));

  // Three events of three bytes need 9, so 8 is one short. The call fails as a whole instead of
  // returning the two events that would fit.
  len = 8;
  EXPECT_EQ(vexlin_feedback_history_buffer_format(&ring, out, &len), VEXLIN_ERR_BUF_TOO_SMALL);
  vexlin_feedback_history_buffer_fini(&ring);
}
