// The feedback sender against a recording transport, on the test clock: the state period,
// history packets and their repetition, and the history queue's overflow.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "fake_stream_send.h"
#include "platform/clock.h"
#include "vexlin/controller.h"
#include "feedbacksender.h"

namespace {
using Bytes = std::vector<uint8_t>;

class FeedbackSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::clock_set_manual(true);
    vexlin_controller_state_set_idle(&state_);
    const vexlin_stream_send_t send = fake_.send();
    ASSERT_EQ(vexlin_feedback_sender_init(&sender_, fake_.log(), &send), VEXLIN_ERR_SUCCESS);
    started_ = true;
  }
  void TearDown() override {
    if (started_) vexlin_feedback_sender_fini(&sender_);
    platform::clock_set_manual(false);
  }

  void set_state() { ASSERT_EQ(vexlin_feedback_sender_set_controller_state(&sender_, &state_), VEXLIN_ERR_SUCCESS); }
  static void advance_ms(uint64_t ms) { platform::clock_advance_us(ms * 1000); }
  // Nothing more arrives within a short real time (the thread had its chance to misbehave).
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

  FakeStreamSend fake_;
  vexlin_feedback_sender_t sender_;
  vexlin_controller_state_t state_;
  bool started_ = false;
};

TEST_F(FeedbackSenderTest, UnchangedStateIsSentOncePerPeriod) {
  // A stick move is sent at once and starts a period at a known time.
  state_.left_x = 1000;
  set_state();
  ASSERT_TRUE(fake_.wait_states(1));
  for (size_t n = 2; n <= 5; n++) {
    advance_ms(199);
    settle();
    EXPECT_EQ(fake_.states().size(), n - 1) << "a state before its period ended";
    advance_ms(1);
    ASSERT_TRUE(fake_.wait_states(n));
  }
  settle();
  const auto states = fake_.states();
  ASSERT_EQ(states.size(), 5u);
  for (size_t i = 0; i < states.size(); i++) {
    EXPECT_EQ(states[i].seq, i);
    EXPECT_EQ(states[i].state.left_x, 1000);
    EXPECT_FLOAT_EQ(states[i].state.accel_y, 1.0f);
    EXPECT_FLOAT_EQ(states[i].state.orientation_w, 1.0f);
  }
  EXPECT_TRUE(fake_.histories().empty());
}

TEST_F(FeedbackSenderTest, StickOrMotionChangeSendsAtOnceAndRestartsThePeriod) {
  state_.right_y = -5;
  set_state();
  ASSERT_TRUE(fake_.wait_states(1));
  advance_ms(100);
  state_.gyro_z = 0.25f;
  set_state();
  ASSERT_TRUE(fake_.wait_states(2));
  advance_ms(150);  // 250 ms after the first state, but only 150 into the new period
  settle();
  EXPECT_EQ(fake_.states().size(), 2u);
  advance_ms(50);
  ASSERT_TRUE(fake_.wait_states(3));
  const auto states = fake_.states();
  EXPECT_EQ(states[1].state.gyro_z, 0.25f);
  EXPECT_EQ(states[2].seq, 2);
  EXPECT_TRUE(fake_.histories().empty());
}

TEST_F(FeedbackSenderTest, ButtonsGiveHistoryPacketsWithoutExtraStates) {
  state_.buttons = VEXLIN_CONTROLLER_BUTTON_CROSS;
  set_state();
  ASSERT_TRUE(fake_.wait_histories(1));
  state_.buttons = VEXLIN_CONTROLLER_BUTTON_L3;  // Cross released, L3 pressed
  state_.l2 = 0x40;
  set_state();
  ASSERT_TRUE(fake_.wait_histories(2));
  settle();
  EXPECT_TRUE(fake_.states().empty());

  const auto histories = fake_.histories();
  ASSERT_EQ(histories.size(), 2u);
  EXPECT_EQ(histories[0].seq, 0);
  EXPECT_EQ(histories[0].bytes, (Bytes{0x80, 0x88, 0xff}));
  EXPECT_EQ(histories[1].seq, 1);
  // Newest first: L2, L3 pressed, Cross released, then the earlier Cross press repeated.
  EXPECT_EQ(histories[1].bytes, (Bytes{0x80, 0x86, 0x40, 0x80, 0xaf, 0x80, 0x88, 0x00, 0x80, 0x88, 0xff}));
}

