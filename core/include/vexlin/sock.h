// The core's socket type and the non-blocking switch.
#pragma once
#include "vexlin/common.h"

typedef int vexlin_socket_t;  // the platform layer's socket
#define VEXLIN_INVALID_SOCKET (-1)

VexlinErrorCode vexlin_socket_set_nonblock(vexlin_socket_t sock, bool on);
