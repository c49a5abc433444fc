// Audio and video packets of the stream transport, on its receive thread: packets that come
// before the ciphers are postponed, video is put in order in a 64-slot reorder queue whose gap
// is skipped after 16 ms, audio and haptics go on at once.
#include <cstdlib>
#include <cstring>

#include "takion_internal.h"
#include "takion.h"

namespace {

// Owns each datagram's buffer from vexlin_takion_handle_av until it is released. Audio is parsed,
// emitted and released in one call; video goes into an entry that keeps buffer, parsed header and
// arrival time together until the flush pulls it in order. The flush also dates the gap, and the
// receive loop times its waits by that date. Nothing here locks: callers are on the receive thread
// or hold direct_mutex.
void deliver_av(vexlin_takion_t *takion, vexlin_takion_av_packet_t *av) {
  vexlin_takion_event_t event{};
  event.type = VEXLIN_TAKION_EVENT_TYPE_AV;
  event.av = av;
  vexlin_takion_emit(takion, &event);
}

// For an entry the queue gives up undelivered. The packet goes back first, since its pointer is
// read from the entry.
void av_queue_drop(uint64_t seq_num, void *elem, void *user) {
  auto *takion = static_cast<vexlin_takion_t *>(user);
  auto *entry = static_cast<vexlin_takion_av_entry_t *>(elem);
  VEXLIN_LOGD(takion->log, "Takion dropping AV packet with index %#llx", static_cast<unsigned long long>(seq_num));
  vexlin_takion_count_dropped(takion);
  vexlin_takion_packet_free(takion, entry->packet);
  vexlin_takion_av_entry_free(takion, entry);
}

}  // namespace

// Delivers what is in order; skips a gap whose first packet behind it waited over 16 ms.
void vexlin_takion_av_queue_flush(vexlin_takion_t *takion, uint64_t now) {
  vexlin_reorder_queue_t *queue = &takion->av_queue;
  for (;;) {
    bool delivered = false;
    void *elem = nullptr;
    // Each buffer is released only after the callback returns, because av.data points into it.
    while (vexlin_reorder_queue_pull(queue, nullptr, &elem)) {
      auto *entry = static_cast<vexlin_takion_av_entry_t *>(elem);
      deliver_av(takion, &entry->av);
      vexlin_takion_packet_free(takion, entry->packet);
      vexlin_takion_av_entry_free(takion, entry);
      delivered = true;
    }
    if (delivered) takion->av_gap_since_us = 0;
    if (queue->count == 0) return;

    // A new gap counts from the earliest arrival among the packets behind it: with 10 missing, 12
    // come at 5000 us and 11 at 9000 us, it counts from 5000. A changed begin marks another gap.
    if (takion->av_gap_since_us == 0 || takion->av_gap_begin != queue->begin) {
      uint64_t earliest = now;
      for (uint64_t i = 0; i < queue->count; i++) {
        if (vexlin_reorder_queue_peek(queue, i, nullptr, &elem)) {
          const uint64_t arrival = static_cast<vexlin_takion_av_entry_t *>(elem)->arrival_us;
          if (arrival < earliest) earliest = arrival;
        }
      }
      takion->av_gap_since_us = earliest;
      takion->av_gap_begin = queue->begin;
    }
    if (now - takion->av_gap_since_us <= VEXLIN_TAKION_AV_GAP_TIMEOUT_US) return;

    // With 10 and 11 missing and 12 present, first_present is 2: begin becomes 12, and count loses
    // 2 so that the queue's end stays put.
    uint64_t first_present = 0;
    while (first_present < queue->count && !vexlin_reorder_queue_peek(queue, first_present, nullptr, nullptr))
      first_present++;
    if (first_present == queue->count) return;
    const uint64_t new_begin = queue->seq_num_add(queue->begin, first_present);
    VEXLIN_LOGD(takion->log, "Takion AV reorder timeout: skipping %llu missing packet(s) before %#llx",
                static_cast<unsigned long long>(first_present), static_cast<unsigned long long>(new_begin));
    queue->begin = new_begin;
    queue->count -= first_present;
    takion->av_gap_since_us = 0;
  }
}

bool vexlin_takion_av_gap_open(const vexlin_takion_t *takion) {
  return takion->av_queue_created && takion->av_queue.count > 0 && takion->av_gap_since_us != 0;
}

