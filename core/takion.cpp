// The stream transport connection: connect and close, the message header, and the message
// senders (any thread). The receive thread is takion_receive.cpp, its handshake
// takion_handshake.cpp, audio and video delivery takion_av.cpp.
#include "takion.h"

#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/sockopt.h"
#include "privatesocket.h"
#include "takion_internal.h"

using namespace vexlin_takion_layout;

void vexlin_takion_emit(vexlin_takion_t *takion, vexlin_takion_event_t *event) {
  if (takion->cb) takion->cb(event, takion->cb_user);
}

// Released, so that whoever reads the new count also sees what the receive thread did with the
// packet before dropping it (the key position a dropped message still commits).
void vexlin_takion_count_dropped(vexlin_takion_t *takion) {
  __atomic_fetch_add(&takion->recv_dropped_packets, 1, __ATOMIC_RELEASE);
}

// Reserves `advance` bytes of the local key stream. Without a local cipher the position is 0.
VexlinErrorCode vexlin_takion_reserve_key_pos(vexlin_takion_t *takion, uint64_t advance, uint64_t *key_pos) {
  VexlinErrorCode err = vexlin_mutex_lock(&takion->gkcrypt_local_mutex);
  if (err != VEXLIN_ERR_SUCCESS) return err;
  if (!takion->gkcrypt_local) {
    *key_pos = 0;
  } else if (takion->key_pos_local > UINT64_MAX - advance) {
    err = VEXLIN_ERR_OVERFLOW;
  } else {
    *key_pos = takion->key_pos_local;
    takion->key_pos_local += advance;
  }
  vexlin_mutex_unlock(&takion->gkcrypt_local_mutex);
  return err;
}

void vexlin_takion_write_message_header(uint8_t *buf, uint32_t tag, uint64_t key_pos, uint8_t chunk_type, uint8_t chunk_flags,
                          size_t chunk_length) {
  buf[0] = VEXLIN_TAKION_PACKET_TYPE_CONTROL;
  put_be32(buf + kMsgOffTag, tag);
  memset(buf + kMsgOffMac, 0, VEXLIN_TAKION_MAC_SIZE);
  put_be32(buf + kMsgOffKeyPos, static_cast<uint32_t>(key_pos));
  buf[kMsgOffChunkType] = chunk_type;
  buf[kMsgOffChunkFlags] = chunk_flags;
  put_be16(buf + kMsgOffChunkLength, static_cast<uint16_t>(chunk_length));
}

// Parses the common message header; commits the key position before anything is checked.
VexlinErrorCode vexlin_takion_message_parse(vexlin_takion_t *takion, uint8_t *buf, size_t size, Message *msg) {
  uint32_t key_pos = 0;
  uint16_t chunk_length = 0;
  if (size < kMsgOffBody || !get_be32(buf, size, kMsgOffKeyPos, &key_pos) ||
      !get_be32(buf, size, kMsgOffTag, &msg->tag) || !get_u8(buf, size, kMsgOffChunkType, &msg->chunk_type) ||
      !get_u8(buf, size, kMsgOffChunkFlags, &msg->chunk_flags) ||
      !get_be16(buf, size, kMsgOffChunkLength, &chunk_length))
    return VEXLIN_ERR_BUF_TOO_SMALL;
  vexlin_key_state_request_pos(&takion->key_state, key_pos, true);
  if (msg->tag != takion->tag_local) {
    VEXLIN_LOGE(takion->log, "Takion received message tag mismatch");
    return VEXLIN_ERR_INVALID_DATA;
  }
  if (size != kMsgHeaderSize + chunk_length) {
    VEXLIN_LOGE(takion->log, "Takion received message payload size mismatch");
    return VEXLIN_ERR_INVALID_DATA;
  }
  msg->body = buf + kMsgOffBody;
  msg->body_size = size - kMsgOffBody;  // chunk length minus its 4-byte header
  return VEXLIN_ERR_SUCCESS;
}

