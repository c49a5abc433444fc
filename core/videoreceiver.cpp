// The video receiver and its decode worker. Packet intake and flushing run on the stream
// transport's thread; the worker loop runs on its own thread and calls the video sample
// callback outside the queue lock.
#include "videoreceiver.h"

#include <cstdlib>
#include <cstring>

namespace {

// Limits on how long the oldest queued frame may wait, in microseconds. Past kLateUs it counts as
// late; at or below kHalfLateUs it ends a late streak.
constexpr uint64_t kLateUs = 66667;
constexpr uint64_t kHalfLateUs = 33333;
// Upper bound for the tolerance a low-rate session gets: a head older than this is dropped
// whatever the streak.
constexpr uint64_t kLowFpsLateLimitUs = 90000;
constexpr uint32_t kLateStreakMax = 3;
// Durations are clamped to this before they are narrowed to 32 bits, so a huge gap shows as the
// cap and not as a wrapped small value.
constexpr uint64_t kCounterCapUs = 60000000;
constexpr uint32_t kLowFps = 30;

// Frame indices are 16-bit and wrap; the mask also handles negative deltas, e.g. index_add(0, -1)
// gives 65535.
int32_t index_add(int32_t index, int32_t delta) { return (index + delta) & 0xffff; }

// Wrap-aware comparison: the index less than half the range ahead is the newer one, so 2 is newer
// than 65535 because 65535 - 2 > 32768. Two indices exactly 32768 apart are neither newer nor
// older than each other.
bool index_newer(int32_t a, int32_t b) {
  return (a > b && a - b <= 32767) || (a < b && b - a > 32768);
}

bool index_older(int32_t a, int32_t b) { return index_newer(b, a); }

uint32_t capped(uint64_t value) {
  return static_cast<uint32_t>(value > kCounterCapUs ? kCounterCapUs : value);
}

void fold_max(uint32_t *field, uint64_t value) {
  uint32_t v = capped(value);
  if (v > *field) *field = v;
}

// --- decode worker (every function here runs with the queue lock held) ---

bool queue_lateness_tolerated(const vexlin_video_queue_t *q, uint64_t head_wait) {
  // Late frames are put up with only at low frame rate, for a short streak, and while decoding is
  // in steady state. With a header still to send or an IDR frame awaited, the backlog gets no such
  // grace.
  return q->low_fps && q->late_streak <= kLateStreakMax && !q->header_pending && !q->await_idr &&
         head_wait <= kLowFpsLateLimitUs;
}

// Starts at 1 because the head is the frame being judged; an IDR frame there gives nothing to skip
// to.
bool queue_fresh_idr_behind_head(const vexlin_video_queue_t *q, uint64_t now) {
  for (uint32_t j = 1; j < q->count; j++)
    if (q->items[j].is_idr && now - q->items[j].enqueue_us <= kLateUs) return true;
  return false;
}

// Frees the buffers of items [from, to) but leaves count and queued_bytes alone; the caller must
// adjust both under the same lock.
void queue_free_items(vexlin_video_queue_t *q, uint32_t from, uint32_t to) {
  for (uint32_t j = from; j < to; j++) {
    vexlin_aligned_free(q->items[j].data);
    q->items[j].data = nullptr;
  }
}

// Besides freeing the items, this breaks the decode chain: frames that follow depend on what was
// dropped, so await_idr makes queue_offer refuse everything up to the next IDR frame. It does so
// even when the queue was already empty.
void queue_empty(vexlin_video_queue_t *q) {
  uint32_t n = q->count;
  queue_free_items(q, 0, n);
  q->dropped += n;
  // Cleared before the observation, which publishes count as the current depth.
  q->count = 0;
  vexlin_video_queue_observation_t obs = {};
  obs.dropped = n;
  vexlin_video_queue_observe(q, &obs);
  // Tells a worker that is inside a callback that the queue contents changed meanwhile, so it does
  // not apply that frame's result to the new contents.
  q->generation++;
  q->queued_bytes = 0;
  q->await_idr = true;
  q->late_streak = 0;
}

void observe(vexlin_video_queue_t *q, bool late, bool overflow, bool failed, uint64_t wait) {
  vexlin_video_queue_observation_t obs = {};
  obs.late = late;
  obs.overflow = overflow;
  obs.failed = failed;
  obs.wait_us = wait;
  vexlin_video_queue_observe(q, &obs);
}

// Queues the frame, or drops it; takes the frame either way. true when queued.
bool queue_offer(vexlin_video_queue_t *q, uint8_t *copy, size_t size, uint64_t now, uint32_t frames_lost,
                 bool recovered, bool is_idr) {
  // A refusal here is also how the receiver learns of a failure on the worker thread: the worker
  // empties the queue, the next P frame is refused, and the false result makes flush_frame ask for
  // an IDR frame.
  if (!copy || q->stop || (q->await_idr && !is_idr)) {
    q->dropped++;
    vexlin_video_queue_observation_t obs = {};
    obs.dropped = 1;
    vexlin_video_queue_observe(q, &obs);
    vexlin_aligned_free(copy);
    return false;
  }
  // No bounds check is needed: queue_hand_over restarts or empties a full queue before it offers
  // the frame.
  q->items[q->count++] = {copy, size, now, frames_lost, recovered, is_idr};
  q->await_idr = false;
  q->queued_bytes += size;
  // An observation with no events still publishes the new queue depth.
  vexlin_video_queue_observation_t obs = {};
  vexlin_video_queue_observe(q, &obs);
  if (q->count > q->depth_max) q->depth_max = q->count;
  vexlin_cond_signal(&q->cond);
  return true;
}

// Offers a frame to the worker. `copy`: the frame's own buffer, taken from the frame processor
// (null when there was none to take), with VEXLIN_FRAME_PADDING zero bytes after `size`; the
// queue frees it with vexlin_aligned_free whatever becomes of it.
bool queue_hand_over(vexlin_video_queue_t *q, uint8_t *copy, size_t size, uint32_t frames_lost, bool recovered,
                     bool is_idr) {
  // First decides whether the backlog must go, then offers the frame. An incoming IDR frame
  // replaces the backlog outright; for a P frame the queue is restarted at a queued IDR frame if
  // possible, otherwise emptied, and then the P frame is refused as well. A missing buffer empties
  // the queue, since later frames would depend on the lost one.
  vexlin_mutex_lock(&q->mutex);
  uint64_t now = vexlin_time_now_monotonic_us();
  uint64_t head_wait = q->count ? now - q->items[0].enqueue_us : 0;
  // Written as a subtraction, which cannot wrap because queued_bytes stays within the limit. With
  // 3000000 bytes queued, 1194304 are left, and a frame of exactly that size still fits.
  bool budget_short = VEXLIN_VIDEO_QUEUE_BYTES_MAX - q->queued_bytes < size;
  bool over_budget = q->count == VEXLIN_VIDEO_QUEUE_ITEMS || budget_short;
  bool late = q->count > 0 && head_wait > kLateUs;
  bool no_copy = copy == nullptr;
  if (q->count == 0) {
    if (no_copy) {
      observe(q, false, budget_short, true, 0);
      queue_empty(q);
    } else if (budget_short) {
      observe(q, false, true, false, 0);
      if (is_idr)
        queue_empty(q);
      else
        vexlin_video_queue_restart(q, now, size);
    }
  } else if (!late) {
    if (over_budget || no_copy) {
      observe(q, false, over_budget, no_copy, head_wait);
      if (is_idr || no_copy)
        queue_empty(q);
      else
        vexlin_video_queue_restart(q, now, size);
    }
  } else if (!queue_lateness_tolerated(q, head_wait) || is_idr) {
    observe(q, true, over_budget, no_copy, head_wait);
    if (is_idr || no_copy)
      queue_empty(q);
    else
      vexlin_video_queue_restart(q, now, size);
  } else if (queue_fresh_idr_behind_head(q, now)) {
    if (over_budget || no_copy) {
      observe(q, true, over_budget, no_copy, head_wait);
      if (no_copy)
        queue_empty(q);
      else
        vexlin_video_queue_restart(q, now, size);
    } else {
      observe(q, true, false, false, head_wait);
      vexlin_video_queue_restart(q, now, size);
    }
  } else if (over_budget || no_copy) {
    observe(q, false, over_budget, no_copy, head_wait);
    if (no_copy)
      queue_empty(q);
    else
      vexlin_video_queue_restart(q, now, size);
  }
  bool queued = queue_offer(q, copy, size, now, frames_lost, recovered, is_idr);
  vexlin_mutex_unlock(&q->mutex);
  return queued;
}

// Drops the queued frames for a new profile and arms its header.
void queue_switch_profile(vexlin_video_queue_t *q, const vexlin_video_profile_t *profile) {
  vexlin_mutex_lock(&q->mutex);
  queue_empty(q);
  // Overrides what queue_empty just set, and must read the old header before it is replaced. For
  // the first profile there is none yet, so the stream may begin with any frame; after a later
  // switch an IDR frame is required.
  q->await_idr = q->header != nullptr;
  q->header = profile->header;
  q->header_size = profile->header_size;
  // The worker sends the header ahead of the next frame it takes. If it is just now sending the
  // previous header, the generation changed by queue_empty keeps it from clearing this flag.
  q->header_pending = true;
  vexlin_mutex_unlock(&q->mutex);
}

// Returns null on any failure, after undoing the completed steps in reverse order; switch_profile
// then falls back to calling the callback directly.
vexlin_video_queue_t *queue_create(vexlin_video_receiver_t *r) {
  auto *q = static_cast<vexlin_video_queue_t *>(calloc(1, sizeof(vexlin_video_queue_t)));
  if (!q) return nullptr;
  q->callback = r->session->video_sample_cb;
  q->user = r->session->video_sample_cb_user;
  if (vexlin_mutex_init(&q->mutex, false) != VEXLIN_ERR_SUCCESS) goto fail_free;
  if (vexlin_cond_init(&q->cond) != VEXLIN_ERR_SUCCESS) goto fail_mutex;
  if (vexlin_thread_create(&q->thread, vexlin_video_queue_run, q) != VEXLIN_ERR_SUCCESS) goto fail_cond;
  // The worker may already be running, but it sleeps while count is 0, and no frame can be queued
  // before this function returns, so these fields are in place before it uses them.
  vexlin_mutex_lock(&q->mutex);
  q->packet_stats = r->packet_stats;
  q->low_fps = r->session->max_fps == kLowFps;
  vexlin_mutex_unlock(&q->mutex);
  return q;
fail_cond:
  vexlin_cond_fini(&q->cond);
fail_mutex:
  vexlin_mutex_fini(&q->mutex);
fail_free:
  free(q);
  return nullptr;
}

// The lock must be released before the join, because the worker needs it to see stop and leave.
// The join waits out a callback in progress; the frame in the worker's hands is freed by the
// worker itself.
void queue_destroy(vexlin_video_queue_t *q) {
  vexlin_mutex_lock(&q->mutex);
  q->stop = true;
  queue_empty(q);
  vexlin_cond_signal(&q->cond);
  vexlin_mutex_unlock(&q->mutex);
  vexlin_thread_join(&q->thread, nullptr);
  vexlin_cond_fini(&q->cond);
  vexlin_mutex_fini(&q->mutex);
  free(q);
}

// --- receiver ---

VexlinErrorCode report_corrupt(vexlin_video_receiver_t *r, int32_t first, int32_t last) {
  // Without a hook there is nobody to tell, which counts as success.
  if (!r->session->report_corrupt_frames) return VEXLIN_ERR_SUCCESS;
  return r->session->report_corrupt_frames(r->session->connection_user, static_cast<uint16_t>(first),
                                           static_cast<uint16_t>(last));
}

VexlinErrorCode request_idr(vexlin_video_receiver_t *r) {
  // Unlike a missing corrupt-frame hook this is an error, so that lose_frame does not start
  // waiting for an IDR frame nobody was asked for.
  if (!r->session->request_idr) return VEXLIN_ERR_UNINITIALIZED;
  return r->session->request_idr(r->session->connection_user);
}

// frames_lost goes to the callback with the next frame and is then reset; frames_lost_total keeps
// accumulating.
void add_frames_lost(vexlin_video_receiver_t *r, uint32_t count) {
  vexlin_mutex_lock(&r->stats_mutex);
  r->frames_lost += count;
  r->frames_lost_total += count;
  vexlin_mutex_unlock(&r->stats_mutex);
}

void stats_add(vexlin_video_receiver_t *r, uint32_t vexlin_packet_stats_t::*counter) {
  if (!r->packet_stats) return;
  vexlin_mutex_lock(&r->packet_stats->mutex);
  r->packet_stats->*counter += 1;
  vexlin_mutex_unlock(&r->packet_stats->mutex);
}

void references_clear(vexlin_video_receiver_t *r) {
  for (int32_t &slot : r->reference_frames) slot = -1;
}

bool references_have(const vexlin_video_receiver_t *r, int32_t index) {
  for (int32_t slot : r->reference_frames)
    if (slot == index) return true;
  return false;
}

// The list fills from the last slot towards slot 0, which keeps the newest entry in front of the
// older ones. After frames 10 and 11, slot 15 holds 10 and slot 14 holds 11. Once slot 0 is taken,
// each addition shifts the list by one and the oldest entry falls off the end.
void references_add(vexlin_video_receiver_t *r, int32_t index) {
  if (r->reference_frames[0] != -1) {
    memmove(r->reference_frames + 1, r->reference_frames,
            (VEXLIN_VIDEO_REFERENCE_FRAMES - 1) * sizeof(int32_t));
    r->reference_frames[0] = index;
    return;
  }
  int slot = VEXLIN_VIDEO_REFERENCE_FRAMES - 1;
  while (slot > 0 && r->reference_frames[slot] != -1) slot--;
  r->reference_frames[slot] = index;
}

void switch_profile(vexlin_video_receiver_t *r, int32_t s) {
  // Must be read before profile_cur is overwritten: the first profile creates the queue, and later
  // ones make the receiver wait for an IDR frame.
  bool had_profile = r->profile_cur >= 0;
  references_clear(r);
  r->profile_cur = s;
  vexlin_video_profile_t *profile = &r->profiles[s];
  VEXLIN_LOGI(r->log, "quality_active index=%d resolution=%ux%u", s, profile->width, profile->height);
  if (r->session->video_sample_cb) {
    // The worker is tried once, with the first profile. If it cannot start, queue stays null and
    // frames are decoded on this thread from then on.
    if (!had_profile && r->session->private_transport_handle != 0) {
      r->queue = queue_create(r);
      if (!r->queue) VEXLIN_LOGW(r->log, "Video worker unavailable, using synchronous decode");
    }
    if (r->queue)
      queue_switch_profile(r->queue, profile);
    else
      r->session->video_sample_cb(profile->header, profile->header_size, 0, false,
                                  r->session->video_sample_cb_user);
  }
  // Slices are parsed, and P frames rewritten, with the parser state set up here; a failure is
  // logged and the stream goes on.
  if (!vexlin_bitstream_header(&r->bitstream, profile->header, static_cast<uint32_t>(profile->header_size)))
    VEXLIN_LOGW(r->log, "Failed to parse video header");
  if (had_profile) vexlin_video_receiver_set_waiting_for_idr(r, true);
}

// True when the frame may go on: its reference is present, or the slice now uses an older one.
bool check_reference(vexlin_video_receiver_t *r, uint8_t *data, size_t size,
                     const vexlin_bitstream_slice_t *slice, bool *recovered) {
  int32_t cur = r->frame_index_cur;
  // reference_frame counts back from the frame before the current one: for frame 100, value 0
  // means 99 and value 1 means 98.
  int32_t ref = index_add(cur, -static_cast<int32_t>(slice->reference_frame & 0xffff) - 1);
  if (references_have(r, ref)) return true;
  // Looks for the nearest older frame still held. If frame 100 wants 99 and only 97 is there, d =
  // 1 misses and d = 2 finds it, and the slice is rewritten in place to use 97. When that rewrite
  // fails no older candidate is tried.
  for (uint32_t d = slice->reference_frame + 1; d < VEXLIN_VIDEO_REFERENCE_FRAMES; d++) {
    int32_t candidate = index_add(cur, -1 - static_cast<int32_t>(d));
    if (!references_have(r, candidate)) continue;
    if (vexlin_bitstream_slice_set_reference_frame(&r->bitstream, data, static_cast<uint32_t>(size), d)) {
      VEXLIN_LOGW(r->log, "Missing reference frame %d for decoding frame %d -> changed to %d", ref, cur, candidate);
      *recovered = true;
      return true;
    }
    break;
  }
  add_frames_lost(r, 1);
  stats_add(r, &vexlin_packet_stats_t::frames_missing_reference);
  VEXLIN_LOGW(r->log, "Missing reference frame %d for decoding frame %d", ref, cur);
  return false;
}

// The current frame cannot be completed: the frames since the last complete one are reported
// corrupt and counted lost, an IDR frame is asked for when the session wants that, and no unit
// of the frame is looked at again.
void lose_frame(vexlin_video_receiver_t *r) {
  // frame_index_prev_complete is left as it is, so the span begins right after the last frame that
  // completed.
  const int32_t cur = r->frame_index_cur;
  const int32_t next = index_add(r->frame_index_prev_complete, 1);
  report_corrupt(r, next, cur);
  if (r->session->enable_idr_on_fec_failure) {
    VexlinErrorCode err = request_idr(r);
    if (err == VEXLIN_ERR_SUCCESS)
      vexlin_video_receiver_set_waiting_for_idr(r, true);
    else
      VEXLIN_LOGW(r->log, "FEC failed and IDR request could not be sent: %s", vexlin_error_string(err));
    if (r->session->fec_failure_event)
      r->session->fec_failure_event(r->session->event_user, static_cast<uint16_t>(cur), err == VEXLIN_ERR_SUCCESS);
  }
  // Inclusive count across the wrap: with the last complete frame 65534 and cur 1, next is 65535
  // and the result is 3 (65535, 0 and 1).
  add_frames_lost(r, static_cast<uint32_t>(index_add(cur, -next + 1)));
  // Marks the frame as finished: av_packet no longer flushes it, neither for its remaining units
  // nor when the next frame starts.
  r->frame_index_prev = cur;
}

void note_submit(vexlin_video_receiver_t *r) {
  if (!r->packet_stats) return;
  vexlin_packet_stats_t *st = r->packet_stats;
  vexlin_mutex_lock(&st->mutex);
  uint64_t now = vexlin_time_now_monotonic_us();
  st->frames_submitted++;
  // The first submission has no predecessor, so no gap is recorded for it.
  if (st->last_submit_us != 0) fold_max(&st->submit_gap_max_us, now - st->last_submit_us);
  st->report_frames_submitted++;
  st->last_submit_us = now;
  vexlin_mutex_unlock(&st->mutex);
}

}  // namespace

