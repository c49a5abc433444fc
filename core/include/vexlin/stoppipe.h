// The stop pipe: a manual-reset event that every blocking socket wait of an object also
// waits on, so that stopping the object cancels its waits at once.
#pragma once
#include <cstdint>
#include <sys/socket.h>

#include "vexlin/common.h"
#include "vexlin/sock.h"

typedef struct vexlin_stop_pipe_t {
  int fd = -1;  // the event's descriptor; -1 before init and after fini
  // Set by stop and cleared by reset beside the event (accessed atomically), so that a thread
  // that is not waiting can test the stop without a system call.
  int stopped = 0;
} vexlin_stop_pipe_t;

#define VEXLIN_NO_TIMEOUT UINT64_MAX

VexlinErrorCode vexlin_stop_pipe_init(vexlin_stop_pipe_t *pipe);
void vexlin_stop_pipe_fini(vexlin_stop_pipe_t *pipe);
void vexlin_stop_pipe_stop(vexlin_stop_pipe_t *pipe);
VexlinErrorCode vexlin_stop_pipe_reset(vexlin_stop_pipe_t *pipe);
// 1 stopped, 0 not, -1 a pipe without its event (never made, or freed). No system call.
int vexlin_stop_pipe_test(const vexlin_stop_pipe_t *pipe);
// 0 ready, 14 stopped, 15 time-out, 1 other failure.
VexlinErrorCode vexlin_stop_pipe_select_single(vexlin_stop_pipe_t *pipe, vexlin_socket_t sock,
                                               bool write, uint64_t timeout_ms);
// Cancellable connect of a plain (not tunnel-bound) non-blocking socket.
VexlinErrorCode vexlin_stop_pipe_connect(vexlin_stop_pipe_t *pipe, vexlin_socket_t sock,
                                         const struct sockaddr *addr, socklen_t addrlen,
                                         uint64_t timeout_ms);
