// The connection test: round-trip time from echoed pings and the inbound and outbound MTU by
// bisection, over a version 7 stream transport to UDP 9297. The session thread runs
// vexlin_senkusha_run; the transport's receive thread runs senkusha_takion_cb.
#include "senkusha.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "protobuf.h"
#include "session_internal.h"
#include "platform/wire.h"

namespace wire = platform::wire;

namespace {

// Measures the link to the console in a fixed order: connect, version request, big and bang,
// pings, inbound MTU, outbound MTU, disconnect. Each phase names the event it needs with expect,
// sends a message and sleeps in wait_finished; the receive callback takes the same mutex, compares
// what arrived with the state and the expected ids, and calls finish. The state, ids, tag and
// arrival time shared by the two threads are guarded by that mutex. The measured round trip sets
// the timeout of the MTU tests, and the inbound MTU is the first size tried outbound.
constexpr uint64_t kConnectTimeoutMs = 30000;
constexpr uint64_t kMessageTimeoutMs = 5000;
constexpr uint64_t kPongTimeoutMs = 1000;
// Attempts in total for one size, not repeats after a first one.
constexpr uint32_t kMtuRetries = 3;
constexpr uint8_t kProtocolVersion = 7;
constexpr uint32_t kClientVersion = 9;
constexpr uint8_t kChunkFlags = 1;
constexpr uint16_t kChannelProtocol = 1;
constexpr uint16_t kChannelSenkusha = 8;

// Message buffers, each just large enough for its message.
constexpr size_t kProtocolRequestBufSize = 12;
constexpr size_t kBigBufSize = 12;
constexpr size_t kEchoBufSize = 16;
constexpr size_t kMtuBufSize = 32;
constexpr size_t kDisconnectBufSize = 26;

// SENKUSHA commands.
constexpr uint32_t kCommandEcho = 0;
constexpr uint32_t kCommandMtu = 1;
constexpr uint32_t kCommandClientMtu = 4;

// Pings: a version 7 audio header, 4 zero bytes, the tag, then zeros (RTT) or padding (MTU).
constexpr size_t kPingSize = 548;
// With an 18-byte header the echoed payload starts four bytes before the tag, which is why
// senkusha_takion_av reads the tag at payload offset 4.
constexpr size_t kPingOffTag = 22;
constexpr size_t kPingOffPadding = 26;
// 20 bytes of IPv4 header without options and 8 of UDP header; MTU sizes count them, datagram
// sizes do not.
constexpr size_t kIpUdpHeaders = 28;
constexpr size_t kMtuPingBufSize = VEXLIN_SENKUSHA_MTU_MAX - kIpUdpHeaders;
constexpr uint16_t kPingUnitsTotal = 2048;
constexpr uint8_t kPingCodec = 255;
constexpr char kPadding[] = "VEXLIN";
constexpr size_t kPongMinPayload = 8;


// The wait tests this flag, not the signal, so a spurious wakeup does not count as a reply.
bool pred_finished(void *user) { return static_cast<vexlin_senkusha_t *>(user)->state_finished; }

// Waits for the state's event with the lock released meanwhile. 0, 15 or the wait's error.
VexlinErrorCode wait_finished(vexlin_senkusha_t *s, uint64_t timeout_ms) {
  return vexlin_cond_timedwait_pred(&s->state_cond, &s->state_mutex, timeout_ms, pred_finished, s);
}

// Call it before the matching send, with the lock held. The lock then stays held until
// wait_finished releases it, so even an immediate reply is examined only once the thread is
// waiting. Without clearing the flag the next wait would return at once on the previous phase's
// result.
void expect(vexlin_senkusha_t *s, VexlinSenkushaState state) {
  s->state = state;
  s->state_finished = false;
}

// Runs on the receive thread with the lock held. The state itself stays until the next expect, so
// a repeated reply only sets the flag again.
void finish(vexlin_senkusha_t *s) {
  s->state_finished = true;
  vexlin_cond_signal(&s->state_cond);
}

// Encodes a TakionMessage into buf; false when it does not fit.
bool encode(const tkproto_TakionMessage &msg, uint8_t *buf, size_t buf_size, size_t *size) {
  pb_ostream_t stream = pb_ostream_from_buffer(buf, buf_size);
  if (!pb_encode(&stream, tkproto_TakionMessage_fields, &msg)) return false;
  *size = stream.bytes_written;
  return true;
}

tkproto_TakionMessage senkusha_message(uint32_t command) {
  tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
  msg.type = VEXLIN_TAKION_MSG_SENKUSHA;
  // nanopb leaves out an optional submessage whose has_ flag is false, so each caller also sets
  // the flag of its own command.
  msg.has_senkusha_payload = true;
  msg.senkusha_payload.command = command;
  return msg;
}

// Passes no place for the sequence number, so the data ack of such a message cannot be matched;
// callers that need an answer wait for a reply message.
VexlinErrorCode send_protocol(vexlin_senkusha_t *s, const uint8_t *buf, size_t size) {
  return vexlin_takion_send_message_data(&s->takion, kChunkFlags, kChannelProtocol, buf, size, nullptr);
}

VexlinErrorCode send_senkusha(vexlin_senkusha_t *s, const uint8_t *buf, size_t size) {
  return vexlin_takion_send_message_data(&s->takion, kChunkFlags, kChannelSenkusha, buf, size, nullptr);
}

// Sends a SENKUSHA message and waits for the console's data ack of it.
VexlinErrorCode send_and_wait_ack(vexlin_senkusha_t *s, const uint8_t *buf, size_t size) {
  expect(s, VEXLIN_SENKUSHA_STATE_EXPECT_DATA_ACK);
  // The expected number becomes known only through this call. The lock is still held, so an ack
  // that arrives at once cannot be compared before the number is stored.
  VexlinErrorCode err = vexlin_takion_send_message_data(&s->takion, kChunkFlags, kChannelSenkusha, buf, size,
                                                        &s->data_ack_seq_num_expected);
  if (err != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(s->log, "Senkusha failed to send echo command");
    return err;
  }
  err = wait_finished(s, kMessageTimeoutMs);
  if (err == VEXLIN_ERR_TIMEOUT) VEXLIN_LOGE(s->log, "Senkusha data ack for echo command receive timeout");
  if (err != VEXLIN_ERR_SUCCESS) VEXLIN_LOGE(s->log, "Senkusha failed to receive data ack for echo command");
  return err;
}

VexlinErrorCode echo_command(vexlin_senkusha_t *s, bool enable) {
  tkproto_TakionMessage msg = senkusha_message(kCommandEcho);
  msg.senkusha_payload.has_echo_command = true;
  msg.senkusha_payload.echo_command.enable = enable;
  uint8_t buf[kEchoBufSize];
  size_t size = 0;
  if (!encode(msg, buf, sizeof buf, &size)) {
    VEXLIN_LOGE(s->log, "Senkusha echo command protobuf encoding failed");
    return VEXLIN_ERR_UNKNOWN;
  }
  return send_and_wait_ack(s, buf, size);
}

// Writes the ping header and tag; false when the header cannot be written.
bool ping_header(vexlin_senkusha_t *s, uint8_t *buf, size_t buf_size, uint16_t number) {
  vexlin_takion_av_packet_t header{};
  // A pong is checked against these two fields: senkusha_takion_av compares them with
  // ping_test_index and ping_index, so number must equal the ping_index of the same ping.
  header.frame_index = s->ping_test_index;
  header.unit_index = number;
  header.units_in_frame_total = kPingUnitsTotal;
  header.codec = kPingCodec;
  size_t header_size = 0;
  if (vexlin_takion_v7_av_packet_format_header(buf, buf_size, &header_size, &header) != VEXLIN_ERR_SUCCESS ||
      header_size + 4 > kPingOffTag) {
    VEXLIN_LOGE(s->log, "Senkusha failed to format AV Header");
    return false;
  }
  // Header, gap and tag end at byte 26, so padding behind the tag survives when a buffer is reused
  // for the next ping.
  memset(buf + header_size, 0, kPingOffTag - header_size);
  wire::put_be32(buf + kPingOffTag, s->ping_tag);
  return true;
}

// ---- Phases; each runs with the lock held ----

VexlinErrorCode set_version(vexlin_senkusha_t *s) {
  VEXLIN_LOGI(s->log, "Setting takion versions");
  expect(s, VEXLIN_SENKUSHA_STATE_EXPECT_TAKION_PROTOCOL_REQUEST_ACK);
  const uint32_t versions[] = {kClientVersion};
  // list and versions are read through the callback during encode, so both must live until that
  // call returns.
  vexlin_pb_list_t list = {versions, 1};
  tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
  msg.type = VEXLIN_TAKION_MSG_TAKIONPROTOCOLREQUEST;
  msg.has_takion_protocol_request_payload = true;
  msg.takion_protocol_request_payload.versions.funcs.encode = vexlin_pb_encode_list;
  msg.takion_protocol_request_payload.versions.arg = &list;
  uint8_t buf[kProtocolRequestBufSize];
  size_t size = 0;
  VexlinErrorCode err = VEXLIN_ERR_UNKNOWN;
  if (!encode(msg, buf, sizeof buf, &size))
    VEXLIN_LOGE(s->log, "Senkusha set version protobuf encoding failed");
  else
    err = send_protocol(s, buf, size);
  if (err != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(s->log, "Senkusha failed to set takion version");
    return err;
  }
  err = wait_finished(s, kMessageTimeoutMs);
  if (err == VEXLIN_ERR_TIMEOUT) VEXLIN_LOGE(s->log, "Senkusha set takion version receive timeout");
  if (err != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(s->log, "Senkusha didn't receive protocol request ack");
    return err;
  }
  VEXLIN_LOGI(s->log, "Senkusha successfully set takion version");
  return VEXLIN_ERR_SUCCESS;
}

// The exchange counts as done when a bang message with a payload arrives; no field of that payload
// is examined, as senkusha_takion_data only checks type and presence.
VexlinErrorCode big_bang(vexlin_senkusha_t *s) {
  VEXLIN_LOGI(s->log, "Senkusha sending big");
  expect(s, VEXLIN_SENKUSHA_STATE_EXPECT_BANG);
  vexlin_pb_buf_t empty = {0, nullptr};
  tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
  msg.type = VEXLIN_TAKION_MSG_BIG;
  msg.has_big_payload = true;
  msg.big_payload.client_version = kClientVersion;
  msg.big_payload.session_key.funcs.encode = vexlin_pb_encode_string;
  msg.big_payload.session_key.arg = const_cast<char *>("");
  msg.big_payload.launch_spec.funcs.encode = vexlin_pb_encode_string;
  msg.big_payload.launch_spec.arg = const_cast<char *>("");
  msg.big_payload.encrypted_key.funcs.encode = vexlin_pb_encode_buf;
  msg.big_payload.encrypted_key.arg = &empty;
  uint8_t buf[kBigBufSize];
  size_t size = 0;
  VexlinErrorCode err = VEXLIN_ERR_UNKNOWN;
  if (!encode(msg, buf, sizeof buf, &size))
    VEXLIN_LOGE(s->log, "Senkusha big protobuf encoding failed");
  else
    err = send_protocol(s, buf, size);
  if (err != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(s->log, "Senkusha failed to send big");
    return err;
  }
  err = wait_finished(s, kMessageTimeoutMs);
  if (err == VEXLIN_ERR_TIMEOUT) VEXLIN_LOGE(s->log, "Senkusha bang receive timeout");
  if (err != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(s->log, "Senkusha didn't receive bang");
    return err;
  }
  VEXLIN_LOGI(s->log, "Senkusha successfully received bang");
  return VEXLIN_ERR_SUCCESS;
}

VexlinErrorCode ping_test(vexlin_senkusha_t *s, uint64_t *rtt_us) {
  VEXLIN_LOGI(s->log, "Senkusha Ping Test with count %u starting", VEXLIN_SENKUSHA_PING_COUNT);
  VexlinErrorCode err = echo_command(s, true);
  if (err != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(s->log, "Senkusha Ping Test failed because sending echo command (true) failed");
    VEXLIN_LOGE(s->log, "Senkusha Ping Test failed");
    return err;
  }
  VEXLIN_LOGI(s->log, "Senkusha enabled echo");

  uint64_t rtt_sum = 0, pongs = 0;
  uint8_t ping[kPingSize] = {};
  // A lost pong costs one timeout and is left out of the average, while a failed send ends the
  // test: pongs of 4000, 5000 and 6000 us with one ping lost give 15000 / 3 = 5000 us.
  for (uint16_t i = 0; i < VEXLIN_SENKUSHA_PING_COUNT; i++) {
    VEXLIN_LOGI(s->log, "Senkusha sending Ping %u of test index %u", i, s->ping_test_index);
    // A fresh tag per ping keeps a late or foreign pong from being timed against the wrong send.
    s->ping_tag = vexlin_random_32();
    if (!ping_header(s, ping, sizeof ping, i)) {
      VEXLIN_LOGE(s->log, "Senkusha Ping Test failed");
      return VEXLIN_ERR_UNKNOWN;
    }
    expect(s, VEXLIN_SENKUSHA_STATE_EXPECT_PONG);
    s->ping_index = i;
    const uint64_t sent_us = vexlin_time_now_monotonic_us();
    err = vexlin_takion_send_raw(&s->takion, ping, sizeof ping);
    if (err != VEXLIN_ERR_SUCCESS) {
      VEXLIN_LOGE(s->log, "Senkusha failed to send ping");
      VEXLIN_LOGE(s->log, "Senkusha Ping Test failed");
      return err;
    }
    err = wait_finished(s, kPongTimeoutMs);
    if (err == VEXLIN_ERR_SUCCESS) {
      const uint64_t rtt = s->pong_time_us > sent_us ? s->pong_time_us - sent_us : 0;
      rtt_sum += rtt;
      pongs++;
      VEXLIN_LOGI(s->log, "Senkusha received Pong, RTT = %.3f ms", static_cast<double>(rtt) / 1000.0);
      continue;
    }
    if (err == VEXLIN_ERR_TIMEOUT) VEXLIN_LOGE(s->log, "Senkusha pong receive timeout");
    VEXLIN_LOGE(s->log, "Senkusha failed to receive pong");
  }

  // Comes before the check for zero pongs, so echo is switched off in that case too.
  err = echo_command(s, false);
  if (err != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(s->log, "Senkusha Ping Test failed because sending echo command (false) failed");
    VEXLIN_LOGE(s->log, "Senkusha Ping Test failed");
    return err;
  }
  VEXLIN_LOGI(s->log, "Senkusha disabled echo");

  // Also guards the division below; rtt_us stays unwritten on every failure.
  if (pongs == 0) {
    VEXLIN_LOGE(s->log, "Senkusha Ping test did not receive a single Pong");
    VEXLIN_LOGE(s->log, "Senkusha Ping Test failed");
    return VEXLIN_ERR_UNKNOWN;
  }
  *rtt_us = rtt_sum / pongs;
  VEXLIN_LOGI(s->log, "Senkusha determined average RTT = %.3f ms", static_cast<double>(*rtt_us) / 1000.0);
  return VEXLIN_ERR_SUCCESS;
}

// The bisection of both MTU tests: the size to try after one passed or failed, or 0 when done.
uint32_t next_size(uint32_t *min, uint32_t *max, uint32_t size, bool passed) {
  // min is the largest size known to pass, or the assumed lower bound; max is the smallest that
  // failed, or the upper bound not yet tried. With min 1000 and max 1400, a failure at 1400 gives
  // 1200; success there gives 1300, and a failure at 1300 gives 1250.
  if (passed)
    *min = size;
  else
    *max = size;
  // A size strictly between the bounds exists only when they differ by at least 2, so each later
  // round narrows the gap and the loop ends. The difference is 0 when the very first size was max
  // and passed.
  if (*max - *min <= 1) return 0;
  return *min + (*max - *min) / 2;
}

VexlinErrorCode mtu_in_test(vexlin_senkusha_t *s, uint64_t timeout_ms, uint32_t *mtu_in) {
  VEXLIN_LOGI(s->log, "Senkusha starting MTU in test with min %u, max %u, retries %u, timeout %llu ms",
              VEXLIN_SENKUSHA_MTU_MIN, VEXLIN_SENKUSHA_MTU_MAX, kMtuRetries,
              static_cast<unsigned long long>(timeout_ms));
  // Starting at max settles an unrestricted path in one round. If every size fails, the result is
  // the lower bound, which this test assumes without sending it.
  uint32_t min = VEXLIN_SENKUSHA_MTU_MIN, max = VEXLIN_SENKUSHA_MTU_MAX, size = VEXLIN_SENKUSHA_MTU_MAX, id = 0;
  while (size) {
    bool passed = false;
    for (uint32_t attempt = 0; attempt < kMtuRetries && !passed; attempt++) {
      // The answer carries this id as its frame_index. A new one for each attempt keeps a late
      // answer to an earlier request from passing for the current size.
      s->mtu_id = ++id;
      expect(s, VEXLIN_SENKUSHA_STATE_EXPECT_MTU);
      tkproto_TakionMessage msg = senkusha_message(kCommandMtu);
      msg.senkusha_payload.has_mtu_command = true;
      msg.senkusha_payload.mtu_command.id = id;
      msg.senkusha_payload.mtu_command.size = size;
      uint8_t buf[kMtuBufSize];
      size_t buf_size = 0;
      VexlinErrorCode err = VEXLIN_ERR_UNKNOWN;
      if (!encode(msg, buf, sizeof buf, &buf_size))
        VEXLIN_LOGE(s->log, "Senkusha mtu command protobuf encoding failed");
      else
        err = send_senkusha(s, buf, buf_size);
      if (err != VEXLIN_ERR_SUCCESS) {
        VEXLIN_LOGE(s->log, "Senkusha failed to send MTU command");
        VEXLIN_LOGE(s->log, "Senkusha MTU in test failed");
        return err;
      }
      VEXLIN_LOGI(s->log, "Senkusha MTU request %u (min %u, max %u), id %u, attempt %u", size, min, max, id,
                  attempt);
      err = wait_finished(s, timeout_ms);
      if (err == VEXLIN_ERR_SUCCESS) {
        VEXLIN_LOGI(s->log, "Senkusha MTU %u success", size);
        passed = true;
      } else if (err == VEXLIN_ERR_TIMEOUT) {
        // A timeout can be plain packet loss, so a size fails only after all its attempts.
        VEXLIN_LOGI(s->log, "Senkusha MTU %u timeout", size);
      } else {
        VEXLIN_LOGE(s->log, "Senkusha failed to receive MTU response");
        passed = true;
      }
    }
    size = next_size(&min, &max, size, passed);
  }
  *mtu_in = min;
  VEXLIN_LOGI(s->log, "Senkusha determined inbound MTU %u", min);
  return VEXLIN_ERR_SUCCESS;
}

VexlinErrorCode client_mtu_command(vexlin_senkusha_t *s, uint32_t id, uint32_t size, bool start,
                                   uint32_t inbound_mtu, bool wait_ack) {
  tkproto_TakionMessage msg = senkusha_message(kCommandClientMtu);
  msg.senkusha_payload.has_client_mtu_command = true;
  msg.senkusha_payload.client_mtu_command.id = id;
  msg.senkusha_payload.client_mtu_command.size = size;
  msg.senkusha_payload.client_mtu_command.start = start;
  msg.senkusha_payload.client_mtu_command.has_inbound_mtu = true;
  msg.senkusha_payload.client_mtu_command.inbound_mtu = inbound_mtu;
  uint8_t buf[kMtuBufSize];
  size_t buf_size = 0;
  if (!encode(msg, buf, sizeof buf, &buf_size)) return VEXLIN_ERR_UNKNOWN;
  // Waiting for the ack replaces the state with EXPECT_DATA_ACK, so a caller that set another
  // state for the reply must pass wait_ack as false.
  return wait_ack ? send_and_wait_ack(s, buf, buf_size) : send_senkusha(s, buf, buf_size);
}

VexlinErrorCode mtu_out_test(vexlin_senkusha_t *s, uint64_t timeout_ms, uint32_t mtu_in, uint32_t *mtu_out) {
  VEXLIN_LOGI(s->log, "Senkusha starting MTU out test with min %u, max %u, retries %u, timeout %llu ms",
              VEXLIN_SENKUSHA_MTU_MIN, VEXLIN_SENKUSHA_MTU_MAX, kMtuRetries,
              static_cast<unsigned long long>(timeout_ms));
  expect(s, VEXLIN_SENKUSHA_STATE_EXPECT_CLIENT_MTU_COMMAND);
  // The wait ends only on a client MTU command carrying this id, so it has to match the id passed
  // below.
  s->mtu_id = 1;
  VexlinErrorCode err = client_mtu_command(s, 1, mtu_in, true, mtu_in, false);
  if (err != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(s->log, "Senkusha failed to send client MTU command");
    VEXLIN_LOGE(s->log, "Senkusha MTU out test failed");
    return err;
  }
  VEXLIN_LOGI(s->log, "Senkusha sent initial client MTU command");
  err = wait_finished(s, kMessageTimeoutMs);
  if (err != VEXLIN_ERR_SUCCESS) {
    if (err == VEXLIN_ERR_TIMEOUT) {
      VEXLIN_LOGE(s->log, "Senkusha Client MTU Command from server receive timeout");
    } else {
      VEXLIN_LOGE(s->log, "Senkusha failed to receive Client MTU command");
      err = VEXLIN_ERR_UNKNOWN;
    }
    VEXLIN_LOGE(s->log, "Senkusha MTU out test failed");
    return err;
  }

  auto *ping = static_cast<uint8_t *>(malloc(kMtuPingBufSize));
  if (!ping) {
    VEXLIN_LOGE(s->log, "Senkusha MTU out test failed");
    return VEXLIN_ERR_MEMORY;
  }
  // Cycles through the six letters and leaves out the terminating zero: offset 26 gets V, 31 gets
  // N, 32 gets V again. Once is enough, because ping_header stops at byte 26.
  for (size_t k = 0; kPingOffPadding + k < kMtuPingBufSize; k++) ping[kPingOffPadding + k] = kPadding[k % 6];

  // The inbound result is tried first. If it passes, the search goes on between it and the upper
  // bound; if it fails, below it.
  uint32_t min = VEXLIN_SENKUSHA_MTU_MIN, max = VEXLIN_SENKUSHA_MTU_MAX, size = mtu_in;
  while (size) {
    bool passed = false;
    for (uint16_t attempt = 0; attempt < kMtuRetries && !passed; attempt++) {
      s->ping_tag = vexlin_random_32();
      expect(s, VEXLIN_SENKUSHA_STATE_EXPECT_PONG);
      s->ping_index = attempt;
      if (!ping_header(s, ping, kMtuPingBufSize, attempt)) {
        VEXLIN_LOGE(s->log, "Senkusha MTU out test failed");
        free(ping);
        return VEXLIN_ERR_UNKNOWN;
      }
      VEXLIN_LOGI(s->log, "Senkusha MTU %u out ping attempt %u", size, attempt);
      // size counts the whole IP packet, so 1400 is sent as a 1372-byte datagram; sizes of 28 or
      // less give 0 instead of wrapping.
      const size_t ping_size = size > kIpUdpHeaders ? size - kIpUdpHeaders : 0;
      if (vexlin_takion_send_raw(&s->takion, ping, ping_size < kMtuPingBufSize ? ping_size : kMtuPingBufSize) !=
          VEXLIN_ERR_SUCCESS) {
        // Counts as a failed attempt rather than ending the test: with fragmentation off, the
        // system can refuse a datagram that is too large.
        VEXLIN_LOGE(s->log, "Senkusha failed to send ping");
        continue;
      }
      err = wait_finished(s, timeout_ms);
      if (err == VEXLIN_ERR_SUCCESS) {
        VEXLIN_LOGI(s->log, "Senkusha MTU ping %u success", size);
        passed = true;
      } else if (err == VEXLIN_ERR_TIMEOUT) {
        VEXLIN_LOGI(s->log, "Senkusha MTU pong %u timeout", size);
      } else {
        VEXLIN_LOGE(s->log, "Senkusha failed to receive MTU pong");
        passed = true;
      }
    }
    size = next_size(&min, &max, size, passed);
  }
  free(ping);
  *mtu_out = min;
  VEXLIN_LOGI(s->log, "Senkusha determined outbound MTU %u", min);

  VEXLIN_LOGI(s->log, "Senkusha sending final Client MTU Command");
  // Sent with start false, and this time the data ack is awaited. An error makes the phase fail
  // although mtu_out is already set.
  err = client_mtu_command(s, 2, max, false, mtu_in, true);
  if (err != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(s->log, "Senkusha failed to send client MTU command");
    VEXLIN_LOGE(s->log, "Senkusha MTU out test failed");
  }
  return err;
}

void disconnect(vexlin_senkusha_t *s) {
  VEXLIN_LOGI(s->log, "Senkusha is disconnecting");
  tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
  msg.type = VEXLIN_TAKION_MSG_DISCONNECT;
  msg.has_disconnect_payload = true;
  msg.disconnect_payload.reason.funcs.encode = vexlin_pb_encode_string;
  msg.disconnect_payload.reason.arg = const_cast<char *>("Client Disconnecting");
  uint8_t buf[kDisconnectBufSize];
  size_t size = 0;
  if (!encode(msg, buf, sizeof buf, &size)) {
    VEXLIN_LOGE(s->log, "Senkusha disconnect protobuf encoding failed");
    return;
  }
  send_protocol(s, buf, size);  // the console may be gone already
}

// ---- The transport's callback (receive thread) ----

void senkusha_takion_data(vexlin_senkusha_t *s, uint8_t data_type, const uint8_t *buf, size_t size) {
  // Runs with the lock held by senkusha_takion_cb; only type 0 is decoded as a protobuf.
  if (data_type != 0) return;
  tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
  pb_istream_t stream = pb_istream_from_buffer(buf, size);
  if (!pb_decode(&stream, tkproto_TakionMessage_fields, &msg)) {
    VEXLIN_LOGE(s->log, "Senkusha failed to decode data protobuf");
    return;
  }
  // A message that does not fit the state leaves the flag alone: the phase keeps waiting until the
  // right one arrives or its timeout runs out.
  switch (s->state) {
    case VEXLIN_SENKUSHA_STATE_EXPECT_BANG:
      if (msg.type == VEXLIN_TAKION_MSG_BANG && msg.has_bang_payload)
        finish(s);
      else
        VEXLIN_LOGE(s->log, "Senkusha expected bang payload but received something else");
      break;
    case VEXLIN_SENKUSHA_STATE_EXPECT_TAKION_PROTOCOL_REQUEST_ACK:
      if (msg.type == VEXLIN_TAKION_MSG_TAKIONPROTOCOLREQUESTACK && msg.has_takion_protocol_request_ack_payload)
        finish(s);
      else
        VEXLIN_LOGE(s->log, "Senkusha expected protocol request ack but received something else");
      break;
    case VEXLIN_SENKUSHA_STATE_EXPECT_CLIENT_MTU_COMMAND:
      // The id ties the answer to the command mtu_out_test sent. A kCommandMtu message does not
      // finish the wait either, but is passed over without an error log.
      if (msg.type == VEXLIN_TAKION_MSG_SENKUSHA && msg.has_senkusha_payload &&
          msg.senkusha_payload.command == kCommandClientMtu && msg.senkusha_payload.has_client_mtu_command &&
          msg.senkusha_payload.client_mtu_command.id == s->mtu_id) {
        VEXLIN_LOGI(s->log, "Senkusha received expected Client MTU Command");
        finish(s);
      } else if (!(msg.type == VEXLIN_TAKION_MSG_SENKUSHA && msg.has_senkusha_payload &&
                   msg.senkusha_payload.command == kCommandMtu)) {
        VEXLIN_LOGE(s->log, "Senkusha expected Client MTU Command with matching id but received something else");
      }
      break;
    default: break;
  }
}

void senkusha_takion_av(vexlin_senkusha_t *s, const vexlin_takion_av_packet_t *p, uint64_t now_us) {
  if (s->state == VEXLIN_SENKUSHA_STATE_EXPECT_PONG) {
    // Packet type, test index, ping number and payload size must all fit before the tag is read.
    // Packets that fail go to the log and the wait continues.
    if (!p->is_video && p->frame_index == s->ping_test_index && p->unit_index == s->ping_index &&
        p->data_size >= kPongMinPayload) {
      uint32_t tag = 0;
      if (wire::get_be32(p->data, p->data_size, 4, &tag) && tag == s->ping_tag) {
        s->pong_time_us = now_us;
        finish(s);
      } else {
        VEXLIN_LOGW(s->log, "Senkusha received Pong with invalid tag");
      }
    } else {
      VEXLIN_LOGW(s->log, "Senkusha received invalid Pong %u/%u, size: %#llx", p->frame_index, p->unit_index,
                  static_cast<unsigned long long>(p->data_size));
    }
  } else if (s->state == VEXLIN_SENKUSHA_STATE_EXPECT_MTU) {
    // MTU answers are video packets whose frame_index is the request's id; their size is not
    // compared, since the arrival itself marks the requested size as passed.
    if (p->is_video && p->frame_index == s->mtu_id)
      finish(s);
    else
      VEXLIN_LOGW(s->log, "Senkusha received invalid MTU response %u, size: %#llx, is video: %d", p->frame_index,
                  static_cast<unsigned long long>(p->data_size), p->is_video ? 1 : 0);
  }
}

void senkusha_takion_cb(vexlin_takion_event_t *event, void *user) {
  auto *s = static_cast<vexlin_senkusha_t *>(user);
  const uint64_t now_us = vexlin_time_now_monotonic_us();  // a pong's arrival, before the lock
  if (vexlin_mutex_lock(&s->state_mutex) != VEXLIN_ERR_SUCCESS) return;
  switch (event->type) {
    case VEXLIN_TAKION_EVENT_TYPE_CONNECTED:
    case VEXLIN_TAKION_EVENT_TYPE_DISCONNECTED:
      if (s->state == VEXLIN_SENKUSHA_STATE_TAKION_CONNECT) {
        s->state_finished = event->type == VEXLIN_TAKION_EVENT_TYPE_CONNECTED;
        vexlin_cond_signal(&s->state_cond);
      }
      break;
    case VEXLIN_TAKION_EVENT_TYPE_DATA:
      senkusha_takion_data(s, event->data.data_type, event->data.buf, event->data.buf_size);
      break;
    case VEXLIN_TAKION_EVENT_TYPE_DATA_ACK:
      // Acks of messages sent through send_protocol or send_senkusha can arrive here too and are
      // ignored by state or number.
      if (s->state == VEXLIN_SENKUSHA_STATE_EXPECT_DATA_ACK && event->data_ack.seq_num == s->data_ack_seq_num_expected)
        finish(s);
      break;
    case VEXLIN_TAKION_EVENT_TYPE_AV: senkusha_takion_av(s, event->av, now_us); break;
  }
  vexlin_mutex_unlock(&s->state_mutex);
}

// The console's address with the connection test's port.
bool test_address(const vexlin_session_t *session, sockaddr_storage *sa, uint32_t *sa_len) {
  const addrinfo *ai = session->selected_addrinfo;
  // The length check keeps the copy inside sa. The session's own address stays unchanged, since
  // only the copy gets the new port.
  if (!ai || !ai->ai_addr || ai->ai_addrlen > sizeof *sa) return false;
  memset(sa, 0, sizeof *sa);
  memcpy(sa, ai->ai_addr, ai->ai_addrlen);
  *sa_len = static_cast<uint32_t>(ai->ai_addrlen);
  if (sa->ss_family == AF_INET)
    reinterpret_cast<sockaddr_in *>(sa)->sin_port = htons(VEXLIN_SENKUSHA_PORT);
  else if (sa->ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6 *>(sa)->sin6_port = htons(VEXLIN_SENKUSHA_PORT);
  else
    return false;
  return true;
}

}  // namespace

uint64_t vexlin_senkusha_mtu_timeout_ms(uint64_t rtt_us) {
  // Five round trips, kept between 5 and 500 ms: 20000 us gives 100, 300 us gives 1 and is raised
  // to 5, 200000 us gives 1000 and is cut to 500. Multiplying first keeps the fraction that 300 /
  // 1000 would lose.
  const uint64_t ms = 5 * rtt_us / 1000;
  return ms < 5 ? 5 : ms > 500 ? 500 : ms;
}

VexlinErrorCode vexlin_senkusha_init(vexlin_senkusha_t *senkusha, vexlin_session_t *session) {
  *senkusha = vexlin_senkusha_t{};
  senkusha->session = session;
  senkusha->log = session->log;
  VexlinErrorCode err = vexlin_mutex_init(&senkusha->state_mutex, false);
  if (err != VEXLIN_ERR_SUCCESS) return err;
  err = vexlin_cond_init(&senkusha->state_cond);
  if (err != VEXLIN_ERR_SUCCESS) {
    // A failed init undoes its own first step, so vexlin_senkusha_fini must not be called after
    // it.
    vexlin_mutex_fini(&senkusha->state_mutex);
    return err;
  }
  senkusha->state = VEXLIN_SENKUSHA_STATE_IDLE;
  vexlin_key_state_init(&senkusha->takion.key_state);
  return VEXLIN_ERR_SUCCESS;
}

// Call only after vexlin_senkusha_run has returned, since the callback uses both objects until the
// transport is closed.
void vexlin_senkusha_fini(vexlin_senkusha_t *senkusha) {
  vexlin_cond_fini(&senkusha->state_cond);
  vexlin_mutex_fini(&senkusha->state_mutex);
}

VexlinErrorCode vexlin_senkusha_run(vexlin_senkusha_t *senkusha, uint32_t *mtu_in, uint32_t *mtu_out,
                                    uint64_t *rtt_us, void *rudp) {
  vexlin_senkusha_t *s = senkusha;
  // A non-null rudp is refused before any state changes.
  if (rudp) return VEXLIN_ERR_INVALID_DATA;
  sockaddr_storage sa;
  vexlin_takion_connect_info_t info{};
  if (!test_address(s->session, &sa, &info.sa_len)) {
    VEXLIN_LOGE(s->log, "Senkusha connect failed");
    return VEXLIN_ERR_INVALID_DATA;
  }
  info.log = s->log;
  // Points at a local variable, which must outlive the transport's use of it; vexlin_takion_close
  // runs before this function returns.
  info.sa = reinterpret_cast<sockaddr *>(&sa);
  info.ip_dontfrag = true;
  info.cb = senkusha_takion_cb;
  info.cb_user = s;
  info.av_flags = 0;
  info.enable_crypt = false;
  info.protocol_version = kProtocolVersion;
  info.close_socket_on_end = true;
  info.tunnel_handle = s->session->tunnel_handle;

  // Taken before connecting, so that a connected event cannot be handled until the wait begins.
  // The phases keep the lock except while they wait.
  VexlinErrorCode err = vexlin_mutex_lock(&s->state_mutex);
  if (err != VEXLIN_ERR_SUCCESS) return err;
  expect(s, VEXLIN_SENKUSHA_STATE_TAKION_CONNECT);
  err = vexlin_takion_connect(&s->takion, &info, nullptr);
  if (err != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(s->log, "Senkusha connect failed");
    vexlin_mutex_unlock(&s->state_mutex);
    return err;
  }

  err = wait_finished(s, kConnectTimeoutMs);
  if (err == VEXLIN_ERR_TIMEOUT) VEXLIN_LOGE(s->log, "Senkusha connect timeout");
  if (err != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(s->log, "Senkusha Takion connect failed");
    goto close;
  }
  err = set_version(s);
  if (err != VEXLIN_ERR_SUCCESS) goto close;
  err = big_bang(s);
  if (err != VEXLIN_ERR_SUCCESS) goto close;

  err = ping_test(s, rtt_us);
  if (err == VEXLIN_ERR_SUCCESS) {
    // The variable needs this inner block: C++ forbids a goto that jumps past an initialisation
    // into its scope.
    const uint64_t timeout_ms = vexlin_senkusha_mtu_timeout_ms(*rtt_us);
    err = mtu_in_test(s, timeout_ms, mtu_in);
    if (err == VEXLIN_ERR_SUCCESS) err = mtu_out_test(s, timeout_ms, *mtu_in, mtu_out);
  }
  // Sent whatever the tests returned, while failures up to and including big_bang skip it; err
  // keeps the tests' result.
  disconnect(s);

close:
  // In the idle state late events match no phase. The lock is released before the close so that a
  // callback still waiting for it can run to its end.
  s->state = VEXLIN_SENKUSHA_STATE_IDLE;
  vexlin_mutex_unlock(&s->state_mutex);
  vexlin_takion_close(&s->takion);
  VEXLIN_LOGI(s->log, "Senkusha closed takion");
  return err;
}