namespace {

// ---- message sending ---------------------------------------------------------------------

void release_pending_slot(vexlin_takion_t *takion) {
  vexlin_mutex_lock(&takion->seq_num_local_mutex);
  takion->send_buffer_pending--;
  vexlin_mutex_unlock(&takion->seq_num_local_mutex);
}

// Builds, signs and sends one data chunk and keeps it for retransmission. The buffer must have
// room before a TSN is spent on the chunk: a TSN that never reaches the buffer would stall the
// console's in-order delivery, and a message that cannot be kept is a failure for its sender.
VexlinErrorCode send_message_data(vexlin_takion_t *takion, uint8_t chunk_flags, uint16_t channel, const uint8_t *buf,
                                  size_t buf_size, uint32_t *seq_num_out, bool continuation) {
  const size_t body_header = continuation ? kDataContBodyHeaderSize : kDataBodyHeaderSize;
  const size_t chunk_length = kChunkHeaderSize + body_header + buf_size;
  if (chunk_length > UINT16_MAX || (buf_size && !buf)) return VEXLIN_ERR_BUF_TOO_SMALL;
  const size_t packet_size = kMsgHeaderSize + chunk_length;

  uint64_t key_pos = 0;
  VexlinErrorCode err = vexlin_takion_reserve_key_pos(takion, buf_size + buf_size % 16, &key_pos);
  if (err != VEXLIN_ERR_SUCCESS) return err;

  err = vexlin_mutex_lock(&takion->seq_num_local_mutex);
  if (err != VEXLIN_ERR_SUCCESS) return err;
  if (!takion->send_buffer_active) {
    vexlin_mutex_unlock(&takion->seq_num_local_mutex);
    VEXLIN_LOGE(takion->log, "Takion failed to send data packet: not connected");
    return VEXLIN_ERR_DISCONNECTED;
  }
  // Senders that took a TSN but have not pushed yet hold a slot each, so that two senders
  // cannot both pass this check for the last free slot.
  if (vexlin_takion_send_buffer_free_slots(&takion->send_buffer) <= takion->send_buffer_pending) {
    vexlin_mutex_unlock(&takion->seq_num_local_mutex);
    VEXLIN_LOGE(takion->log, "Takion Send Buffer overflow");
    return VEXLIN_ERR_OVERFLOW;
  }
  const uint32_t seq_num = takion->seq_num_local++;
  takion->send_buffer_pending++;
  vexlin_mutex_unlock(&takion->seq_num_local_mutex);

  auto *packet = static_cast<uint8_t *>(malloc(packet_size));
  if (!packet) {
    release_pending_slot(takion);
    return VEXLIN_ERR_MEMORY;
  }
  vexlin_takion_write_message_header(packet, takion->tag_remote, key_pos, VEXLIN_TAKION_CHUNK_TYPE_DATA, chunk_flags, chunk_length);
  uint8_t *body = packet + kMsgOffBody;
  put_be32(body + 0, seq_num);
  put_be16(body + 4, channel);
  put_be16(body + 6, 0);
  if (!continuation) body[8] = 0;  // data type: protobuf message
  if (buf_size) memcpy(body + body_header, buf, buf_size);

  err = vexlin_mutex_lock(&takion->gkcrypt_local_mutex);
  if (err == VEXLIN_ERR_SUCCESS) {
    err = vexlin_takion_packet_mac(takion->gkcrypt_local, packet, packet_size, key_pos, nullptr, nullptr);
    vexlin_mutex_unlock(&takion->gkcrypt_local_mutex);
  }
  if (err != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(takion->log, "Takion failed to send data packet: %s", vexlin_error_string(err));
    free(packet);
    release_pending_slot(takion);
    return err;
  }

  // Kept before it is sent: the console's ack can come back before the send call returns, and
  // an ack for a chunk the buffer does not hold yet would be lost. The buffer owns the packet
  // from here (an ack may free it at once), so what goes out is a copy.
  uint8_t *wire = static_cast<uint8_t *>(malloc(packet_size));
  if (!wire) {
    free(packet);
    release_pending_slot(takion);
    return VEXLIN_ERR_MEMORY;
  }
  memcpy(wire, packet, packet_size);
  vexlin_mutex_lock(&takion->seq_num_local_mutex);
  takion->send_buffer_pending--;
  if (takion->send_buffer_active)
    err = vexlin_takion_send_buffer_push(&takion->send_buffer, seq_num, packet, packet_size);
  else {
    free(packet);
    err = VEXLIN_ERR_DISCONNECTED;
  }
  vexlin_mutex_unlock(&takion->seq_num_local_mutex);
  if (err != VEXLIN_ERR_SUCCESS) {
    free(wire);
    return err;
  }

  err = vexlin_takion_send_raw(takion, wire, packet_size);
  free(wire);
  if (err != VEXLIN_ERR_SUCCESS)
    VEXLIN_LOGW(takion->log, "Takion failed to send data packet, left to its resend: %s", vexlin_error_string(err));
  if (seq_num_out) *seq_num_out = seq_num;
  return VEXLIN_ERR_SUCCESS;
}

}  // namespace