// Called with the queue lock held; the statistics lock is taken inside it. Events are added up,
// durations kept as maxima, and the depth overwritten with the present count, so callers change
// count first. Without statistics this does nothing.
void vexlin_video_queue_observe(vexlin_video_queue_t *q, const vexlin_video_queue_observation_t *o) {
  vexlin_packet_stats_t *st = q->packet_stats;
  if (!st) return;
  vexlin_mutex_lock(&st->mutex);
  st->decode_worker_active = 1;
  st->queue_depth = q->count;
  st->queue_dropped += o->dropped;
  st->queue_late += o->late;
  st->queue_overflow += o->overflow;
  st->queue_decoded += o->decoded;
  st->queue_failed += o->failed;
  fold_max(&st->queue_wait_max_us, o->wait_us);
  fold_max(&st->decode_time_max_us, o->decode_us);
  vexlin_mutex_unlock(&st->mutex);
}

// Drops the backlog up to the newest queued IDR frame that is still fresh and leaves room for
// incoming_size more bytes. With four items and such a frame at position 2, items 0 and 1 are
// freed and 2 and 3 move to the front. Decoding can resume there, so await_idr stays untouched; if
// no frame qualifies, the whole queue is emptied.
void vexlin_video_queue_restart(vexlin_video_queue_t *q, uint64_t now, size_t incoming_size) {
  if (q->count >= 2) {
    // Stops at 1, since restarting at the head would drop nothing. The count check above keeps
    // count - 1 from wrapping on an empty queue.
    for (uint32_t b = q->count - 1; b >= 1; b--) {
      if (!q->items[b].is_idr || now - q->items[b].enqueue_us > kLateUs) continue;
      uint64_t kept = 0;
      for (uint32_t j = b; j < q->count; j++) kept += q->items[j].size;
      // An older IDR frame would keep even more bytes, so the search ends here.
      if (VEXLIN_VIDEO_QUEUE_BYTES_MAX - kept < incoming_size) break;
      queue_free_items(q, 0, b);
      q->queued_bytes = kept;
      q->late_streak = 0;
      memmove(q->items, q->items + b, (q->count - b) * sizeof(vexlin_video_queue_item_t));
      q->count -= b;
      // A failure of the frame now being decoded no longer matters to the kept items, which begin
      // with an IDR frame.
      q->generation++;
      q->dropped += b;
      vexlin_video_queue_observation_t obs = {};
      obs.dropped = b;
      vexlin_video_queue_observe(q, &obs);
      return;
    }
  }
  queue_empty(q);
}

