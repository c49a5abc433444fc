// The reliable UDP's send buffer and its resend thread "Vexlin Rudp Send Buffer". Pushes come
// from the senders' threads, acknowledgements from the control thread, resends and give-ups
// from the buffer's own thread.
#include "remote/rudpsendbuffer.h"

#include <cstdio>
#include <cstdlib>

#include "remote/rudp.h"

namespace {

// The packet's number is the acknowledged one or comes before it in 16-bit serial order.
bool seq_num_acked(uint16_t packet_seq, uint16_t ack_seq) {
  // The cast wraps the difference to 16 bits, which keeps the order across the counter's overflow.
  // Acknowledging 2 covers packet 0xFFFE (difference 4), while acknowledging 0xFFFE does not cover
  // packet 2 (difference 0xFFFC).
  return static_cast<uint16_t>(ack_seq - packet_seq) <= 0x7FFF;
}

bool stop_requested(void *user) { return static_cast<vexlin_rudp_send_buffer_t *>(user)->worker.should_stop; }

bool stop_or_packet(void *user) {
  auto *buffer = static_cast<vexlin_rudp_send_buffer_t *>(user);
  return buffer->worker.should_stop || buffer->count > 0;
}

// Reads the type from the stored datagram's bytes 6 and 7, high byte first. The result may point
// into fallback, so it is valid only as long as the caller's array.
const char *type_text(const vexlin_rudp_send_buffer_packet_t *packet, char *fallback, size_t fallback_size) {
  uint16_t type = packet->buf_size >= VEXLIN_RUDP_HEADER_SIZE
                      ? static_cast<uint16_t>((packet->buf[6] << 8) | packet->buf[7])
                      : 0;
  const char *name = vexlin_rudp_packet_type_name(type);
  if (name) return name;
  snprintf(fallback, fallback_size, "Undefined packet type 0x%04x", type);
  return fallback;
}

// The packet has waited more than 400 ms for its acknowledgement: send it again.
void expired_resend(vexlin_rudp_send_buffer_t *buffer, vexlin_rudp_send_buffer_packet_t *packet, uint64_t now) {
  char fallback[40];
  VEXLIN_LOGI(buffer->log, "rudp Send Buffer re-sending packet with seqnum %#lx and type %s, tries: %llu",
              static_cast<unsigned long>(packet->seq_num), type_text(packet, fallback, sizeof fallback),
              static_cast<unsigned long long>(packet->tries));
  // Runs with the worker's mutex held, so an acknowledgement cannot free the datagram during the
  // send. The send's result is not looked at: a failed one also counts as a try and is repeated
  // when the packet is next due.
  packet->last_send_ms = now;
  vexlin_rudp_send_raw(buffer->rudp, packet->buf, packet->buf_size);
  packet->tries++;
}

void *send_buffer_thread(void *user) {
  auto *buffer = static_cast<vexlin_rudp_send_buffer_t *>(user);
  vexlin_thread_set_affinity(VEXLIN_THREAD_KIND_RUDP_SEND_BUFFER);
  // From here the mutex is held except inside the waits and around the acknowledgement of a
  // given-up packet.
  if (vexlin_mutex_lock(&buffer->worker.mutex) != VEXLIN_ERR_SUCCESS) return nullptr;
  // Checks are VEXLIN_RUDP_SEND_BUFFER_CHECK_EVERY_MS apart, counted from the start of the previous one, so
  // time that passes while a check runs is not added to the wait.
  uint64_t next_check_ms = 0;
  for (;;) {
    VexlinErrorCode err;
    // With packets held, the wait lasts until the next check time and only a stop request ends it
    // early. An empty buffer has nothing to time, so the thread sleeps until a push or a stop.
    if (buffer->count > 0)
      err = vexlin_cond_wait_until_pred(&buffer->worker.cond, &buffer->worker.mutex, next_check_ms, stop_requested,
                                        buffer);
    else
      err = vexlin_cond_wait_pred(&buffer->worker.cond, &buffer->worker.mutex, stop_or_packet, buffer);
    // A time-out is the normal end of the timed wait and leads to a check.
    if ((err != VEXLIN_ERR_SUCCESS && err != VEXLIN_ERR_TIMEOUT) || buffer->worker.should_stop) break;

    const uint64_t now = vexlin_time_now_monotonic_ms();
    next_check_ms = now + VEXLIN_RUDP_SEND_BUFFER_CHECK_EVERY_MS;
    for (size_t i = 0; i < buffer->count; i++) {
      vexlin_rudp_send_buffer_packet_t *packet = &buffer->packets[i];
      // The comparison is strict and made only at checks. With checks at 0, 200, 400 and 600 ms, a
      // packet sent at 0 is not yet due at 400 and goes out again at 600.
      if (now - packet->last_send_ms <= VEXLIN_RUDP_SEND_BUFFER_RESEND_AFTER_MS) continue;
      // The first send is not counted in tries, so a packet goes out up to 26 times before it is
      // given up.
      if (packet->tries < VEXLIN_RUDP_SEND_BUFFER_MAX_TRIES) {
        expired_resend(buffer, packet, now);
        continue;
      }
      // Given up: treated as acknowledged, which takes every older packet with it.
      VEXLIN_LOGI(buffer->log, "Hit max retries of %d tries giving up on packet with seqnum %#lx",
                  VEXLIN_RUDP_SEND_BUFFER_MAX_TRIES, static_cast<unsigned long>(packet->seq_num));
      // The number is copied because the acknowledgement frees the packet and shifts the array,
      // after which the pointer no longer refers to it. The acknowledgement also takes the mutex
      // itself, hence the unlock before it. Afterwards the index is set so that i++ wraps it to 0
      // and the scan starts over.
      const uint16_t seq_num = packet->seq_num;
      vexlin_mutex_unlock(&buffer->worker.mutex);
      vexlin_rudp_send_buffer_ack(buffer, seq_num, nullptr, nullptr);
      if (vexlin_mutex_lock(&buffer->worker.mutex) != VEXLIN_ERR_SUCCESS) return nullptr;
      // The array changed meanwhile; the packets already seen were just sent or are not due.
      i = static_cast<size_t>(-1);
    }
  }
  vexlin_mutex_unlock(&buffer->worker.mutex);
  return nullptr;
}

}  // namespace

