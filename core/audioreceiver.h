// The audio receiver: takes the stream's audio packets (a few Opus frames plus redundant copies
// of earlier frames), puts the frames in order in a small cache, conceals frames that never
// arrive and hands every frame to the session's audio sink. A second instance carries the
// haptics stream and passes its units on at once to the haptics sink. Every function runs on
// the stream transport's thread.
//
// Lock: `mutex` guards every field below it. Frame callbacks run with it released; the header
// callback runs with it held.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vexlin/audio.h"
#include "vexlin/common.h"
#include "vexlin/log.h"
#include "vexlin/packetstats.h"
#include "takion_av_packet.h"
#include "vexlin/thread.h"

#define VEXLIN_AUDIO_RECEIVER_CACHE_SIZE 8
#define VEXLIN_AUDIO_CODEC_OPUS 5

struct vexlin_session_t;

typedef struct vexlin_audio_receiver_cache_entry_t {
  bool used;
  uint16_t index;
  uint8_t *data;  // owned copy of the unit
  size_t size;
} vexlin_audio_receiver_cache_entry_t;

typedef struct vexlin_audio_receiver_t {
  struct vexlin_session_t *session;
  vexlin_log_t *log;
  vexlin_mutex_t mutex;
  uint16_t haptics_last;  // index of the last haptics unit passed on
  uint16_t next;          // index of the next audio frame to deliver
  bool started;           // delivery has begun (set together with next)
  bool startup;           // redundant copies of frames before frame 1 are ignored while set
  vexlin_packet_stats_t *packet_stats;  // none for haptics
  vexlin_audio_receiver_cache_entry_t cache[VEXLIN_AUDIO_RECEIVER_CACHE_SIZE];
  size_t cache_count;
  uint16_t conceal_max;  // the most frames concealed in one gap (from the audio header)
} vexlin_audio_receiver_t;

// The receiver reads the session's log, audio_sink and haptics_sink.
VexlinErrorCode vexlin_audio_receiver_init(vexlin_audio_receiver_t *receiver, struct vexlin_session_t *session,
                                           vexlin_packet_stats_t *packet_stats);
void vexlin_audio_receiver_fini(vexlin_audio_receiver_t *receiver);
// The console's audio header: logged, delivery state reset, the cache emptied and the audio
// sink's header callback called.
void vexlin_audio_receiver_stream_info(vexlin_audio_receiver_t *receiver, vexlin_audio_header_t *header);
void vexlin_audio_receiver_av_packet(vexlin_audio_receiver_t *receiver, vexlin_takion_av_packet_t *packet);
