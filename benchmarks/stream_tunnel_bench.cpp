// One core session through the real tunnel: a 1080p60 H.264 stream (two seconds of a noisy test
// pattern, looped) at 10, 40, 80 and 150 Mbit/s, streamed by the console peer from the gateway
// namespace of the tests' harness behind wireguard-go, received by our client through its own
// userspace tunnel. The console and a packet capture on the client's veth run in child
// processes, so the client's CPU time is the whole of this process's. Reported per rate:
// - `cpu_us_per_frame`: the client's CPU time per frame that reached the decoder input,
//   decoding itself and the benchmark's own sampling of the wake counts left out;
//   `decode_cpu_us_per_frame`: FFmpeg's single-threaded decode of the same access units in the
//   same run; `share_of_decode` the first over the second (goal at most 0.05); `sampling_us_per_frame`
//   what the sampling took.
// - latency, each frame matched to its own send: `p50_us` / `p99_us` from its last source unit
//   leaving the console to the frame reaching the decoder input (goal under 1 ms at p99),
//   split into `console_p99_us` (console to the client's socket: the console, its forward,
//   the gateway and the veth, taken from the capture) and `client_p50_us` / `client_p99_us`
//   (the client's own part: that datagram in the socket to decoder input; goal at 40 Mbit/s
//   at most 150 us at p99).
// - wakes per datagram from the gateway: `takion_wakes_per_datagram` (the stream transport's
//   thread, its decode worker left out), `wg_recv_wakes_per_datagram` (the tunnel's receive thread) and `wakes_per_datagram`
//   (every thread of the client), each the voluntary context switches of /proc/self/task until
//   the console has sent its last frame over the datagrams the capture saw until then; `takion_preempted_per_datagram` the involuntary ones of the
//   stream transport's thread, which a loaded machine raises.
// - `load_start` / `load_end`: the machine's one-minute load average around the row.
// VANTRO_BENCH_WAKES=1 lists every thread's context switches and CPU time on standard error, and
// the client's CPU time until the first frame reached the decoder, while it streamed and after.
// Needs root and namespaces. Run: build with -DVANTRO_BUILD_BENCHMARKS=ON, then
// ./benchmarks/stream_tunnel_bench (VANTRO_BENCH_SECONDS shortens each rate's stream).
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
#include <string_view>
#include <unordered_map>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "fd_io.h"
#include "load_average.h"
#include "thread_wakes.h"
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
#include "rpcrypt.h"
#include "vexlin/session.h"

namespace {

constexpr int kFps = 60, kLoopFrames = 120;
// Units as large as the tunnel's 1420-byte packets carry them whole, about 5% repair units, and
// no frame above 240 source units, so that a frame with its repair units stays within the 256
// units the client's error correction takes, at every rate.
constexpr size_t kUnitSize = 1350;
constexpr unsigned kMaxSourceUnits = 240;
constexpr size_t kWireGuardOverhead = 32;  // header and tag of a transport message
constexpr size_t kIpUdpHeaders = 28;
constexpr uint64_t kTunnelMtu = 1420;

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

// The child: the whole console in the gateway namespace. Sends its three ports, waits for the
// go byte, streams, sends what it sent of every frame, and serves until the pipe closes.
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
  if (!bench::write_all(to_parent, ports, sizeof ports)) _exit(5);
  char go = 0;
  if (!bench::read_all(from_parent, &go, 1)) _exit(6);