// Takes one frame at a time and holds the lock except around the callbacks. Since the queue may be
// emptied, restarted or switched during a callback, each result is checked against the generation
// noted before it.
void *vexlin_video_queue_run(void *arg) {
  auto *q = static_cast<vexlin_video_queue_t *>(arg);
  vexlin_mutex_lock(&q->mutex);
  while (true) {
    while (!q->stop && q->count == 0) vexlin_cond_wait(&q->cond, &q->mutex);
    // Stop wins over queued frames; queue_destroy has freed those already.
    if (q->stop) break;
    uint64_t now = vexlin_time_now_monotonic_us();
    uint64_t wait = now - q->items[0].enqueue_us;
    // The head has aged while earlier frames were decoded, so lateness is judged again here, not
    // just on arrival. The loop then starts over with whatever the restart kept.
    if (wait > kLateUs && (!queue_lateness_tolerated(q, wait) || queue_fresh_idr_behind_head(q, now))) {
      q->late_drops++;
      observe(q, true, false, false, wait);
      vexlin_video_queue_restart(q, now, 0);
      continue;
    }
    // A late frame starts the streak, and one above half the limit continues it. Waits of 70, 40,
    // 70 and 70 ms at low frame rate bring it to 4, so the next frame past the late limit is
    // dropped; a wait of 33 ms sets it back to 0.
    if (wait > kHalfLateUs && (wait > kLateUs || q->late_streak > 0) && q->late_streak <= kLateStreakMax)
      q->late_streak++;
    else if (wait <= kHalfLateUs)
      q->late_streak = 0;
    if (wait > q->wait_max) q->wait_max = wait;
    // From here the worker owns the buffer and must free it on every path, as queue_empty can no
    // longer see it.
    vexlin_video_queue_item_t item = q->items[0];
    memmove(q->items, q->items + 1, (q->count - 1) * sizeof(vexlin_video_queue_item_t));
    q->count--;
    observe(q, false, false, false, wait);
    q->queued_bytes -= item.size;
    // Noted before the lock is released, to detect a queue change during the callbacks.
    uint64_t generation = q->generation;
    uint64_t start;
    if (q->header_pending && q->header) {
      // Copied under the lock because a profile switch may replace both fields meanwhile. The
      // bytes themselves stay valid: fini destroys the queue before it frees the profiles'
      // headers.
      const uint8_t *header = q->header;
      size_t header_size = q->header_size;
      vexlin_mutex_unlock(&q->mutex);
      // Taken before the header is sent, so the decode time of this frame includes the header
      // callback.
      start = vexlin_time_now_monotonic_us();
      bool ok = true;
      // The callback takes writable bytes; the header is only read.
      if (header_size) ok = q->callback(const_cast<uint8_t *>(header), header_size, 0, false, q->user);
      vexlin_mutex_lock(&q->mutex);
      // header_pending stays set, so the header is sent again before the next frame.
      if (!ok) {
        vexlin_aligned_free(item.data);
        q->dropped++;
        vexlin_video_queue_observation_t obs = {};
        obs.dropped = 1;
        obs.failed = 1;
        vexlin_video_queue_observe(q, &obs);
        if (generation == q->generation) {
          q->failures++;
          queue_empty(q);
        }
        continue;
      }
      // The queue changed or is stopping, so this frame belongs to dropped contents. The header
      // stays pending, because it may no longer be the current one.
      if (generation != q->generation || q->stop) {
        vexlin_aligned_free(item.data);
        q->dropped++;
        vexlin_video_queue_observation_t obs = {};
        obs.dropped = 1;
        vexlin_video_queue_observe(q, &obs);
        continue;
      }
      q->header_pending = false;
      vexlin_mutex_unlock(&q->mutex);
    } else {
      vexlin_mutex_unlock(&q->mutex);
      start = vexlin_time_now_monotonic_us();
    }
    bool ok = q->callback(item.data, item.size, static_cast<int32_t>(item.frames_lost), item.recovered, q->user);
    uint64_t end = vexlin_time_now_monotonic_us();
    vexlin_aligned_free(item.data);
    vexlin_mutex_lock(&q->mutex);
    // Counts frames given to the callback, including those it failed on.
    q->decoded++;
    vexlin_video_queue_observation_t obs = {};
    obs.decoded = 1;
    obs.failed = !ok;
    obs.decode_us = end - start;
    vexlin_video_queue_observe(q, &obs);
    if (end - start > q->decode_max) q->decode_max = end - start;
    // The queued frames build on the failed one and go too, unless the queue was already restarted
    // or emptied during the callback.
    if (!ok && generation == q->generation) {
      q->failures++;
      queue_empty(q);
    }
  }
  vexlin_mutex_unlock(&q->mutex);
  return nullptr;
}

