// The stream transport's send buffer and its resend thread "Vexlin Takion Send Buffer".
// Pushes come from the message senders' threads, acknowledgements from the transport's
// receive thread, resends and give-ups from the buffer's own thread.
#include "takionsendbuffer.h"

#include <cstdlib>

#include "takion.h"

namespace {

// The packet's TSN is the acknowledged one or comes before it in 32-bit serial arithmetic.
bool seq_num_acked(uint32_t packet_seq, uint32_t ack_seq) {
  return static_cast<uint32_t>(ack_seq - packet_seq) < 0x80000000u;
}

bool stop_requested(void *user) { return static_cast<vexlin_takion_send_buffer_t *>(user)->worker.should_stop; }

bool stop_or_packet(void *user) {
  auto *buffer = static_cast<vexlin_takion_send_buffer_t *>(user);
  return buffer->worker.should_stop || buffer->packets_count > 0;
}

// Called with the lock held; removes and frees what the acknowledgement covers.
void ack_locked(vexlin_takion_send_buffer_t *buffer, uint32_t seq_num, uint32_t *acked, size_t *acked_count) {
  size_t kept = 0;
  for (size_t i = 0; i < buffer->packets_count; i++) {
    vexlin_takion_send_buffer_packet_t *packet = &buffer->packets[i];
    if (seq_num_acked(packet->seq_num, seq_num)) {
      VEXLIN_LOGV(buffer->log, "Acked seq num %#llx from Takion Send Buffer",
                  static_cast<unsigned long long>(packet->seq_num));
      if (acked && acked_count) acked[(*acked_count)++] = packet->seq_num;
      free(packet->buf);
      continue;
    }
    buffer->packets[kept++] = *packet;
  }
  buffer->packets_count = kept;
}

// The packet has waited too long for its acknowledgement: send it again.
void expired_resend(vexlin_takion_send_buffer_t *buffer, vexlin_takion_send_buffer_packet_t *packet,
                    uint64_t now) {
  VEXLIN_LOGI(buffer->log, "Takion Send Buffer re-sending packet with seqnum %#llx, tries: %llu",
              static_cast<unsigned long long>(packet->seq_num), static_cast<unsigned long long>(packet->tries));
  packet->last_send_ms = now;
  vexlin_takion_send_raw(buffer->takion, packet->buf, packet->buf_size);
  packet->tries++;
}

void *send_buffer_thread(void *user) {
  auto *buffer = static_cast<vexlin_takion_send_buffer_t *>(user);
  vexlin_thread_set_affinity(VEXLIN_THREAD_KIND_TAKION_SEND_BUFFER);
  if (vexlin_mutex_lock(&buffer->worker.mutex) != VEXLIN_ERR_SUCCESS) return nullptr;
  // Checks are VEXLIN_TAKION_SEND_BUFFER_CHECK_EVERY_MS apart, counted from the start of the previous one, so
  // time that passes while a check runs is not added to the wait.
  uint64_t next_check_ms = 0;
  for (;;) {
    VexlinErrorCode err;
    if (buffer->packets_count > 0)
      err = vexlin_cond_wait_until_pred(&buffer->worker.cond, &buffer->worker.mutex, next_check_ms, stop_requested,
                                        buffer);
    else
      err = vexlin_cond_wait_pred(&buffer->worker.cond, &buffer->worker.mutex, stop_or_packet, buffer);
    if ((err != VEXLIN_ERR_SUCCESS && err != VEXLIN_ERR_TIMEOUT) || buffer->worker.should_stop) break;

    const uint64_t now = vexlin_time_now_monotonic_ms();
    next_check_ms = now + VEXLIN_TAKION_SEND_BUFFER_CHECK_EVERY_MS;
    for (size_t i = 0; i < buffer->packets_count; i++) {
      vexlin_takion_send_buffer_packet_t *packet = &buffer->packets[i];
      if (now - packet->last_send_ms <= VEXLIN_TAKION_SEND_BUFFER_RESEND_AFTER_MS) continue;
      if (packet->tries < VEXLIN_TAKION_SEND_BUFFER_MAX_TRIES) {
        expired_resend(buffer, packet, now);
        continue;
      }
      // Given up: treated as acknowledged, so it and every older packet leave the buffer.
      VEXLIN_LOGI(buffer->log, "Hit max retries of %d tries... giving up on packet with seqnum %#llx",
                  VEXLIN_TAKION_SEND_BUFFER_MAX_TRIES, static_cast<unsigned long long>(packet->seq_num));
      const uint32_t seq_num = packet->seq_num;
      vexlin_mutex_unlock(&buffer->worker.mutex);
      vexlin_takion_send_buffer_ack(buffer, seq_num, nullptr, nullptr);
      if (vexlin_mutex_lock(&buffer->worker.mutex) != VEXLIN_ERR_SUCCESS) return nullptr;
      // The array changed under us; the packets already seen were just sent or are not due.
      i = static_cast<size_t>(-1);
    }
  }
  vexlin_mutex_unlock(&buffer->worker.mutex);
  return nullptr;
}

}  // namespace

