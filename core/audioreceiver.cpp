// The audio and haptics receiver: unit checks, the 8-entry ordering cache, concealment of lost
// frames and delivery to the session's sinks. Runs on the stream transport's thread.
#include "audioreceiver.h"

#include <cstdlib>
#include <cstring>

#include "session_internal.h"

namespace {

// Frames that must be cached before delivery begins, and how far ahead of a missing frame the
// oldest cached one may be before the missing one is concealed.
constexpr size_t kStartFrames = 3;
constexpr uint16_t kLateFrames = 2;
// A packet index past half the 16-bit range ends the start-up rule for redundant copies.
constexpr uint16_t kStartupIndexMax = 32768;
// No gap is ever concealed with more frames than this, whatever the header says.
constexpr uint64_t kConcealLimit = 1000;

// 16-bit serial order of frame indices: exactly 32768 apart is neither newer nor older.
bool index_newer(uint16_t a, uint16_t b) {
  return (a > b && a - b <= 32767) || (a < b && b - a > 32768);
}
bool index_older(uint16_t a, uint16_t b) { return index_newer(b, a); }

// The unit layout word of an audio packet: source units, redundant units and unit size.
struct UnitLayout {
  unsigned source;
  unsigned redundant;
  size_t unit_size;
};

UnitLayout unit_layout(const vexlin_takion_av_packet_t *packet) {
  const uint16_t word = packet->units_in_frame_fec;
  return {word & 0x0fu, (word >> 4) & 0x0fu, static_cast<size_t>(word >> 8)};
}

bool lock(vexlin_audio_receiver_t *r) {
  VexlinErrorCode err = vexlin_mutex_lock(&r->mutex);
  if (err == VEXLIN_ERR_SUCCESS) return true;
  VEXLIN_LOGE(r->log, "Failed to lock audio receiver mutex: %s", vexlin_error_string(err));
  return false;
}

void unlock(vexlin_audio_receiver_t *r) {
  VexlinErrorCode err = vexlin_mutex_unlock(&r->mutex);
  if (err != VEXLIN_ERR_SUCCESS)
    VEXLIN_LOGE(r->log, "Failed to unlock audio receiver mutex: %s", vexlin_error_string(err));
}

void cache_clear(vexlin_audio_receiver_t *r) {
  for (auto &e : r->cache) {
    free(e.data);
    e = vexlin_audio_receiver_cache_entry_t{};
  }
  r->cache_count = 0;
}

vexlin_audio_receiver_cache_entry_t *cache_find(vexlin_audio_receiver_t *r, uint16_t index) {
  for (auto &e : r->cache)
    if (e.used && e.index == index) return &e;
  return nullptr;
}

vexlin_audio_receiver_cache_entry_t *cache_oldest(vexlin_audio_receiver_t *r) {
  vexlin_audio_receiver_cache_entry_t *oldest = nullptr;
  for (auto &e : r->cache)
    if (e.used && (!oldest || index_older(e.index, oldest->index))) oldest = &e;
  return oldest;
}

// The entry a new unit goes into, or null when the unit is to be dropped.
vexlin_audio_receiver_cache_entry_t *cache_slot(vexlin_audio_receiver_t *r, uint16_t index) {
  for (auto &e : r->cache)
    if (!e.used) return &e;
  vexlin_audio_receiver_cache_entry_t *oldest = cache_oldest(r);
  if (!index_newer(index, oldest->index)) return nullptr;
  free(oldest->data);
  *oldest = vexlin_audio_receiver_cache_entry_t{};
  r->cache_count--;
  return oldest;
}

// Hands one frame (or a lost one: null, 0) to the audio sink with the lock released.
// Takes ownership of data. Returns false when the lock could not be taken again.
bool deliver_unlocked(vexlin_audio_receiver_t *r, uint8_t *data, size_t size) {
  unlock(r);
  const vexlin_audio_sink_t &sink = r->session->audio_sink;
  if (sink.frame_cb) sink.frame_cb(data, size, sink.user);
  free(data);
  return lock(r);
}

// Delivers what the cache allows, in order, concealing frames that will not come in time.
// Called with the lock held; returns false when the lock was lost on the way.
bool deliver(vexlin_audio_receiver_t *r) {
  if (!r->started) {
    if (r->cache_count < kStartFrames) return true;
    r->next = cache_oldest(r)->index;
    r->started = true;
  }
  while (r->cache_count > 0) {
    vexlin_audio_receiver_cache_entry_t *e = cache_find(r, r->next);
    if (e) {
      uint8_t *data = e->data;
      const size_t size = e->size;
      *e = vexlin_audio_receiver_cache_entry_t{};
      r->cache_count--;
      r->next++;
      if (!deliver_unlocked(r, data, size)) return false;
      continue;
    }
    const uint16_t ahead = static_cast<uint16_t>(cache_oldest(r)->index - r->next);
    if (r->cache_count >= kStartFrames && ahead <= kLateFrames) return true;  // a copy may still come
    if (ahead > r->conceal_max) {
      // More missing than anyone can listen to: conceal what a player can use, go on from there.
      for (uint16_t n = 0; n < r->conceal_max; n++)
        if (!deliver_unlocked(r, nullptr, 0)) return false;
      if (r->cache_count == 0) return true;
      r->next = cache_oldest(r)->index;
      continue;
    }
    r->next++;
    if (!deliver_unlocked(r, nullptr, 0)) return false;
  }
  return true;
}

void audio_unit(vexlin_audio_receiver_t *r, uint16_t index, const uint8_t *unit, size_t size) {
  if (!lock(r)) return;
  if ((r->started && index_older(index, r->next)) || cache_find(r, index)) {
    unlock(r);
    return;
  }
  vexlin_audio_receiver_cache_entry_t *e = cache_slot(r, index);
  uint8_t *copy = e ? static_cast<uint8_t *>(malloc(size)) : nullptr;
  if (!copy) {
    unlock(r);
    return;
  }
  memcpy(copy, unit, size);
  *e = {true, index, copy, size};
  r->cache_count++;
  if (deliver(r)) unlock(r);
}

// The most frames concealed in one gap: the cache's worth or 100 ms of audio, the larger.
uint16_t conceal_max_of(const vexlin_audio_header_t *header) {
  uint64_t frames = header && header->frame_size ? uint64_t{header->rate} / 10 / header->frame_size : 0;
  if (frames < VEXLIN_AUDIO_RECEIVER_CACHE_SIZE) frames = VEXLIN_AUDIO_RECEIVER_CACHE_SIZE;
  return static_cast<uint16_t>(frames > kConcealLimit ? kConcealLimit : frames);
}

void haptics_unit(vexlin_audio_receiver_t *r, uint16_t index, uint8_t *unit, size_t size) {
  if (!lock(r)) return;
  const bool newer = index_newer(index, r->haptics_last);
  if (newer) r->haptics_last = index;
  unlock(r);
  const vexlin_audio_sink_t &sink = r->session->haptics_sink;
  if (newer && sink.frame_cb) sink.frame_cb(unit, size, sink.user);
}

}  // namespace