void vexlin_video_receiver_init(vexlin_video_receiver_t *r, vexlin_video_receiver_session_t *session,
                                vexlin_packet_stats_t *packet_stats) {
  memset(r, 0, sizeof *r);
  r->session = session;
  r->log = session->log;
  // -1 means no profile or frame yet. The last complete index starts at 0, so the first frame
  // expected is 1, and a stream that begins at 5 has 1 to 4 reported as corrupt.
  r->profile_cur = -1;
  r->frame_index_cur = -1;
  r->frame_index_prev = -1;
  r->frame_index_prev_complete = 0;
  vexlin_frame_processor_init(&r->frame_processor, r->log);
  r->packet_stats = packet_stats;
  references_clear(r);
  vexlin_bitstream_init(&r->bitstream, r->log, session->codec);
  vexlin_mutex_init(&r->idr_mutex, false);
  vexlin_mutex_init(&r->stats_mutex, false);
}

void vexlin_video_receiver_stream_info(vexlin_video_receiver_t *r, vexlin_video_profile_t *profiles, size_t count) {
  // An empty list leaves the count at 0, so a later list is still accepted.
  if (r->profiles_count) {
    VEXLIN_LOGE(r->log, "Video Receiver profiles already set");
    for (size_t i = 0; i < count; i++) free(profiles[i].header);  // handed over, so ours to free
    return;
  }
  // Headers of profiles beyond what the receiver keeps are still taken and freed.
  for (size_t i = VEXLIN_VIDEO_PROFILES_MAX; i < count; i++) free(profiles[i].header);
  if (count > VEXLIN_VIDEO_PROFILES_MAX) count = VEXLIN_VIDEO_PROFILES_MAX;
  // Copies the header pointers, not the bytes; fini frees them.
  memcpy(r->profiles, profiles, count * sizeof(vexlin_video_profile_t));
  r->profiles_count = count;
  VEXLIN_LOGI(r->log, "quality_accepted count=%zu", count);
  for (size_t i = 0; i < count; i++)
    VEXLIN_LOGI(r->log, "quality_accepted index=%zu resolution=%ux%u", i, r->profiles[i].width, r->profiles[i].height);
}

