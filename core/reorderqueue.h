// Reorder queue: restores the order of items by their wrapping 16- or 32-bit sequence
// numbers over a window of 2^size_exp slots; whatever it throws away goes to a drop callback.
// Used by one thread at a time (the stream transport's receive thread); no lock inside.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vexlin/common.h"

typedef bool (*vexlin_seq_num_gt_t)(uint64_t a, uint64_t b);
typedef bool (*vexlin_seq_num_lt_t)(uint64_t a, uint64_t b);
typedef uint64_t (*vexlin_seq_num_add_t)(uint64_t a, uint64_t b);

// Serial number arithmetic (RFC 1982) on the low 16 or 32 bits. At a distance of exactly
// half the number space neither gt nor lt holds.
bool vexlin_seq_num_16_gt(uint64_t a, uint64_t b);
bool vexlin_seq_num_16_lt(uint64_t a, uint64_t b);
uint64_t vexlin_seq_num_16_add(uint64_t a, uint64_t b);
bool vexlin_seq_num_32_gt(uint64_t a, uint64_t b);
bool vexlin_seq_num_32_lt(uint64_t a, uint64_t b);
uint64_t vexlin_seq_num_32_add(uint64_t a, uint64_t b);

typedef enum {
  VEXLIN_REORDER_QUEUE_DROP_BEGIN = 0,  // a push past the window drops the oldest positions
  VEXLIN_REORDER_QUEUE_DROP_END = 1,    // a push past the window is refused
} VexlinReorderQueueDropStrategy;

// Called for every item the queue discards. May free the item; must not use the queue.
typedef void (*vexlin_reorder_queue_drop_cb_t)(uint64_t seq_num, void *elem_user, void *cb_user);

typedef struct vexlin_reorder_queue_slot_t {
  void *user;
  bool set;
} vexlin_reorder_queue_slot_t;

typedef struct vexlin_reorder_queue_t {
  size_t size_exp;
  vexlin_reorder_queue_slot_t *slots;
  uint64_t begin;
  uint64_t count;
  vexlin_seq_num_gt_t seq_num_gt;
  vexlin_seq_num_lt_t seq_num_lt;
  vexlin_seq_num_add_t seq_num_add;
  VexlinReorderQueueDropStrategy drop_strategy;
  vexlin_reorder_queue_drop_cb_t drop_cb;
  void *drop_cb_user;
} vexlin_reorder_queue_t;

// 4 when the slots cannot be allocated. Strategy DROP_END, no drop callback.
VexlinErrorCode vexlin_reorder_queue_init(vexlin_reorder_queue_t *queue, size_t size_exp,
                                          uint64_t seq_num_start, vexlin_seq_num_gt_t gt,
                                          vexlin_seq_num_lt_t lt, vexlin_seq_num_add_t add);
VexlinErrorCode vexlin_reorder_queue_init_16(vexlin_reorder_queue_t *queue, size_t size_exp,
                                             uint16_t seq_num_start);
VexlinErrorCode vexlin_reorder_queue_init_32(vexlin_reorder_queue_t *queue, size_t size_exp,
                                             uint32_t seq_num_start);
// Hands every item still in the window to the drop callback (when there is one), frees the slots.
void vexlin_reorder_queue_fini(vexlin_reorder_queue_t *queue);

static inline void vexlin_reorder_queue_set_drop_strategy(vexlin_reorder_queue_t *queue,
                                                          VexlinReorderQueueDropStrategy strategy) {
  queue->drop_strategy = strategy;
}
static inline void vexlin_reorder_queue_set_drop_cb(vexlin_reorder_queue_t *queue,
                                                    vexlin_reorder_queue_drop_cb_t cb, void *user) {
  queue->drop_cb = cb;
  queue->drop_cb_user = user;
}
static inline uint64_t vexlin_reorder_queue_count(const vexlin_reorder_queue_t *queue) {
  return queue->count;
}

// The item ends up in the queue or with the drop callback.
void vexlin_reorder_queue_push(vexlin_reorder_queue_t *queue, uint64_t seq_num, void *elem_user);
// The first position of the window, when it is set; both outputs optional.
bool vexlin_reorder_queue_pull(vexlin_reorder_queue_t *queue, uint64_t *seq_num, void **elem_user);
// Position begin + index, when it is inside the window and set; both outputs optional.
bool vexlin_reorder_queue_peek(vexlin_reorder_queue_t *queue, uint64_t index, uint64_t *seq_num,
                               void **elem_user);
// Hands the item at begin + index to the drop callback and empties its position. Does nothing
// without a drop callback.
void vexlin_reorder_queue_drop(vexlin_reorder_queue_t *queue, uint64_t index);
