// TCP through our tunnel (transport, memory stack, our WireGuard device) to the TCP echo of
// the namespace harness, beside the same transfer over the bare veth and through a second
// wireguard-go instance acting as the client. Echo throughput moves 1 MiB out and back per
// transfer; round trip is one byte out and back.
// How it runs: this process brings the namespaces, the echo and the wireguard-go client up
// once, then measures in rounds. Each road of a round runs in a child process of its own,
// forked for it (our tunnel is made afresh in its child), which warms the connection up,
// measures for VANTRO_BENCH_SECONDS (default 1, fractions allowed) and hands its wall time and
// CPU time back. The two tunnels swap places from round to round, ABBA (wireguard-go, veth,
// ours; ours, veth, wireguard-go; ...), so that a machine growing busier or quieter weighs on
// both alike; VANTRO_BENCH_ROUNDS sets the rounds (default 8, best even). Each round's roads
// are printed on stderr in the order they ran. One row per measure; every ratio is taken
// within a round, the row gives the median over the rounds:
// - echo: `cpu_vs_wireguard_go`, the client side's CPU time per byte moved, ours (the child:
//   the bench's reads and writes and the whole tunnel) over wireguard-go's (the child's
//   socket calls, the kernel's TCP included, plus the wireguard-go client process); goal at
//   most 0.5; `cpu_vs_wireguard_go_min` / `_max` its spread over the rounds;
//   `vs_wireguard_go` the throughput ratio; per road the medians of `*_cpu_us_per_mib` and
//   `*_mib_per_s` (MiB out and back per second), for `ours`, `wg_go` and `veth`;
// - round trip: `added_rtt_us` (our round trip minus the bare veth's) and
//   `added_rtt_vs_wireguard_go` (over wireguard-go's added round trip; goal at most 0.7) with
//   its `_min` / `_max`; per road the median `*_rtt_us`;
// - `load_start` / `load_end`: the machine's one-minute load average around the row.
// Needs root and namespaces. Run: build with -DVANTRO_BUILD_BENCHMARKS=ON, then
// ./benchmarks/transport_bench.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "fd_io.h"
#include "load_average.h"
#include "harness/netns_harness.h"
#include "internal/flowio/conn.h"
#include "network_bind.h"
#include "platform/clock.h"
#include "transport.h"
#include "wg_crypto.h"
#include "wg_uapi.h"

namespace {

using vantro_harness::ScopedNetns;

constexpr size_t kTransfer = 1 << 20;
constexpr const char *kVethEcho = "172.31.0.1";
constexpr const char *kWgClientAddr = "10.66.0.4";

// One byte-stream connection, whichever road it takes.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual bool Write(const uint8_t *p, size_t n) = 0;
  virtual size_t Read(uint8_t *p, size_t cap) = 0;  // 0: failed or ended
};