void vexlin_video_receiver_av_packet(vexlin_video_receiver_t *r, const vexlin_takion_av_packet_t *packet) {
  int32_t i = packet->frame_index;
  int32_t s = packet->adaptive_stream_index;
  if (r->frame_index_cur >= 0 && index_older(i, r->frame_index_cur)) {
    VEXLIN_LOGW(r->log, "Video Receiver received old frame packet");
    return;
  }
  // The cast turns a negative index into a huge one, so it is rejected too. Before stream_info has
  // set the profiles, this refuses every packet.
  if (static_cast<size_t>(s) >= r->profiles_count) return;
  bool new_frame = r->frame_index_cur < 0 || index_newer(i, r->frame_index_cur);
  // All units of a frame must come from the profile it started with.
  if (i == r->frame_index_cur && s != r->profile_cur) return;
  if (new_frame) {
    if (r->packet_stats) vexlin_frame_processor_report_packet_stats(&r->frame_processor, r->packet_stats);
    // The previous frame still has to be settled, and before the profile switch below, because its
    // slice belongs to the old profile's header.
    if (r->frame_index_cur >= 0 && r->frame_index_prev != r->frame_index_cur &&
        vexlin_video_receiver_flush_frame(r) != 0)
      VEXLIN_LOGW(r->log, "Video receiver could not flush frame.");
    if (s != r->profile_cur) switch_profile(r, s);
    int32_t next = index_add(r->frame_index_prev_complete, 1);
    if (index_newer(i, next) && !(i == 1 && r->frame_index_cur < 0)) {
      VEXLIN_LOGW(r->log, "Detected missing or corrupt frame(s) from %d to %d", next, i);
      if (report_corrupt(r, next, index_add(i, -1)) != VEXLIN_ERR_SUCCESS)
        VEXLIN_LOGW(r->log, "Error sending corrupt frame.");
    }
    // Set before the allocation, since lose_frame takes the lost frame from here.
    r->frame_index_cur = i;
    if (vexlin_frame_processor_alloc_frame(&r->frame_processor, packet) != VEXLIN_ERR_SUCCESS) {
      VEXLIN_LOGW(r->log, "Video receiver could not allocate frame for packet.");
      lose_frame(r);
      return;
    }
  }
  if (vexlin_frame_processor_put_unit(&r->frame_processor, packet) != VEXLIN_ERR_SUCCESS)
    VEXLIN_LOGW(r->log, "Video receiver could not put unit.");
  // The frame is already settled; late units must not flush it a second time.
  if (r->frame_index_prev == r->frame_index_cur) return;
  const vexlin_frame_processor_t *fp = &r->frame_processor;
  // FEC units can stand in for missing source units: with 10 source units expected, 8 source and 2
  // FEC units are enough to try. The last unit of the frame triggers an attempt in any case.
  if (fp->units_source_received + fp->units_fec_received >= fp->units_source_expected ||
      packet->unit_index + 1 == packet->units_in_frame_total) {
    if (vexlin_video_receiver_flush_frame(r) != 0) VEXLIN_LOGW(r->log, "Video receiver could not flush frame.");
  }
}

