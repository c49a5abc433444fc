// Waiting for another process to end; calling thread.
#include "platform/processwait.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace platform {
namespace {

// Waits until a process ends or a time limit passes; the process need not be a child. The wait
// sleeps in poll on a process descriptor, or probes with signal 0 at this interval where the
// system call is unavailable.
constexpr int kPollFallbackMs = 100;

// Signal 0 delivers nothing. A refusal with EPERM still means that the process exists.
bool gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

bool poll_with_kill(pid_t pid, int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (gone(pid)) return true;
    // Checked after the probe, so a timeout of 0 still probes once. Sleeps aren't shortened: 250
    // ms ends after about 300.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollFallbackMs));
  }
}

}  // namespace

bool wait_for_process_exit(int64_t pid64, int timeout_ms) {
  if (pid64 <= 1 || pid64 > INT32_MAX || pid64 == getpid()) return false;
  const pid_t pid = static_cast<pid_t>(pid64);
#ifdef SYS_pidfd_open
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    if (errno == ESRCH) return true;
    if (errno != ENOSYS) return false;
    return poll_with_kill(pid, timeout_ms);
  }
  pollfd p{fd, POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int rc;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // Recomputed after each interruption so that signals don't extend the wait; clamped because
    // poll takes a negative timeout as endless.
    rc = poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (rc >= 0 || errno != EINTR) break;
  }
  close(fd);
  return rc > 0;
#else
  return poll_with_kill(pid, timeout_ms);
#endif
}

}  // namespace platform
