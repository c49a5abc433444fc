// The single-instance endpoint of the client, in place of the Windows session pipe: where the
// instance socket of a login session lives, which login session this process belongs to, the
// lock that decides which process is the running instance, and who is on the other end of a
// connected socket. Results are 0 or an errno value. Any thread.
#pragma once
#include <string>
#include <sys/types.h>

namespace platform {

// The folder for the instance socket: $XDG_RUNTIME_DIR when it is an absolute path; otherwise a
// per-user folder under $TMPDIR (else /tmp) that is created with mode 0700 and used only when it
// is a real folder (not a link) owned by this user that nobody else may enter.
int instance_socket_dir(std::string *out);

// The login session of this process: $XDG_SESSION_ID when it is a plain name of letters, digits,
// '_' and '-'; else the kernel's audit session id unless it is unset; else empty.
std::string login_session_id();

// Takes the ownership lock beside a socket path: an exclusive, non-blocking flock on
// socket_path + ".lock" (created with mode 0600, never through a link). On success *fd holds the
// lock until instance_lock_release. EWOULDBLOCK: another process holds it.
int instance_lock_acquire(const std::string &socket_path, int *fd);
void instance_lock_release(int fd);

// The user id of the process on the other end of a connected Unix socket (SO_PEERCRED).
int socket_peer_uid(int fd, uid_t *uid);

}  // namespace platform