int vexlin_video_receiver_flush_frame(vexlin_video_receiver_t *r) {
  uint8_t *data = nullptr;
  size_t size = 0;
  VexlinFrameProcessorFlushResult result = vexlin_frame_processor_flush(&r->frame_processor, &data, &size);
  if (result != VEXLIN_FRAME_PROCESSOR_FLUSH_RESULT_SUCCESS)
    stats_add(r, result == VEXLIN_FRAME_PROCESSOR_FLUSH_RESULT_FEC_SUCCESS ? &vexlin_packet_stats_t::frames_fec_recovered
                                                                          : &vexlin_packet_stats_t::frames_incomplete);
  int32_t cur = r->frame_index_cur;
  if (result == VEXLIN_FRAME_PROCESSOR_FLUSH_RESULT_FEC_FAILED || result == VEXLIN_FRAME_PROCESSOR_FLUSH_RESULT_FAILED) {
    // Only a failed FEC repair gives the frame up. After a plain failure it stays open, so a
    // further unit or the start of the next frame can flush it again.
    if (result == VEXLIN_FRAME_PROCESSOR_FLUSH_RESULT_FEC_FAILED) lose_frame(r);
    VEXLIN_LOGW(r->log, "Failed to complete frame %d", cur);
    return 1;
  }

  vexlin_bitstream_slice_t slice = {};
  bool parsed = vexlin_bitstream_slice(&r->bitstream, data, static_cast<uint32_t>(size), &slice);
  bool is_idr = parsed && slice.is_idr && slice.slice_type == VEXLIN_BITSTREAM_SLICE_I;
  // Test and clear happen under one lock, so a concurrent set_waiting_for_idr is not lost in
  // between.
  vexlin_mutex_lock(&r->idr_mutex);
  bool waiting = r->waiting_for_idr;
  if (waiting && is_idr) r->waiting_for_idr = false;
  vexlin_mutex_unlock(&r->idr_mutex);
  if (waiting) {
    if (!is_idr) {
      request_idr(r);
      stats_add(r, &vexlin_packet_stats_t::frames_skipped_for_idr);
      VEXLIN_LOGV(r->log, "Skipping P-frame %d while waiting for IDR", cur);
      // Only frame_index_prev advances. The gap to the last complete frame remains, so av_packet
      // reports it as corrupt when the next frame starts.
      r->frame_index_prev = cur;
      return 0;
    }
    VEXLIN_LOGI(r->log, "Received IDR frame, resuming decode");
  }

  bool recovered = false;
  if (parsed && slice.slice_type == VEXLIN_BITSTREAM_SLICE_P && slice.reference_frame != VEXLIN_BITSTREAM_REFERENCE_NONE &&
      !check_reference(r, data, size, &slice, &recovered)) {
    r->frame_index_prev = cur;
    return 0;
  }
  if (!r->session->video_sample_cb) {
    r->frame_index_prev = r->frame_index_prev_complete = cur;
    return 0;
  }
  note_submit(r);

  vexlin_mutex_lock(&r->stats_mutex);
  uint32_t frames_lost = r->frames_lost;
  vexlin_mutex_unlock(&r->stats_mutex);
  bool ok;
  // An empty or oversized frame becomes a null buffer, which the queue treats as a failed frame:
  // it empties itself and returns false.
  if (r->queue) {
    // The frame goes to the worker in the buffer it was put together in, not as a copy.
    uint8_t *frame = data && size >= 1 && size <= VEXLIN_VIDEO_QUEUE_BYTES_MAX
                         ? vexlin_frame_processor_take_frame(&r->frame_processor)
                         : nullptr;
    ok = queue_hand_over(r->queue, frame, size, frames_lost, recovered, is_idr);
  } else
    ok = r->session->video_sample_cb(data, size, static_cast<int32_t>(frames_lost), recovered,
                                     r->session->video_sample_cb_user);
  // Reset whether or not the frame was accepted, as the count has been handed over with it.
  vexlin_mutex_lock(&r->stats_mutex);
  r->frames_lost = 0;
  vexlin_mutex_unlock(&r->stats_mutex);

  if (!ok) {
    // The queue has broken its decode chain, so none of the listed frames can serve as a reference
    // any more.
    if (r->queue) references_clear(r);
    vexlin_video_receiver_set_waiting_for_idr(r, true);
    request_idr(r);
    VEXLIN_LOGW(r->log, "Video callback did not process frame successfully.");
    r->frame_index_prev = cur;
    return 0;
  }
  // Frames after an IDR frame cannot refer to ones before it, so the older entries would be false
  // matches.
  if (r->queue && is_idr) references_clear(r);
  references_add(r, cur);
  VEXLIN_LOGV(r->log, "Added reference %c frame %d", slice.slice_type == VEXLIN_BITSTREAM_SLICE_I ? 'I' : 'P', cur);
  r->frame_index_prev = r->frame_index_prev_complete = cur;
  return 0;
}