class KernelStream : public Stream {
 public:
  explicit KernelStream(int fd) : fd_(fd) {}
  ~KernelStream() override { close(fd_); }
  bool Write(const uint8_t *p, size_t n) override {
    while (n > 0) {
      ssize_t w = send(fd_, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  size_t Read(uint8_t *p, size_t cap) override {
    ssize_t r = recv(fd_, p, cap, 0);
    return r > 0 ? static_cast<size_t>(r) : 0;
  }

 private:
  int fd_;
};

class TunnelStream : public Stream {
 public:
  explicit TunnelStream(std::unique_ptr<transport::flowio::Conn> c) : c_(std::move(c)) {}
  bool Write(const uint8_t *p, size_t n) override {
    return c_->Write(p, n, platform::clock_now_us() + 10000000).error.ok();
  }
  size_t Read(uint8_t *p, size_t cap) override {
    auto r = c_->Read(p, cap);
    return r.error.ok() && !r.eof ? r.count : 0;
  }

 private:
  std::unique_ptr<transport::flowio::Conn> c_;
};

// The namespaces, wireguard-go as gateway and as a second client, an echo on the veth, and
// our tunnel's settings with its key let in at the gateway; made on first use in the parent,
// taken down at its exit. The children, forked after, start their own tunnel from `config`.
struct Bench {
  vantro_harness::Gateway gw;
  transport::TransportConfig config;
  std::string error;

  static Bench &Get() {
    static Bench b;
    return b;
  }
  ~Bench() {
    transport::wg::Wipe(config.private_key.data(), config.private_key.size());
    gw.Down();
  }

 private:
  Bench() {
    std::string why;
    if (!vantro_harness::HarnessAvailable(&why) || !gw.Up(&why)) {
      error = "namespace harness unavailable: " + why;
      return;
    }
    if (!gw.Spawn("gw", "echo-veth", {"python3", vantro_harness::HarnessDir() + "/tcp_echo.py", kVethEcho, "9295"}) ||
        !StartWireguardGoClient() || !PrepareTransport()) {
      if (error.empty()) error = "setup failed";
      return;
    }
    // Give the listeners a moment; each road's first connect also retries.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  bool Client(const std::vector<std::string> &cmd) {
    std::vector<std::string> argv{"ip", "netns", "exec", gw.env("CLIENT_NS")};
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    auto r = vantro_harness::RunCommand(argv);
    if (r.status != 0) error = cmd[0] + ": " + r.out;
    return r.status == 0;
  }

  bool StartWireguardGoClient() {
    std::string ifname = ("vwc" + gw.id()).substr(0, 15);
    std::string key_file = gw.env("STATE_DIR") + "/client.key";
    auto gen = vantro_harness::RunCommand({"bash", "-c", "umask 077; wg genkey > '" + key_file + "'"});
    auto pub = vantro_harness::RunCommand({"bash", "-c", "wg pubkey < '" + key_file + "'"});
    if (gen.status != 0 || pub.status != 0) return false;
    std::string pub_b64 = pub.out.substr(0, pub.out.find('\n'));
    if (!gw.Spawn("client", "wg-client", {"env", "WG_PROCESS_FOREGROUND=1", "wireguard-go", "-f", ifname})) return false;
    for (int i = 0; i < 250 && access(("/var/run/wireguard/" + ifname + ".sock").c_str(), F_OK) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto peer = gw.InGateway({"wg", "set", gw.env("WG_IF"), "peer", pub_b64, "allowed-ips",
                              std::string(kWgClientAddr) + "/32"});
    if (peer.status != 0) return false;
    return Client({"wg", "set", ifname, "private-key", key_file, "peer", gw.env("GATEWAY_PUBLIC_KEY"), "endpoint",
                   gw.env("GATEWAY_ENDPOINT"), "allowed-ips", gw.env("CONSOLE_ADDR") + "/32"}) &&
           Client({"ip", "addr", "add", std::string(kWgClientAddr) + "/32", "dev", ifname}) &&
           Client({"ip", "link", "set", ifname, "mtu", "1420", "up"}) &&
           Client({"ip", "route", "add", gw.env("CONSOLE_ADDR") + "/32", "dev", ifname});
  }

  // One key for every child's tunnel: each new handshake takes over the gateway's session.
  bool PrepareTransport() {
    transport::wg::Key priv, pub, server;
    if (!transport::wg::X25519Generate(&priv, &pub) || !gw.AddPeer(transport::wg::HexKey(pub)) ||
        !transport::wg::ParseHexKey(gw.env("GATEWAY_PUBLIC_KEY_HEX"), &server))
      return false;
    std::copy(priv.begin(), priv.end(), config.private_key.begin());
    std::copy(server.begin(), server.end(), config.server_key.begin());
    transport::wg::Wipe(priv);
    config.address = gw.env("CLIENT_ADDR");
    config.console = gw.env("CONSOLE_ADDR");
    if (!transport::parse_endpoint(gw.env("GATEWAY_ENDPOINT"), &config.endpoint).ok()) return false;
    config.mtu = 1420;
    config.lifetime_us = 3600ull * 1000000;
    return true;
  }
};

enum Road { kWireguardGo, kVeth, kOurs };
enum Measure { kEcho, kRoundTrip };

// CPU time of this process, and of another one by its pid file (0 when it cannot be read).
double self_cpu_us() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}
double process_cpu_us(const std::string &pid_file) {
  std::ifstream pf(pid_file);
  long pid = 0;
  if (!(pf >> pid) || pid <= 0) return 0;
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(st, line)) return 0;
  // Fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i == 12) utime = std::stoull(field);
    if (i == 13) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Rounds and each road's measuring time per round, from the environment.
int rounds() {
  const char *v = getenv("VANTRO_BENCH_ROUNDS");
  const int n = v ? atoi(v) : 0;
  return n >= 1 ? std::min(n, 1000) : 8;
}
double seconds() {
  const char *v = getenv("VANTRO_BENCH_SECONDS");
  const double s = v ? atof(v) : 0;
  return s > 0 ? std::min(s, 600.0) : 1.0;
}

std::unique_ptr<Stream> Connect(Road road, transport::Transport *tunnel) {
  Bench &b = Bench::Get();
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (road == kOurs) {
      std::unique_ptr<transport::flowio::Conn> c;
      if (tunnel->Open("tcp", b.gw.env("CONSOLE_ADDR"), 9295, &c).ok()) return std::make_unique<TunnelStream>(std::move(c));
      continue;
    }
    ScopedNetns in(b.gw.env("CLIENT_NS"));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9295);
    inet_pton(AF_INET, road == kVeth ? kVethEcho : b.gw.env("CONSOLE_ADDR").c_str(), &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return std::make_unique<KernelStream>(fd);
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return nullptr;
}

const char *RoadName(Road r) { return r == kWireguardGo ? "wireguard-go client" : r == kVeth ? "bare veth" : "our tunnel"; }

// What a child hands back over its pipe.
struct RoadResult {
  int ok = 0;
  uint64_t count = 0;  // 1 MiB echoes or one-byte round trips measured
  double seconds = 0;
  double cpu_us = 0;  // the child's, and the wireguard-go client's on that road
  char why[160] = {};
};

RoadResult Failed(const char *why) {
  RoadResult r;
  snprintf(r.why, sizeof r.why, "%s", why);
  return r;
}

// 1 MiB out, all of it back; the write runs on a thread of its own so that the echo never
// waits on a full window.
bool EchoOnce(Stream &s, const std::vector<uint8_t> &out, std::vector<uint8_t> &in) {
  std::atomic<bool> ok{true};
  std::thread writer([&] { ok = s.Write(out.data(), out.size()); });
  size_t got = 0;
  while (got < out.size()) {
    size_t n = s.Read(in.data(), in.size());
    if (n == 0) break;
    got += n;
  }
  writer.join();
  return ok && got == out.size();
}

// In the child: one road measured for `secs` after a warm-up, our tunnel made and closed here.
RoadResult MeasureRoad(Road road, Measure measure, double secs) {
  Bench &b = Bench::Get();
  std::shared_ptr<transport::Transport> tunnel;
  if (road == kOurs) {
    ScopedNetns in(b.gw.env("CLIENT_NS"));
    auto st = transport::Transport::New([](const std::string &, int) { return transport::Status::Ok(); }, b.config,
                                        &tunnel);
    if (!st.ok()) return Failed(("transport: " + st.error).c_str());
  }
  std::unique_ptr<Stream> s = Connect(road, tunnel.get());
  if (!s) return Failed("no connection");
  const std::string wg_client_pid = b.gw.env("STATE_DIR") + "/wg-client.pid";
  auto cpu_now = [&] { return self_cpu_us() + (road == kWireguardGo ? process_cpu_us(wg_client_pid) : 0); };
  const uint64_t budget_us = static_cast<uint64_t>(secs * 1e6);
  RoadResult r;
  if (measure == kEcho) {
    std::vector<uint8_t> out(kTransfer, 0x5A), in(65536);
    for (int i = 0; i < 4; ++i)
      if (!EchoOnce(*s, out, in)) return Failed("echo broke off");
    const double cpu_before = cpu_now();
    const uint64_t start = platform::clock_now_us();
    uint64_t now = start;
    while (now - start < budget_us && r.count < 1000000) {
      if (!EchoOnce(*s, out, in)) return Failed("echo broke off");
      ++r.count;
      now = platform::clock_now_us();
    }
    r.cpu_us = cpu_now() - cpu_before;
    r.seconds = static_cast<double>(now - start) / 1e6;
  } else {
    uint8_t byte = 1;
    for (int i = 0; i < 200; ++i)
      if (!s->Write(&byte, 1) || s->Read(&byte, 1) != 1) return Failed("echo broke off");
    const double cpu_before = cpu_now();
    const uint64_t start = platform::clock_now_us();
    uint64_t now = start;
    // The clock is read once per 64 round trips, so that reading it weighs next to nothing.
    while (now - start < budget_us && r.count < 100000000) {
      for (int i = 0; i < 64; ++i)
        if (!s->Write(&byte, 1) || s->Read(&byte, 1) != 1) return Failed("echo broke off");
      r.count += 64;
      now = platform::clock_now_us();
    }
    r.cpu_us = cpu_now() - cpu_before;
    r.seconds = static_cast<double>(now - start) / 1e6;
  }
  s.reset();
  if (tunnel) tunnel->Close();
  r.ok = 1;
  return r;
}

// Forks a child for the road and waits for its result, bounded; a child past its time is killed.
RoadResult RunInChild(Road road, Measure measure, double secs) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Failed("pipe failed");
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return Failed("fork failed");
  }
  if (pid == 0) {
    close(fds[0]);
    const RoadResult r = MeasureRoad(road, measure, secs);
    // _exit: the parent's statics (the namespaces among them) are the parent's to take down.
    _exit(bench::write_all(fds[1], &r, sizeof r) ? 0 : 1);
  }
  close(fds[1]);
  RoadResult r = Failed("the child ended without a result");
  pollfd p{fds[0], POLLIN, 0};
  const int limit_ms = static_cast<int>(secs * 1000) + 60000;
  if (poll(&p, 1, limit_ms) <= 0) {
    kill(pid, SIGKILL);
    r = Failed("the child did not finish in time");
  } else if (!bench::read_all(fds[0], &r, sizeof r)) {
    r = Failed("the child ended without a result");
  }
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  r.why[sizeof r.why - 1] = 0;
  return r;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The median of per-round values under `name`, and with `spread` their least and greatest.
void Report(benchmark::State &state, const std::string &name, const std::vector<double> &v, bool spread = false) {
  if (v.empty()) return;
  state.counters[name] = median(v);
  if (!spread) return;
  state.counters[name + "_min"] = *std::min_element(v.begin(), v.end());
  state.counters[name + "_max"] = *std::max_element(v.begin(), v.end());
}

// One row: the rounds, each road in its own child, wireguard-go and ours trading places ABBA.
void RunRounds(benchmark::State &state, Measure measure) {
  Bench &b = Bench::Get();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  const int n = rounds();
  const double secs = seconds();
  for (auto _ : state) {
    state.counters["load_start"] = bench::load_average();
    // Per road (by its Road value), one value per round.
    std::array<std::vector<double>, 3> cpu_per_mib, mib_per_s, rtt_us;
    std::vector<double> cpu_ratio, rate_ratio, added_rtt, added_rtt_ratio;
    for (int round = 0; round < n; ++round) {
      const std::array<Road, 3> order =
          round % 2 == 0 ? std::array<Road, 3>{kWireguardGo, kVeth, kOurs} : std::array<Road, 3>{kOurs, kVeth, kWireguardGo};
      std::array<RoadResult, 3> got;
      std::string line = (measure == kEcho ? "echo," : "round trip,");
      line += " round " + std::to_string(round + 1) + "/" + std::to_string(n) + ":";
      for (Road road : order) {
        got[road] = RunInChild(road, measure, secs);
        const RoadResult &r = got[road];
        if (!r.ok || r.count == 0 || r.seconds <= 0) {
          const std::string why = std::string(RoadName(road)) + ": " + r.why;
          return state.SkipWithError(why.c_str());
        }
        char part[160];
        if (measure == kEcho) {
          // Out and back: every byte crosses the client's side twice.
          cpu_per_mib[road].push_back(r.cpu_us / (2.0 * static_cast<double>(r.count)));
          mib_per_s[road].push_back(static_cast<double>(r.count) / r.seconds);
          snprintf(part, sizeof part, " %s %.0f us/MiB %.0f MiB/s;", RoadName(road), cpu_per_mib[road].back(),
                   mib_per_s[road].back());
        } else {
          rtt_us[road].push_back(r.seconds * 1e6 / static_cast<double>(r.count));
          snprintf(part, sizeof part, " %s %.1f us;", RoadName(road), rtt_us[road].back());
        }
        line += part;
      }
      if (measure == kEcho) {
        rate_ratio.push_back(mib_per_s[kOurs].back() / mib_per_s[kWireguardGo].back());
        if (cpu_per_mib[kWireguardGo].back() > 0) {
          cpu_ratio.push_back(cpu_per_mib[kOurs].back() / cpu_per_mib[kWireguardGo].back());
          line += " cpu_vs_wireguard_go " + std::to_string(cpu_ratio.back());
        }
      } else {
        const double veth = rtt_us[kVeth].back(), wg = rtt_us[kWireguardGo].back(), ours = rtt_us[kOurs].back();
        added_rtt.push_back(ours - veth);
        if (wg > veth) {
          added_rtt_ratio.push_back((ours - veth) / (wg - veth));
          line += " added_rtt_vs_wireguard_go " + std::to_string(added_rtt_ratio.back());
        }
      }
      fprintf(stderr, "%s\n", line.c_str());
    }
    state.counters["rounds"] = n;
    const char *prefix[3] = {"wg_go_", "veth_", "ours_"};
    if (measure == kEcho) {
      Report(state, "cpu_vs_wireguard_go", cpu_ratio, true);
      Report(state, "vs_wireguard_go", rate_ratio);
      for (Road road : {kWireguardGo, kVeth, kOurs}) {
        Report(state, std::string(prefix[road]) + "cpu_us_per_mib", cpu_per_mib[road]);
        Report(state, std::string(prefix[road]) + "mib_per_s", mib_per_s[road]);
      }
    } else {
      Report(state, "added_rtt_us", added_rtt);
      Report(state, "added_rtt_vs_wireguard_go", added_rtt_ratio, true);
      for (Road road : {kWireguardGo, kVeth, kOurs}) Report(state, std::string(prefix[road]) + "rtt_us", rtt_us[road]);
    }
    state.counters["load_end"] = bench::load_average();
  }
}

void BM_EchoThroughput(benchmark::State &state) { RunRounds(state, kEcho); }
void BM_RoundTrip(benchmark::State &state) { RunRounds(state, kRoundTrip); }

BENCHMARK(BM_EchoThroughput)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_RoundTrip)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
