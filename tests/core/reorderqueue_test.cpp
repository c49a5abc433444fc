// Reorder queue: wrapping order, duplicates, both drop strategies, peek and drop.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "reorderqueue.h"

namespace {

struct Dropped {
  std::vector<std::pair<uint64_t, void *>> items;
};

void record_drop(uint64_t seq_num, void *elem, void *user) {
  static_cast<Dropped *>(user)->items.emplace_back(seq_num, elem);
}

void *item(uintptr_t v) { return reinterpret_cast<void *>(v); }

struct Queue {
  vexlin_reorder_queue_t q{};
  Dropped dropped;
  Queue(unsigned bits, size_t size_exp, uint64_t begin, VexlinReorderQueueDropStrategy strategy) {
    VexlinErrorCode err = bits == 16 ? vexlin_reorder_queue_init_16(&q, size_exp, (uint16_t)begin)
                                     : vexlin_reorder_queue_init_32(&q, size_exp, (uint32_t)begin);
    EXPECT_EQ(err, VEXLIN_ERR_SUCCESS);
    vexlin_reorder_queue_set_drop_strategy(&q, strategy);
    vexlin_reorder_queue_set_drop_cb(&q, record_drop, &dropped);
  }
  ~Queue() { vexlin_reorder_queue_fini(&q); }
};

}  // namespace

TEST(SeqNum, SerialArithmeticOnBothWidths) {
  struct Case {
    unsigned bits;
    uint64_t a, b;
    bool gt, lt;
  };
  const Case cases[] = {
      {16, 1, 0, true, false},          {16, 0, 1, false, true},
      {16, 0, 65535, true, false},      {16, 65535, 0, false, true},
      {16, 5, 5, false, false},         {16, 0x8000, 0, false, false},  // exactly half
      {16, 0x7fff, 0, true, false},     {16, 0x8001, 0, false, true},
      {32, 0, 0xffffffff, true, false}, {32, 0x80000000, 0, false, false},
      {32, 0x1000f, 0xfffffff0, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << ": " << c.a << " vs " << c.b);
    if (c.bits == 16) {
      EXPECT_EQ(vexlin_seq_num_16_gt(c.a, c.b), c.gt);
      EXPECT_EQ(vexlin_seq_num_16_lt(c.a, c.b), c.lt);
    } else {
      EXPECT_EQ(vexlin_seq_num_32_gt(c.a, c.b), c.gt);
      EXPECT_EQ(vexlin_seq_num_32_lt(c.a, c.b), c.lt);
    }
  }
  EXPECT_EQ(vexlin_seq_num_16_add(65535, 2), 1u);
  EXPECT_EQ(vexlin_seq_num_32_add(0xffffffff, 1), 0u);
}

TEST(ReorderQueue, RestoresOrderAcrossTheWrapAndDropsDuplicates) {
  Queue w(16, 6, 65534, VEXLIN_REORDER_QUEUE_DROP_END);
  vexlin_reorder_queue_push(&w.q, 65534, item(1));
  vexlin_reorder_queue_push(&w.q, 0, item(3));
  vexlin_reorder_queue_push(&w.q, 65535, item(2));
  vexlin_reorder_queue_push(&w.q, 0, item(4));  // duplicate
  ASSERT_EQ(w.dropped.items.size(), 1u);
  EXPECT_EQ(w.dropped.items[0], std::make_pair(uint64_t{0}, item(4)));

  std::vector<std::pair<uint64_t, void *>> pulled;
  uint64_t s;
  void *e;
  while (vexlin_reorder_queue_pull(&w.q, &s, &e)) pulled.emplace_back(s, e);
  std::vector<std::pair<uint64_t, void *>> want = {{65534, item(1)}, {65535, item(2)}, {0, item(3)}};
  EXPECT_EQ(pulled, want);
  EXPECT_EQ(w.q.begin, 1u);
  EXPECT_EQ(w.q.count, 0u);

  vexlin_reorder_queue_push(&w.q, 0, item(5));  // before the window now
  EXPECT_EQ(w.dropped.items.back(), std::make_pair(uint64_t{0}, item(5)));
}

TEST(ReorderQueue, DropBeginMakesRoomOrRestartsTheWindow) {
  Queue w(16, 6, 100, VEXLIN_REORDER_QUEUE_DROP_BEGIN);
  for (uint64_t s = 101; s <= 110; s++) vexlin_reorder_queue_push(&w.q, s, item(s));
  EXPECT_EQ(w.q.count, 11u);  // 100 still missing
  vexlin_reorder_queue_push(&w.q, 164, item(164));
  EXPECT_TRUE(w.dropped.items.empty());  // position 100 was empty
  EXPECT_EQ(w.q.begin, 101u);
  EXPECT_EQ(w.q.count, 64u);
  void *e = nullptr;
  EXPECT_TRUE(vexlin_reorder_queue_peek(&w.q, 63, nullptr, &e));
  EXPECT_EQ(e, item(164));

  Queue r(16, 6, 100, VEXLIN_REORDER_QUEUE_DROP_BEGIN);
  for (uint64_t s = 100; s <= 110; s++) vexlin_reorder_queue_push(&r.q, s, item(s));
  vexlin_reorder_queue_push(&r.q, 300, item(300));
  ASSERT_EQ(r.dropped.items.size(), 11u);
  for (uint64_t i = 0; i < 11; i++) EXPECT_EQ(r.dropped.items[i].first, 100 + i);  // in order
  EXPECT_EQ(r.q.begin, 300u);
  EXPECT_EQ(r.q.count, 1u);
  uint64_t s = 0;
  EXPECT_TRUE(vexlin_reorder_queue_pull(&r.q, &s, &e));
  EXPECT_EQ(s, 300u);
}