// ---- public --------------------------------------------------------------------------------

VexlinErrorCode vexlin_takion_connect(vexlin_takion_t *takion, const vexlin_takion_connect_info_t *info,
                                      struct vexlin_rudp_t *rudp) {
  if (!info || info->tunnel_handle == 0 || rudp || !info->sa) return VEXLIN_ERR_INVALID_DATA;
  takion->log = info->log;
  takion->close_socket_on_end = info->close_socket_on_end;
  takion->protocol_version = info->protocol_version;
  takion->av_flags = info->av_flags;
  switch (info->protocol_version) {
    case 7: takion->av_packet_parse = vexlin_takion_v7_av_packet_parse; break;
    case 9: takion->av_packet_parse = vexlin_takion_v9_av_packet_parse; break;
    case 12: takion->av_packet_parse = vexlin_takion_v12_av_packet_parse; break;
    default:
      VEXLIN_LOGE(takion->log, "Unknown Takion Protocol Version %u", info->protocol_version);
      return VEXLIN_ERR_INVALID_DATA;
  }

  takion->gkcrypt_local = nullptr;
  takion->key_pos_local = 0;
  VexlinErrorCode err = vexlin_mutex_init(&takion->gkcrypt_local_mutex, true);
  if (err != VEXLIN_ERR_SUCCESS) return err;
  takion->sock = VEXLIN_INVALID_SOCKET;
  memset(takion->gateway_key_share, 0, sizeof takion->gateway_key_share);
  takion->gateway_key_share_remaining = 0;
  takion->gateway_frame_counter = 0;
  takion->gkcrypt_remote = nullptr;
  takion->pressure_check_time_us = 0;
  takion->dropped_packets_seen = 0;
  takion->recv_dropped_packets = 0;
  __atomic_store_n(&takion->last_receive_us, vexlin_time_now_monotonic_us(), __ATOMIC_RELAXED);
  takion->cb = info->cb;
  takion->cb_user = info->cb_user;
  takion->a_rwnd = VEXLIN_TAKION_A_RWND;

  takion->tag_local = vexlin_random_32();
  takion->seq_num_local = takion->tag_local;
  err = vexlin_mutex_init(&takion->seq_num_local_mutex, false);
  if (err != VEXLIN_ERR_SUCCESS) goto error_gkcrypt_mutex;
  err = vexlin_mutex_init(&takion->direct_mutex, false);
  if (err != VEXLIN_ERR_SUCCESS) goto error_seq_num_mutex;
  err = vexlin_cond_init(&takion->direct_cond);
  if (err != VEXLIN_ERR_SUCCESS) goto error_direct_mutex;
  takion->direct_wake_us = 0;
  takion->direct_idle_wait_us = info->direct_idle_wait_us ? info->direct_idle_wait_us : kDirectIdleWaitUs;
  takion->postponed_packets = nullptr;
  takion->postponed_packets_size = 0;
  takion->postponed_packets_count = 0;
  takion->enable_crypt = info->enable_crypt;
  takion->tag_remote = 0;
  takion->send_buffer_active = false;
  takion->send_buffer_pending = 0;
  takion->av_queue_created = false;
  vexlin_key_state_init(&takion->key_state);
  VEXLIN_LOGI(takion->log, "Takion connecting (version %u)", info->protocol_version);

  if (vexlin_stop_pipe_init(&takion->stop_pipe) != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(takion->log, "Takion failed to create stop pipe");
    err = VEXLIN_ERR_NETWORK;
    goto error_direct_cond;
  }

  takion->sock = socket(info->sa->sa_family, SOCK_DGRAM, IPPROTO_UDP);
  if (takion->sock == VEXLIN_INVALID_SOCKET) {
    VEXLIN_LOGE(takion->log, "Takion failed to create socket");
    err = VEXLIN_ERR_NETWORK;
    goto error_stop_pipe;
  }
  vexlin_socket_set_nonblock(takion->sock, true);

  if (!platform::socket_set_recv_buffer(takion->sock, static_cast<int>(takion->a_rwnd))) {
    VEXLIN_LOGE(takion->log, "Takion failed to setsockopt SO_RCVBUF: %d", platform::socket_error());
    err = VEXLIN_ERR_NETWORK;
    goto error_sock;
  }
  if (!platform::socket_set_dont_fragment(takion->sock, info->ip_dontfrag)) {
    if (info->ip_dontfrag)
      VEXLIN_LOGE(takion->log, "Takion failed to setsockopt IP_MTU_DISCOVER: %d", platform::socket_error());
    else
      VEXLIN_LOGE(takion->log, "Takion failed to unset setsockopt IP_MTU_DISCOVER: %d", platform::socket_error());
    err = VEXLIN_ERR_NETWORK;
    goto error_sock;
  }
  VEXLIN_LOGI(takion->log, info->ip_dontfrag ? "Takion enabled Don't Fragment Bit" : "Takion disabled Don't Fragment Bit");

  err = vexlin_private_connect_with_stop(info->tunnel_handle, takion->sock, info->sa,
                                         static_cast<socklen_t>(info->sa_len), &takion->stop_pipe);
  if (err != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(takion->log, "Takion failed to connect: %d", platform::socket_error());
    err = VEXLIN_ERR_NETWORK;
    goto error_sock;
  }

  err = vexlin_thread_create(&takion->thread, vexlin_takion_thread, takion);
  if (err != VEXLIN_ERR_SUCCESS) goto error_sock;
  vexlin_thread_set_name(&takion->thread, "Vexlin Takion");
  return VEXLIN_ERR_SUCCESS;

error_sock:
  vexlin_private_socket_close(takion->sock);
  takion->sock = VEXLIN_INVALID_SOCKET;
error_stop_pipe:
  vexlin_stop_pipe_fini(&takion->stop_pipe);
error_direct_cond:
  vexlin_cond_fini(&takion->direct_cond);
error_direct_mutex:
  vexlin_mutex_fini(&takion->direct_mutex);
error_seq_num_mutex:
  vexlin_mutex_fini(&takion->seq_num_local_mutex);
error_gkcrypt_mutex:
  vexlin_mutex_fini(&takion->gkcrypt_local_mutex);
  return err;
}

