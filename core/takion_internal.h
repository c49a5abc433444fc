// What the stream transport's own files share (takion.cpp, takion_handshake.cpp,
// takion_av.cpp): the message layout, the event and drop hooks, the receive and parse steps of
// the handshake, and the audio/video delivery that the receive loop drives. Receive thread only.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/wire.h"
#include "takion.h"

// The data types of a data chunk's payload: what the stream connection is handed.
namespace vexlin_takion_data_type {
constexpr uint8_t kProtobuf = 0;
constexpr uint8_t kRumble = 7;
constexpr uint8_t kPadInfo = 9;
constexpr uint8_t kTriggerEffects = 11;
}  // namespace vexlin_takion_data_type

namespace vexlin_takion_layout {

using platform::wire::get_be16;
using platform::wire::get_be32;
using platform::wire::get_u8;
using platform::wire::put_be16;
using platform::wire::put_be32;

// Message packet (type 0) layout; the datagram is always 13 + chunk length bytes.
constexpr size_t kMsgOffTag = 1;
constexpr size_t kMsgOffMac = 5;
constexpr size_t kMsgOffKeyPos = 9;
constexpr size_t kMsgOffChunkType = 13;
constexpr size_t kMsgOffChunkFlags = 14;
constexpr size_t kMsgOffChunkLength = 15;
constexpr size_t kMsgOffBody = 17;
constexpr size_t kMsgHeaderSize = 13;
constexpr size_t kChunkHeaderSize = 4;
static_assert(kMsgOffKeyPos == kMsgOffMac + VEXLIN_TAKION_MAC_SIZE);
static_assert(kMsgOffBody == kMsgHeaderSize + kChunkHeaderSize);

constexpr size_t kCookieSize = 32;
constexpr size_t kInitBodySize = 16;
constexpr size_t kInitAckBodySize = 16 + kCookieSize;
constexpr size_t kInitPacketSize = kMsgOffBody + kInitBodySize;         // 33
constexpr size_t kInitAckPacketSize = kMsgOffBody + kInitAckBodySize;   // 65
constexpr size_t kCookiePacketSize = kMsgOffBody + kCookieSize;         // 49
constexpr size_t kCookieAckPacketSize = kMsgOffBody;                    // 17
constexpr size_t kDataAckBodySize = 12;
constexpr size_t kDataAckPacketSize = kMsgOffBody + kDataAckBodySize;  // 29
static_assert(kInitPacketSize == 33 && kInitAckPacketSize == 65 && kCookiePacketSize == 49 &&
              kCookieAckPacketSize == 17 && kDataAckPacketSize == 29);

constexpr uint16_t kStreams = 100;
constexpr uint16_t kOutboundStreamsMax = 100;
constexpr uint16_t kInboundStreamsMin = 100;

// Data chunk body: TSN, channel, 2 zero bytes, data type, payload. The continuation form that
// carries the later pieces of a split message has no data type byte.
constexpr size_t kDataBodyHeaderSize = 9;
constexpr size_t kDataContBodyHeaderSize = 8;
constexpr uint8_t kDataChunkFlags = 1;
constexpr uint64_t kDataAckKeyPosAdvance = 42;

constexpr uint64_t kPressureCheckEveryUs = 999999;
constexpr uint64_t kPeakWaitLogAboveUs = 16666;
constexpr uint64_t kAvGapWaitLimitUs = 16999;
// How long the receive thread sleeps in direct mode when no gap waits. Nothing waits for that
// sleep: the close wakes the thread at once, and so does the flow's end (its worker tells the
// reader); the flow's pressure is looked at with the datagrams. It is left to find a datagram
// that came outside a receive batch, which none does on the tunnel's own receive path. Each
// wake of an idle thread costs tens of microseconds of CPU on a virtual machine (a timed wake
// after a long sleep 30-50 us here).
constexpr uint64_t kDirectIdleWaitUs = 1000000;

struct DataChunk {
  uint8_t *packet;
  size_t packet_size;
  uint8_t flags;
  uint8_t *body;
  size_t body_size;
  uint16_t channel;
};

struct Message {
  uint32_t tag;
  uint8_t chunk_type;
  uint8_t chunk_flags;
  uint8_t *body;
  size_t body_size;
};

}  // namespace vexlin_takion_layout

