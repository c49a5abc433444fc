// The video receiver: turns the video AV packets of one stream into complete compressed frames
// and hands them in order to the session's video sample callback, through its decode worker
// (the video queue) or, when that cannot start, synchronously. It keeps the frame-index
// bookkeeping, repairs frames with the frame processor, reports lost frames and asks for IDR
// frames, skips what cannot be decoded, and rewrites H.265 P frames whose reference was lost.
//
// Threads: stream_info, av_packet and flush_frame run on the stream transport's thread, which
// alone uses the frame state, profiles, reference list and bitstream (no lock). `idr_mutex`
// guards `waiting_for_idr`; `stats_mutex` guards `frames_lost` and `frames_lost_total`; no other
// lock is held with either. The video queue's `mutex` guards every queue field; the queue lock
// is taken before the packet statistics' lock, never after it. Callbacks are never called with
// the queue lock held.
#pragma once
#include <cstddef>
#include <cstdint>

#include "bitstream.h"
#include "vexlin/common.h"
#include "frameprocessor.h"
#include "vexlin/log.h"
#include "vexlin/packetstats.h"
#include "takion_av_packet.h"
#include "vexlin/thread.h"
#include "vexlin/session.h"
#include "videoprofile.h"

#define VEXLIN_VIDEO_PROFILES_MAX 8
#define VEXLIN_VIDEO_REFERENCE_FRAMES 16
#define VEXLIN_VIDEO_QUEUE_ITEMS 4
#define VEXLIN_VIDEO_QUEUE_BYTES_MAX 4194304u

// What the receiver reads of its session and its stream connection. The session fills it and
// keeps it alive as long as the receiver. The three connection hooks may be left empty.
typedef struct vexlin_video_receiver_session_t {
  vexlin_log_t *log;
  VexlinCodec codec;
  vexlin_video_sample_callback_t video_sample_cb;  // none: frames are assembled, not handed over
  void *video_sample_cb_user;
  uint32_t max_fps;  // maximum frame rate of the session's video profile
  bool enable_idr_on_fec_failure;
  uint64_t private_transport_handle;  // non-zero: the decode worker is started
  // Stream connection: report frames first..last as corrupt; ask the console for an IDR frame
  // (requests closer than 1000 ms to the previous one are not sent and report success).
  VexlinErrorCode (*report_corrupt_frames)(void *user, uint16_t first, uint16_t last);
  VexlinErrorCode (*request_idr)(void *user);
  void *connection_user;
  // The session's FEC-failure event: the frame and whether an IDR request went out.
  void (*fec_failure_event)(void *user, uint16_t frame_index, bool idr_requested);
  void *event_user;
} vexlin_video_receiver_session_t;

typedef struct vexlin_video_queue_item_t {
  uint8_t *data;  // owned copy of the frame, then 64 zero bytes
  size_t size;
  uint64_t enqueue_us;
  uint32_t frames_lost;
  bool recovered;
  bool is_idr;
} vexlin_video_queue_item_t;

typedef struct vexlin_video_queue_observation_t {
  uint32_t dropped;
  uint8_t late;
  uint8_t overflow;
  uint8_t decoded;
  uint8_t failed;
  uint64_t wait_us;
  uint64_t decode_us;
} vexlin_video_queue_observation_t;

typedef struct vexlin_video_queue_t {
  vexlin_thread_t thread;
  vexlin_mutex_t mutex;
  vexlin_cond_t cond;
  vexlin_packet_stats_t *packet_stats;
  vexlin_video_sample_callback_t callback;
  void *user;
  const uint8_t *header;  // borrowed from the active profile
  size_t header_size;
  vexlin_video_queue_item_t items[VEXLIN_VIDEO_QUEUE_ITEMS];  // oldest first
  uint32_t count;
  uint64_t queued_bytes;
  bool stop;
  bool await_idr;
  bool header_pending;
  bool low_fps;
  uint32_t late_streak;
  uint64_t generation;
  uint64_t dropped;
  uint64_t failures;
  uint64_t late_drops;
  uint64_t decoded;
  uint64_t wait_max;
  uint64_t decode_max;
  uint32_t depth_max;
} vexlin_video_queue_t;

typedef struct vexlin_video_receiver_t {
  vexlin_video_receiver_session_t *session;
  vexlin_log_t *log;
  vexlin_video_profile_t profiles[VEXLIN_VIDEO_PROFILES_MAX];
  size_t profiles_count;
  int32_t profile_cur;
  int32_t frame_index_cur;
  int32_t frame_index_prev;
  int32_t frame_index_prev_complete;
  vexlin_frame_processor_t frame_processor;
  vexlin_packet_stats_t *packet_stats;
  uint32_t frames_lost;
  uint32_t frames_lost_total;
  int32_t reference_frames[VEXLIN_VIDEO_REFERENCE_FRAMES];  // newest first, -1 empty
  vexlin_bitstream_t bitstream;
  vexlin_mutex_t idr_mutex;
  bool waiting_for_idr;
  vexlin_mutex_t stats_mutex;
  vexlin_video_queue_t *queue;
} vexlin_video_receiver_t;

void vexlin_video_receiver_init(vexlin_video_receiver_t *receiver, vexlin_video_receiver_session_t *session,
                                vexlin_packet_stats_t *packet_stats);
// Takes the list once, with ownership of the headers (at most 8 profiles are kept).
void vexlin_video_receiver_stream_info(vexlin_video_receiver_t *receiver, vexlin_video_profile_t *profiles,
                                       size_t count);
void vexlin_video_receiver_av_packet(vexlin_video_receiver_t *receiver, const vexlin_takion_av_packet_t *packet);
// 1 when the current frame could not be completed, else 0.
int vexlin_video_receiver_flush_frame(vexlin_video_receiver_t *receiver);
void vexlin_video_receiver_set_waiting_for_idr(vexlin_video_receiver_t *receiver, bool waiting);
bool vexlin_video_receiver_get_waiting_for_idr(vexlin_video_receiver_t *receiver);
int32_t vexlin_video_receiver_get_frames_lost_total(vexlin_video_receiver_t *receiver);
void vexlin_video_receiver_fini(vexlin_video_receiver_t *receiver);

// Decode worker internals.
void *vexlin_video_queue_run(void *queue);
void vexlin_video_queue_restart(vexlin_video_queue_t *queue, uint64_t now_us, size_t incoming_size);
void vexlin_video_queue_observe(vexlin_video_queue_t *queue, const vexlin_video_queue_observation_t *observation);
