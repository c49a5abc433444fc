// Candidate offer of the remote-connection path: the UDP sockets a punched connection will
// use, the local address (the UPnP gateway's view or the adapter list), a UPnP port mapping
// when a gateway was found, else the external address by STUN and, behind a NAT that changes
// ports, guessed port candidates. Everything runs on the session's caller thread.
#pragma once
#include "vexlin/holepunch.h"

// Looks for a connected internet gateway (2000 ms search). 4 when the gateway records can't
// be allocated, else 0 whether or not one was found (session->gateway_status tells).
VexlinErrorCode vexlin_holepunch_upnp_discover(vexlin_holepunch_session_t *session);

// Prepares the OFFER of the next hole: 0 with session->our_offer_msg, the own two candidates
// and the open IPv4 socket; 1 for socket, address and STUN failures, 4 for memory.
VexlinErrorCode vexlin_holepunch_session_create_offer(vexlin_holepunch_session_t *session);
// The name callers of the face have used; the same call.
inline VexlinErrorCode holepunch_session_create_offer(vexlin_holepunch_session_t *session) {
  return vexlin_holepunch_session_create_offer(session);
}
