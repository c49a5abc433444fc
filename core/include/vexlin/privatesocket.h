// The private-socket bridge: core sockets bound to tunnel flows. Operations on a bound socket
// go to its flow; operations on sockets that are not bound go to the OS unchanged.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <sys/types.h>

#include "vexlin/common.h"
#include "vexlin/sock.h"
#include "vexlin/stoppipe.h"

// Socket-style: a count, or -1 with the socket error set.
int vexlin_private_connect(uint64_t tunnel_handle, vexlin_socket_t sock, const struct sockaddr *addr,
                           socklen_t addrlen);
ssize_t vexlin_private_socket_recv(vexlin_socket_t sock, void *buf, size_t len, int flags);
ssize_t vexlin_private_socket_send(vexlin_socket_t sock, const void *buf, size_t len, int flags);
int vexlin_private_socket_close(vexlin_socket_t sock);

// Core-style results.
VexlinErrorCode vexlin_private_connect_with_stop(uint64_t tunnel_handle, vexlin_socket_t sock,
                                                 const struct sockaddr *addr, socklen_t addrlen,
                                                 vexlin_stop_pipe_t *stop_pipe);
VexlinErrorCode vexlin_private_socket_wait(vexlin_stop_pipe_t *stop_pipe, vexlin_socket_t sock,
                                           bool write, uint64_t timeout_ms);

bool vexlin_private_socket_owned(vexlin_socket_t sock);
uint64_t vexlin_private_socket_dropped_packets(vexlin_socket_t sock);
uint64_t vexlin_private_socket_take_peak_wait_us(vexlin_socket_t sock);
const char *vexlin_private_socket_failure_reason(vexlin_socket_t sock);
