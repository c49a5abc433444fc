// What the control channel's two files share (ctrl.cpp: the thread, the console's messages and
// the senders; ctrl_connect.cpp: the connect with its request and answer).
#pragma once
#include <cstdint>

#include "ctrl.h"
#include "session_internal.h"

namespace vexlin_ctrl_layout {

constexpr uint64_t kTimeoutMs = 5000;

}  // namespace vexlin_ctrl_layout

// Marks the session's control channel as failed with a quit reason and wakes the session.
void vexlin_ctrl_session_failed(vexlin_ctrl_t *ctrl, VexlinQuitReason reason);

// Closes the socket under send_mutex (senders on other threads use it).
void vexlin_ctrl_close_socket(vexlin_ctrl_t *ctrl);

// The request, its answer and the profile checks; notif_mutex held except around network waits.
VexlinErrorCode vexlin_ctrl_connect(vexlin_ctrl_t *ctrl);
