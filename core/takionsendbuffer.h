// The stream transport's send buffer: keeps every data packet the transport sent until a
// cumulative acknowledgement covers it, and resends it byte for byte from its own thread
// ("Vexlin Takion Send Buffer") when it has waited too long; gives a packet up after
// VEXLIN_TAKION_SEND_BUFFER_MAX_TRIES resends.
//
// Locks: `worker.mutex` guards `packets`, `packets_count` and the stop flag. The thread sends its
// resends while holding it (through vexlin_takion_send_raw, which takes no transport lock).
// Callers that hold a transport lock may call push and ack: the buffer never takes one.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vexlin/common.h"
#include "vexlin/log.h"
#include "worker.h"

struct vexlin_takion_t;

#define VEXLIN_TAKION_SEND_BUFFER_MAX_TRIES 25
#define VEXLIN_TAKION_SEND_BUFFER_RESEND_AFTER_MS 200
#define VEXLIN_TAKION_SEND_BUFFER_CHECK_EVERY_MS 100

typedef struct vexlin_takion_send_buffer_packet_t {
  uint32_t seq_num;
  uint64_t tries;         // resends so far
  uint64_t last_send_ms;  // monotonic ms of the last send
  uint8_t *buf;           // the complete datagram, MAC and key position included (owned)
  size_t buf_size;
} vexlin_takion_send_buffer_packet_t;

typedef struct vexlin_takion_send_buffer_t {
  vexlin_log_t *log;
  struct vexlin_takion_t *takion;
  vexlin_takion_send_buffer_packet_t *packets;  // in the order of sending
  size_t packets_size;                          // capacity
  size_t packets_count;
  vexlin_worker_t worker;  // the resend thread
} vexlin_takion_send_buffer_t;

VexlinErrorCode vexlin_takion_send_buffer_init(vexlin_takion_send_buffer_t *buffer,
                                               struct vexlin_takion_t *takion, size_t size);
void vexlin_takion_send_buffer_fini(vexlin_takion_send_buffer_t *buffer);

// Takes ownership of buf in every case: 5 when the buffer is full, 11 for a TSN already kept.
VexlinErrorCode vexlin_takion_send_buffer_push(vexlin_takion_send_buffer_t *buffer, uint32_t seq_num,
                                               uint8_t *buf, size_t buf_size);

// Removes every packet whose TSN is seq_num or before it (32-bit serial arithmetic). When both
// outputs are given, the removed TSNs are appended to acked_seq_nums (room for the buffer's
// capacity) in the buffer's order and counted in *acked_seq_nums_count (starting at 0).
VexlinErrorCode vexlin_takion_send_buffer_ack(vexlin_takion_send_buffer_t *buffer, uint32_t seq_num,
                                              uint32_t *acked_seq_nums, size_t *acked_seq_nums_count);

// How many more packets a push would take now (0 also when the lock fails). Lets the transport
// refuse a message before it spends a TSN on it.
size_t vexlin_takion_send_buffer_free_slots(vexlin_takion_send_buffer_t *buffer);
