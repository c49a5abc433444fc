// STUN client of the remote-connection path: one Binding query on the caller's UDP socket,
// the public STUN server lists a session fetches for its first offer, and the port
// allocation test that tells how the user's NAT hands out external ports. Everything runs
// on the caller's thread; the built-in server table is process-wide and unguarded (only the
// offer, on the session's caller thread, shuffles it).
#pragma once
#include <cstddef>
#include <cstdint>

#include "vexlin/holepunch.h"
#include "vexlin/log.h"
#include "vexlin/sock.h"

#define VEXLIN_STUN_BUILTIN_SERVERS 11
#define VEXLIN_STUN_ADDR_SIZE 65
// Receive limit of one query.
#define VEXLIN_STUN_RECV_TIMEOUT_MS 5000

// The built-in table: a port-3478 server first, then five hosts on 19302 and 19305 each.
// Every shuffle changes its order in place for the rest of the process's life.
extern vexlin_holepunch_stun_server_t vexlin_stun_servers[VEXLIN_STUN_BUILTIN_SERVERS];

// Swaps entry i (10 down to 2) with entry 1 + random % (i - 1); entry 0 never moves.
void vexlin_stun_shuffle_builtin_servers(void);

// One Binding request to server and one response. True with the mapped address text in
// address (65 bytes) and its port in host order. After a failed send or a failed receive
// limit setting the socket is closed and *sock set to invalid. The receive limit stays on
// the socket.
bool vexlin_stun_get_external_address_from_server(vexlin_log_t *log, const vexlin_holepunch_stun_server_t *server,
                                           char *address, uint16_t *port, vexlin_socket_t *sock, bool ipv4);

// Asks up to four servers (the fetched list, then the shuffled built-in table) from one
// socket and compares their answers. True when at least one answered; then the address,
// port and increment are written, and *random_allocation only when it becomes true.
bool vexlin_stun_port_allocation_test(vexlin_log_t *log, char *address, uint16_t *port, int32_t *allocation_increment,
                               bool *random_allocation, const vexlin_holepunch_stun_server_t *server_list,
                               size_t num_servers, vexlin_socket_t *sock);

// Where the two public host lists are fetched from; null restores the built-in address.
void vexlin_holepunch_set_stun_list_urls(const char *ipv4_list_url, const char *ipv6_list_url);

// Fetches both lists into the session (replacing what it held). Failures are logged as
// warnings; the session keeps whatever was read.
void vexlin_holepunch_fetch_stun_server_lists(vexlin_holepunch_session_t *session);

// The list parsers on their own (body text, not NUL-terminated). They fill at most 10
// entries and return 0, 11 when a line lacks host or port (the list ends before it) or 4.
VexlinErrorCode vexlin_stun_parse_server_list(vexlin_log_t *log, const char *body, size_t len,
                                       vexlin_holepunch_stun_server_t *list, size_t *count);
VexlinErrorCode vexlin_stun_parse_server_list_ipv6(vexlin_log_t *log, const char *body, size_t len,
                                            vexlin_holepunch_stun_server_t *list, size_t *count);
void vexlin_stun_free_server_list(vexlin_holepunch_stun_server_t *list, size_t *count);
