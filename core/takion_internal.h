// What the stream transport's own files share (takion.cpp, takion_av.cpp): the event and drop
// hooks and the audio/video delivery that the receive loop drives. Receive thread only.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vexlin/takion.h"

// One video packet waiting in the reorder queue: the datagram (owned), its parsed form and when
// it arrived (monotonic us).
typedef struct vexlin_takion_av_entry_t {
  uint8_t *packet;
  size_t packet_size;
  vexlin_takion_av_packet_t av;
  uint64_t arrival_us;
} vexlin_takion_av_entry_t;

// Hands an event to the transport's callback.
void vexlin_takion_emit(vexlin_takion_t *takion, vexlin_takion_event_t *event);
// One received datagram dropped.
void vexlin_takion_count_dropped(vexlin_takion_t *takion);
// An audio or video datagram; owns buf and releases it on every path.
void vexlin_takion_handle_av(vexlin_takion_t *takion, uint8_t *buf, size_t size);
// Delivers the video that is in order; skips a gap whose first packet behind it waited over 16 ms.
void vexlin_takion_av_queue_flush(vexlin_takion_t *takion);
// Whether video waits behind a gap (the receive loop then wakes in time to skip it).
bool vexlin_takion_av_gap_open(const vexlin_takion_t *takion);
