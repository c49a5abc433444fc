// The per-user install guard: a flock on a lock file beside the instance socket. Any thread.
#include "platform/install_guard.h"

#include <cerrno>

#include "platform/instance_endpoint.h"

namespace platform {

std::string install_guard_path(const std::string &name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return {};
  std::string dir;
  if (instance_socket_dir(&dir) != 0) return {};
  return dir + "/" + name + ".lock";
}

int install_guard_acquire(const std::string &name, int *fd) {
  const std::string path = install_guard_path(name);
  if (path.empty()) return EINVAL;
  // The instance lock's form: O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600, LOCK_EX | LOCK_NB.
  return instance_lock_acquire(path.substr(0, path.size() - 5), fd);
}

void install_guard_release(int fd) { instance_lock_release(fd); }

}  // namespace platform
