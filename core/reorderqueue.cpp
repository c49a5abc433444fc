// Reorder queue: a window of 2^size_exp positions from `begin` on, addressed by wrapping
// sequence numbers. Runs on whichever thread owns the queue (the transport's receive thread).
#include "reorderqueue.h"

#include <cstdlib>

namespace {

template <unsigned Bits>
bool serial_gt(uint64_t a, uint64_t b) {
  constexpr uint64_t mask = (Bits == 64) ? ~0ull : ((1ull << Bits) - 1);
  constexpr uint64_t half = 1ull << (Bits - 1);
  a &= mask;
  b &= mask;
  if (a == b) return false;
  return (a < b && b - a > half) || (a > b && a - b < half);
}

template <unsigned Bits>
bool serial_lt(uint64_t a, uint64_t b) {
  constexpr uint64_t mask = (Bits == 64) ? ~0ull : ((1ull << Bits) - 1);
  constexpr uint64_t half = 1ull << (Bits - 1);
  a &= mask;
  b &= mask;
  if (a == b) return false;
  return (a < b && b - a < half) || (a > b && a - b > half);
}

template <unsigned Bits>
uint64_t serial_add(uint64_t a, uint64_t b) {
  constexpr uint64_t mask = (Bits == 64) ? ~0ull : ((1ull << Bits) - 1);
  return (a + b) & mask;
}

uint64_t capacity(const vexlin_reorder_queue_t *q) { return 1ull << q->size_exp; }

vexlin_reorder_queue_slot_t *slot_of(vexlin_reorder_queue_t *q, uint64_t seq_num) {
  return &q->slots[seq_num & (capacity(q) - 1)];
}

void hand_to_drop_cb(vexlin_reorder_queue_t *q, uint64_t seq_num, void *elem_user) {
  if (q->drop_cb) q->drop_cb(seq_num, elem_user, q->drop_cb_user);
}

// The first position leaves the window; its item, if any, goes to the drop callback.
void drop_first(vexlin_reorder_queue_t *q) {
  vexlin_reorder_queue_slot_t *slot = slot_of(q, q->begin);
  if (slot->set) {
    slot->set = false;
    hand_to_drop_cb(q, q->begin, slot->user);
  }
  slot->user = nullptr;
  q->begin = q->seq_num_add(q->begin, 1);
  q->count--;
}

// True when s lies at or beyond begin + capacity, so the window cannot reach it.
bool beyond_capacity(const vexlin_reorder_queue_t *q, uint64_t s) {
  return q->seq_num_gt(q->seq_num_add(s, 1), q->seq_num_add(q->begin, capacity(q)));
}

}  // namespace

bool vexlin_seq_num_16_gt(uint64_t a, uint64_t b) { return serial_gt<16>(a, b); }
bool vexlin_seq_num_16_lt(uint64_t a, uint64_t b) { return serial_lt<16>(a, b); }
uint64_t vexlin_seq_num_16_add(uint64_t a, uint64_t b) { return serial_add<16>(a, b); }
bool vexlin_seq_num_32_gt(uint64_t a, uint64_t b) { return serial_gt<32>(a, b); }
bool vexlin_seq_num_32_lt(uint64_t a, uint64_t b) { return serial_lt<32>(a, b); }
uint64_t vexlin_seq_num_32_add(uint64_t a, uint64_t b) { return serial_add<32>(a, b); }

VexlinErrorCode vexlin_reorder_queue_init(vexlin_reorder_queue_t *queue, size_t size_exp,
                                          uint64_t seq_num_start, vexlin_seq_num_gt_t gt,
                                          vexlin_seq_num_lt_t lt, vexlin_seq_num_add_t add) {
  queue->size_exp = size_exp;
  queue->begin = seq_num_start;
  queue->count = 0;
  queue->seq_num_gt = gt;
  queue->seq_num_lt = lt;
  queue->seq_num_add = add;
  queue->drop_strategy = VEXLIN_REORDER_QUEUE_DROP_END;
  queue->drop_cb = nullptr;
  queue->drop_cb_user = nullptr;
  if (size_exp >= 31) {
    queue->slots = nullptr;
    return VEXLIN_ERR_MEMORY;
  }
  queue->slots = static_cast<vexlin_reorder_queue_slot_t *>(
      calloc(capacity(queue), sizeof(vexlin_reorder_queue_slot_t)));
  return queue->slots ? VEXLIN_ERR_SUCCESS : VEXLIN_ERR_MEMORY;
}

VexlinErrorCode vexlin_reorder_queue_init_16(vexlin_reorder_queue_t *queue, size_t size_exp,
                                             uint16_t seq_num_start) {
  return vexlin_reorder_queue_init(queue, size_exp, seq_num_start, vexlin_seq_num_16_gt,
                                   vexlin_seq_num_16_lt, vexlin_seq_num_16_add);
}

