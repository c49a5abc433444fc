// The connection test on the console's UDP port 9297: a stream transport of version 7 without
// encryption, the protocol version and BIG/BANG exchange, ten echoed pings for the round-trip
// time, and the largest datagram in each direction found by bisection between 576 and 1454
// bytes. The session thread runs it; the transport's receive thread runs the callback.
//
// Lock: `state_mutex` guards every field from `state` on and `state_cond` carries their changes.
// The session thread holds it for the whole run except inside its waits; the callback takes it.
#pragma once
#include <cstdint>

#include "vexlin/common.h"
#include "vexlin/log.h"
#include "takion.h"
#include "vexlin/thread.h"
#include "vantro_console_ports.h"

#define VEXLIN_SENKUSHA_PORT VANTRO_CONSOLE_TEST_PORT
#define VEXLIN_SENKUSHA_MTU_MIN 576
#define VEXLIN_SENKUSHA_MTU_MAX 1454
#define VEXLIN_SENKUSHA_PING_COUNT 10

struct vexlin_session_t;

typedef enum {
  VEXLIN_SENKUSHA_STATE_IDLE = 0,
  VEXLIN_SENKUSHA_STATE_TAKION_CONNECT = 1,
  VEXLIN_SENKUSHA_STATE_EXPECT_BANG = 3,
  VEXLIN_SENKUSHA_STATE_EXPECT_DATA_ACK = 4,
  VEXLIN_SENKUSHA_STATE_EXPECT_TAKION_PROTOCOL_REQUEST_ACK = 5,
  VEXLIN_SENKUSHA_STATE_EXPECT_PONG = 6,
  VEXLIN_SENKUSHA_STATE_EXPECT_MTU = 7,
  VEXLIN_SENKUSHA_STATE_EXPECT_CLIENT_MTU_COMMAND = 8,
} VexlinSenkushaState;

typedef struct vexlin_senkusha_t {
  struct vexlin_session_t *session;
  vexlin_log_t *log;
  vexlin_takion_t takion;

  VexlinSenkushaState state;
  bool state_finished;
  uint32_t data_ack_seq_num_expected;
  uint64_t pong_time_us;
  uint16_t ping_test_index;  // always 0
  uint16_t ping_index;
  uint32_t ping_tag;
  uint32_t mtu_id;  // the id the next MTU response or client MTU command must carry

  vexlin_cond_t state_cond;
  vexlin_mutex_t state_mutex;
} vexlin_senkusha_t;

// Reads the session's log, selected console address and tunnel handle.
VexlinErrorCode vexlin_senkusha_init(vexlin_senkusha_t *senkusha, struct vexlin_session_t *session);
void vexlin_senkusha_fini(vexlin_senkusha_t *senkusha);
// The whole test on the calling thread. Each output is written when its phase completes and stays
// written when a later phase fails. `rudp` must be null. The result: 0 when every phase passed;
// else the failing phase's error (15 for a timeout, 1 for an encoding failure or a ping test
// without a single pong, 4 for no memory).
VexlinErrorCode vexlin_senkusha_run(vexlin_senkusha_t *senkusha, uint32_t *mtu_in, uint32_t *mtu_out,
                                    uint64_t *rtt_us, void *rudp);
// The wait for an MTU answer, from the measured round-trip time: 5 x RTT, at least 5 ms and at
// most 500 ms.
uint64_t vexlin_senkusha_mtu_timeout_ms(uint64_t rtt_us);
