// Starting a program from its open file; calling thread (the child runs until its exec).
#include "platform/start_open_file.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace platform {
namespace {

bool isScript(int fd) {
  char magic[2];
  return pread(fd, magic, sizeof magic, 0) == 2 && magic[0] == '#' && magic[1] == '!';
}

[[noreturn]] void reportAndExit(int report, int err) {
  while (write(report, &err, sizeof err) < 0 && errno == EINTR) {
  }
  _exit(127);
}

// In the child: the program's standard channels, signal state and descriptor, then the exec;
// returns only by _exit. report is the close-on-exec pipe that tells the parent a failure.
[[noreturn]] void execChild(int fd, char *const argv[], int nullFd, bool script, int report) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  if (nullFd >= 0) {
    for (int target = 0; target <= 2; ++target) {
      if (dup2(nullFd, target) < 0) reportAndExit(report, errno);
    }
  }
  if (script && fcntl(fd, F_SETFD, 0) != 0) reportAndExit(report, errno);
  fexecve(fd, argv, environ);
  reportAndExit(report, errno);
}

void waitQuietly(pid_t pid, int *status) {
  while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

int start_open_file(int fd, const std::vector<std::string> &args, unsigned flags, int64_t *pid) {
  if (fd < 0 || args.empty() || !pid) return EINVAL;
  std::vector<char *> argv;
  argv.reserve(args.size() + 1);
  for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);
  const bool script = isScript(fd);
  const bool detached = flags & start_detached;
  int nullFd = -1;
  if ((flags & start_null_stdio) && (nullFd = open("/dev/null", O_RDWR | O_CLOEXEC)) < 0) return errno;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    const int err = errno;
    if (nullFd >= 0) close(nullFd);
    return err;
  }
  const pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    if (detached) {
      // The intermediate child ends at once, so the program is nobody's child here.
      setsid();
      const pid_t grandchild = fork();
      if (grandchild < 0) reportAndExit(report[1], errno);
      if (grandchild > 0) _exit(0);
    }
    execChild(fd, argv.data(), nullFd, script, report[1]);
  }
  const int forkErr = child < 0 ? errno : 0;
  close(report[1]);
  if (nullFd >= 0) close(nullFd);
  int err = forkErr;
  if (child > 0) {
    int got = 0;
    ssize_t n;
    while ((n = read(report[0], &got, sizeof got)) < 0 && errno == EINTR) {
    }
    if (n == ssize_t(sizeof got)) err = got ? got : EIO;
  }
  close(report[0]);
  if (child > 0 && (detached || err)) {
    int status = 0;
    waitQuietly(child, &status);
  }
  *pid = err || detached ? 0 : child;
  return err;
}

bool wait_started_child(int64_t pid, int *exit_code) {
  if (pid <= 0) return false;
  int status = 0;
  pid_t got;
  while ((got = waitpid(static_cast<pid_t>(pid), &status, 0)) < 0 && errno == EINTR) {
  }
  if (got < 0 || !WIFEXITED(status)) return false;
  if (exit_code) *exit_code = WEXITSTATUS(status);
  return true;
}

}  // namespace platform
