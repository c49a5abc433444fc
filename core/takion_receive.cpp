// The stream transport's receive thread "Vexlin Takion": after the handshake, every datagram
// is received, its MAC checked and its message handled (data chunks in TSN order with their
// acks, data acks for what we sent); audio and video go on to takion_av.cpp.
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/socket.h"
#include "platform/sockopt.h"
#include "privatesocket.h"
#include "takion_internal.h"
#include "takion.h"

using namespace vexlin_takion_layout;

namespace {

// ---- receiving -------------------------------------------------------------------------

// Once a second: how many datagrams the tunnel flow dropped and how long they queued. `now` is
// the clock read of the datagram at hand: one read per datagram serves the pressure check, the
// console's liveness stamp and the audio/video queue.
void check_flow_pressure(vexlin_takion_t *takion, uint64_t now) {
  if (now - takion->pressure_check_time_us <= kPressureCheckEveryUs) return;
  takion->pressure_check_time_us = now;
  const uint64_t dropped = vexlin_private_socket_dropped_packets(takion->sock);
  const uint64_t peak = vexlin_private_socket_take_peak_wait_us(takion->sock);
  if (peak > kPeakWaitLogAboveUs)
    VEXLIN_LOGI(takion->log, "Takion private receive queue: peak_wait_us=%llu", static_cast<unsigned long long>(peak));
  if (dropped > takion->dropped_packets_seen)
    VEXLIN_LOGW(takion->log, "Takion private receive pressure: dropped_packets=%llu total_dropped_packets=%llu",
                static_cast<unsigned long long>(dropped - takion->dropped_packets_seen),
                static_cast<unsigned long long>(dropped));
  takion->dropped_packets_seen = dropped;
}

// A datagram the flow already holds, taken without waiting: the loop drains what is there before
// it waits again, and tests the stop through the pipe's flag, so that neither costs a system
// call per datagram. The clock is read once a datagram was taken, not before, so that a drained
// flow costs no read. False when nothing was taken (nothing queued, or a failure that the wait
// then reports as it always has).
bool recv_queued(vexlin_takion_t *takion, uint8_t *buf, size_t *size, bool *truncated, VexlinErrorCode *err,
                 uint64_t *now) {
  if (vexlin_stop_pipe_test(&takion->stop_pipe) > 0) {
    *err = VEXLIN_ERR_CANCELED;
    return true;
  }
  const ssize_t n = vexlin_private_socket_recv_bound(takion->sock, buf, *size);
  if (n < 0) {
    if (platform::socket_error() != WSAEMSGSIZE) return false;
    *truncated = true;  // nothing of it was read
    *size = 0;
  } else {
    if (n == 0) VEXLIN_LOGW(takion->log, "Takion recv returned 0");
    *size = static_cast<size_t>(n);
  }
  *now = vexlin_time_now_monotonic_us();
  check_flow_pressure(takion, *now);
  *err = VEXLIN_ERR_SUCCESS;
  return true;
}

// Waits until a datagram is there (at most timeout_ms) and receives it.
VexlinErrorCode recv_waiting(vexlin_takion_t *takion, uint8_t *buf, size_t *size, uint64_t timeout_ms,
                             bool *truncated, uint64_t *now) {
  VexlinErrorCode err = vexlin_stop_pipe_select_single(&takion->stop_pipe, takion->sock, false, timeout_ms);
  *now = vexlin_time_now_monotonic_us();
  if (err == VEXLIN_ERR_CANCELED || err == VEXLIN_ERR_TIMEOUT) return err;
  if (err != VEXLIN_ERR_SUCCESS) {
    const int sock_err = platform::socket_error();
    if (vexlin_private_socket_owned(takion->sock))
      VEXLIN_LOGE(takion->log, "Takion private wait failed: reason=%s",
                  vexlin_private_socket_failure_reason(takion->sock));
    VEXLIN_LOGE(takion->log, "Takion select failed: %d", sock_err);
    return err;
  }
  check_flow_pressure(takion, *now);
  ssize_t n = vexlin_private_socket_recv(takion->sock, buf, *size, 0);
  if (n < 0) {
    const int sock_err = platform::socket_error();
    if (sock_err == WSAEMSGSIZE) {  // nothing of it was read
      *truncated = true;
      *size = 0;
      return VEXLIN_ERR_SUCCESS;
    }
    VEXLIN_LOGE(takion->log, "Takion recv failed: %d", sock_err);
    return VEXLIN_ERR_NETWORK;
  }
  // An empty datagram is bad input like any other short one, not the end of the connection:
  // anyone on the path could otherwise end the stream with one.
  if (n == 0) VEXLIN_LOGW(takion->log, "Takion recv returned 0");
  *size = static_cast<size_t>(n);
  return VEXLIN_ERR_SUCCESS;
}

}  // namespace

