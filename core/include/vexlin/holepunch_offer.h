// Candidate offer of the remote-connection path: the UDP sockets a punched connection will
// use, the local address (the UPnP gateway's view or the adapter list), a UPnP port mapping
// when a gateway was found, else the external address by STUN and, behind a NAT that changes
// ports, guessed port candidates. Everything runs on the session's caller thread.
#pragma once
#include <string>
#include <vector>

#include "platform/adapters.h"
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

// Part of the session's fini: deletes the control and data port mappings that are set and
// releases the gateway records.
void vexlin_holepunch_upnp_remove_mappings(vexlin_holepunch_session_t *session);

// Discovery options beyond the fixed ones (tests point them at a gateway of their own):
// the multicast interface and the SSDP daemon's socket; null for the library's defaults.
void vexlin_holepunch_set_upnp_discovery(const char *multicast_if, const char *minissdpd_socket);

// ---- Steps of the offer on their own ----

// The local address from the adapter list: the first usable address of an Ethernet adapter
// is kept while the scan goes on; the first usable address of a wireless adapter ends it.
// "" when none.
std::string vexlin_holepunch_pick_local_address(const std::vector<platform::Adapter> &adapters);

// The candidate list after a STUN success, from the external address and STUN port S, the
// local address and port L, and the session's increment, random-allocation and
// force-port-guessing settings and number of guessed ports (the forced case updates the
// increment and the flag).
std::vector<vexlin_holepunch_candidate_t> vexlin_holepunch_stun_candidates(vexlin_log_t *log, const char *external_addr,
                                                                    uint16_t stun_port, const char *local_addr,
                                                                    uint16_t local_port, int32_t *increment,
                                                                    bool *random_allocation, bool force_port_guessing,
                                                                    int guessed_ports);

// Port of guessed candidate k around the STUN port.
uint16_t vexlin_holepunch_guessed_port(uint16_t stun_port, int k);
