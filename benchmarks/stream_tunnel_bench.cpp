// One core session through the real tunnel: 60 seconds of a 1080p60 H.264 stream at 40 Mbit/s
// (two seconds of a noisy test pattern, looped), streamed by the console peer from the gateway
// namespace of the tests' harness behind wireguard-go, received by our client through its own
// userspace tunnel. The console runs in a child process, so the client's CPU time is the whole
// of this process's. Reported: `cpu_us_per_frame` (the client's CPU time per frame that reached
// the decoder input, decoding itself left out), and `p50_us` / `p99_us` of the time from a
// frame's last packet leaving the console to the frame reaching the decoder input (the tunnel's
// transit included; goal under 1 ms at the 99th percentile). Needs root and namespaces. Run:
// build with -DVANTRO_BUILD_BENCHMARKS=ON, then ./benchmarks/stream_tunnel_bench.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "console_audio.h"
#include "console_senkusha.h"
#include "console_stream.h"
#include "consolesim.h"
#include "core/session_defaults.h"
#include "core/video_streams.h"
#include "e2e/tunnel_fixture.h"
#include "harness/netns_harness.h"
#include "tunnel/auth_signer.h"
#include "vantro_transport.h"
#include "vexlin/rpcrypt.h"
#include "vexlin/session.h"