// Receives one datagram into buf, waiting for it when none is queued. *size: in the buffer's
// size, out the datagram's. *truncated: the datagram was larger than the buffer and is lost
// (*size is 0).
VexlinErrorCode vexlin_takion_recv(vexlin_takion_t *takion, uint8_t *buf, size_t *size, uint64_t timeout_ms,
                                   bool *truncated, uint64_t *now_us) {
  *truncated = false;
  VexlinErrorCode err = VEXLIN_ERR_SUCCESS;
  if (recv_queued(takion, buf, size, truncated, &err, now_us)) return err;
  return recv_waiting(takion, buf, size, timeout_ms, truncated, now_us);
}

namespace {

// ---- MAC check ---------------------------------------------------------------------------

VexlinErrorCode handle_packet_mac(vexlin_takion_t *takion, uint8_t *buf, size_t size) {
  const uint8_t type = size ? buf[0] & 0x0f : 0;
  const int key_pos_off = size ? vexlin_takion_packet_type_key_pos_offset(type) : -1;
  uint32_t key_pos_low = 0;
  if (key_pos_off < 0 || !get_be32(buf, size, static_cast<size_t>(key_pos_off), &key_pos_low)) {
    VEXLIN_LOGE(takion->log, "Takion failed to pull key_pos out of received packet");
    return !size || key_pos_off >= 0 ? VEXLIN_ERR_BUF_TOO_SMALL : VEXLIN_ERR_INVALID_DATA;
  }
  const uint64_t key_pos = vexlin_key_state_request_pos(&takion->key_state, key_pos_low, false);

  uint8_t mac_expected[VEXLIN_TAKION_MAC_SIZE], mac_received[VEXLIN_TAKION_MAC_SIZE];
  VexlinErrorCode err =
      vexlin_takion_packet_mac(takion->gkcrypt_remote, buf, size, key_pos, mac_expected, mac_received);
  if (err != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(takion->log, "Takion failed to calculate mac for received packet");
    return err;
  }
  if (memcmp(mac_expected, mac_received, VEXLIN_TAKION_MAC_SIZE) != 0) {
    VEXLIN_LOGE(takion->log, "Takion packet MAC mismatch for packet type %#x with key_pos %#llx", type,
                static_cast<unsigned long long>(key_pos));
    vexlin_log_hexdump(takion->log, VEXLIN_LOG_ERROR, buf, size);
    VEXLIN_LOGV(takion->log, "GMAC:");
    vexlin_log_hexdump(takion->log, VEXLIN_LOG_DEBUG, mac_received, sizeof mac_received);
    VEXLIN_LOGV(takion->log, "GMAC expected:");
    vexlin_log_hexdump(takion->log, VEXLIN_LOG_DEBUG, mac_expected, sizeof mac_expected);
    return VEXLIN_ERR_INVALID_MAC;
  }
  vexlin_key_state_commit(&takion->key_state, key_pos);
  return VEXLIN_ERR_SUCCESS;
}

// ---- messages ----------------------------------------------------------------------------

void send_data_ack(vexlin_takion_t *takion, uint32_t seq_num) {
  uint64_t key_pos = 0;
  if (vexlin_takion_reserve_key_pos(takion, kDataAckKeyPosAdvance, &key_pos) != VEXLIN_ERR_SUCCESS) return;
  uint8_t buf[kDataAckPacketSize];
  vexlin_takion_write_message_header(buf, takion->tag_remote, key_pos, VEXLIN_TAKION_CHUNK_TYPE_DATA_ACK, 0,
                       kChunkHeaderSize + kDataAckBodySize);
  uint8_t *body = buf + kMsgOffBody;
  put_be32(body + 0, seq_num);
  put_be32(body + 4, takion->a_rwnd);
  put_be16(body + 8, 0);   // gap ack blocks
  put_be16(body + 10, 0);  // duplicate TSNs
  vexlin_takion_send(takion, buf, sizeof buf, key_pos);
}

void data_queue_drop(uint64_t seq_num, void *elem, void *user) {
  auto *takion = static_cast<vexlin_takion_t *>(user);
  auto *chunk = static_cast<DataChunk *>(elem);
  VEXLIN_LOGE(takion->log, "Takion dropping data with seq num %#llx", static_cast<unsigned long long>(seq_num));
  vexlin_takion_count_dropped(takion);
  vexlin_takion_packet_free(takion, chunk->packet);
  free(chunk);
}

bool data_type_known(uint8_t data_type) {
  namespace type = vexlin_takion_data_type;
  return data_type == type::kProtobuf || data_type == type::kRumble || data_type == type::kPadInfo ||
         data_type == type::kTriggerEffects;
}

// A chunk that is now in TSN order: hand its payload to the callback.
void deliver_data_chunk(vexlin_takion_t *takion, DataChunk *chunk) {
  uint16_t zero = 0;
  if (get_be16(chunk->body, chunk->body_size, 6, &zero) && zero != 0)
    VEXLIN_LOGW(takion->log, "Takion received data with unexpected nonzero %#x at buf+6", zero);
  uint8_t data_type = 0;
  get_u8(chunk->body, chunk->body_size, 8, &data_type);
  if (!data_type_known(data_type)) {
    VEXLIN_LOGW(takion->log, "Takion received data with unexpected data type %#x", data_type);
    vexlin_log_hexdump(takion->log, VEXLIN_LOG_WARNING, chunk->packet, chunk->packet_size);
    vexlin_takion_count_dropped(takion);
    return;
  }
  vexlin_takion_event_t event{};
  event.type = VEXLIN_TAKION_EVENT_TYPE_DATA;
  event.data.data_type = data_type;
  event.data.buf = chunk->body + kDataBodyHeaderSize;
  event.data.buf_size = chunk->body_size - kDataBodyHeaderSize;
  vexlin_takion_emit(takion, &event);
}

// Whether the chunk was delivered already or waits in the queue: a repeat of one we have.
bool data_chunk_held(vexlin_reorder_queue_t *queue, uint32_t seq_num) {
  if (queue->seq_num_lt(seq_num, queue->begin)) return true;
  const uint64_t pos = static_cast<uint32_t>(seq_num - static_cast<uint32_t>(queue->begin));
  return pos < queue->count && vexlin_reorder_queue_peek(queue, pos, nullptr, nullptr);
}

void handle_data(vexlin_takion_t *takion, uint8_t *buf, size_t size, const Message &msg) {
  if (msg.chunk_flags != kDataChunkFlags)
    VEXLIN_LOGW(takion->log, "Takion received data with type_b = %#x (was expecting %#x)", msg.chunk_flags,
                kDataChunkFlags);
  uint32_t seq_num = 0;
  uint16_t channel = 0;
  if (msg.body_size < kDataBodyHeaderSize || !get_be32(msg.body, msg.body_size, 0, &seq_num) ||
      !get_be16(msg.body, msg.body_size, 4, &channel)) {
    VEXLIN_LOGE(takion->log, "Takion received data with a size less than the header size");
    vexlin_takion_count_dropped(takion);
    vexlin_takion_packet_free(takion, buf);
    return;
  }
  auto *chunk = static_cast<DataChunk *>(malloc(sizeof(DataChunk)));
  if (!chunk) {
    vexlin_takion_count_dropped(takion);
    vexlin_takion_packet_free(takion, buf);
    return;
  }
  *chunk = DataChunk{buf, size, msg.chunk_flags, msg.body, msg.body_size, channel};
  const bool repeat = data_chunk_held(&takion->data_queue, seq_num);
  vexlin_reorder_queue_push(&takion->data_queue, seq_num, chunk);

  bool pulled = false;
  uint64_t last_seq_num = 0;
  void *elem = nullptr;
  while (vexlin_reorder_queue_pull(&takion->data_queue, &last_seq_num, &elem)) {
    auto *in_order = static_cast<DataChunk *>(elem);
    deliver_data_chunk(takion, in_order);
    vexlin_takion_packet_free(takion, in_order->packet);
    free(in_order);
    pulled = true;
  }
  if (pulled)
    send_data_ack(takion, static_cast<uint32_t>(last_seq_num));
  else if (repeat)  // our ack may have been lost: the console resends until it sees one
    send_data_ack(takion, static_cast<uint32_t>(takion->data_queue.begin - 1));
}

void handle_data_ack(vexlin_takion_t *takion, const Message &msg) {
  if (msg.body_size != kDataAckBodySize) {
    VEXLIN_LOGE(takion->log, "Takion received data ack with size %zx != %#x", msg.body_size,
                static_cast<unsigned>(kDataAckBodySize));
    vexlin_takion_count_dropped(takion);
    return;
  }
  uint32_t cumulative = 0, a_rwnd = 0;
  uint16_t gap_blocks = 0, dup_tsns = 0;
  get_be32(msg.body, msg.body_size, 0, &cumulative);
  get_be32(msg.body, msg.body_size, 4, &a_rwnd);
  get_be16(msg.body, msg.body_size, 8, &gap_blocks);
  get_be16(msg.body, msg.body_size, 10, &dup_tsns);
  if (gap_blocks != 0) {
    VEXLIN_LOGW(takion->log, "Takion received data ack with invalid gap_ack_blocks_count");
    vexlin_takion_count_dropped(takion);
    return;
  }
  if (dup_tsns != 0) VEXLIN_LOGW(takion->log, "Takion received data ack with nonzero dup_tsns_count %#x", dup_tsns);
  VEXLIN_LOGV(takion->log,
              "Takion received data ack with cumulative_seq_num = %#x, a_rwnd = %#x, gap_ack_blocks_count = %#x, "
              "dup_tsns_count = %#x",
              cumulative, a_rwnd, gap_blocks, dup_tsns);
  uint32_t acked[VEXLIN_TAKION_SEND_BUFFER_SIZE];
  size_t acked_count = 0;
  if (vexlin_takion_send_buffer_ack(&takion->send_buffer, cumulative, acked, &acked_count) != VEXLIN_ERR_SUCCESS)
    return;
  for (size_t i = 0; i < acked_count; i++) {
    vexlin_takion_event_t event{};
    event.type = VEXLIN_TAKION_EVENT_TYPE_DATA_ACK;
    event.data_ack.seq_num = acked[i];
    vexlin_takion_emit(takion, &event);
  }
}

void handle_message(vexlin_takion_t *takion, uint8_t *buf, size_t size) {
  if (size < kMsgOffBody) {
    VEXLIN_LOGE(takion->log, "Takion message received that is too short");
    vexlin_takion_count_dropped(takion);
    vexlin_takion_packet_free(takion, buf);
    return;
  }
  Message msg{};
  if (vexlin_takion_message_parse(takion, buf, size, &msg) != VEXLIN_ERR_SUCCESS) {
    vexlin_takion_count_dropped(takion);
    vexlin_takion_packet_free(takion, buf);
    return;
  }
  switch (msg.chunk_type) {
    case VEXLIN_TAKION_CHUNK_TYPE_DATA:
      handle_data(takion, buf, size, msg);  // owns buf from here
      return;
    case VEXLIN_TAKION_CHUNK_TYPE_DATA_ACK: handle_data_ack(takion, msg); break;
    default:
      VEXLIN_LOGW(takion->log, "Takion received message with unknown chunk type = %#x", msg.chunk_type);
      vexlin_takion_count_dropped(takion);
      break;
  }
  vexlin_takion_packet_free(takion, buf);
}

// Owns buf and releases it on every path. now_us: when it was received.
void handle_packet(vexlin_takion_t *takion, uint8_t *buf, size_t size, uint64_t now_us) {
  if (takion->gkcrypt_remote && handle_packet_mac(takion, buf, size) != VEXLIN_ERR_SUCCESS) {
    vexlin_takion_count_dropped(takion);
    vexlin_takion_packet_free(takion, buf);
    return;
  }
  // The console is alive: the stream connection's silence limit reads this stamp.
  __atomic_store_n(&takion->last_receive_us, now_us, __ATOMIC_RELAXED);
  const uint8_t type = buf[0] & 0x0f;
  switch (type) {
    case VEXLIN_TAKION_PACKET_TYPE_CONTROL: handle_message(takion, buf, size); return;
    case VEXLIN_TAKION_PACKET_TYPE_VIDEO:
    case VEXLIN_TAKION_PACKET_TYPE_AUDIO: vexlin_takion_handle_av(takion, buf, size, now_us); return;
    default:
      VEXLIN_LOGW(takion->log, "Takion packet with unknown type %#x received", type);
      vexlin_log_hexdump(takion->log, VEXLIN_LOG_WARNING, buf, size);
      vexlin_takion_count_dropped(takion);
      vexlin_takion_packet_free(takion, buf);
      return;
  }
}

// ---- the receive thread ----------------------------------------------------------------

// The ciphers just appeared: chunks that wait in the data queue arrived unchecked.
void on_crypt_available(vexlin_takion_t *takion) {
  VEXLIN_LOGI(takion->log, "Crypt has become available. Re-checking MACs of %llu packets",
              static_cast<unsigned long long>(takion->data_queue.count));
  for (uint64_t i = 0; i < takion->data_queue.count; i++) {
    void *elem = nullptr;
    if (!vexlin_reorder_queue_peek(&takion->data_queue, i, nullptr, &elem)) continue;
    auto *chunk = static_cast<DataChunk *>(elem);
    if (handle_packet_mac(takion, chunk->packet, chunk->packet_size) != VEXLIN_ERR_SUCCESS) {
      VEXLIN_LOGW(takion->log, "Found an invalid MAC");
      vexlin_reorder_queue_drop(&takion->data_queue, i);
    }
  }
}

// now_us: the time of the datagram that brought the ciphers, which the postponed ones count as
// their arrival.
void flush_postponed(vexlin_takion_t *takion, uint64_t now_us) {
  VEXLIN_LOGI(takion->log, "Takion flushing %llu postpone packet(s)",
              static_cast<unsigned long long>(takion->postponed_packets_count));
  vexlin_takion_postponed_packet_t *packets = takion->postponed_packets;
  const size_t count = takion->postponed_packets_count;
  takion->postponed_packets = nullptr;
  takion->postponed_packets_size = 0;
  takion->postponed_packets_count = 0;
  for (size_t i = 0; i < count; i++) handle_packet(takion, packets[i].buf, packets[i].buf_size, now_us);
  free(packets);
}

void free_postponed(vexlin_takion_t *takion) {
  for (size_t i = 0; i < takion->postponed_packets_count; i++)
    vexlin_takion_packet_free(takion, takion->postponed_packets[i].buf);
  free(takion->postponed_packets);
  takion->postponed_packets = nullptr;
  takion->postponed_packets_size = 0;
  takion->postponed_packets_count = 0;
}

// ---- direct mode --------------------------------------------------------------------------

// When a gap waiting since since_us is skipped: a little after its timeout, so that the wait
// that ends then finds it old enough.
uint64_t gap_deadline_us(uint64_t since_us) { return since_us + kAvGapWaitLimitUs; }

// A gap that opened while the receive thread sleeps past its deadline: wake it, once per gap
// (its wake-up time is moved to the gap's deadline). Under direct_mutex.
void wake_for_gap(vexlin_takion_t *takion) {
  if (!vexlin_takion_av_gap_open(takion)) return;
  const uint64_t deadline = gap_deadline_us(takion->av_gap_since_us);
  if (deadline >= takion->direct_wake_us) return;
  takion->direct_wake_us = deadline;
  vexlin_cond_signal(&takion->direct_cond);
}

// One datagram handed on by the tunnel's receive thread at the end of its batch, or (len -1, from
// the flow's worker) the flow's end, which wakes the receive thread to find it.
void direct_datagram(void *user, const unsigned char *data, int len) {
  auto *takion = static_cast<vexlin_takion_t *>(user);
  vexlin_mutex_guard_t lock(&takion->direct_mutex);
  if (len < 0) {
    vexlin_cond_signal(&takion->direct_cond);
    return;
  }
  if (len == 0 || len > VEXLIN_TAKION_RECV_BUF_SIZE) {
    if (len > 0)
      VEXLIN_LOGW(takion->log, "Takion dropped a datagram larger than %d bytes", VEXLIN_TAKION_RECV_BUF_SIZE);
    vexlin_takion_count_dropped(takion);
    return;
  }
  uint8_t *buf = vexlin_takion_packet_alloc(takion);
  if (!buf) {
    vexlin_takion_count_dropped(takion);
    return;
  }
  memcpy(buf, data, static_cast<size_t>(len));
  const uint64_t now = vexlin_time_now_monotonic_us();
  check_flow_pressure(takion, now);
  handle_packet(takion, buf, static_cast<size_t>(len), now);
  wake_for_gap(takion);
}

// Handles what the flow still holds: datagrams queued before the tunnel thread took over, or fed
// outside a receive batch. False once the flow failed. Under direct_mutex.
bool direct_drain(vexlin_takion_t *takion) {
  for (;;) {
    uint8_t *buf = vexlin_takion_packet_alloc(takion);
    if (!buf) return true;
    const ssize_t n = vexlin_private_socket_recv_bound(takion->sock, buf, VEXLIN_TAKION_RECV_BUF_SIZE);
    if (n > 0) {
      handle_packet(takion, buf, static_cast<size_t>(n), vexlin_time_now_monotonic_us());
      continue;
    }
    vexlin_takion_packet_free(takion, buf);
    const int err = n == 0 ? 0 : platform::socket_error();
    if (n == 0 || err == WSAEMSGSIZE) {
      vexlin_takion_count_dropped(takion);
      continue;
    }
    if (platform::socket_error_is_would_block(err)) return true;
    VEXLIN_LOGE(takion->log, "Takion private read failed: reason=%s",
                vexlin_private_socket_failure_reason(takion->sock));
    return false;
  }
}

// The receive thread's timers in direct mode: what the flow still holds and the reorder gap's
// deadline, then a sleep until the gap's deadline or for the idle wait, which the tunnel thread
// cuts short for a new gap, the flow's worker for the flow's end and the stop for the end. Under
// direct_mutex.
void direct_timers(vexlin_takion_t *takion) {
  while (vexlin_stop_pipe_test(&takion->stop_pipe) == 0) {
    if (!direct_drain(takion)) return;
    const uint64_t now = vexlin_time_now_monotonic_us();
    if (vexlin_takion_av_gap_open(takion) && now - takion->av_gap_since_us > VEXLIN_TAKION_AV_GAP_TIMEOUT_US)
      vexlin_takion_av_queue_flush(takion, now);
    uint64_t wake = now + takion->direct_idle_wait_us;
    if (vexlin_takion_av_gap_open(takion) && gap_deadline_us(takion->av_gap_since_us) < wake)
      wake = gap_deadline_us(takion->av_gap_since_us);
    takion->direct_wake_us = wake;
    const uint64_t wait_ms = wake > now ? (wake - now + 999) / 1000 : 0;
    vexlin_cond_timedwait(&takion->direct_cond, &takion->direct_mutex, wait_ms);
  }
}

// Hands the datagrams to the tunnel's receive thread and keeps the timers until the stop or the
// flow's failure. False, with nothing changed, when the flow cannot hand them on: the receive
// loop then keeps reading.
bool direct_loop(vexlin_takion_t *takion) {
  vexlin_mutex_lock(&takion->direct_mutex);
  takion->direct_wake_us = vexlin_time_now_monotonic_us();  // no wake before the first wait
  vexlin_mutex_unlock(&takion->direct_mutex);
  if (!vexlin_private_socket_set_direct_reader(takion->sock, direct_datagram, takion)) return false;
  VEXLIN_LOGI(takion->log, "Takion datagrams now taken on the tunnel's receive thread");
  vexlin_mutex_lock(&takion->direct_mutex);
  direct_timers(takion);
  takion->direct_wake_us = 0;
  vexlin_mutex_unlock(&takion->direct_mutex);
  // Not under direct_mutex: the call it waits for may be waiting for that lock.
  vexlin_private_socket_set_direct_reader(takion->sock, nullptr, nullptr);
  return true;
}

void receive_loop(vexlin_takion_t *takion) {
  bool crypt_seen = false;
  bool direct_tried = false;
  uint64_t now = vexlin_time_now_monotonic_us();  // of the last datagram, or of the last wait's end
  for (;;) {
    if (takion->enable_crypt && takion->gkcrypt_remote && !crypt_seen) {
      crypt_seen = true;
      on_crypt_available(takion);
    }
    if (takion->postponed_packets_count && takion->gkcrypt_remote) flush_postponed(takion, now);
    if (!direct_tried && (!takion->enable_crypt || takion->gkcrypt_remote)) {
      direct_tried = true;
      if (direct_loop(takion)) return;
    }

    uint8_t *buf = vexlin_takion_packet_alloc(takion);
    if (!buf) return;
    size_t size = VEXLIN_TAKION_RECV_BUF_SIZE;
    bool truncated = false;
    VexlinErrorCode err = VEXLIN_ERR_SUCCESS;
    if (recv_queued(takion, buf, &size, &truncated, &err, &now)) {
      // A gap that ran out while the flow was drained is skipped before this datagram is
      // handled, as it would have been before a wait.
      if (err == VEXLIN_ERR_SUCCESS && vexlin_takion_av_gap_open(takion) &&
          now - takion->av_gap_since_us > VEXLIN_TAKION_AV_GAP_TIMEOUT_US)
        vexlin_takion_av_queue_flush(takion, now);
    } else {
      uint64_t timeout_ms = VEXLIN_NO_TIMEOUT;
      if (vexlin_takion_av_gap_open(takion)) {
        // The gap's deadline wants the clock as it is, not as it was at the last datagram.
        now = vexlin_time_now_monotonic_us();
        const uint64_t age = now - takion->av_gap_since_us;
        if (age > VEXLIN_TAKION_AV_GAP_TIMEOUT_US) {
          vexlin_takion_packet_free(takion, buf);
          vexlin_takion_av_queue_flush(takion, now);
          continue;
        }
        timeout_ms = (kAvGapWaitLimitUs - age) / 1000;
      }
      err = recv_waiting(takion, buf, &size, timeout_ms, &truncated, &now);
    }
    if (err == VEXLIN_ERR_TIMEOUT) {
      vexlin_takion_packet_free(takion, buf);
      if (takion->av_queue_created) vexlin_takion_av_queue_flush(takion, now);
      continue;
    }
    if (err != VEXLIN_ERR_SUCCESS) {
      vexlin_takion_packet_free(takion, buf);
      return;
    }
    if (truncated || size == 0) {
      if (truncated)
        VEXLIN_LOGW(takion->log, "Takion dropped a datagram larger than %d bytes", VEXLIN_TAKION_RECV_BUF_SIZE);
      vexlin_takion_count_dropped(takion);
      vexlin_takion_packet_free(takion, buf);
      continue;
    }
    handle_packet(takion, buf, size, now);
  }
}

// Sets up what the connected state needs: the data queue and the send buffer.
bool on_handshake_complete(vexlin_takion_t *takion) {
  if (vexlin_reorder_queue_init_32(&takion->data_queue, VEXLIN_TAKION_DATA_QUEUE_SIZE_EXP, takion->tag_remote) !=
      VEXLIN_ERR_SUCCESS)
    return false;
  vexlin_reorder_queue_set_drop_strategy(&takion->data_queue, VEXLIN_REORDER_QUEUE_DROP_END);
  vexlin_reorder_queue_set_drop_cb(&takion->data_queue, data_queue_drop, takion);
  if (vexlin_takion_send_buffer_init(&takion->send_buffer, takion, VEXLIN_TAKION_SEND_BUFFER_SIZE) !=
      VEXLIN_ERR_SUCCESS) {
    vexlin_reorder_queue_fini(&takion->data_queue);
    return false;
  }
  vexlin_mutex_lock(&takion->seq_num_local_mutex);
  takion->send_buffer_active = true;
  vexlin_mutex_unlock(&takion->seq_num_local_mutex);
  return true;
}

void on_receive_loop_end(vexlin_takion_t *takion) {
  vexlin_mutex_lock(&takion->seq_num_local_mutex);
  takion->send_buffer_active = false;
  vexlin_mutex_unlock(&takion->seq_num_local_mutex);
  vexlin_takion_send_buffer_fini(&takion->send_buffer);
  if (takion->av_queue_created) {
    vexlin_reorder_queue_fini(&takion->av_queue);
    takion->av_queue_created = false;
  }
  vexlin_reorder_queue_fini(&takion->data_queue);
}

}  // namespace

