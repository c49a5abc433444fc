// The non-blocking switch for core sockets.
#include "vexlin/sock.h"

VexlinErrorCode vexlin_socket_set_nonblock(vexlin_socket_t sock, bool on) {
  return platform::socket_set_nonblock(sock, on) ? VEXLIN_ERR_SUCCESS : VEXLIN_ERR_UNKNOWN;
}