TEST_F(FeedbackSenderTest, TouchEventsFollowTheSlots) {
  const int8_t id = vexlin_controller_state_start_touch(&state_, 1000, 500);
  set_state();
  ASSERT_TRUE(fake_.wait_histories(1));
  EXPECT_EQ(fake_.histories()[0].bytes, (Bytes{0xd0, static_cast<uint8_t>(id), 0x3e, 0x81, 0xf4}));

  // The finger lifts and another lands in the same slot between two states: both are told.
  vexlin_controller_state_stop_touch(&state_, static_cast<uint8_t>(id));
  const int8_t id2 = vexlin_controller_state_start_touch(&state_, 0x123, 0x456);
  ASSERT_NE(id2, id);
  set_state();
  ASSERT_TRUE(fake_.wait_histories(2));
  const Bytes lifted = {0xc0, static_cast<uint8_t>(id), 0x3e, 0x81, 0xf4};
  const Bytes landed = {0xd0, static_cast<uint8_t>(id2), 0x12, 0x34, 0x56};
  Bytes want = landed;
  want.insert(want.end(), lifted.begin(), lifted.end());
  const Bytes got = fake_.histories()[1].bytes;
  ASSERT_GE(got.size(), want.size());
  EXPECT_EQ(Bytes(got.begin(), got.begin() + want.size()), want);

  // The same position again is no event.
  set_state();
  settle();
  EXPECT_EQ(fake_.histories().size(), 2u);
}

TEST_F(FeedbackSenderTest, HistoryRepeatsAtMostFourEarlierEvents) {
  const uint32_t buttons[] = {VEXLIN_CONTROLLER_BUTTON_CROSS, VEXLIN_CONTROLLER_BUTTON_MOON,
                              VEXLIN_CONTROLLER_BUTTON_BOX,   VEXLIN_CONTROLLER_BUTTON_PYRAMID,
                              VEXLIN_CONTROLLER_BUTTON_L1,    VEXLIN_CONTROLLER_BUTTON_R1};
  for (uint32_t bit : buttons) {
    state_.buttons |= bit;
    set_state();
  }
  ASSERT_TRUE(fake_.wait_histories(6));
  const auto histories = fake_.histories();
  for (size_t i = 0; i < histories.size(); i++)
    EXPECT_EQ(histories[i].bytes.size(), 3 * std::min<size_t>(i + 1, 5)) << "packet " << i;
  // The last: R1, L1, Pyramid, Box, Moon; Cross is no longer repeated.
  EXPECT_EQ(histories[5].bytes, (Bytes{0x80, 0x85, 0xff, 0x80, 0x84, 0xff, 0x80, 0x8b, 0xff, 0x80, 0x8a, 0xff,
                                       0x80, 0x89, 0xff}));
}

TEST_F(FeedbackSenderTest, FullHistoryQueueLosesItsOldestPacket) {
  // The first packet blocks in the transport; meanwhile 65 more are queued into 64 slots.
  fake_.hold_history(true);
  const int8_t id = vexlin_controller_state_start_touch(&state_, 1, 0);
  set_state();
  ASSERT_TRUE(fake_.wait_history_blocked());
  for (uint16_t x = 2; x <= 66; x++) {
    vexlin_controller_state_set_touch_pos(&state_, static_cast<uint8_t>(id), x, 0);
    set_state();
  }
  const auto lines = fake_.log_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Feedback Sender history packet queue overflow"), 1);
  fake_.hold_history(false);
  ASSERT_TRUE(fake_.wait_histories(65));
  settle();

  const auto histories = fake_.histories();
  ASSERT_EQ(histories.size(), 65u);
  // The newest event of each packet carries its x; x = 2 was the one overwritten.
  auto newest_x = [](const Bytes &b) { return (b[2] << 4) | (b[3] >> 4); };
  EXPECT_EQ(newest_x(histories[0].bytes), 1);
  for (size_t i = 1; i < histories.size(); i++) {
    EXPECT_EQ(histories[i].seq, i);
    EXPECT_EQ(newest_x(histories[i].bytes), static_cast<int>(i) + 2);
  }
}

}  // namespace