void vexlin_takion_close(vexlin_takion_t *takion) {
  vexlin_stop_pipe_stop(&takion->stop_pipe);
  // The receive thread's timed wait in direct mode tests the stop under this lock before it waits.
  vexlin_mutex_lock(&takion->direct_mutex);
  vexlin_cond_broadcast(&takion->direct_cond);
  vexlin_mutex_unlock(&takion->direct_mutex);
  vexlin_thread_join(&takion->thread, nullptr);
  vexlin_mutex_lock(&takion->gkcrypt_local_mutex);
  memset(takion->gateway_key_share, 0, sizeof takion->gateway_key_share);
  takion->gateway_key_share_remaining = 0;
  vexlin_mutex_unlock(&takion->gkcrypt_local_mutex);
  vexlin_stop_pipe_fini(&takion->stop_pipe);
  vexlin_cond_fini(&takion->direct_cond);
  vexlin_mutex_fini(&takion->direct_mutex);
  vexlin_mutex_fini(&takion->seq_num_local_mutex);
  vexlin_mutex_fini(&takion->gkcrypt_local_mutex);
}

void vexlin_takion_set_crypt(vexlin_takion_t *takion, vexlin_gkcrypt_t *local, vexlin_gkcrypt_t *remote) {
  vexlin_mutex_lock(&takion->gkcrypt_local_mutex);
  takion->gkcrypt_local = local;
  vexlin_mutex_unlock(&takion->gkcrypt_local_mutex);
  takion->gkcrypt_remote = remote;
}