VexlinErrorCode vexlin_reorder_queue_init_32(vexlin_reorder_queue_t *queue, size_t size_exp,
                                             uint32_t seq_num_start) {
  return vexlin_reorder_queue_init(queue, size_exp, seq_num_start, vexlin_seq_num_32_gt,
                                   vexlin_seq_num_32_lt, vexlin_seq_num_32_add);
}

void vexlin_reorder_queue_fini(vexlin_reorder_queue_t *queue) {
  if (!queue->slots) return;
  if (queue->drop_cb) {
    for (uint64_t i = 0; i < queue->count; i++) {
      uint64_t seq_num = queue->seq_num_add(queue->begin, i);
      vexlin_reorder_queue_slot_t *slot = slot_of(queue, seq_num);
      if (slot->set) {
        slot->set = false;
        queue->drop_cb(seq_num, slot->user, queue->drop_cb_user);
      }
    }
  }
  free(queue->slots);
  queue->slots = nullptr;
  queue->count = 0;
}

void vexlin_reorder_queue_push(vexlin_reorder_queue_t *queue, uint64_t seq_num, void *elem_user) {
  vexlin_reorder_queue_t *q = queue;
  uint64_t end = q->seq_num_add(q->begin, q->count);

  // Inside the window: store, unless the position already holds an item.
  if ((seq_num == q->begin || q->seq_num_gt(seq_num, q->begin)) && q->seq_num_lt(seq_num, end)) {
    vexlin_reorder_queue_slot_t *slot = slot_of(q, seq_num);
    if (slot->set) {
      hand_to_drop_cb(q, seq_num, elem_user);
      return;
    }
    slot->user = elem_user;
    slot->set = true;
    return;
  }

  if (q->seq_num_lt(seq_num, q->begin)) {  // before the window: too late
    hand_to_drop_cb(q, seq_num, elem_user);
    return;
  }

  if (seq_num != end && !q->seq_num_gt(seq_num, end)) {
    // Exactly half the number space away: neither before nor after.
    if (q->count > 0 || q->drop_strategy == VEXLIN_REORDER_QUEUE_DROP_END) {
      hand_to_drop_cb(q, seq_num, elem_user);
      return;
    }
    q->begin = seq_num;
  } else if (beyond_capacity(q, seq_num)) {
    if (q->drop_strategy == VEXLIN_REORDER_QUEUE_DROP_END) {
      hand_to_drop_cb(q, seq_num, elem_user);
      return;
    }
    while (q->count > 0 && beyond_capacity(q, seq_num)) drop_first(q);
    if (q->count == 0) q->begin = seq_num;
  }

  // Extend the window up to seq_num with empty positions, then store the item at its end.
  end = q->seq_num_add(q->begin, q->count);
  uint64_t limit = capacity(q);
  while (end != seq_num && q->count < limit) {
    vexlin_reorder_queue_slot_t *slot = slot_of(q, end);
    slot->set = false;
    slot->user = nullptr;
    end = q->seq_num_add(end, 1);
    q->count++;
  }
  if (end != seq_num || q->count >= limit) {  // cannot happen with consistent arithmetic
    hand_to_drop_cb(q, seq_num, elem_user);
    return;
  }
  vexlin_reorder_queue_slot_t *slot = slot_of(q, seq_num);
  slot->user = elem_user;
  slot->set = true;
  q->count++;
}

bool vexlin_reorder_queue_pull(vexlin_reorder_queue_t *queue, uint64_t *seq_num, void **elem_user) {
  if (queue->count == 0) return false;
  vexlin_reorder_queue_slot_t *slot = slot_of(queue, queue->begin);
  if (!slot->set) return false;
  if (seq_num) *seq_num = queue->begin;
  if (elem_user) *elem_user = slot->user;
  slot->set = false;
  slot->user = nullptr;
  queue->begin = queue->seq_num_add(queue->begin, 1);
  queue->count--;
  return true;
}

bool vexlin_reorder_queue_peek(vexlin_reorder_queue_t *queue, uint64_t index, uint64_t *seq_num,
                               void **elem_user) {
  if (index >= queue->count) return false;
  uint64_t s = queue->seq_num_add(queue->begin, index);
  vexlin_reorder_queue_slot_t *slot = slot_of(queue, s);
  if (!slot->set) return false;
  if (seq_num) *seq_num = s;
  if (elem_user) *elem_user = slot->user;
  return true;
}

void vexlin_reorder_queue_drop(vexlin_reorder_queue_t *queue, uint64_t index) {
  if (!queue->drop_cb || index >= queue->count) return;
  uint64_t s = queue->seq_num_add(queue->begin, index);
  vexlin_reorder_queue_slot_t *slot = slot_of(queue, s);
  if (!slot->set) return;
  void *elem_user = slot->user;
  slot->set = false;
  slot->user = nullptr;
  queue->drop_cb(s, elem_user, queue->drop_cb_user);
  if (index != queue->count - 1) return;
  // The last position went: the window ends after its last set position.
  while (queue->count > 0 &&
         !slot_of(queue, queue->seq_num_add(queue->begin, queue->count - 1))->set)
    queue->count--;
}