VexlinErrorCode vexlin_rudp_send_buffer_init(vexlin_rudp_send_buffer_t *buffer, struct vexlin_rudp_t *rudp,
                                             vexlin_log_t *log, size_t size) {
  buffer->log = log;
  buffer->rudp = rudp;
  buffer->size = size;
  buffer->count = 0;
  // At least one element is requested, so that null means lack of memory even for a size of 0.
  buffer->packets = static_cast<vexlin_rudp_send_buffer_packet_t *>(
      calloc(size ? size : 1, sizeof(vexlin_rudp_send_buffer_packet_t)));
  if (!buffer->packets) return VEXLIN_ERR_MEMORY;
  // Started last, since the thread reads the other fields as soon as it runs.
  VexlinErrorCode err = vexlin_worker_start(&buffer->worker, "Vexlin Rudp Send Buffer", send_buffer_thread, buffer);
  if (err != VEXLIN_ERR_SUCCESS) {
    free(buffer->packets);
    buffer->packets = nullptr;
  }
  return err;
}

VexlinErrorCode vexlin_rudp_send_buffer_fini(vexlin_rudp_send_buffer_t *buffer) {
  // The thread is joined before anything is freed because it works on the packets. The loop below
  // takes no lock, so no other thread may push or acknowledge any more.
  VexlinErrorCode err = vexlin_worker_stop_and_join(&buffer->worker);
  for (size_t i = 0; i < buffer->count; i++) free(buffer->packets[i].buf);
  buffer->count = 0;
  vexlin_worker_fini(&buffer->worker);
  free(buffer->packets);
  buffer->packets = nullptr;
  return err;
}

VexlinErrorCode vexlin_rudp_send_buffer_push(vexlin_rudp_send_buffer_t *buffer, uint16_t seq_num, uint8_t *buf,
                                             size_t buf_size) {
  VexlinErrorCode err = vexlin_mutex_lock(&buffer->worker.mutex);
  if (err != VEXLIN_ERR_SUCCESS) {
    free(buf);
    return err;
  }
  if (buffer->count >= buffer->size) {
    VEXLIN_LOGE(buffer->log, "Rudp Send Buffer overflow");
    err = VEXLIN_ERR_OVERFLOW;
    goto refuse;
  }
  for (size_t i = 0; i < buffer->count; i++) {
    if (buffer->packets[i].seq_num == seq_num) {
      VEXLIN_LOGE(buffer->log, "Tried to push duplicate seqnum into Rudp Send Buffer");
      err = VEXLIN_ERR_INVALID_DATA;
      goto refuse;
    }
  }
  // The time of the push stands for the first send, which the caller does itself; the thread only
  // repeats it.
  buffer->packets[buffer->count++] = vexlin_rudp_send_buffer_packet_t{seq_num, 0, vexlin_time_now_monotonic_ms(), buf, buf_size};
  VEXLIN_LOGV(buffer->log, "Pushed seq num %#lx into Rudp Send Buffer", static_cast<unsigned long>(seq_num));
  // Only the step from empty to one packet needs a signal: with packets held, the thread already
  // wakes at its next check time.
  if (buffer->count == 1) vexlin_cond_signal(&buffer->worker.cond);
  vexlin_mutex_unlock(&buffer->worker.mutex);
  return VEXLIN_ERR_SUCCESS;

refuse:
  vexlin_mutex_unlock(&buffer->worker.mutex);
  free(buf);
  return err;
}

VexlinErrorCode vexlin_rudp_send_buffer_ack(vexlin_rudp_send_buffer_t *buffer, uint16_t seq_num, uint16_t *acked,
                                            size_t *acked_count) {
  VexlinErrorCode err = vexlin_mutex_lock(&buffer->worker.mutex);
  if (err != VEXLIN_ERR_SUCCESS) return err;
  const bool report = acked && acked_count;
  if (report) *acked_count = 0;
  // Compacts the array in place and keeps the push order; kept never passes i, so no unread entry
  // is overwritten. With 5, 6 and 7 held, acknowledging 6 frees the first two, moves 7 to slot 0
  // and leaves a count of 1.
  size_t kept = 0;
  for (size_t i = 0; i < buffer->count; i++) {
    vexlin_rudp_send_buffer_packet_t *packet = &buffer->packets[i];
    if (seq_num_acked(packet->seq_num, seq_num)) {
      VEXLIN_LOGV(buffer->log, "Acked seq num %#lx from Rudp Send Buffer", static_cast<unsigned long>(packet->seq_num));
      if (report) acked[(*acked_count)++] = packet->seq_num;
      free(packet->buf);
      continue;
    }
    buffer->packets[kept++] = *packet;
  }
  buffer->count = kept;
  vexlin_mutex_unlock(&buffer->worker.mutex);
  return VEXLIN_ERR_SUCCESS;
}
