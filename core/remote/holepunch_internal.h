// Helpers and steps shared by the files of the remote-connection session (and driven one by
// one by its tests); not for clients of the core.
#pragma once
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <vector>

#include "platform/adapters.h"
#include "vexlin/holepunch.h"
#include "vexlin/holepunch_offer.h"
#include "vexlin/holepunch_punch.h"

// Takes the cancel flag if it is set (one cancel ends one blocking call).
bool vexlin_holepunch_take_cancel(vexlin_holepunch_session_t *session);

// The bracketed list of set state bits of the state log line.
std::string vexlin_holepunch_session_state_text(uint32_t state);

void vexlin_holepunch_notification_free(vexlin_holepunch_notification_t *notification);
// Appends under the notification mutex and wakes the waiters.
void vexlin_holepunch_notification_enqueue(vexlin_holepunch_session_t *session, vexlin_holepunch_notification_t *notification);
void vexlin_holepunch_notification_clear_all(vexlin_holepunch_session_t *session);

// The notification kind of a push document by its "dataType" (0 when missing or unknown).
VexlinHolepunchNotificationType vexlin_holepunch_parse_notification_type(vexlin_log_t *log, struct json_object *json);

// The text with the values of members that carry key material ("data1", "data2", "skey",
// "customData1") replaced by "***", for log lines. Handles plain and backslash-quoted members.
std::string vexlin_holepunch_redact_secrets(const std::string &text);

// The session's web requests (holepunch_session_web.cpp). The push server's host for the
// WebSocket; the session's creation and the start with our data; the Gen4 wake-up command.
VexlinErrorCode vexlin_holepunch_http_get_websocket_fqdn(vexlin_holepunch_session_t *session);
VexlinErrorCode vexlin_holepunch_http_create_session(vexlin_holepunch_session_t *session);
VexlinErrorCode vexlin_holepunch_http_start_session(vexlin_holepunch_session_t *session);
VexlinErrorCode vexlin_holepunch_http_gen4_session_wakeup(vexlin_holepunch_session_t *session);
// Leaves the session on the session manager (the DELETE of our membership); failures are logged.
void vexlin_holepunch_http_leave_session(vexlin_holepunch_session_t *session);
// A fresh push context id (a version 4 UUID's shape).
std::string vexlin_holepunch_make_push_context_id();
// A JSON document as indented text for the log.
const char *vexlin_holepunch_json_pretty(struct json_object *obj);

// Fetches the session's record (with the view when asked) and logs it; diagnostics only, the
// outcome never changes a result.
void vexlin_holepunch_http_check_session(vexlin_holepunch_session_t *session, bool view);

// The push WebSocket thread (argument: the session).
void *vexlin_holepunch_websocket_thread(void *user);

// 2 * n lowercase hexadecimal digits of the bytes.
std::string vexlin_holepunch_bytes_hex(const uint8_t *p, size_t n);
// 64 lowercase hexadecimal digits of a duid.
std::string vexlin_holepunch_duid_hex(const uint8_t duid[VEXLIN_HOLEPUNCH_DUID_SIZE]);
// Exactly 2 * size hexadecimal digits into bytes; false on any other character.
bool vexlin_holepunch_hex_to_bytes(const char *text, uint8_t *out, size_t size);

// ---- The offer (holepunch_offer.cpp) ----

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

// ---- Steps of the punch (holepunch_punch.cpp, holepunch_check.cpp) ----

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
