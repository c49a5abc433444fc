// The core's socket type and the non-blocking switch.
#pragma once
#include "platform/socket.h"
#include "vexlin/common.h"

typedef platform::socket_t vexlin_socket_t;
#define VEXLIN_INVALID_SOCKET (platform::kInvalidSocket)

VexlinErrorCode vexlin_socket_set_nonblock(vexlin_socket_t sock, bool on);
