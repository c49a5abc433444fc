// The per-user install guard, in place of a named mutex: a lock file in the user's runtime
// folder (never the shared temporary folder itself), held with an exclusive flock. The kernel
// drops the lock when its holder ends, so a guard whose holder died is simply acquired. The
// descriptor is close-on-exec: a child process (the update helper) never inherits the lock.
// Results are 0 or an errno value (EWOULDBLOCK: another process holds the guard). Any thread.
#pragma once
#include <string>

namespace platform {

// The lock file of a guard name: the runtime folder + "/" + name + ".lock"; empty when the
// folder is unusable or the name is not a plain file name.
std::string install_guard_path(const std::string &name);

// Takes the guard without waiting; on success *fd holds it until install_guard_release.
int install_guard_acquire(const std::string &name, int *fd);
void install_guard_release(int fd);

}  // namespace platform
