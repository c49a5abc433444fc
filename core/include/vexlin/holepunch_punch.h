// Hole punching of the remote-connection path: the OFFER/RESULT/ACCEPT exchange with the
// console over session messages, and the candidate check that probes the console's
// addresses with 88-byte datagrams until one answers. Runs on the session's caller thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

#include "vexlin/holepunch.h"

#define VEXLIN_HOLEPUNCH_PROBE_SIZE 88
#define VEXLIN_HOLEPUNCH_PROBE_REQUEST 0x06000000u
#define VEXLIN_HOLEPUNCH_PROBE_RESPONSE 0x07000000u
#define VEXLIN_HOLEPUNCH_PROBE_REQ_ID_SIZE 5
// At most this many senders the console didn't offer become candidates per punch.
#define VEXLIN_HOLEPUNCH_MAX_DERIVED 3

typedef enum : uint8_t {
  VEXLIN_HOLEPUNCH_PORT_CTRL = 0,
  VEXLIN_HOLEPUNCH_PORT_DATA = 1,
} VexlinHolepunchPortType;

// 0 with the punched socket stored in the session; else 1, 4, 6, 9, 11, 14 or 15.
VexlinErrorCode vexlin_holepunch_session_punch_hole(vexlin_holepunch_session_t *session, VexlinHolepunchPortType type);
