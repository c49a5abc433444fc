// The single-instance endpoint: runtime folder, login session id, ownership lock, peer user.
// Any thread.
#include "platform/instance_endpoint.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// The kernel's value for "no audit session".
constexpr unsigned long long kAuditSessionUnset = 4294967295ULL;

// Accepts 1 to 64 ASCII letters, digits, underscores or hyphens, so a name taken from the
// environment can bring in no slash, dot or space.
bool is_plain_name(const std::string &s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A folder only this user may enter: a real folder, owned by us, no group or other rights.
int check_private_dir(const std::string &path) {
  struct stat st;
  // lstat rather than stat: a symbolic link put in the folder's place is seen as a link and ends
  // in ENOTDIR, whatever it points to.
  if (lstat(path.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (st.st_uid != getuid() || (st.st_mode & 077) != 0) return EPERM;
  return 0;
}

}  // namespace

int instance_socket_dir(std::string *out) {
  const char *runtime = std::getenv("XDG_RUNTIME_DIR");
  // An empty or relative value is passed over and the temporary folder is used instead.
  if (runtime && runtime[0] == '/') {
    *out = runtime;
    return 0;
  }
  const char *tmp = std::getenv("TMPDIR");
  std::string base = (tmp && tmp[0] == '/') ? tmp : "/tmp";
  std::string dir = base + "/vantro-runtime-" + std::to_string(getuid());
  // A folder left by an earlier run is reused. Under a shared /tmp another user could have made
  // that name first, so the check below runs for new and existing folders alike.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  if (int rc = check_private_dir(dir)) return rc;
  *out = dir;
  return 0;
}

std::string login_session_id() {
  const char *env = std::getenv("XDG_SESSION_ID");
  if (env && is_plain_name(env)) return env;
  FILE *f = std::fopen("/proc/self/sessionid", "re");
  if (!f) return {};
  unsigned long long id = kAuditSessionUnset;
  int n = std::fscanf(f, "%llu", &id);
  std::fclose(f);
  if (n != 1 || id == kAuditSessionUnset) return {};
  return std::to_string(id);
}

int instance_lock_acquire(const std::string &socket_path, int *fd) {
  std::string path = socket_path + ".lock";
  int lock = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return errno;
  if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    close(lock);
    // An interrupted attempt is reported like a lock held elsewhere, so callers have one "not
    // acquired" code for both.
    return err == EINTR ? EWOULDBLOCK : err;
  }
  *fd = lock;
  return 0;
}

// The lock file stays on disk. If it were unlinked, one process could hold a lock on the old file
// while another locks a new file of the same name.
void instance_lock_release(int fd) {
  if (fd < 0) return;
  flock(fd, LOCK_UN);
  close(fd);
}

// The kernel recorded these credentials when the connection was made; the peer does not send them
// itself.
int socket_peer_uid(int fd, uid_t *uid) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return errno;
  if (len != sizeof cred) return EINVAL;
  *uid = cred.uid;
  return 0;
}

}  // namespace platform