uint64_t vexlin_takion_dropped_packets(const vexlin_takion_t *takion) {
  return __atomic_load_n(&takion->recv_dropped_packets, __ATOMIC_ACQUIRE);
}

uint64_t vexlin_takion_last_receive_us(const vexlin_takion_t *takion) {
  return __atomic_load_n(&takion->last_receive_us, __ATOMIC_RELAXED);
}

VexlinErrorCode vexlin_takion_send_raw(vexlin_takion_t *takion, const uint8_t *buf, size_t buf_size) {
  // Read once: the receive thread takes the socket away when it ends.
  const vexlin_socket_t sock = __atomic_load_n(&takion->sock, __ATOMIC_ACQUIRE);
  if (sock == VEXLIN_INVALID_SOCKET) {
    VEXLIN_LOGE(takion->log, "Takion failed to send raw: the connection has ended");
    return VEXLIN_ERR_DISCONNECTED;
  }
  if (vexlin_private_socket_send(sock, buf, buf_size, 0) < 0) {
    VEXLIN_LOGE(takion->log, "Takion failed to send raw: %d", platform::socket_error());
    return VEXLIN_ERR_NETWORK;
  }
  return VEXLIN_ERR_SUCCESS;
}

VexlinErrorCode vexlin_takion_send(vexlin_takion_t *takion, uint8_t *buf, size_t buf_size, uint64_t key_pos) {
  VexlinErrorCode err = vexlin_mutex_lock(&takion->gkcrypt_local_mutex);
  if (err != VEXLIN_ERR_SUCCESS) return err;
  err = vexlin_takion_packet_mac(takion->gkcrypt_local, buf, buf_size, key_pos, nullptr, nullptr);
  vexlin_mutex_unlock(&takion->gkcrypt_local_mutex);
  if (err != VEXLIN_ERR_SUCCESS) return err;
  return vexlin_takion_send_raw(takion, buf, buf_size);
}

VexlinErrorCode vexlin_takion_send_message_data(vexlin_takion_t *takion, uint8_t chunk_flags, uint16_t channel,
                                                const uint8_t *buf, size_t buf_size, uint32_t *seq_num) {
  return send_message_data(takion, chunk_flags, channel, buf, buf_size, seq_num, false);
}

VexlinErrorCode vexlin_takion_send_message_data_cont(vexlin_takion_t *takion, uint8_t chunk_flags,
                                                     uint16_t channel, const uint8_t *buf, size_t buf_size,
                                                     uint32_t *seq_num) {
  return send_message_data(takion, chunk_flags, channel, buf, buf_size, seq_num, true);
}

VexlinErrorCode vexlin_takion_crypt_advance_key_pos(vexlin_takion_t *takion, size_t data_size, uint64_t *key_pos) {
  return vexlin_takion_reserve_key_pos(takion, static_cast<uint64_t>(data_size) + data_size % 16, key_pos);
}