  console_stream::StreamPlan plan;
  plan.aus = s.aus;
  plan.key = s.key;
  plan.loops = static_cast<unsigned>(seconds() * kFps / kLoopFrames);
  plan.unit_size = kUnitSize;
  plan.fec_ratio = 0.05;
  plan.fec_min = 2;
  plan.frame_interval = std::chrono::microseconds(1000000 / kFps);
  plan.audio = &audio;
  console_stream::PlayReport report;
  const uint64_t began = now_us();
  const bool played = stream.play(plan, nullptr, &report);
  fprintf(stderr, "console: %s%zu frames, %zu units in %.1f s, %zu key frames on request\n",
          played ? "" : "play failed: ", report.frames, report.units, (now_us() - began) / 1e6, report.idr_answered);
  const uint64_t n = report.frames;
  bench::write_all(to_parent, &n, sizeof n);
  for (size_t f = 0; f < n; f++) {
    const uint64_t rec[3] = {report.last_source_unit_us[f], report.last_source_unit_bytes[f], report.au_of_frame[f]};
    bench::write_all(to_parent, rec, sizeof rec);
  }
  while (read(from_parent, &go, 1) > 0) {
  }
  stream.stop();
  senkusha.stop();
  console.stop();
  _exit(0);
}

// One datagram from the gateway as the client's kernel received it.
struct Captured {
  uint64_t at_us;  // steady clock
  uint64_t udp_payload;
};

// The child: in the client namespace, records every UDP datagram that comes from the gateway's
// endpoint with the kernel's receive time, until the pipe closes; then sends the records.
[[noreturn]] void run_capture(const std::string &ns, const std::string &endpoint, int to_parent, int from_parent) {
  vantro_harness::ScopedNetns in(ns);
  if (!in.ok()) _exit(2);
  const size_t colon = endpoint.rfind(':');
  in_addr from{};
  if (colon == std::string::npos || inet_pton(AF_INET, endpoint.substr(0, colon).c_str(), &from) != 1) _exit(3);
  const uint16_t from_port = static_cast<uint16_t>(atoi(endpoint.c_str() + colon + 1));
  const int fd = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
  if (fd < 0) _exit(4);
  const int one = 1, big = 64 << 20;
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  // Kernel stamps are wall-clock; the steady clock is what the console and the client use.
  timespec wall{}, mono{};
  clock_gettime(CLOCK_REALTIME, &wall);
  clock_gettime(CLOCK_MONOTONIC, &mono);
  const int64_t offset_ns = (static_cast<int64_t>(mono.tv_sec) - wall.tv_sec) * 1000000000 + (mono.tv_nsec - wall.tv_nsec);
  const char ready = 1;
  bench::write_all(to_parent, &ready, 1);
  std::vector<Captured> got;
  got.reserve(1 << 20);
  uint8_t buf[2048];
  char control[256];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {from_parent, POLLIN, 0}};
    if (poll(fds, 2, 1000) < 0) break;
    if (fds[1].revents) break;
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_ll where{};
    iovec iov{buf, sizeof buf};
    msghdr m{};
    m.msg_name = &where;
    m.msg_namelen = sizeof where;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &m, 0);
    if (n < static_cast<ssize_t>(sizeof(iphdr) + sizeof(udphdr)) || where.sll_pkttype == PACKET_OUTGOING) continue;
    iphdr ip;
    memcpy(&ip, buf, sizeof ip);
    if (ip.protocol != IPPROTO_UDP || ip.saddr != from.s_addr) continue;
    udphdr udp;
    memcpy(&udp, buf + ip.ihl * 4, sizeof udp);
    if (ntohs(udp.source) != from_port) continue;
    for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_TIMESTAMPNS) continue;
      timespec ts;
      memcpy(&ts, CMSG_DATA(c), sizeof ts);
      const int64_t at_ns = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec + offset_ns;
      got.push_back({static_cast<uint64_t>(at_ns / 1000), static_cast<uint64_t>(ntohs(udp.len) - sizeof udp)});
    }
  }
  const uint64_t n = got.size();
  bench::write_all(to_parent, &n, sizeof n);
  bench::write_all(to_parent, got.data(), n * sizeof(Captured));
  _exit(0);
}

// What the console sent of one frame.
struct SentFrame {
  uint64_t last_source_us;  // 0: that unit was not sent
  uint64_t last_source_bytes;
  uint64_t au;
};

