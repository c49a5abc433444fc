// The non-blocking switch for core sockets.
#include "vexlin/sock.h"

#include <type_traits>

#include "platform/socket.h"

// Lets core code switch a socket's blocking mode through the platform layer, whose yes-or-no
// answer becomes either success or an unknown error.
static_assert(std::is_same_v<vexlin_socket_t, platform::socket_t> && VEXLIN_INVALID_SOCKET == platform::kInvalidSocket,
              "the core's socket is the platform layer's");

VexlinErrorCode vexlin_socket_set_nonblock(vexlin_socket_t sock, bool on) {
  return platform::socket_set_nonblock(sock, on) ? VEXLIN_ERR_SUCCESS : VEXLIN_ERR_UNKNOWN;
}