VexlinErrorCode vexlin_takion_send_buffer_init(vexlin_takion_send_buffer_t *buffer,
                                               struct vexlin_takion_t *takion, size_t size) {
  buffer->log = takion ? takion->log : nullptr;
  buffer->takion = takion;
  buffer->packets_size = size;
  buffer->packets_count = 0;
  buffer->packets = static_cast<vexlin_takion_send_buffer_packet_t *>(
      calloc(size ? size : 1, sizeof(vexlin_takion_send_buffer_packet_t)));
  if (!buffer->packets) return VEXLIN_ERR_MEMORY;

  VexlinErrorCode err =
      vexlin_worker_start(&buffer->worker, "Vexlin Takion Send Buffer", send_buffer_thread, buffer);
  if (err != VEXLIN_ERR_SUCCESS) {
    free(buffer->packets);
    buffer->packets = nullptr;
  }
  return err;
}

void vexlin_takion_send_buffer_fini(vexlin_takion_send_buffer_t *buffer) {
  vexlin_worker_stop_and_join(&buffer->worker);
  for (size_t i = 0; i < buffer->packets_count; i++) free(buffer->packets[i].buf);
  buffer->packets_count = 0;
  vexlin_worker_fini(&buffer->worker);
  free(buffer->packets);
  buffer->packets = nullptr;
}

VexlinErrorCode vexlin_takion_send_buffer_push(vexlin_takion_send_buffer_t *buffer, uint32_t seq_num,
                                               uint8_t *buf, size_t buf_size) {
  VexlinErrorCode err = vexlin_mutex_lock(&buffer->worker.mutex);
  if (err != VEXLIN_ERR_SUCCESS) {
    free(buf);
    return err;
  }
  if (buffer->packets_count >= buffer->packets_size) {
    VEXLIN_LOGE(buffer->log, "Takion Send Buffer overflow");
    err = VEXLIN_ERR_OVERFLOW;
    goto refuse;
  }
  for (size_t i = 0; i < buffer->packets_count; i++) {
    if (buffer->packets[i].seq_num == seq_num) {
      VEXLIN_LOGE(buffer->log, "Tried to push duplicate seqnum into Takion Send Buffer");
      err = VEXLIN_ERR_INVALID_DATA;
      goto refuse;
    }
  }
  buffer->packets[buffer->packets_count++] =
      vexlin_takion_send_buffer_packet_t{seq_num, 0, vexlin_time_now_monotonic_ms(), buf, buf_size};
  VEXLIN_LOGV(buffer->log, "Pushed seq num %#llx into Takion Send Buffer", static_cast<unsigned long long>(seq_num));
  if (buffer->packets_count == 1) vexlin_cond_signal(&buffer->worker.cond);
  vexlin_mutex_unlock(&buffer->worker.mutex);
  return VEXLIN_ERR_SUCCESS;

refuse:
  vexlin_mutex_unlock(&buffer->worker.mutex);
  free(buf);
  return err;
}

VexlinErrorCode vexlin_takion_send_buffer_ack(vexlin_takion_send_buffer_t *buffer, uint32_t seq_num,
                                              uint32_t *acked_seq_nums, size_t *acked_seq_nums_count) {
  VexlinErrorCode err = vexlin_mutex_lock(&buffer->worker.mutex);
  if (err != VEXLIN_ERR_SUCCESS) return err;
  if (acked_seq_nums && acked_seq_nums_count) *acked_seq_nums_count = 0;
  ack_locked(buffer, seq_num, acked_seq_nums, acked_seq_nums_count);
  vexlin_mutex_unlock(&buffer->worker.mutex);
  return VEXLIN_ERR_SUCCESS;
}

size_t vexlin_takion_send_buffer_free_slots(vexlin_takion_send_buffer_t *buffer) {
  if (vexlin_mutex_lock(&buffer->worker.mutex) != VEXLIN_ERR_SUCCESS) return 0;
  const size_t free_slots = buffer->packets_size - buffer->packets_count;
  vexlin_mutex_unlock(&buffer->worker.mutex);
  return free_slots;
}
