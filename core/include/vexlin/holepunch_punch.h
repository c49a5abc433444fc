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

// ---- Steps of the punch on their own ----

// Who is who in a probe, as the client sends it.
typedef struct vexlin_holepunch_probe_ids_t {
  uint8_t client_hashed_id[VEXLIN_HOLEPUNCH_HASHED_ID_SIZE];
  uint8_t console_hashed_id[VEXLIN_HOLEPUNCH_HASHED_ID_SIZE];
  uint16_t client_sid;
  uint16_t console_sid;
} vexlin_holepunch_probe_ids_t;

// A request (requester null) or the response to the request of requester with its id.
void vexlin_holepunch_probe_build(uint8_t out[VEXLIN_HOLEPUNCH_PROBE_SIZE], const vexlin_holepunch_probe_ids_t *ids,
                           const uint8_t req_id[VEXLIN_HOLEPUNCH_PROBE_REQ_ID_SIZE], const sockaddr_in *requester);

// Probes the console's candidates from the offer's sockets (and, with the random-allocation
// flag, from port-guessing sockets) and answers its probes. On 0 *sock is the connected
// socket (taken out of the session's offer sockets) and *selected the answering candidate;
// 1, 6, 9, 11, 14 or 15 otherwise. Every other socket of the check is closed.
VexlinErrorCode vexlin_holepunch_check_candidates(vexlin_holepunch_session_t *session, const vexlin_holepunch_probe_ids_t *ids,
                                           const vexlin_holepunch_candidate_t *candidates, size_t num_candidates,
                                           vexlin_socket_t *sock, vexlin_holepunch_candidate_t *selected);

// Answers the console's requests on the connected socket until it has been quiet for a
// second (session stop pipe honoured): 0 after at least one answer, 15 before any, 14 on a
// stop, 1, 6 or 11 on a bad datagram or a failed answer.
VexlinErrorCode vexlin_holepunch_answer_requests(vexlin_holepunch_session_t *session, const vexlin_holepunch_probe_ids_t *ids,
                                          vexlin_socket_t sock, const char *addr, uint16_t port);

// Sets the mapped address and port of the selected candidate from our own candidates: the
// local one for a LOCAL candidate or a DERIVED one at a private address, else the external one.
void vexlin_holepunch_fill_mapped_address(vexlin_holepunch_session_t *session, vexlin_holepunch_candidate_t *selected);

// True for 10.x, 192.168.x, 172.16-31.x and IPv6 fc/fd addresses.
bool vexlin_holepunch_address_is_private(const char *addr);
