// The private-socket bridge: core sockets bound to tunnel flows. The core creates an ordinary
// OS socket and asks the bridge to connect it; from then on every operation on that socket
// goes to its flow. Operations on sockets that are not bound go to the OS unchanged. The OS
// socket of a bound pair is never connected; it only keys the table.
//
// Locks: one process-wide reader/writer lock guards the 32-slot table (lookups shared;
// binding, unbinding and storing a failure reason exclusive). No tunnel function is called
// while it is held, except closing a new flow that found no free slot. Any thread may call
// any function here.
//
// The flow functions come from vantro_transport.h and are chosen at link time: the product
// links the tunnel library (vantro_tunnel), tests may link the loopback flows instead.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <sys/types.h>

struct addrinfo;

#include "vexlin/common.h"
#include "vexlin/sock.h"
#include "vexlin/stoppipe.h"

// Number of sockets that can be bound at the same time.
#define VEXLIN_PRIVATE_SOCKET_SLOTS 32

// Failure reason stored per socket: the tunnel's FlowFailure code (0..7), or 8 when the
// bridge could not test a stop pipe.
#define VEXLIN_PRIVATE_FAILURE_CANCEL_WAIT 8

// Socket-style: a count, or -1 with the socket error set.
// Binds sock to a new flow: TCP sockets to port 9295, UDP sockets to 9296 or 9297, IPv4
// only; refusals set WSAEACCES, a tunnel refusal WSAENETUNREACH, a full table WSAENOBUFS.
int vexlin_private_connect(uint64_t tunnel_handle, vexlin_socket_t sock, const struct sockaddr *addr,
                           socklen_t addrlen);
// Bound sockets: flags 0 or MSG_PEEK (receive), 0 (send); else WSAEOPNOTSUPP. A flow that
// is not ready gives WSAEWOULDBLOCK, a datagram larger than the buffer WSAEMSGSIZE, any other
// flow error WSAECONNABORTED.
ssize_t vexlin_private_socket_recv(vexlin_socket_t sock, void *buf, size_t len, int flags);
// A receive from a bound socket only, with one look-up of its flow: -1 with WSAENOTCONN when the
// socket is not bound (its OS socket is never read), else as vexlin_private_socket_recv.
ssize_t vexlin_private_socket_recv_bound(vexlin_socket_t sock, void *buf, size_t len);
ssize_t vexlin_private_socket_send(vexlin_socket_t sock, const void *buf, size_t len, int flags);
// Unbinds (closing the flow) and closes the OS socket; every core socket is closed here.
int vexlin_private_socket_close(vexlin_socket_t sock);

// Core-style results.
// Binds and waits up to 5000 ms for the flow to connect: 0, 6 (refused binding or a failed
// flow), 7 (the flow's dial was refused), 14 (stopped) or 15 (time-out). On failure the
// flow is closed; the caller still closes the socket.
VexlinErrorCode vexlin_private_connect_with_stop(uint64_t tunnel_handle, vexlin_socket_t sock,
                                                 const struct sockaddr *addr, socklen_t addrlen,
                                                 vexlin_stop_pipe_t *stop_pipe);
// Waits in slices of at most 20 ms until the flow is readable (writable), the stop pipe is set
// (14) or timeout_ms passes (15; VEXLIN_NO_TIMEOUT: no limit). 6 with WSAECONNABORTED when the
// socket is not bound or its flow failed (the reason is stored for the socket).
VexlinErrorCode vexlin_private_socket_wait(vexlin_stop_pipe_t *stop_pipe, vexlin_socket_t sock,
                                           bool write, uint64_t timeout_ms);

// Sends all of buf within timeout_ms from the start, waiting on the stop pipe while the socket
// cannot take more: 0, 6 (the send failed), 14 (stopped) or 15 (time-out).
VexlinErrorCode vexlin_private_socket_send_all(vexlin_stop_pipe_t *stop_pipe, vexlin_socket_t sock,
                                               const void *buf, size_t size, uint64_t timeout_ms);

bool vexlin_private_socket_owned(vexlin_socket_t sock);
uint64_t vexlin_private_socket_dropped_packets(vexlin_socket_t sock);
uint64_t vexlin_private_socket_take_peak_wait_us(vexlin_socket_t sock);
// fn takes the bound flow's datagrams on the tunnel's receive thread, at the end of each receive
// batch, instead of the socket's readers (a datagram that comes outside a batch still waits to be
// read), and once more with null data and a len of -1 when the flow has ended; it must not wait
// for anything that thread does. False when the socket is not bound or
// its flow cannot hand datagrams on (then nothing changed). A null fn stops it and returns once no
// call of it runs, also after the tunnel ended; never from fn, nor while holding a lock fn takes.
bool vexlin_private_socket_set_direct_reader(vexlin_socket_t sock,
                                             void (*fn)(void *user, const unsigned char *data, int len), void *user);
// "FLOW_CLOSED", "DIAL_FAILED", ... for the stored reason; "FLOW_UNAVAILABLE" when unbound.
const char *vexlin_private_socket_failure_reason(vexlin_socket_t sock);

// The address of a resolved IPv4 or IPv6 entry with `port` (host order) set, for a connect;
// false for any other family or an address larger than the storage.
bool vexlin_private_address_with_port(const struct addrinfo *ai, uint16_t port, sockaddr_storage *out);