namespace {

constexpr int kFps = 60, kLoopFrames = 120;

// 60 s; VANTRO_BENCH_SECONDS shortens a run (whole loops of two seconds).
int seconds() {
  const char *v = getenv("VANTRO_BENCH_SECONDS");
  const int n = v ? atoi(v) : 0;
  return n >= 2 ? n : 60;
}

uint64_t now_us() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

bool write_all(int fd, const void *data, size_t size) {
  const auto *p = static_cast<const uint8_t *>(data);
  while (size) {
    ssize_t n = write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}
bool read_all(int fd, void *data, size_t size) {
  auto *p = static_cast<uint8_t *>(data);
  while (size) {
    ssize_t n = read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The child: the whole console in the gateway namespace. Sends its three ports, waits for the
// go byte, streams, sends the send times of every frame, and serves until the pipe closes.
[[noreturn]] void run_console(const std::string &ns, const vt::Stream &s, int to_parent, int from_parent) {
  vantro_harness::ScopedNetns in(ns);
  if (!in.ok()) _exit(2);
  const consolesim::Config config = sessiontest::console_config(true, "1.0");
  consolesim::Console console(config);
  console_senkusha::Console senkusha;
  console_stream::Console stream;
  console_audio::AudioSource audio;
  vexlin_rpcrypt_t rpcrypt{};
  vexlin_rpcrypt_init_auth(&rpcrypt, VEXLIN_TARGET_GEN5_1, config.nonce.data(), config.morning.data());
  console_stream::Script script;
  script.resolutions = {{static_cast<uint32_t>(s.width), static_cast<uint32_t>(s.height), s.header}};
  if (!audio.init(console_audio::Options())) _exit(3);
  script.audio_header = audio.header();
  if (!console.start() || !senkusha.start(console_senkusha::Options()) || !stream.start(script, rpcrypt)) _exit(4);
  const uint16_t ports[3] = {console.port(), senkusha.port(), stream.port()};
  if (!write_all(to_parent, ports, sizeof ports)) _exit(5);
  char go = 0;
  if (!read_all(from_parent, &go, 1)) _exit(6);

  console_stream::StreamPlan plan;
  plan.aus = s.aus;
  plan.loops = static_cast<unsigned>(seconds() * kFps / kLoopFrames);
  plan.unit_size = 1200;
  plan.fec_ratio = 0.1;
  plan.fec_min = 2;
  plan.frame_interval = std::chrono::microseconds(1000000 / kFps);
  plan.audio = &audio;
  console_stream::PlayReport report;
  const uint64_t began = now_us();
  stream.play(plan, nullptr, &report);
  fprintf(stderr, "console: %zu frames, %zu units in %.1f s\n", report.frames, report.units, (now_us() - began) / 1e6);
  const uint64_t n = report.last_unit_sent_us.size();
  write_all(to_parent, &n, sizeof n);
  write_all(to_parent, report.last_unit_sent_us.data(), n * sizeof(uint64_t));
  while (read(from_parent, &go, 1) > 0) {
  }
  stream.stop();
  senkusha.stop();
  console.stop();
  _exit(0);
}

// Decoder input on the client: the time each frame arrives, by its place in the stream.
struct Arrivals {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, int> index_of;  // access unit bytes
  std::vector<std::pair<int, uint64_t>> frames;  // place in the loop, arrival time
  bool connected = false, quit = false;
  VexlinQuitReason reason = VEXLIN_QUIT_REASON_NONE;

  static bool on_sample(uint8_t *data, size_t size, int32_t, bool, void *user) {
    const uint64_t t = now_us();
    auto *a = static_cast<Arrivals *>(user);
    std::lock_guard<std::mutex> lock(a->mutex);
    auto it = a->index_of.find(std::string(reinterpret_cast<const char *>(data), size));
    if (it == a->index_of.end()) return true;
    a->frames.emplace_back(it->second, t);  // its loop is found from the send times
    return true;
  }
  static void on_event(vexlin_event_t *event, void *user) {
    auto *a = static_cast<Arrivals *>(user);
    std::lock_guard<std::mutex> lock(a->mutex);
    if (event->type == VEXLIN_EVENT_CONNECTED) a->connected = true;
    if (event->type == VEXLIN_EVENT_QUIT) {
      a->quit = true;
      a->reason = event->quit.reason;
    }
    a->changed.notify_all();
  }
};

double cpu_us() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

void BM_Stream1080p60Through_Tunnel(benchmark::State &state) {
  std::string why;
  if (!vantro_harness::HarnessAvailable(&why)) {
    state.SkipWithError(("namespace harness unavailable: " + why).c_str());
    return;
  }
  vtest::Pkey key = vtest::LoadTestSigningKey();
  if (!key) {
    state.SkipWithError("no usable test signing key in this build");
    return;
  }
  vexlin_lib_init();
  vt::lib_init_once();
  vt::EncodeSettings settings;
  settings.width = 1920;
  settings.height = 1080;
  settings.fps = kFps;
  settings.frames = kLoopFrames;
  settings.keyint = kLoopFrames;
  settings.bitrate = 40000000;
  settings.noise = true;
  const vt::Stream s = vt::encode(settings);

  for (auto _ : state) {
    vantro_harness::Gateway gw;
    if (!gw.Up(&why, false)) {
      state.SkipWithError(("harness: " + why).c_str());
      return;
    }
    const std::string console_addr = gw.env("CONSOLE_ADDR");
    int up[2], down[2];
    // Close-on-exec, so that the forwards the harness starts hold no end of them.
    if (pipe2(up, O_CLOEXEC) != 0 || pipe2(down, O_CLOEXEC) != 0) return;
    const pid_t child = fork();
    if (child == 0) {
      close(up[0]);
      close(down[1]);
      run_console(gw.env("GATEWAY_NS"), s, up[1], down[0]);
    }
    close(up[1]);
    close(down[0]);
    uint16_t ports[3] = {};
    bool ok = read_all(up[0], ports, sizeof ports);
    const char *protos[3] = {"TCP", "UDP", "UDP"};
    const int console_ports[3] = {9295, 9297, 9296};
    for (int i = 0; ok && i < 3; i++)
      ok = gw.Spawn("gw", "console-" + std::to_string(console_ports[i]),
                    {"socat", std::string(protos[i]) + "-LISTEN:" + std::to_string(console_ports[i]) +
                                  ",bind=" + console_addr + ",reuseaddr,fork",
                     std::string(protos[i]) + ":127.0.0.1:" + std::to_string(ports[i])});
    usleep(300000);  // the forwards listen

    unsigned long long handle = 0;
    if (ok) {
      vantro_harness::ScopedNetns in(gw.env("CLIENT_NS"));
      const std::string client = tunnelfix::PublicKeyOf(tunnelfix::Ask("{\"command\":\"prepare-key\"}"));
      std::string hex;
      ok = tunnelfix::KeyHex(client, &hex) && !hex.empty() && gw.AddPeer(hex) &&
           tunnelfix::Ask(tunnelfix::SignedConnect(key.get(), gw, client, console_addr)) == "{\"success\":true}";
      handle = VantroLinuxActiveHandle();
    }

    Arrivals arrivals;
    for (size_t n = 0; n < s.aus.size(); n++)
      arrivals.index_of.emplace(std::string(s.aus[n].begin(), s.aus[n].end()), static_cast<int>(n));
    vexlin_log_t log;
    vexlin_log_init(&log, VEXLIN_LOG_ERROR, nullptr, nullptr);
    vexlin_connect_info_t info = sessiontest::connect_info(true, console_addr.c_str(), handle);
    vexlin_connect_video_profile_preset(&info.video_profile, VEXLIN_VIDEO_RESOLUTION_PRESET_1080p,
                                        VEXLIN_VIDEO_FPS_PRESET_60);
    info.video_profile.bitrate = 40000;
    vexlin_session_t session{};
    double cpu = 0;
    std::vector<uint64_t> sent;
    if (ok && handle && vexlin_session_init(&session, &info, &log) == VEXLIN_ERR_SUCCESS) {
      vexlin_session_set_event_cb(&session, &Arrivals::on_event, &arrivals);
      vexlin_session_set_video_sample_cb(&session, &Arrivals::on_sample, &arrivals);
      const char go = 1;
      write_all(down[1], &go, 1);
      const double cpu_before = cpu_us();
      vexlin_session_start(&session);
      uint64_t n = 0;
      if (read_all(up[0], &n, sizeof n) && n < 1000000) {
        sent.resize(n);
        read_all(up[0], sent.data(), n * sizeof(uint64_t));
      }
      {
        std::unique_lock<std::mutex> lock(arrivals.mutex);
        arrivals.changed.wait_for(lock, std::chrono::seconds(20), [&] { return arrivals.quit; });
      }
      vexlin_session_stop(&session);
      vexlin_session_join(&session);
      cpu = cpu_us() - cpu_before;
      vexlin_session_fini(&session);
    } else {
      state.SkipWithError("the tunnel or the session did not come up");
    }
    close(down[1]);
    close(up[0]);
    waitpid(child, nullptr, 0);
    VantroLinuxShutdown();

    std::lock_guard<std::mutex> lock(arrivals.mutex);
    std::vector<double> latency;
    // Each arrival belongs to the latest send of its access unit before it.
    for (const auto &[n, t] : arrivals.frames) {
      uint64_t from = 0;
      for (size_t f = static_cast<size_t>(n); f < sent.size() && sent[f] <= t; f += kLoopFrames) from = sent[f];
      if (from) latency.push_back(static_cast<double>(t - from));
    }
    std::sort(latency.begin(), latency.end());
    auto pct = [&](double p) {
      return latency.empty() ? 0.0 : latency[std::min(latency.size() - 1, static_cast<size_t>(p * latency.size()))];
    };
    state.counters["frames_sent"] = static_cast<double>(sent.size());
    state.counters["frames_at_decoder"] = static_cast<double>(arrivals.frames.size());
    state.counters["cpu_us_per_frame"] = arrivals.frames.empty() ? 0 : cpu / arrivals.frames.size();
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.counters["quit_reason"] = static_cast<double>(arrivals.reason);
  }
}
BENCHMARK(BM_Stream1080p60Through_Tunnel)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
