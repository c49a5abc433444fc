// SIGINT and SIGTERM as bytes on a self-pipe: the handler only writes, the event loop reads
// and ends the program in order. Signal context for the handler; the caller's thread else.
#include "platform/termination.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace platform {
namespace {

int g_pipe[2] = {-1, -1};

void on_signal(int sig) {
  const int saved = errno;
  const char byte = static_cast<char>(sig);
  // A full pipe already holds a request; the loop ends the program for that one.
  [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

bool install() {
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action = {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(SIGINT, &action, nullptr) == 0 && ::sigaction(SIGTERM, &action, nullptr) == 0;
}

}  // namespace

int termination_requests_fd() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = install(); });
  return ok ? g_pipe[0] : -1;
}

int termination_request_take(int fd) {
  char byte = 0;
  return fd >= 0 && ::read(fd, &byte, 1) == 1 ? static_cast<unsigned char>(byte) : 0;
}

}  // namespace platform
