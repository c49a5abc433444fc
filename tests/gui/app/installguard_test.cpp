// The install guard as processes meet it: a holder elsewhere refuses it, the holder's death
// frees it, and a child started while it is held never keeps it.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/install_guard.h"

extern char **environ;

namespace {

constexpr char kName[] = "MarleskGames.Vantro.InstallGuard.test";

pid_t spawnProgram(std::vector<std::string> args) {
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int runProgram(std::vector<std::string> args) {
  pid_t pid = spawnProgram(std::move(args));
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class InstallGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runtime.isValid());
    chmod(runtime.path().toLocal8Bit().constData(), 0700);
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    path = platform::install_guard_path(kName);
    ASSERT_EQ(path, runtime.path().toStdString() + "/" + kName + ".lock");
  }
  void TearDown() override {
    for (pid_t pid : children) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // A holder of the lock in another process, as flock(1) takes it; -1 when it does not hold it
  // within 20 s. It waits for the lock rather than giving up (-n): one of the looks below may have
  // it at that moment. The process returned holds it alone ("flock -o FILE sleep" shares it with
  // its child until the child closes it), so that its death frees it.
  pid_t holder() {
    const pid_t pid = spawnProgram({"bash", "-c", "exec 9>\"$1\" && flock 9 && exec sleep 60", "holder", path});
    if (pid < 0) return -1;
    children.push_back(pid);
    const auto held = [&] { return runProgram({"flock", "-n", path, "true"}) == 1; };
    for (int i = 0; i < 2000 && !held(); ++i) usleep(10000);
    return held() ? pid : -1;
  }
  QTemporaryDir runtime;
  std::string path;
  std::vector<pid_t> children;
};

TEST_F(InstallGuard, HeldElsewhereRefusesUntilTheHolderIsKilled) {
  const pid_t pid = holder();
  ASSERT_GT(pid, 0) << "the holder did not take the lock";
  int fd = -1;
  EXPECT_EQ(platform::install_guard_acquire(kName, &fd), EWOULDBLOCK);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  children.clear();
  ASSERT_EQ(platform::install_guard_acquire(kName, &fd), 0);
  // Held here: another process is refused; released: it gets it.
  EXPECT_NE(runProgram({"flock", "-n", path, "true"}), 0);
  platform::install_guard_release(fd);
  EXPECT_EQ(runProgram({"flock", "-n", path, "true"}), 0);
}

TEST_F(InstallGuard, AChildStartedWhileHeldDoesNotKeepIt) {
  int fd = -1;
  ASSERT_EQ(platform::install_guard_acquire(kName, &fd), 0);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const pid_t child = spawnProgram({"sleep", "60"});
  children.push_back(child);
  platform::install_guard_release(fd);
  // The child still runs, and the guard is free.
  EXPECT_EQ(kill(child, 0), 0);
  EXPECT_EQ(runProgram({"flock", "-n", path, "true"}), 0);
}

TEST_F(InstallGuard, NamesThatAreNotPlainFileNamesAreRefused) {
  int fd = -1;
  for (const char *name : {"", ".", "..", "a/b", "../escape"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(platform::install_guard_path(name).empty());
    EXPECT_EQ(platform::install_guard_acquire(name, &fd), EINVAL);
  }
}

TEST_F(InstallGuard, ALinkInPlaceOfTheLockFileIsNotFollowed) {
  const std::string target = runtime.path().toStdString() + "/elsewhere";
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  int fd = -1;
  EXPECT_EQ(platform::install_guard_acquire(kName, &fd), ELOOP);
  EXPECT_NE(access(target.c_str(), F_OK), 0);
}

}  // namespace
