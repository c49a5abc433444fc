// The reliable UDP's send buffer: holds every control message sent until an acknowledgement
// covers it, and resends it byte for byte from its own thread ("Vexlin Rudp Send Buffer")
// when more than 400 ms passed; gives a packet up after 25 resends.
//
// Locks: `worker.mutex` guards `packets`, `count` and the stop flag. The thread sends its resends
// while holding it (vexlin_rudp_send_raw takes no other lock), so push and ack may be called
// from any thread that holds no send buffer lock.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vexlin/common.h"
#include "vexlin/log.h"
#include "worker.h"

struct vexlin_rudp_t;

#define VEXLIN_RUDP_SEND_BUFFER_MAX_TRIES 25
#define VEXLIN_RUDP_SEND_BUFFER_RESEND_AFTER_MS 400
#define VEXLIN_RUDP_SEND_BUFFER_CHECK_EVERY_MS 200

typedef struct vexlin_rudp_send_buffer_packet_t {
  uint16_t seq_num;
  uint64_t tries;         // resends so far
  uint64_t last_send_ms;  // monotonic ms of the last send
  uint8_t *buf;           // the whole datagram (owned)
  size_t buf_size;
} vexlin_rudp_send_buffer_packet_t;

typedef struct vexlin_rudp_send_buffer_t {
  vexlin_log_t *log;
  struct vexlin_rudp_t *rudp;
  vexlin_rudp_send_buffer_packet_t *packets;  // in the order they were pushed
  size_t size;                                // capacity
  size_t count;
  vexlin_worker_t worker;  // the resend thread
} vexlin_rudp_send_buffer_t;

VexlinErrorCode vexlin_rudp_send_buffer_init(vexlin_rudp_send_buffer_t *buffer, struct vexlin_rudp_t *rudp,
                                             vexlin_log_t *log, size_t size);
VexlinErrorCode vexlin_rudp_send_buffer_fini(vexlin_rudp_send_buffer_t *buffer);
// Takes ownership of buf in every case: 5 when the buffer is full, 11 for a number already held.
VexlinErrorCode vexlin_rudp_send_buffer_push(vexlin_rudp_send_buffer_t *buffer, uint16_t seq_num, uint8_t *buf,
                                             size_t buf_size);
// Removes every packet whose number is seq_num or before it in 16-bit serial order. When both
// outputs are given, the removed numbers are appended to acked (room for the capacity) and
// counted in *acked_count (starting at 0).
VexlinErrorCode vexlin_rudp_send_buffer_ack(vexlin_rudp_send_buffer_t *buffer, uint16_t seq_num, uint16_t *acked,
                                            size_t *acked_count);
