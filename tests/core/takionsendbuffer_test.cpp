// The send buffer on its own: cumulative acknowledgement in 32-bit serial arithmetic, refusal of
// a full buffer and of a duplicate TSN (each frees the packet: the leak checker sees the rest).
// Resends and the give-up run against the console in takion_test.cpp.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "platform/clock.h"
#include "takion.h"

namespace {

class SendBuffer : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::clock_set_manual(true);  // frozen time: nothing becomes due for a resend
    takion_.log = nullptr;
    takion_.sock = VEXLIN_INVALID_SOCKET;
    ASSERT_EQ(vexlin_takion_send_buffer_init(&buffer_, &takion_, VEXLIN_TAKION_SEND_BUFFER_SIZE),
              VEXLIN_ERR_SUCCESS);
  }
  void TearDown() override {
    vexlin_takion_send_buffer_fini(&buffer_);
    platform::clock_set_manual(false);
  }
  VexlinErrorCode push(uint32_t tsn) {
    return vexlin_takion_send_buffer_push(&buffer_, tsn, static_cast<uint8_t *>(malloc(8)), 8);
  }
  std::vector<uint32_t> ack(uint32_t tsn) {
    uint32_t acked[VEXLIN_TAKION_SEND_BUFFER_SIZE];
    size_t count = 99;
    EXPECT_EQ(vexlin_takion_send_buffer_ack(&buffer_, tsn, acked, &count), VEXLIN_ERR_SUCCESS);
    return std::vector<uint32_t>(acked, acked + count);
  }
  std::vector<uint32_t> kept() {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < buffer_.packets_count; i++) out.push_back(buffer_.packets[i].seq_num);
    return out;
  }
  vexlin_takion_t takion_{};
  vexlin_takion_send_buffer_t buffer_{};
};

}  // namespace

TEST_F(SendBuffer, CumulativeAckRemovesTheTsnAndEverythingBefore) {
  struct Case {
    std::vector<uint32_t> pushed;
    uint32_t ack;
    std::vector<uint32_t> acked, left;
  };
  const Case cases[] = {
      {{8, 9, 10, 11}, 10, {8, 9, 10}, {11}},
      {{4294967295u, 1, 3}, 2, {4294967295u, 1}, {3}},
      {{11, 8, 10, 9}, 9, {8, 9}, {11, 10}},  // the others keep their order
      {{5, 6}, 4, {}, {5, 6}},
      {{0x80000010u, 0x10}, 0x10, {0x10}, {0x80000010u}},  // exactly half the space away: not before
  };
  for (const Case &c : cases) {
    for (uint32_t tsn : c.pushed) ASSERT_EQ(push(tsn), VEXLIN_ERR_SUCCESS);
    EXPECT_EQ(ack(c.ack), c.acked) << c.ack;
    EXPECT_EQ(kept(), c.left) << c.ack;
    // Empty the buffer for the next case.
    while (buffer_.packets_count) ack(kept().back());
  }
}

TEST_F(SendBuffer, RefusesTheSeventeenthAndDuplicates) {
  for (uint32_t tsn = 100; tsn < 100 + VEXLIN_TAKION_SEND_BUFFER_SIZE; tsn++) ASSERT_EQ(push(tsn), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(vexlin_takion_send_buffer_free_slots(&buffer_), 0u);
  EXPECT_EQ(push(200), VEXLIN_ERR_OVERFLOW);
  EXPECT_EQ(ack(100), std::vector<uint32_t>{100});
  EXPECT_EQ(push(101), VEXLIN_ERR_INVALID_DATA);
  EXPECT_EQ(vexlin_takion_send_buffer_free_slots(&buffer_), 1u);
  EXPECT_EQ(push(116), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(buffer_.packets_count, size_t{VEXLIN_TAKION_SEND_BUFFER_SIZE});
}
