// The session request: the first exchange of every core session, one HTTP-like GET over
// TCP 9295 that names the console generation, the protocol version and the registration
// key; a successful answer carries the 16-byte nonce of the control cipher.
#pragma once
#include <cstdint>

#include "vexlin/common.h"
#include "vexlin/rpversion.h"

struct vexlin_session_t;

// Reasons a console gives in "RP-Application-Reason".
#define VEXLIN_RP_APPLICATION_REASON_INVALID_CONSOLENET_ID 0x80108b02u
#define VEXLIN_RP_APPLICATION_REASON_REGIST_FAILED 0x80108b09u
#define VEXLIN_RP_APPLICATION_REASON_RP_IN_USE 0x80108b10u
#define VEXLIN_RP_APPLICATION_REASON_RP_VERSION 0x80108b11u
#define VEXLIN_RP_APPLICATION_REASON_RP_CRASH 0x80108b15u
#define VEXLIN_RP_APPLICATION_REASON_UNKNOWN 0x80108bffu

const char *vexlin_rp_application_reason_string(uint32_t reason);

// Runs on the session thread with the session's state_mutex held; releases it around the
// connect, the send and the receive. 0: the nonce is in session->nonce. 20: version mismatch;
// *target_out (when given) holds the target to try next, 0 (or 1000000) when none; it is
// reset at the start of every request. Other results (6, 1, 11, ...) are failures. Every
// failure leaves a quit reason in the session and closes the socket.
VexlinErrorCode vexlin_session_request(struct vexlin_session_t *session, VexlinTarget *target_out);
