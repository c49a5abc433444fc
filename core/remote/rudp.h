// The reliable UDP of the remote-connection path: the console's small reliability layer over
// one connected UDP socket. Message format, the connection object with its message counter,
// one sender per message kind, receiving and parsing, a send-and-wait exchange with tries,
// and the send buffer that resends control messages until they are acknowledged.
//
// Locks: `counter_mutex` guards `local_counter` (senders on several threads); the send
// buffer has its own lock (vexlin/rudpsendbuffer.h). Receiving is done by one thread at a
// time. `header` is written only by init and vexlin_rudp_reset_counter_header.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vexlin/common.h"
#include "vexlin/log.h"
#include "remote/rudpsendbuffer.h"
#include "vexlin/sock.h"
#include "vexlin/stoppipe.h"
#include "vexlin/thread.h"

// Every message starts with this header: 2 bytes 0xC000 plus the length, 4 bytes of the
// fixed word, 2 bytes of type (its first byte is the subtype).
#define VEXLIN_RUDP_HEADER_SIZE 8
#define VEXLIN_RUDP_LENGTH_FLAGS 0xC000u
#define VEXLIN_RUDP_LENGTH_MASK 0x0FFFu
#define VEXLIN_RUDP_WORD 0x244F244Fu
#define VEXLIN_RUDP_SEND_BUFFER_SLOTS 16
// Receive buffer of the send-and-wait exchange.
#define VEXLIN_RUDP_RECV_BUFFER_SIZE 1500
#define VEXLIN_RUDP_SELECT_TIMEOUT_MS 1000

typedef enum : uint16_t {
  VEXLIN_RUDP_UNKNOWN = 0x022F,
  VEXLIN_RUDP_CTRL_MESSAGE = 0x0230,
  VEXLIN_RUDP_SESSION_MESSAGE = 0x2030,
  VEXLIN_RUDP_STREAM_CONNECTION_SWITCH_ACK = 0x242E,
  VEXLIN_RUDP_ACK = 0x2430,
  VEXLIN_RUDP_INIT_REQUEST = 0x8030,
  VEXLIN_RUDP_COOKIE_REQUEST = 0x9030,
  VEXLIN_RUDP_COOKIE_RESPONSE = 0xA030,
  VEXLIN_RUDP_FINISH = 0xC000,
  VEXLIN_RUDP_INIT_RESPONSE = 0xD000,
} RudpPacketType;

// The type's name in the log, or null for a type outside the table.
const char *vexlin_rudp_packet_type_name(uint16_t type);

typedef struct vexlin_rudp_t {
  uint16_t local_counter;  // guarded by counter_mutex
  uint32_t header;
  vexlin_mutex_t counter_mutex;
  vexlin_stop_pipe_t stop_pipe;
  vexlin_socket_t sock;  // connected to the console; VEXLIN_INVALID_SOCKET when there is none
  vexlin_log_t *log;
  vexlin_rudp_send_buffer_t send_buffer;
} vexlin_rudp_t;

// One parsed message of a datagram and the chain of the messages behind it.
typedef struct vexlin_rudp_message_t {
  uint8_t subtype;       // the type's high byte, first on the wire
  RudpPacketType type;
  uint16_t size;         // the length field as received, flag bits included
  uint8_t *data;         // the bytes behind the header (heap), or null
  size_t data_size;
  uint16_t remote_counter;  // first two data bytes (big-endian) plus 1; 0 with fewer than 2
  struct vexlin_rudp_message_t *subMessage;  // heap, owned
  size_t subMessage_size;                    // datagram bytes that remained for it
} vexlin_rudp_message_t;

// Releases the data and the whole chain behind it; the record itself belongs to the caller.
void vexlin_rudp_message_pointers_free(vexlin_rudp_message_t *message);
// Parses every message of a datagram into the caller's record; 0, or 4 when memory runs out
// (nothing is left allocated then). Datagrams of fewer than 8 bytes give 11.
VexlinErrorCode vexlin_rudp_message_parse(const uint8_t *buf, size_t size, vexlin_rudp_message_t *message);

// Takes over *sock (a connected UDP socket) on success; on failure (null) the caller keeps it.
vexlin_rudp_t *vexlin_rudp_init(vexlin_socket_t *sock, vexlin_log_t *log);
VexlinErrorCode vexlin_rudp_fini(vexlin_rudp_t *rudp);
void vexlin_rudp_reset_counter_header(vexlin_rudp_t *rudp);
uint16_t vexlin_rudp_get_local_counter(vexlin_rudp_t *rudp);

// Senders: 0, 4, 10 (no socket, nothing sent) or 6 (send failed). The Ctrl Message and the
// switch message are then held by the send buffer under the counter they carry plus 1, and
// the push's result is returned.
VexlinErrorCode vexlin_rudp_send_init_message(vexlin_rudp_t *rudp);
VexlinErrorCode vexlin_rudp_send_cookie_message(vexlin_rudp_t *rudp, const uint8_t *cookie, size_t cookie_size);
VexlinErrorCode vexlin_rudp_send_session_message(vexlin_rudp_t *rudp, uint16_t remote_counter, const uint8_t *data,
                                                 size_t data_size);
VexlinErrorCode vexlin_rudp_send_ack_message(vexlin_rudp_t *rudp, uint16_t remote_counter);
VexlinErrorCode vexlin_rudp_send_ctrl_message(vexlin_rudp_t *rudp, const uint8_t *data, size_t data_size);
VexlinErrorCode vexlin_rudp_send_switch_to_stream_connection_message(vexlin_rudp_t *rudp);
VexlinErrorCode vexlin_rudp_send_raw(vexlin_rudp_t *rudp, const uint8_t *buf, size_t size);

// Waits up to 1000 ms (with the object's stop pipe: 14; time-out: 15), then receives one
// datagram of at most buf_size bytes into *message (free it with
// vexlin_rudp_message_pointers_free). 6 for 8 bytes or fewer or a receive error.
VexlinErrorCode vexlin_rudp_select_recv(vexlin_rudp_t *rudp, size_t buf_size, vexlin_rudp_message_t *message);
// The same without the wait.
VexlinErrorCode vexlin_rudp_recv_only(vexlin_rudp_t *rudp, size_t buf_size, vexlin_rudp_message_t *message);
VexlinErrorCode vexlin_rudp_stop_pipe_select_single(vexlin_rudp_t *rudp, vexlin_stop_pipe_t *stop_pipe,
                                                    uint64_t timeout_ms);
VexlinErrorCode vexlin_rudp_ack_packet(vexlin_rudp_t *rudp, uint16_t counter);
void vexlin_rudp_print_message(vexlin_rudp_t *rudp, const vexlin_rudp_message_t *message);

// Sends a message of send_type (Session Message with data and remote_counter, Ack of
// remote_counter, Init Request, Cookie Request with data as cookie) and waits for one of
// recv_type (Ctrl Message, Cookie Response, Finish, Init Response) with at least
// min_data_size bytes of data, sending again after each time-out or wrong or short answer,
// tries times in all. 0 with the match in *message (chain behind it attached); 16 when no
// try got it; 11 for a type this exchange does not know; the first other error at once.
VexlinErrorCode vexlin_rudp_send_recv(vexlin_rudp_t *rudp, vexlin_rudp_message_t *message, const uint8_t *data,
                                      size_t data_size, uint16_t remote_counter, RudpPacketType send_type,
                                      RudpPacketType recv_type, size_t min_data_size, size_t tries);