// FFmpeg's single-threaded software decode of the access units: CPU time per frame.
double decode_cpu_us_per_frame(const vt::Stream &s) {
  const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext *ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  if (avcodec_open2(ctx, codec, nullptr) < 0) return 0;
  AVPacket *pkt = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  std::vector<uint8_t> buf;
  timespec a{}, b{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
  size_t frames = 0;
  for (size_t n = 0; n < s.aus.size(); n++) {
    buf.clear();
    if (n == 0) buf = s.header;
    buf.insert(buf.end(), s.aus[n].begin(), s.aus[n].end());
    buf.resize(buf.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    pkt->data = buf.data();
    pkt->size = static_cast<int>(buf.size() - AV_INPUT_BUFFER_PADDING_SIZE);
    if (avcodec_send_packet(ctx, pkt) == 0)
      while (avcodec_receive_frame(ctx, frame) == 0) frames++;
  }
  avcodec_send_packet(ctx, nullptr);
  while (avcodec_receive_frame(ctx, frame) == 0) frames++;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  const double us = (b.tv_sec - a.tv_sec) * 1e6 + (b.tv_nsec - a.tv_nsec) / 1e3;
  return frames ? us / static_cast<double>(frames) : 0;
}

double cpu_us() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

// Decoder input on the client: the time each frame arrives, by its place in the stream.
struct Arrivals {
  std::mutex mutex;
  std::condition_variable changed;
  std::unordered_map<uint64_t, int> index_of;  // by key_of the access unit

  // An access unit told apart by a hash of its size and its first and last bytes, made without
  // the heap: cheap enough that the lookup on the client's thread adds next to nothing to the
  // client's CPU time.
  static uint64_t key_of(const uint8_t *data, size_t size) {
    constexpr size_t kEnds = 48;
    char key[sizeof(uint64_t) + 2 * kEnds];
    const uint64_t n = size;
    std::memcpy(key, &n, sizeof n);
    size_t len = sizeof n;
    if (size <= 2 * kEnds) {
      std::memcpy(key + len, data, size);
      len += size;
    } else {
      std::memcpy(key + len, data, kEnds);
      std::memcpy(key + len + kEnds, data + size - kEnds, kEnds);
      len += 2 * kEnds;
    }
    return std::hash<std::string_view>{}(std::string_view(key, len));
  }
  std::vector<std::pair<int, uint64_t>> frames;  // place in the loop, arrival time
  bool connected = false, quit = false;
  // The decode worker, which hands frames to the decoder: it bears the name of the thread that
  // started it (the tunnel's receive thread when the datagrams are handled there, else the
  // stream transport's), so its wakes are told apart by its id.
  std::atomic<long> decode_tid{-1};
  std::atomic<double> first_cpu_us{0};
  VexlinQuitReason reason = VEXLIN_QUIT_REASON_NONE;

  static bool on_sample(uint8_t *data, size_t size, int32_t, bool, void *user) {
    const uint64_t t = now_us();
    auto *a = static_cast<Arrivals *>(user);
    a->decode_tid.store(gettid(), std::memory_order_relaxed);
    if (a->first_cpu_us.load(std::memory_order_relaxed) == 0) a->first_cpu_us.store(cpu_us());
    std::lock_guard<std::mutex> lock(a->mutex);
    auto it = a->index_of.find(key_of(data, size));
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

// The p-th quantile of sorted values (0 when there are none).
double quantile(const std::vector<double> &sorted, double p) {
  return sorted.empty() ? 0.0 : sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()))];
}

// The size of a datagram's WireGuard message from the gateway: header, the inner packet padded
// to 16 bytes but not past the tunnel's MTU, tag.
uint64_t wireguard_size(uint64_t datagram) {
  const uint64_t inner = kIpUdpHeaders + datagram;
  return kWireGuardOverhead + std::min<uint64_t>((inner + 15) / 16 * 16, std::max<uint64_t>(inner, kTunnelMtu));
}

// Each frame that reached the decoder matched to its own send: of the frames sent with its access
// unit, the one whose last source unit went out nearest to its arrival.
struct Latencies {
  std::vector<double> total, console, client;
  size_t early = 0;  // complete before their last source unit left (rebuilt from repair units)
};
Latencies match(const std::vector<std::pair<int, uint64_t>> &arrivals, const std::vector<SentFrame> &sent,
                const std::vector<Captured> &captured) {
  std::map<uint64_t, std::vector<size_t>> frames_of;
  for (size_t f = 0; f < sent.size(); f++)
    if (sent[f].last_source_us) frames_of[sent[f].au].push_back(f);
  Latencies out;
  for (const auto &[au, t] : arrivals) {
    auto it = frames_of.find(static_cast<uint64_t>(au));
    if (it == frames_of.end()) continue;
    const SentFrame *best = nullptr;
    uint64_t best_gap = UINT64_MAX;
    for (size_t f : it->second) {
      const uint64_t s = sent[f].last_source_us;
      const uint64_t gap = t > s ? t - s : s - t;
      if (gap < best_gap) best_gap = gap, best = &sent[f];
    }
    if (t < best->last_source_us) {
      out.early++;
      continue;
    }
    out.total.push_back(static_cast<double>(t - best->last_source_us));
    // That unit at the client's socket: the first datagram of its size from the gateway after it left.
    const uint64_t size = wireguard_size(best->last_source_bytes);
    auto c = std::lower_bound(captured.begin(), captured.end(), best->last_source_us,
                              [](const Captured &x, uint64_t v) { return x.at_us < v; });
    for (; c != captured.end() && c->at_us <= t; ++c) {
      if (c->udp_payload != size) continue;
      out.console.push_back(static_cast<double>(c->at_us - best->last_source_us));
      out.client.push_back(static_cast<double>(t - c->at_us));
      break;
    }
  }
  std::sort(out.total.begin(), out.total.end());
  std::sort(out.console.begin(), out.console.end());
  std::sort(out.client.begin(), out.client.end());
  return out;
}

// Arg: the stream's bitrate in Mbit/s.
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
  const int mbit = static_cast<int>(state.range(0));
  vexlin_lib_init();
  vt::lib_init_once();
  vt::EncodeSettings settings;
  settings.width = 1920;
  settings.height = 1080;
  settings.fps = kFps;
  settings.frames = kLoopFrames;
  settings.keyint = kLoopFrames;
  settings.bitrate = static_cast<int64_t>(mbit) * 1000000;
  settings.noise = true;
  settings.max_frame_bytes =
      std::min<int64_t>(settings.bitrate / kFps / 8 * 2, static_cast<int64_t>(kMaxSourceUnits * (kUnitSize - 2)));
  const vt::Stream s = vt::encode(settings);
  const double decode_us = decode_cpu_us_per_frame(s);

  for (auto _ : state) {
    // The machine's one-minute load at the start and end of the row: figures taken on a busy
    // machine move (more datagrams per wake, longer run-queue waits), so each row says its load.
    state.counters["load_start"] = bench::load_average();
    vantro_harness::Gateway gw;
    if (!gw.Up(&why, false)) {
      state.SkipWithError(("harness: " + why).c_str());
      return;
    }
    const std::string console_addr = gw.env("CONSOLE_ADDR");
    int up[2], down[2], cap_up[2], cap_down[2];
    // Close-on-exec, so that the forwards the harness starts hold no end of them.
    if (pipe2(up, O_CLOEXEC) != 0 || pipe2(down, O_CLOEXEC) != 0 || pipe2(cap_up, O_CLOEXEC) != 0 ||
        pipe2(cap_down, O_CLOEXEC) != 0)
      return;
    const pid_t child = fork();
    // Each child keeps only its own two ends, so that each sees its pipe close.
    if (child == 0) {
      for (int fd : {up[0], down[1], cap_up[0], cap_up[1], cap_down[0], cap_down[1]}) close(fd);
      run_console(gw.env("GATEWAY_NS"), s, up[1], down[0]);
    }
    const pid_t capture = fork();
    if (capture == 0) {
      for (int fd : {up[0], up[1], down[0], down[1], cap_up[0], cap_down[1]}) close(fd);
      run_capture(gw.env("CLIENT_NS"), gw.env("GATEWAY_ENDPOINT"), cap_up[1], cap_down[0]);
    }
    close(up[1]);
    close(down[0]);
    close(cap_up[1]);
    close(cap_down[0]);
    uint16_t ports[3] = {};
    char capture_ready = 0;
    bool ok = bench::read_all(up[0], ports, sizeof ports) && bench::read_all(cap_up[0], &capture_ready, 1);
    const char *protos[3] = {"TCP", "UDP", "UDP"};
    const int console_ports[3] = {9295, 9297, 9296};
    // Large socket buffers in the datagram forwards, so that a key frame's burst is not dropped
    // in the gateway: the console's side forced past the system's limit (SO_RCVBUFFORCE,
    // SO_SNDBUFFORCE; socat takes those on its connecting side only), the client's side as far
    // as the limit goes.
    const std::string listen_buffers = ",rcvbuf=8388608,sndbuf=8388608";
    const std::string console_buffers = ",setsockopt-int=1:33:8388608,setsockopt-int=1:32:8388608";
    for (int i = 0; ok && i < 3; i++) {
      const std::string proto = protos[i];
      const bool udp = proto == "UDP";
      std::string listen = proto;
      listen += "-LISTEN:" + std::to_string(console_ports[i]) + ",bind=" + console_addr + ",reuseaddr,fork";
      if (udp) listen += listen_buffers;
      std::string to = proto;
      to += ":127.0.0.1:" + std::to_string(ports[i]);
      if (udp) to += console_buffers;
      ok = gw.Spawn("gw", "console-" + std::to_string(console_ports[i]), {"socat", listen, to});
    }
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
      arrivals.index_of.emplace(Arrivals::key_of(s.aus[n].data(), s.aus[n].size()), static_cast<int>(n));
    vexlin_log_t log;
    vexlin_log_init(&log, VEXLIN_LOG_ERROR, nullptr, nullptr);
    vexlin_connect_info_t info = sessiontest::connect_info(true, console_addr.c_str(), handle);
    vexlin_connect_video_profile_preset(&info.video_profile, VEXLIN_VIDEO_RESOLUTION_PRESET_1080p,
                                        VEXLIN_VIDEO_FPS_PRESET_60);
    info.video_profile.bitrate = static_cast<unsigned>(mbit) * 1000;
    vexlin_session_t *session = nullptr;
    double cpu = 0, sampling = 0;
    std::vector<SentFrame> sent;
    std::vector<Captured> captured;
    bench::ThreadWakes::Count takion_wakes, wg_recv_wakes, all_wakes;
    uint64_t wakes_until_us = 0;
    if (ok && handle && (session = vexlin_session_new(&info, &log, nullptr)) != nullptr) {
      vexlin_session_set_event_cb(session, &Arrivals::on_event, &arrivals);
      vexlin_session_set_video_sample_cb(session, &Arrivals::on_sample, &arrivals);
      const char go = 1;
      bench::write_all(down[1], &go, 1);
      const double cpu_before = cpu_us();
      const bool list = getenv("VANTRO_BENCH_WAKES") != nullptr;
      bench::ThreadWakes wakes(list);
      vexlin_session_start(session);
      uint64_t n = 0;
      if (bench::read_all(up[0], &n, sizeof n) && n < 1000000) {
        sent.resize(n);
        bench::read_all(up[0], sent.data(), n * sizeof(SentFrame));
      }
      // The stream has been sent: what follows is the session's idle end.
      wakes.Snapshot();
      const double cpu_sent = cpu_us();
      wakes_until_us = now_us();
      takion_wakes = wakes.Of("Vexlin Takion", arrivals.decode_tid.load());
      wg_recv_wakes = wakes.Of("wg-recv", arrivals.decode_tid.load());
      all_wakes = wakes.Of("");
      {
        std::unique_lock<std::mutex> lock(arrivals.mutex);
        arrivals.changed.wait_for(lock, std::chrono::seconds(20), [&] { return arrivals.quit; });
      }
      vexlin_session_stop(session);
      vexlin_session_join(session);
      wakes.Stop();
      // The wake counts' own sampling is the benchmark's, not the client's.
      sampling = wakes.SamplingCpuUs();
      cpu = cpu_us() - cpu_before - sampling;
      if (list) {
        wakes.Print(stderr);
        // Without a frame at the decoder the whole stream counts as before the first.
        const double first = arrivals.first_cpu_us.load() > 0 ? arrivals.first_cpu_us.load() : cpu_sent;
        fprintf(stderr, "cpu: to first frame %.1f ms, stream %.1f ms, end %.1f ms, sampling %.1f ms\n",
                (first - cpu_before) / 1e3, (cpu_sent - first) / 1e3, (cpu_us() - cpu_sent) / 1e3, sampling / 1e3);
      }
      vexlin_session_free(session);
    } else {
      state.SkipWithError("the tunnel or the session did not come up");
    }
    close(cap_down[1]);
    uint64_t n_captured = 0;
    if (bench::read_all(cap_up[0], &n_captured, sizeof n_captured) && n_captured < (64u << 20)) {
      captured.resize(n_captured);
      bench::read_all(cap_up[0], captured.data(), n_captured * sizeof(Captured));
    }
    close(cap_up[0]);
    close(down[1]);
    close(up[0]);
    waitpid(child, nullptr, 0);
    waitpid(capture, nullptr, 0);
    VantroLinuxShutdown();

    std::lock_guard<std::mutex> lock(arrivals.mutex);
    const Latencies l = match(arrivals.frames, sent, captured);
    const double per_frame = arrivals.frames.empty() ? 0 : cpu / static_cast<double>(arrivals.frames.size());
    state.counters["frames_sent"] = static_cast<double>(sent.size());
    state.counters["frames_at_decoder"] = static_cast<double>(arrivals.frames.size());
    state.counters["cpu_us_per_frame"] = per_frame;
    state.counters["decode_cpu_us_per_frame"] = decode_us;
    state.counters["sampling_us_per_frame"] =
        arrivals.frames.empty() ? 0 : sampling / static_cast<double>(arrivals.frames.size());
    state.counters["share_of_decode"] = decode_us > 0 ? per_frame / decode_us : 0;
    state.counters["p50_us"] = quantile(l.total, 0.50);
    state.counters["p99_us"] = quantile(l.total, 0.99);
    state.counters["console_p99_us"] = quantile(l.console, 0.99);
    state.counters["client_p50_us"] = quantile(l.client, 0.50);
    state.counters["client_p99_us"] = quantile(l.client, 0.99);
    state.counters["client_matched"] = static_cast<double>(l.client.size());
    state.counters["early_frames"] = static_cast<double>(l.early);
    const double datagrams = static_cast<double>(
        std::count_if(captured.begin(), captured.end(), [&](const Captured &c) { return c.at_us <= wakes_until_us; }));
    const auto per_datagram = [&](uint64_t n) { return datagrams > 0 ? static_cast<double>(n) / datagrams : 0; };
    state.counters["datagrams"] = datagrams;
    state.counters["takion_wakes_per_datagram"] = per_datagram(takion_wakes.voluntary);
    state.counters["takion_preempted_per_datagram"] = per_datagram(takion_wakes.involuntary);
    state.counters["wg_recv_wakes_per_datagram"] = per_datagram(wg_recv_wakes.voluntary);
    state.counters["wakes_per_datagram"] = per_datagram(all_wakes.voluntary);
    state.counters["quit_reason"] = static_cast<double>(arrivals.reason);
    state.counters["load_end"] = bench::load_average();
  }
}
BENCHMARK(BM_Stream1080p60Through_Tunnel)
    ->Arg(10)
    ->Arg(40)
    ->Arg(80)
    ->Arg(150)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