void vexlin_video_receiver_set_waiting_for_idr(vexlin_video_receiver_t *r, bool waiting) {
  vexlin_mutex_lock(&r->idr_mutex);
  r->waiting_for_idr = waiting;
  vexlin_mutex_unlock(&r->idr_mutex);
}

bool vexlin_video_receiver_get_waiting_for_idr(vexlin_video_receiver_t *r) {
  vexlin_mutex_lock(&r->idr_mutex);
  bool waiting = r->waiting_for_idr;
  vexlin_mutex_unlock(&r->idr_mutex);
  return waiting;
}

int32_t vexlin_video_receiver_get_frames_lost_total(vexlin_video_receiver_t *r) {
  vexlin_mutex_lock(&r->stats_mutex);
  int32_t total = static_cast<int32_t>(r->frames_lost_total);
  vexlin_mutex_unlock(&r->stats_mutex);
  return total;
}

void vexlin_video_receiver_fini(vexlin_video_receiver_t *r) {
  // The worker must be gone first: it reads the header borrowed from the active profile, which the
  // loop below frees.
  if (r->queue) {
    queue_destroy(r->queue);
    r->queue = nullptr;
  }
  for (size_t i = 0; i < r->profiles_count; i++) {
    free(r->profiles[i].header);
    r->profiles[i].header = nullptr;
  }
  r->profiles_count = 0;
  vexlin_mutex_fini(&r->idr_mutex);
  vexlin_mutex_fini(&r->stats_mutex);
  vexlin_frame_processor_fini(&r->frame_processor);
}