TEST(ReorderQueue, DropEndRefusesWhatDoesNotFit) {
  Queue w(32, 4, 0xfffffff8u, VEXLIN_REORDER_QUEUE_DROP_END);
  vexlin_reorder_queue_push(&w.q, 7, item(1));  // last slot, past the wrap
  EXPECT_TRUE(w.dropped.items.empty());
  EXPECT_EQ(w.q.count, 16u);
  vexlin_reorder_queue_push(&w.q, 8, item(2));  // 16 after begin
  vexlin_reorder_queue_push(&w.q, 100, item(3));
  ASSERT_EQ(w.dropped.items.size(), 2u);
  EXPECT_EQ(w.dropped.items[0].second, item(2));
  EXPECT_EQ(w.q.count, 16u);

  // An empty window half the number space away is not restarted with DROP_END.
  Queue h(16, 4, 0, VEXLIN_REORDER_QUEUE_DROP_END);
  vexlin_reorder_queue_push(&h.q, 0x8000, item(4));
  EXPECT_EQ(h.dropped.items.size(), 1u);
  Queue hb(16, 4, 0, VEXLIN_REORDER_QUEUE_DROP_BEGIN);
  vexlin_reorder_queue_push(&hb.q, 0x8000, item(4));
  EXPECT_TRUE(hb.dropped.items.empty());
  EXPECT_EQ(hb.q.begin, 0x8000u);
}

TEST(ReorderQueue, PeekAndDropOfPositions) {
  Queue w(16, 4, 10, VEXLIN_REORDER_QUEUE_DROP_END);
  vexlin_reorder_queue_push(&w.q, 10, item(10));
  vexlin_reorder_queue_push(&w.q, 11, item(11));
  vexlin_reorder_queue_push(&w.q, 13, item(13));
  vexlin_reorder_queue_push(&w.q, 15, item(15));
  EXPECT_EQ(w.q.count, 6u);

  void *e = nullptr;
  EXPECT_TRUE(vexlin_reorder_queue_peek(&w.q, 3, nullptr, &e));  // no seq output
  EXPECT_EQ(e, item(13));
  EXPECT_FALSE(vexlin_reorder_queue_peek(&w.q, 2, nullptr, &e));  // empty position
  EXPECT_FALSE(vexlin_reorder_queue_peek(&w.q, 6, nullptr, &e));  // outside

  // The last position: the window shrinks past the empty 14 to the last set position.
  vexlin_reorder_queue_drop(&w.q, 5);
  EXPECT_EQ(w.q.count, 4u);
  // A middle position stays in the window, empty, and blocks pulling.
  vexlin_reorder_queue_drop(&w.q, 1);
  EXPECT_EQ(w.q.count, 4u);
  uint64_t s = 0;
  EXPECT_TRUE(vexlin_reorder_queue_pull(&w.q, &s, nullptr));
  EXPECT_EQ(s, 10u);
  EXPECT_FALSE(vexlin_reorder_queue_pull(&w.q, nullptr, nullptr));
  ASSERT_EQ(w.dropped.items.size(), 2u);
  EXPECT_EQ(w.dropped.items[0].second, item(15));
  EXPECT_EQ(w.dropped.items[1].second, item(11));

  // Without a callback nothing happens.
  vexlin_reorder_queue_set_drop_cb(&w.q, nullptr, nullptr);
  vexlin_reorder_queue_drop(&w.q, 2);
  EXPECT_TRUE(vexlin_reorder_queue_peek(&w.q, 2, nullptr, nullptr));
  vexlin_reorder_queue_set_drop_cb(&w.q, record_drop, &w.dropped);
}

TEST(ReorderQueue, FiniHandsRemainingItemsToTheCallbackInOrder) {
  Dropped dropped;
  vexlin_reorder_queue_t q;
  ASSERT_EQ(vexlin_reorder_queue_init_32(&q, 4, 7), VEXLIN_ERR_SUCCESS);
  vexlin_reorder_queue_set_drop_cb(&q, record_drop, &dropped);
  vexlin_reorder_queue_push(&q, 9, item(9));
  vexlin_reorder_queue_push(&q, 8, item(8));
  vexlin_reorder_queue_fini(&q);
  ASSERT_EQ(dropped.items.size(), 2u);
  EXPECT_EQ(dropped.items[0].first, 8u);
  EXPECT_EQ(dropped.items[1].first, 9u);
}
