// The core's view of OS sockets: one socket type, the socket error names the core uses,
// non-blocking mode, sends that never raise SIGPIPE, and a wait on a socket plus an event.
#pragma once
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "platform/event.h"

// Socket error names of the core, as the thread's socket error (errno here) reports them.
inline constexpr int WSAEWOULDBLOCK = EWOULDBLOCK;
inline constexpr int WSAEINPROGRESS = EINPROGRESS;
inline constexpr int WSAEMSGSIZE = EMSGSIZE;
inline constexpr int WSAECONNABORTED = ECONNABORTED;
inline constexpr int WSAEACCES = EACCES;
inline constexpr int WSAENETUNREACH = ENETUNREACH;
inline constexpr int WSAENOBUFS = ENOBUFS;
inline constexpr int WSAEOPNOTSUPP = EOPNOTSUPP;
inline constexpr int WSAENOTCONN = ENOTCONN;
inline constexpr int WSAECONNREFUSED = ECONNREFUSED;
inline constexpr int WSAEHOSTDOWN = EHOSTDOWN;
inline constexpr int WSAEHOSTUNREACH = EHOSTUNREACH;
inline constexpr int WSAETIMEDOUT = ETIMEDOUT;

namespace platform {

using socket_t = int;
inline constexpr socket_t kInvalidSocket = -1;
inline constexpr uint64_t kNoTimeout = UINT64_MAX;

// Process-wide socket start-up: makes sure no SIGPIPE ever reaches the process.
bool sockets_startup();

int socket_error();
void socket_set_error(int code);
// True when the error means "try again later" (would block, or a connect in progress).
bool socket_error_is_would_block(int code);

bool socket_set_nonblock(socket_t s, bool on);
// SOCK_STREAM or SOCK_DGRAM, -1 on failure (with the socket error set).
int socket_type(socket_t s);

ssize_t socket_send(socket_t s, const void *buf, size_t len, int flags);
ssize_t socket_recv(socket_t s, void *buf, size_t len, int flags);
int socket_close(socket_t s);

enum class WaitResult { Ready, Stopped, Timeout, Failed };

// Waits until the socket is readable (or writable), the event is set, or timeout_ms passes
// (kNoTimeout: no limit). The event wins when both are ready. With kInvalidSocket only the
// event is waited on. The event may be null.
WaitResult socket_wait(socket_t s, bool write, const Event *stop, uint64_t timeout_ms);

}  // namespace platform
