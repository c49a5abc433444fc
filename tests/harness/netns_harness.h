// GoogleTest side of the network-namespace harness (netns.sh beside this file): a fixture
// base that brings up a client and a gateway namespace with a wireguard-go gateway and the
// console's echo servers, and always takes them down again; a guard that moves the calling
// thread into a namespace (threads and sockets it creates stay there); and a bounded runner
// for the tools the tests ask (wg, ip, tshark).
//
// Use:
//   class MyTest : public vantro_harness::NetnsTest {};
//   TEST_F(MyTest, X) {
//     VANTRO_NETNS_UP();                       // skips outside CI when the harness cannot run
//     gateway().AddPeer(client_public_hex);
//     { vantro_harness::ScopedNetns in(gateway().env("CLIENT_NS")); /* start client parts */ }
//   }
// Runs on the test's thread; nothing here is shared between threads.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace vantro_harness {

struct CommandResult {
  int status = -1;  // exit code; -1 when it could not run or was stopped at its limit
  std::string out;  // stdout and stderr together
};

// Runs argv (looked up on PATH) with a time limit; the child is killed when the limit passes.
inline CommandResult RunCommand(const std::vector<std::string> &argv, int timeout_ms = 20000) {
  CommandResult r;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    r.out = "cannot start " + argv[0];
    return r;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool timed_out = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (timed_out) kill(pid, SIGKILL);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = !timed_out && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The folder of the harness's scripts (netns.sh and its echo servers).
inline std::string HarnessDir() {
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/'));
}
inline std::string HarnessScript() { return HarnessDir() + "/netns.sh"; }

// Whether the harness can run here; *why says what is missing.
inline bool HarnessAvailable(std::string *why) {
  CommandResult r = RunCommand({HarnessScript(), "check"});
  *why = r.out;
  while (!why->empty() && why->back() == '\n') why->pop_back();
  return r.status == 0;
}

inline bool InCi() {
  const char *ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// One run of the harness: two namespaces, the gateway and its echo servers.
class Gateway {
 public:
  Gateway() = default;
  Gateway(const Gateway &) = delete;
  Gateway &operator=(const Gateway &) = delete;
  ~Gateway() { Down(); }

  // Brings the run up; false with the script's words in *err. Without echo servers the
  // console's ports are free for a simulator started with Spawn("gw", ...).
  bool Up(std::string *err, bool echo_servers = true) {
    static std::atomic<int> counter{0};
    RunCommand({HarnessScript(), "reap"});
    id_ = std::to_string(getpid()) + "x" + std::to_string(++counter);
    std::vector<std::string> argv{HarnessScript(), "up", id_};
    if (!echo_servers) argv.push_back("--no-echo");
    CommandResult r = RunCommand(argv);
    up_ = true;  // whatever part was made is taken down again
    if (r.status != 0) {
      *err = r.out;
      return false;
    }
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return true;
  }

  void Down() {
    if (!up_) return;
    up_ = false;
    RunCommand({HarnessScript(), "down", id_});
  }

  // Settings of the run: CLIENT_NS, GATEWAY_NS, WG_IF, WG_SOCKET, GATEWAY_PUBLIC_KEY(_HEX),
  // GATEWAY_PRIVATE_KEY_FILE, GATEWAY_ENDPOINT, CONSOLE_ADDR, CLIENT_ADDR, STATE_DIR.
  std::string env(const std::string &key) const {
    auto it = env_.find(key);
    return it == env_.end() ? std::string() : it->second;
  }
  const std::string &id() const { return id_; }

  // Lets the client's key (64 hex digits) in, with the client's tunnel address as allowed IP.
  bool AddPeer(const std::string &public_hex) {
    return RunCommand({HarnessScript(), "peer", id_, public_hex}).status == 0;
  }
  // Runs a command in the background in the gateway ("gw") or client namespace; it is
  // stopped by Kill(name) or when the run goes down.
  bool Spawn(const std::string &side, const std::string &name, const std::vector<std::string> &cmd) {
    std::vector<std::string> argv{HarnessScript(), "spawn", id_, side, name};
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    return RunCommand(argv).status == 0;
  }
  void Kill(const std::string &name) { RunCommand({HarnessScript(), "kill", id_, name}); }
  // Runs a command to its end in the gateway namespace.
  CommandResult InGateway(const std::vector<std::string> &cmd, int timeout_ms = 20000) {
    std::vector<std::string> argv{"ip", "netns", "exec", env("GATEWAY_NS")};
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    return RunCommand(argv, timeout_ms);
  }

 private:
  std::string id_;
  bool up_ = false;
  std::map<std::string, std::string> env_;
};

// Moves the calling thread into the named network namespace until destroyed. Threads the
// thread starts meanwhile, and the sockets they open, live in that namespace.
class ScopedNetns {
 public:
  explicit ScopedNetns(const std::string &name) {
    old_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = old_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
  }
  ~ScopedNetns() {
    if (old_ >= 0) {
      if (ok_) setns(old_, CLONE_NEWNET);
      close(old_);
    }
  }
  ScopedNetns(const ScopedNetns &) = delete;
  ScopedNetns &operator=(const ScopedNetns &) = delete;
  bool ok() const { return ok_; }

 private:
  int old_ = -1;
  bool ok_ = false;
};

// Fixture base: gateway() is taken down after every test, whatever the test did.
class NetnsTest : public ::testing::Test {
 protected:
  Gateway &gateway() { return gateway_; }
  void TearDown() override { gateway_.Down(); }

 private:
  Gateway gateway_;
};

}  // namespace vantro_harness

// Skips the test (fails it when CI=true) when a tool it needs beyond the harness is missing.
#define VANTRO_REQUIRE_TOOL(tool)                                                                \
  do {                                                                                           \
    if (vantro_harness::RunCommand({"sh", "-c", "command -v " tool}).status != 0) {              \
      if (vantro_harness::InCi()) FAIL() << tool " is missing";                                  \
      GTEST_SKIP() << tool " is missing";                                                        \
    }                                                                                            \
  } while (0)

// Brings the harness up in a NetnsTest; skips the test with the reason outside CI, fails it
// when CI=true. The _WITHOUT_ECHO form leaves the console's ports free for a simulator.
#define VANTRO_NETNS_UP_ECHO_(echo)                                                              \
  do {                                                                                           \
    std::string vantro_why_;                                                                     \
    if (!vantro_harness::HarnessAvailable(&vantro_why_)) {                                       \
      if (vantro_harness::InCi()) FAIL() << "namespace harness unavailable: " << vantro_why_;    \
      GTEST_SKIP() << "namespace harness unavailable: " << vantro_why_;                          \
    }                                                                                            \
    ASSERT_TRUE(gateway().Up(&vantro_why_, echo)) << vantro_why_;                                \
  } while (0)
#define VANTRO_NETNS_UP() VANTRO_NETNS_UP_ECHO_(true)
#define VANTRO_NETNS_UP_WITHOUT_ECHO() VANTRO_NETNS_UP_ECHO_(false)
