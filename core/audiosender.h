// The audio sender: groups the microphone's 40-byte Opus frames into microphone packets (the
// current frame, the previous one, the current one again) and sends them on the stream
// transport. Called from the microphone encoder's thread.
//
// Lock: `mutex` serialises sending and `packet_counter`.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vexlin/common.h"
#include "vexlin/log.h"
#include "vexlin/thread.h"

struct vexlin_takion_t;

#define VEXLIN_AUDIO_SENDER_FRAME_SIZE 40
#define VEXLIN_AUDIO_SENDER_PAYLOAD_SIZE 120
#define VEXLIN_AUDIO_SENDER_PACKET_SIZE 140
#define VEXLIN_AUDIO_SENDER_HEADER_SIZE 19  // plus the marker byte on Gen5-family consoles

typedef struct vexlin_audio_sender_t {
  vexlin_log_t *log;
  vexlin_mutex_t mutex;
  bool gen5;
  struct vexlin_takion_t *takion;  // used, not owned
  uint16_t frame_size;
  uint8_t *payload;
  uint8_t *frame_a;  // the previous frame, allocated on first use
  uint8_t *frame_b;
  size_t payload_size;
  uint8_t *packet;
  uint16_t packet_counter;
} vexlin_audio_sender_t;

// `gen5` and `takion` are the session's console family and its stream connection's transport.
VexlinErrorCode vexlin_audio_sender_init(vexlin_audio_sender_t *sender, vexlin_log_t *log, bool gen5,
                                         struct vexlin_takion_t *takion);
VexlinErrorCode vexlin_audio_sender_fini(vexlin_audio_sender_t *sender);
void vexlin_audio_sender_opus_data(vexlin_audio_sender_t *sender, const uint8_t *frame, size_t size);
