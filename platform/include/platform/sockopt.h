// Socket options of the stream transport's UDP socket: its receive buffer size and the IPv4
// Don't Fragment bit (on Linux through path MTU discovery: "do" sets DF, "don't" clears it).
#pragma once
#include "platform/socket.h"

namespace platform {

// False with the socket error set when the option cannot be set.
bool socket_set_recv_buffer(socket_t s, int bytes);
bool socket_set_dont_fragment(socket_t s, bool on);
// The current state of the Don't Fragment bit; false when it cannot be read.
bool socket_get_dont_fragment(socket_t s, bool *on);

}  // namespace platform
