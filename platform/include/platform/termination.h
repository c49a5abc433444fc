// The requests to end the program that come from outside its windows (a terminal's interrupt,
// a desktop session's logout, a service manager's stop), in place of a console control
// handler and the end-session message: each arrives as one byte on a pipe, so that the
// program's event loop can end it in order. Any thread installs; the loop's thread reads.
#pragma once

namespace platform {

// Installs the handlers once and returns the pipe's read end (non-blocking), or -1 when the
// pipe cannot be made. Each request writes the signal's number as one byte.
int termination_requests_fd();

// Reads one pending request; its signal number, or 0 when none is pending.
int termination_request_take(int fd);

}  // namespace platform