namespace {

void handle_video(vexlin_takion_t *takion, uint8_t *buf, size_t size, const vexlin_takion_av_packet_t &av,
                  uint64_t now) {
  vexlin_reorder_queue_t *queue = &takion->av_queue;
  if (!takion->av_queue_created) {
    // The queue starts at the frame's first unit, not at this packet, so that units overtaken on
    // the way still fit: index 105 with unit 5 starts it at 100. The cast wraps in 16 bits: index
    // 2 with unit 5 gives 65533.
    const uint16_t begin = static_cast<uint16_t>(av.packet_index - av.unit_index);
    // Without a queue the packet goes on unordered, and the next video packet tries the setup
    // again.
    if (vexlin_reorder_queue_init_16(queue, VEXLIN_TAKION_AV_QUEUE_SIZE_EXP, begin) != VEXLIN_ERR_SUCCESS) {
      vexlin_takion_av_packet_t copy = av;
      deliver_av(takion, &copy);
      vexlin_takion_packet_free(takion, buf);
      return;
    }
    vexlin_reorder_queue_set_drop_strategy(queue, VEXLIN_REORDER_QUEUE_DROP_BEGIN);
    vexlin_reorder_queue_set_drop_cb(queue, av_queue_drop, takion);
    takion->av_queue_created = true;
    takion->av_gap_since_us = 0;
    takion->av_gap_begin = begin;
  }
  vexlin_takion_av_entry_t *entry = vexlin_takion_av_entry_alloc(takion);
  if (!entry) {
    vexlin_takion_count_dropped(takion);
    vexlin_takion_packet_free(takion, buf);
    return;
  }
  *entry = vexlin_takion_av_entry_t{buf, size, av, now};

  const uint64_t window = 1ull << VEXLIN_TAKION_AV_QUEUE_SIZE_EXP;
  // Makes room for a packet 64 or more ahead of begin by giving up missing slots one at a time and
  // delivering what follows, without waiting for the gap's timeout. With 100 missing, 101 to 109
  // held and 170 arriving, the distance is 70: begin moves to 101 and the flush delivers up to
  // 109.
  while (queue->count > 0) {
    const uint16_t distance = static_cast<uint16_t>(av.packet_index - static_cast<uint16_t>(queue->begin));
    // A late packet must not pass for one far ahead: 99 against begin 100 gives distance 65535,
    // hence the order test.
    if (!vexlin_seq_num_16_gt(av.packet_index, queue->begin) || distance < window) break;
    const uint64_t begin_before = queue->begin;
    if (!vexlin_reorder_queue_peek(queue, 0, nullptr, nullptr)) {
      queue->begin = queue->seq_num_add(queue->begin, 1);
      queue->count--;
      takion->av_gap_since_us = 0;
    }
    vexlin_takion_av_queue_flush(takion, now);
    // Without progress the same round would repeat for ever.
    if (queue->begin == begin_before) break;
  }
  vexlin_reorder_queue_push(queue, av.packet_index, entry);
  vexlin_takion_av_queue_flush(takion, now);
}

void postpone_packet(vexlin_takion_t *takion, uint8_t *buf, size_t size) {
  // flush_postponed takes the array away and leaves null, so a later packet allocates a new one.
  if (!takion->postponed_packets) {
    takion->postponed_packets = static_cast<vexlin_takion_postponed_packet_t *>(
        calloc(VEXLIN_TAKION_POSTPONE_PACKETS_SIZE, sizeof(vexlin_takion_postponed_packet_t)));
    if (!takion->postponed_packets) {
      vexlin_takion_count_dropped(takion);
      vexlin_takion_packet_free(takion, buf);
      return;
    }
    takion->postponed_packets_size = VEXLIN_TAKION_POSTPONE_PACKETS_SIZE;
    takion->postponed_packets_count = 0;
  }
  if (takion->postponed_packets_count >= takion->postponed_packets_size) {
    VEXLIN_LOGE(takion->log, "Should postpone a packet, but there is no space left");
    vexlin_takion_count_dropped(takion);
    vexlin_takion_packet_free(takion, buf);
    return;
  }
  VEXLIN_LOGI(takion->log, "Postpone packet of size %#llx", static_cast<unsigned long long>(size));
  takion->postponed_packets[takion->postponed_packets_count++] = {buf, size};
}

}  // namespace

void vexlin_takion_handle_av(vexlin_takion_t *takion, uint8_t *buf, size_t size, uint64_t now_us) {
  // The MAC cannot be checked without the remote cipher; flush_postponed later sends the packet
  // through handle_packet again, which checks it.
  if (takion->enable_crypt && !takion->gkcrypt_remote) {
    postpone_packet(takion, buf, size);
    return;
  }
  // Callers drop empty datagrams, so the first byte exists; its low four bits are the type.
  const bool video = (buf[0] & 0x0f) == VEXLIN_TAKION_PACKET_TYPE_VIDEO;
  if (video && (takion->av_flags & VEXLIN_TAKION_AV_FLAG_VIDEO_OFF)) {
    vexlin_takion_packet_free(takion, buf);
    return;
  }
  vexlin_takion_av_packet_t av{};
  VexlinErrorCode err = takion->av_packet_parse(&av, &takion->key_state, buf, size);
  if (err != VEXLIN_ERR_SUCCESS) {
    if (err == VEXLIN_ERR_BUF_TOO_SMALL) VEXLIN_LOGE(takion->log, "Takion received AV packet that was too small");
    vexlin_takion_count_dropped(takion);
    vexlin_takion_packet_free(takion, buf);
    return;
  }
  if (video) {
    handle_video(takion, buf, size, av, now_us);
    return;
  }
  // Haptics pass even when audio is switched off.
  if (!(takion->av_flags & VEXLIN_TAKION_AV_FLAG_AUDIO_OFF) || av.is_haptics) deliver_av(takion, &av);
  vexlin_takion_packet_free(takion, buf);
}
