// Feedback state and history payload formats and the history ring. Runs on the caller's
// thread (the feedback sender's and the stream transport's).
#include "feedback.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "vexlin/controller.h"
#include "platform/wire.h"

namespace wire = platform::wire;

namespace {
// Turns controller values into the byte layouts of the feedback payloads and keeps recent events
// in a ring. A state goes through the scaling helpers and the quaternion packer into a fixed-size
// buffer. An event is first encoded by one of the two set functions, then pushed into the ring,
// and later joined with its neighbours by the format function. The ring is the only state that
// lasts between calls.
constexpr double kHalfSqrt2 = 0.7071067811865476;
constexpr double kOrientationScale = 361.33156518632575;  // 511 / sqrt(2)

// The scaled value as an unsigned 16-bit field: out-of-range motion saturates at the ends
// instead of wrapping around to the opposite end (a NaN reads as the low end).
uint16_t saturate_u16(float scaled) {
  // Written as a negated comparison so that a NaN lands here too; converting a NaN or an
  // out-of-range float to an integer is undefined.
  if (!(scaled > 0.0f)) return 0;
  if (scaled >= 65535.0f) return 65535;
  return static_cast<uint16_t>(scaled);
}

// -30 gives 0, 0 gives 32767 (32767.5 cut off) and 30 gives 65535.
uint16_t gyro_raw(float g) { return saturate_u16((g + 30.0f) * 65535.0f / 60.0f); }
// The same mapping over -5..5: 1 becomes 6 * 65535 / 10 = 39321.
uint16_t accel_raw(float a) { return saturate_u16((a + 5.0f) * 65535.0f / 10.0f); }

uint32_t orientation_component_raw(float c) {
  if (!(c >= -kHalfSqrt2)) return 0;  // also a NaN
  if (c > kHalfSqrt2) return 511;
  const float shifted = static_cast<float>(c + kHalfSqrt2);
  const float scaled = static_cast<float>(shifted * kOrientationScale);
  const uint32_t raw = static_cast<uint32_t>(scaled);
  // The result must fit 9 bits. A 512 from float rounding would spill into the neighbouring field
  // of the packed word.
  return raw > 511 ? 511 : raw;
}




struct ButtonCode {
  uint64_t button;
  uint8_t code;  // with a value byte: the code; without: the code when pressed
  uint8_t released_code;  // 0: the event carries a value byte
};

// Searched by exact mask, so a button without a row here cannot be encoded. In the rows with two
// codes, the pressed code is the released one plus 0x20.
constexpr ButtonCode kButtonCodes[] = {
    {VEXLIN_CONTROLLER_BUTTON_CROSS, 0x88, 0},
    {VEXLIN_CONTROLLER_BUTTON_MOON, 0x89, 0},
    {VEXLIN_CONTROLLER_BUTTON_BOX, 0x8a, 0},
    {VEXLIN_CONTROLLER_BUTTON_PYRAMID, 0x8b, 0},
    {VEXLIN_CONTROLLER_BUTTON_DPAD_LEFT, 0x82, 0},
    {VEXLIN_CONTROLLER_BUTTON_DPAD_RIGHT, 0x83, 0},
    {VEXLIN_CONTROLLER_BUTTON_DPAD_UP, 0x80, 0},
    {VEXLIN_CONTROLLER_BUTTON_DPAD_DOWN, 0x81, 0},
    {VEXLIN_CONTROLLER_BUTTON_L1, 0x84, 0},
    {VEXLIN_CONTROLLER_BUTTON_R1, 0x85, 0},
    {VEXLIN_CONTROLLER_ANALOG_BUTTON_L2, 0x86, 0},
    {VEXLIN_CONTROLLER_ANALOG_BUTTON_R2, 0x87, 0},
    {VEXLIN_CONTROLLER_BUTTON_L3, 0xaf, 0x8f},
    {VEXLIN_CONTROLLER_BUTTON_R3, 0xb0, 0x90},
    {VEXLIN_CONTROLLER_BUTTON_OPTIONS, 0xac, 0x8c},
    {VEXLIN_CONTROLLER_BUTTON_SHARE, 0xad, 0x8d},
    {VEXLIN_CONTROLLER_BUTTON_TOUCHPAD, 0xb1, 0x91},
    {VEXLIN_CONTROLLER_BUTTON_GUIDE, 0xae, 0x8e},
};

constexpr uint8_t kEventButton = 0x80;
constexpr uint8_t kEventTouchDown = 0xd0;
constexpr uint8_t kEventTouchUp = 0xc0;
}  // namespace

// Bit 0 is the sign of the largest component, bits 1 and 2 its index, and the other three follow
// at bits 3, 12 and 21. The input is expected to have unit length, as it is not normalised here.
// For (0, 0, 0, 1) the index is 3 and the others are 255 each, which gives 0x1feff7fe.
uint32_t vexlin_feedback_orientation_pack(float x, float y, float z, float w) {
  const float q[4] = {x, y, z, w};
  int largest = 0;
  for (int i = 1; i < 4; i++) {
    // The strict comparison keeps the lower index when two magnitudes are equal.
    if (std::fabs(q[i]) > std::fabs(q[largest])) largest = i;
  }
  uint32_t packed = (q[largest] < 0.0f ? 1u : 0u) | (static_cast<uint32_t>(largest) << 1);
  int shift = 3;
  for (int i = 0; i < 4; i++) {
    // The remaining components keep their x, y, z, w order, so the index alone tells which one was
    // left out.
    if (i == largest) continue;
    packed |= orientation_component_raw(q[i]) << shift;
    shift += 9;
  }
  return packed;
}

