// The private-socket bridge. Until sockets can be bound to tunnel flows, every socket is a
// plain OS socket and each call goes to the OS unchanged.
#include "vexlin/privatesocket.h"

int vexlin_private_connect(uint64_t, vexlin_socket_t, const struct sockaddr *, socklen_t) {
  platform::socket_set_error(WSAENETUNREACH);
  return -1;
}

ssize_t vexlin_private_socket_recv(vexlin_socket_t sock, void *buf, size_t len, int flags) {
  return platform::socket_recv(sock, buf, len, flags);
}

ssize_t vexlin_private_socket_send(vexlin_socket_t sock, const void *buf, size_t len, int flags) {
  return platform::socket_send(sock, buf, len, flags);
}

int vexlin_private_socket_close(vexlin_socket_t sock) { return platform::socket_close(sock); }

VexlinErrorCode vexlin_private_connect_with_stop(uint64_t, vexlin_socket_t, const struct sockaddr *,
                                                 socklen_t, vexlin_stop_pipe_t *) {
  return VEXLIN_ERR_NETWORK;
}

VexlinErrorCode vexlin_private_socket_wait(vexlin_stop_pipe_t *, vexlin_socket_t, bool, uint64_t) {
  platform::socket_set_error(WSAECONNABORTED);
  return VEXLIN_ERR_NETWORK;
}

bool vexlin_private_socket_owned(vexlin_socket_t) { return false; }
uint64_t vexlin_private_socket_dropped_packets(vexlin_socket_t) { return 0; }
uint64_t vexlin_private_socket_take_peak_wait_us(vexlin_socket_t) { return 0; }
const char *vexlin_private_socket_failure_reason(vexlin_socket_t) { return "FLOW_UNAVAILABLE"; }
