// TCP through our tunnel (transport, memory stack, our WireGuard device) to the TCP echo of
// the namespace harness, beside the same transfer over the bare veth and through a second
// wireguard-go instance acting as the client. Echo throughput moves 1 MiB out and back per
// iteration; round trip is one byte out and back. Run order: wireguard-go, veth, ours; our
// rows carry the figures that matter:
// - `vs_wireguard_go` (throughput ratio) and `cpu_vs_wireguard_go`: the client side's CPU time
//   per byte moved, ours (this process: the bench's reads and writes and the whole tunnel)
//   over wireguard-go's (this process's socket calls, the kernel's TCP included, plus the
//   wireguard-go client process); goal at most 0.5;
// - `added_rtt_us` (our round trip minus the bare veth's) and `added_rtt_vs_wireguard_go`
//   (over wireguard-go's added round trip); goal at most 0.7.
// Needs root and namespaces. Run: build with -DVANTRO_BUILD_BENCHMARKS=ON, then
// ./benchmarks/transport_bench.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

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
// our transport; made on first use, taken down at exit.
struct Bench {
  vantro_harness::Gateway gw;
  std::shared_ptr<transport::Transport> tunnel;
  std::string error;
  double wg_go_bytes_per_s = 0;
  double wg_go_cpu_us_per_mib = 0;
  double wg_go_rtt_us = 0;
  double veth_rtt_us = 0;

  static Bench &Get() {
    static Bench b;
    return b;
  }
  ~Bench() {
    if (tunnel) tunnel->Close();
    tunnel.reset();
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
        !StartWireguardGoClient() || !StartTransport()) {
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

  bool StartTransport() {
    transport::wg::Key priv, pub, server;
    if (!transport::wg::X25519Generate(&priv, &pub) || !gw.AddPeer(transport::wg::HexKey(pub)) ||
        !transport::wg::ParseHexKey(gw.env("GATEWAY_PUBLIC_KEY_HEX"), &server))
      return false;
    transport::TransportConfig c;
    std::copy(priv.begin(), priv.end(), c.private_key.begin());
    std::copy(server.begin(), server.end(), c.server_key.begin());
    transport::wg::Wipe(priv);
    c.address = gw.env("CLIENT_ADDR");
    c.console = gw.env("CONSOLE_ADDR");
    if (!transport::parse_endpoint(gw.env("GATEWAY_ENDPOINT"), &c.endpoint).ok()) return false;
    c.mtu = 1420;
    c.lifetime_us = 3600ull * 1000000;
    ScopedNetns in(gw.env("CLIENT_NS"));
    auto st = transport::Transport::New([](const std::string &, int) { return transport::Status::Ok(); }, c, &tunnel);
    if (!st.ok()) error = "transport: " + st.error;
    return st.ok();
  }
};

enum Road { kWireguardGo, kVeth, kOurs };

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

std::unique_ptr<Stream> Connect(Road road) {
  Bench &b = Bench::Get();
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (road == kOurs) {
      std::unique_ptr<transport::flowio::Conn> c;
      if (b.tunnel->Open("tcp", b.gw.env("CONSOLE_ADDR"), 9295, &c).ok()) return std::make_unique<TunnelStream>(std::move(c));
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

void BM_EchoThroughput(benchmark::State &state) {
  Road road = static_cast<Road>(state.range(0));
  Bench &b = Bench::Get();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  std::unique_ptr<Stream> s = Connect(road);
  if (!s) return state.SkipWithError("no connection");
  std::vector<uint8_t> out(kTransfer, 0x5A), in(65536);
  const std::string wg_client_pid = b.gw.env("STATE_DIR") + "/wg-client.pid";
  const double cpu_before = self_cpu_us() + (road == kWireguardGo ? process_cpu_us(wg_client_pid) : 0);
  uint64_t start = platform::clock_now_us();
  for (auto _ : state) {
    std::atomic<bool> ok{true};
    std::thread writer([&] { ok = s->Write(out.data(), out.size()); });
    size_t got = 0;
    while (got < kTransfer) {
      size_t n = s->Read(in.data(), in.size());
      if (n == 0) break;
      got += n;
    }
    writer.join();
    if (!ok || got != kTransfer) return state.SkipWithError("echo broke off");
  }
  double secs = static_cast<double>(platform::clock_now_us() - start) / 1e6;
  const double cpu = self_cpu_us() + (road == kWireguardGo ? process_cpu_us(wg_client_pid) : 0) - cpu_before;
  // Out and back: every byte crosses the client's side twice.
  const double cpu_per_mib = cpu / (2.0 * static_cast<double>(state.iterations()));
  double rate = static_cast<double>(state.iterations()) * kTransfer / secs;
  state.counters["cpu_us_per_mib"] = cpu_per_mib;
  if (road == kWireguardGo) {
    b.wg_go_bytes_per_s = rate;
    b.wg_go_cpu_us_per_mib = cpu_per_mib;
  }
  if (road == kOurs && b.wg_go_bytes_per_s > 0) state.counters["vs_wireguard_go"] = rate / b.wg_go_bytes_per_s;
  if (road == kOurs && b.wg_go_cpu_us_per_mib > 0)
    state.counters["cpu_vs_wireguard_go"] = cpu_per_mib / b.wg_go_cpu_us_per_mib;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTransfer);
  state.SetLabel(RoadName(road));
}

void BM_RoundTrip(benchmark::State &state) {
  Road road = static_cast<Road>(state.range(0));
  Bench &b = Bench::Get();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  std::unique_ptr<Stream> s = Connect(road);
  if (!s) return state.SkipWithError("no connection");
  uint8_t byte = 1;
  uint64_t start = platform::clock_now_us();
  for (auto _ : state) {
    if (!s->Write(&byte, 1) || s->Read(&byte, 1) != 1) return state.SkipWithError("echo broke off");
  }
  double rtt_us = static_cast<double>(platform::clock_now_us() - start) / static_cast<double>(state.iterations());
  state.counters["rtt_us"] = rtt_us;
  if (road == kWireguardGo) b.wg_go_rtt_us = rtt_us;
  if (road == kVeth) b.veth_rtt_us = rtt_us;
  if (road == kOurs && b.veth_rtt_us > 0) {
    state.counters["added_rtt_us"] = rtt_us - b.veth_rtt_us;
    if (b.wg_go_rtt_us > b.veth_rtt_us)
      state.counters["added_rtt_vs_wireguard_go"] = (rtt_us - b.veth_rtt_us) / (b.wg_go_rtt_us - b.veth_rtt_us);
  }
  state.SetLabel(RoadName(road));
}

BENCHMARK(BM_EchoThroughput)->Arg(kWireguardGo)->Arg(kVeth)->Arg(kOurs)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RoundTrip)->Arg(kWireguardGo)->Arg(kVeth)->Arg(kOurs)->UseRealTime()->MinTime(2.0);

}  // namespace