VexlinErrorCode vexlin_audio_receiver_init(vexlin_audio_receiver_t *receiver, vexlin_session_t *session,
                                           vexlin_packet_stats_t *packet_stats) {
  *receiver = vexlin_audio_receiver_t{};
  receiver->session = session;
  receiver->log = session->log;
  receiver->startup = true;
  receiver->packet_stats = packet_stats;
  receiver->conceal_max = conceal_max_of(nullptr);
  return vexlin_mutex_init(&receiver->mutex, false);
}

void vexlin_audio_receiver_fini(vexlin_audio_receiver_t *receiver) {
  cache_clear(receiver);
  vexlin_mutex_fini(&receiver->mutex);
}

void vexlin_audio_receiver_stream_info(vexlin_audio_receiver_t *receiver, vexlin_audio_header_t *header) {
  if (!lock(receiver)) return;
  VEXLIN_LOGI(receiver->log, "Audio Header:");
  VEXLIN_LOGI(receiver->log, "  channels = %d", header->channels);
  VEXLIN_LOGI(receiver->log, "  bits = %d", header->bits);
  VEXLIN_LOGI(receiver->log, "  rate = %d", static_cast<int>(header->rate));
  VEXLIN_LOGI(receiver->log, "  frame size = %d", static_cast<int>(header->frame_size));
  VEXLIN_LOGI(receiver->log, "  unknown = %d", static_cast<int>(header->unknown));
  receiver->haptics_last = 0;
  receiver->next = 0;
  receiver->started = false;
  receiver->startup = true;
  receiver->conceal_max = conceal_max_of(header);
  cache_clear(receiver);
  const vexlin_audio_sink_t &sink = receiver->session->audio_sink;
  if (sink.header_cb) sink.header_cb(header, sink.user);
  unlock(receiver);
}

void vexlin_audio_receiver_av_packet(vexlin_audio_receiver_t *receiver, vexlin_takion_av_packet_t *packet) {
  vexlin_log_t *log = receiver->log;
  const UnitLayout layout = unit_layout(packet);
  const size_t total = packet->units_in_frame_total;
  if (packet->codec != VEXLIN_AUDIO_CODEC_OPUS) {
    VEXLIN_LOGE(log, "Received Audio Packet with unknown Codec");
    return;
  }
  if (!packet->data || packet->data_size == 0) {
    VEXLIN_LOGE(log, "Audio AV Packet is empty");
    return;
  }
  if (layout.source + layout.redundant != total) {
    VEXLIN_LOGE(log, "Source Units + FEC Units != Total Units in Audio AV Packet");
    return;
  }
  // Every unit below is read inside the payload only because of this check.
  if (packet->data_size != total * layout.unit_size) {
    VEXLIN_LOGE(log, "Audio AV Packet size mismatch %#llx vs %#llx",
                static_cast<unsigned long long>(packet->data_size),
                static_cast<unsigned long long>(total * layout.unit_size));
    return;
  }
  if (!lock(receiver)) return;
  if (packet->frame_index > kStartupIndexMax) receiver->startup = false;
  const bool startup = receiver->startup;
  unlock(receiver);

  // Audio units are taken in frame order: the copies of earlier frames first, then the new
  // frames. Taken in wire order, a new frame would find the frame before it missing and have it
  // concealed, and the copy that follows in the same packet would come too late to be used.
  // Haptics pass on at once, so they keep wire order: a copy of a frame already passed is stale.
  for (unsigned k = 0; k < total; k++) {
    unsigned i = k;
    if (!packet->is_haptics) i = k < layout.redundant ? layout.source + k : k - layout.redundant;
    int frame;
    if (i < layout.source) {
      frame = packet->frame_index + static_cast<int>(i);
    } else {
      frame = packet->frame_index - static_cast<int>(layout.redundant) + static_cast<int>(i - layout.source);
      if (startup && frame < 1) continue;
    }
    const uint16_t index = static_cast<uint16_t>(frame);
    uint8_t *unit = packet->data + size_t{i} * layout.unit_size;
    if (packet->is_haptics)
      haptics_unit(receiver, index, unit, layout.unit_size);
    else
      audio_unit(receiver, index, unit, layout.unit_size);
  }
  if (!packet->is_haptics && receiver->packet_stats)
    vexlin_packet_stats_push_seq(receiver->packet_stats, packet->frame_index);
}