void *vexlin_takion_thread(void *user) {
  auto *takion = static_cast<vexlin_takion_t *>(user);
  vexlin_thread_set_affinity(VEXLIN_THREAD_KIND_TAKION);
  takion->av_queue_created = false;
  takion->av_gap_since_us = 0;
  takion->av_gap_begin = 0;
  vexlin_takion_pools_init(takion);

  if (vexlin_takion_handshake(takion) && on_handshake_complete(takion)) {
    vexlin_takion_event_t connected{};
    connected.type = VEXLIN_TAKION_EVENT_TYPE_CONNECTED;
    vexlin_takion_emit(takion, &connected);
    receive_loop(takion);
    on_receive_loop_end(takion);
  }
  free_postponed(takion);
  vexlin_takion_pools_fini(takion);

  vexlin_takion_event_t disconnected{};
  disconnected.type = VEXLIN_TAKION_EVENT_TYPE_DISCONNECTED;
  vexlin_takion_emit(takion, &disconnected);
  if (takion->close_socket_on_end) {
    // Other threads send raw packets until the session ends (the quality reports): they read the
    // socket at each send, so it is taken from them before it is closed and its number reused.
    vexlin_private_socket_close(__atomic_exchange_n(&takion->sock, VEXLIN_INVALID_SOCKET, __ATOMIC_ACQ_REL));
  }
  return nullptr;
}