// buf needs 25 bytes. Motion fields are little endian while the sticks are big endian, so the two
// kinds of put calls must not be unified.
void vexlin_feedback_state_format_v9(uint8_t *buf, const vexlin_feedback_state_t *state) {
  buf[0] = 0xa0;
  wire::put_le16(buf + 1, gyro_raw(state->gyro_x));
  wire::put_le16(buf + 3, gyro_raw(state->gyro_y));
  wire::put_le16(buf + 5, gyro_raw(state->gyro_z));
  wire::put_le16(buf + 7, accel_raw(state->accel_x));
  wire::put_le16(buf + 9, accel_raw(state->accel_y));
  wire::put_le16(buf + 11, accel_raw(state->accel_z));
  wire::put_le32(buf + 13, vexlin_feedback_orientation_pack(state->orientation_x, state->orientation_y,
                                                        state->orientation_z, state->orientation_w));
  // The cast keeps the two's complement bits: -2 is written as ff fe.
  wire::put_be16(buf + 17, static_cast<uint16_t>(state->left_x));
  wire::put_be16(buf + 19, static_cast<uint16_t>(state->left_y));
  wire::put_be16(buf + 21, static_cast<uint16_t>(state->right_x));
  wire::put_be16(buf + 23, static_cast<uint16_t>(state->right_y));
}

// The first 25 bytes equal the version 9 form, and three fixed bytes bring the length to 28.
void vexlin_feedback_state_format_v12(uint8_t *buf, const vexlin_feedback_state_t *state) {
  vexlin_feedback_state_format_v9(buf, state);
  buf[25] = 0;
  buf[26] = 0;
  buf[27] = 1;
}

// Cross with state 0xff becomes 80 88 ff, and Options with state 0 becomes 80 8c. On failure the
// event is left unwritten, so the caller must not push it.
VexlinErrorCode vexlin_feedback_history_event_set_button(vexlin_feedback_history_event_t *event,
                                                         uint64_t button, uint8_t state) {
  for (const ButtonCode &entry : kButtonCodes) {
    if (entry.button != button) continue;
    event->buf[0] = kEventButton;
    if (entry.released_code == 0) {
      event->buf[1] = entry.code;
      event->buf[2] = state;
      event->len = 3;
    } else {
      // This form has no value byte, so any non-zero state counts as pressed.
      event->buf[1] = state ? entry.code : entry.released_code;
      event->len = 2;
    }
    return VEXLIN_ERR_SUCCESS;
  }
  return VEXLIN_ERR_INVALID_DATA;
}

void vexlin_feedback_history_event_set_touchpad(vexlin_feedback_history_event_t *event, bool down,
                                                uint8_t pointer_id, uint16_t x, uint16_t y) {
  event->buf[0] = down ? kEventTouchDown : kEventTouchUp;
  event->buf[1] = pointer_id & 0x7f;
  // Packs two 12-bit coordinates into three bytes: x 0x123 and y 0x456 become 12 34 56. Bits above
  // the twelfth are dropped, so coordinates must stay within 0..4095.
  event->buf[2] = static_cast<uint8_t>(x >> 4);
  event->buf[3] = static_cast<uint8_t>(((x & 0xf) << 4) | ((y >> 8) & 0xf));
  event->buf[4] = static_cast<uint8_t>(y);
  event->len = 5;
}

VexlinErrorCode vexlin_feedback_history_buffer_init(vexlin_feedback_history_buffer_t *buffer, size_t size) {
  // A size of 0 still allocates one element, because calloc may return null for zero bytes and
  // that would read as out of memory.
  buffer->events = static_cast<vexlin_feedback_history_event_t *>(calloc(size ? size : 1, sizeof *buffer->events));
  if (!buffer->events) return VEXLIN_ERR_MEMORY;
  buffer->size = size;
  buffer->begin = 0;
  buffer->len = 0;
  return VEXLIN_ERR_SUCCESS;
}

void vexlin_feedback_history_buffer_fini(vexlin_feedback_history_buffer_t *buffer) {
  free(buffer->events);
  buffer->events = nullptr;
  // With size and len at 0, a later push returns early and a later format yields zero bytes.
  buffer->size = buffer->begin = buffer->len = 0;
}

void vexlin_feedback_history_buffer_push(vexlin_feedback_history_buffer_t *buffer,
                                         const vexlin_feedback_history_event_t *event) {
  if (buffer->size == 0) return;
  // Steps back one slot; adding size first avoids going below zero, so with size 5 begin moves
  // from 0 to 4. In a full ring the slot before the newest holds the oldest event, which is the
  // one overwritten.
  buffer->begin = (buffer->begin + buffer->size - 1) % buffer->size;
  buffer->events[buffer->begin] = *event;
  if (buffer->len < buffer->size) buffer->len++;
}

VexlinErrorCode vexlin_feedback_history_buffer_format(const vexlin_feedback_history_buffer_t *buffer,
                                                      uint8_t *buf, size_t *buf_size) {
  size_t written = 0;
  for (size_t i = 0; i < buffer->len; i++) {
    const vexlin_feedback_history_event_t &event = buffer->events[(buffer->begin + i) % buffer->size];
    // written never exceeds *buf_size, so the subtraction cannot wrap. On this error *buf_size
    // keeps its input value, though buf may already hold some events.
    if (event.len > *buf_size - written) return VEXLIN_ERR_BUF_TOO_SMALL;
    memcpy(buf + written, event.buf, event.len);
    written += event.len;
  }
  *buf_size = written;
  return VEXLIN_ERR_SUCCESS;
}