// One video packet waiting in the reorder queue: the datagram (owned), its parsed form and when
// it arrived (monotonic us).
typedef struct vexlin_takion_av_entry_t {
  uint8_t *packet;
  size_t packet_size;
  vexlin_takion_av_packet_t av;
  uint64_t arrival_us;
} vexlin_takion_av_entry_t;

// The receive thread's pools: a received datagram's buffer (VEXLIN_TAKION_RECV_BUF_SIZE bytes)
// and a video reorder entry, each taken from what was given back or allocated, and given back
// (kept while the pool has room, else freed). Null when memory runs out. Receive thread only.
uint8_t *vexlin_takion_packet_alloc(vexlin_takion_t *takion);
void vexlin_takion_packet_free(vexlin_takion_t *takion, uint8_t *packet);
vexlin_takion_av_entry_t *vexlin_takion_av_entry_alloc(vexlin_takion_t *takion);
void vexlin_takion_av_entry_free(vexlin_takion_t *takion, vexlin_takion_av_entry_t *entry);
// Empty pools before the first packet; frees what they hold at the end of the thread.
void vexlin_takion_pools_init(vexlin_takion_t *takion);
void vexlin_takion_pools_fini(vexlin_takion_t *takion);

// Hands an event to the transport's callback.
void vexlin_takion_emit(vexlin_takion_t *takion, vexlin_takion_event_t *event);
// Reserves `advance` bytes of the local key stream. Without a local cipher the position is 0.
VexlinErrorCode vexlin_takion_reserve_key_pos(vexlin_takion_t *takion, uint64_t advance, uint64_t *key_pos);
// The receive thread (argument: the transport): handshake, then datagrams until the stop.
void *vexlin_takion_thread(void *user);
// One received datagram dropped.
void vexlin_takion_count_dropped(vexlin_takion_t *takion);
// An audio or video datagram received at now_us; owns buf and releases it on every path.
void vexlin_takion_handle_av(vexlin_takion_t *takion, uint8_t *buf, size_t size, uint64_t now_us);
// Delivers the video that is in order; skips a gap whose first packet behind it waited over 16 ms
// by now_us (the time of the datagram being handled, or of the wait that ended).
void vexlin_takion_av_queue_flush(vexlin_takion_t *takion, uint64_t now_us);
// Whether video waits behind a gap (the receive loop then wakes in time to skip it).
bool vexlin_takion_av_gap_open(const vexlin_takion_t *takion);

// The message header of a control packet (type 0), MAC zeroed.
void vexlin_takion_write_message_header(uint8_t *buf, uint32_t tag, uint64_t key_pos, uint8_t chunk_type,
                                        uint8_t chunk_flags, size_t chunk_length);
// Parses the common message header; commits the key position before anything is checked.
VexlinErrorCode vexlin_takion_message_parse(vexlin_takion_t *takion, uint8_t *buf, size_t size,
                                            vexlin_takion_layout::Message *msg);
// Waits for one datagram and receives it into buf. *size: in the buffer's size, out the
// datagram's. *truncated: the datagram was larger than the buffer and is lost (*size is 0).
// *now_us: the clock when it was taken, or when the wait ended without one.
VexlinErrorCode vexlin_takion_recv(vexlin_takion_t *takion, uint8_t *buf, size_t *size, uint64_t timeout_ms,
                                   bool *truncated, uint64_t *now_us);
// INIT / INIT ACK / COOKIE / COOKIE ACK, each step tried three times; true once connected.
bool vexlin_takion_handshake(vexlin_takion_t *takion);
