// The seam through which the feedback sender and congestion control send on the stream
// transport: an opaque transport and three typed senders. The stream connection fills it with
// thin adapters over the transport's congestion, feedback state and feedback history senders;
// tests fill it with a recording stand-in. The senders are called from the feedback sender's
// and the congestion control's threads, concurrently, and serialise inside the transport.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vexlin/common.h"
#include "feedback.h"

typedef struct vexlin_stream_send_t {
  void *transport;
  // One congestion packet: the received and lost counts of one interval (the record's first
  // word is always 0, so it is not passed).
  VexlinErrorCode (*congestion)(void *transport, uint16_t received, uint16_t lost);
  // One feedback state packet; the transport picks the version 9 or version 12 body.
  VexlinErrorCode (*feedback_state)(void *transport, uint16_t seq_num, const vexlin_feedback_state_t *state);
  // One feedback history packet carrying the formatted history bytes.
  VexlinErrorCode (*feedback_history)(void *transport, uint16_t seq_num, const uint8_t *payload,
                                      size_t payload_size);
} vexlin_stream_send_t;
