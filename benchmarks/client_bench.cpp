// The whole client on one stream: 30 seconds of a 1080p60 H.264 stream at 40 Mbit/s (two
// seconds of a noisy test pattern, looped, with Opus audio) from the console peers in the
// gateway namespace of the tests' harness behind wireguard-go, received through the client's
// own userspace tunnel by the backend's stream session, decoded in software and presented by
// the main window (libplacebo on Vulkan, lavapipe under Xvfb). The console runs in a child
// process, so every CPU second counted here is the client's. Needs root and namespaces.
//
// Reported per displayed frame (a present that showed a new frame):
//   receive_us  the core's threads ("Vexlin ...") less the decode share;
//   decode_us   the same access units decoded once more here, on one thread, per frame, times
//               the frames the session decoded (the core decodes on its transport thread);
//   render_us   the window's render thread;
//   gui_us      the GUI thread and every other thread (frame hand-off, audio, Qt);
// and the time from a frame's last packet leaving the console to the first present after the
// frame reached the window, p50 and p99 (a frame's place in the stream is counted from the
// losses the hand-off reports). Run by hand:
//   build with -DVANTRO_BUILD_BENCHMARKS=ON, then
//   VK_DRIVER_FILES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json xvfb-run -s "-screen 0 1920x1080x24"
//   ./benchmarks/client_bench (VANTRO_BENCH_SECONDS=N shortens it; whole loops of two seconds). Its
// numbers mean something only in a build without sanitizers.
#include "fd_io.h"
#include "qmlbackend.h"
#include "qmlmainwindow.h"
#include "settings.h"
#include "streamsession.h"
#include "streamsessionconnectinfo.h"

#pragma push_macro("slots")
#undef slots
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
#include "vexlin/ffmpegdecoder.h"
#include "rpcrypt.h"
#include "vexlin/session.h"
#pragma pop_macro("slots")

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QThread>
#include <SDL.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

// The backend's friend for its test seams: here only the decoders it offers.
class QmlBackendTestAccess {
 public:
  static QmlBackend::Seams &seams(QmlBackend &b) { return b.seams; }
};

namespace {

constexpr int kFps = 60, kLoopFrames = 120;

int seconds() {
  const char *v = getenv("VANTRO_BENCH_SECONDS");
  const int n = v ? atoi(v) : 0;
  return n >= 4 ? n : 30;
}

// The child: the console on `address` in the namespace `ns` (the fixed ports 9295, 9296 and
// 9297), streaming once the client has connected; then the send time of every frame's last
// packet to the parent.
[[noreturn]] void run_console(const std::string &ns, const std::string &address, const vt::Stream &s, int to_parent) {
  vantro_harness::ScopedNetns in(ns);
  if (!in.ok()) _exit(2);
  consolesim::Config config = sessiontest::console_config(true, "1.0");
  config.address = address;
  consolesim::Console console(config);
  console_senkusha::Console senkusha;
  console_senkusha::Options test;
  test.address = address;
  test.port = 9297;
  console_stream::Console stream;
  console_audio::AudioSource audio;
  vexlin_rpcrypt_t rpcrypt{};
  vexlin_rpcrypt_init_auth(&rpcrypt, VEXLIN_TARGET_GEN5_1, config.nonce.data(), config.morning.data());
  console_stream::Script script;
  script.takion.address = address;
  script.takion.port = 9296;
  script.resolutions = {{static_cast<uint32_t>(s.width), static_cast<uint32_t>(s.height), s.header}};
  if (!audio.init(console_audio::Options())) _exit(3);
  script.audio_header = audio.header();
  const bool up = console.start(9295) && senkusha.start(test) && stream.start(script, rpcrypt);
  const char ready = up ? 1 : 0;
  bench::write_all(to_parent, &ready, 1);
  if (!up) _exit(4);
  console_stream::StreamPlan plan;
  plan.aus = s.aus;
  plan.key = s.key;  // an IDR request is answered with the next key frame
  plan.loops = static_cast<unsigned>(seconds() * kFps / kLoopFrames);
  plan.unit_size = 1200;
  plan.fec_ratio = 0.1;
  plan.fec_min = 2;
  plan.frame_interval = std::chrono::microseconds(1000000 / kFps);
  plan.audio = &audio;
  console_stream::PlayReport report;
  stream.play(plan, nullptr, &report);
  if (stream.streaming()) stream.send_disconnect("Server shutting down");
  const uint64_t n = report.last_unit_sent_us.size();
  bench::write_all(to_parent, &n, sizeof n);
  bench::write_all(to_parent, report.last_unit_sent_us.data(), n * sizeof(uint64_t));
  usleep(500000);
  stream.stop();
  senkusha.stop();
  console.stop();
  _exit(0);
}

// CPU time of each thread of this process by its name, in microseconds.
std::map<int, std::pair<std::string, double>> thread_cpu() {
  std::map<int, std::pair<std::string, double>> out;
  const double tick = 1e6 / double(sysconf(_SC_CLK_TCK));
  for (const QString &tid : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    std::ifstream stat(("/proc/self/task/" + tid + "/stat").toStdString());
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; i++) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    out[tid.toInt()] = {text.substr(open + 1, close - open - 1), (utime + stime) * tick};
  }
  return out;
}

double thread_cpu_now_us() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

// The software decode of the stream's access units on this thread, CPU microseconds per frame.
double decode_us_per_frame(const vt::Stream &s) {
  vt::LogCapture logs;
  vexlin_ffmpeg_decoder_t decoder{};
  if (vexlin_ffmpeg_decoder_init(&decoder, &logs.log, VEXLIN_CODEC_H264, kFps, nullptr, nullptr, nullptr, nullptr) != 0)
    return 0;
  int frames = 0;
  const double start = thread_cpu_now_us();
  for (size_t i = 0; i < s.aus.size(); i++) {
    std::vector<uint8_t> au = i == 0 ? s.header : std::vector<uint8_t>{};
    au.insert(au.end(), s.aus[i].begin(), s.aus[i].end());
    au.resize(au.size() + 64, 0);
    vexlin_ffmpeg_decoder_video_sample_cb(au.data(), au.size() - 64, 0, false, &decoder);
    vexlin_ffmpeg_frame_t frame = vexlin_ffmpeg_decoder_pull_frame(&decoder, nullptr);
    if (frame.frame) {
      frames++;
      av_frame_free(&frame.frame);
    }
  }
  const double spent = thread_cpu_now_us() - start;
  vexlin_ffmpeg_decoder_fini(&decoder);
  return frames ? spent / frames : 0;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

void pump(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(1);
  }
}

}  // namespace

int main(int argc, char **argv) {
  vexlin_lib_init();
  vt::lib_init_once();
  vt::EncodeSettings encode;
  encode.width = 1920;
  encode.height = 1080;
  encode.fps = kFps;
  encode.frames = kLoopFrames;
  encode.keyint = kLoopFrames;
  encode.bitrate = 40000000;
  encode.noise = true;
  const vt::Stream s = vt::encode(encode);
  if (s.aus.empty()) {
    std::fprintf(stderr, "encoding the stream failed\n");
    return 1;
  }
  std::string why;
  vtest::Pkey key = vtest::LoadTestSigningKey();
  if (!vantro_harness::HarnessAvailable(&why) || !key) {
    std::fprintf(stderr, "needs the namespace harness and the build's test signing key: %s\n", why.c_str());
    return 1;
  }
  vantro_harness::Gateway gw;
  if (!gw.Up(&why, false)) {
    std::fprintf(stderr, "harness: %s\n", why.c_str());
    return 1;
  }
  const std::string address = gw.env("CONSOLE_ADDR");

  // The console is forked before any thread of the client exists.
  int up[2];
  if (pipe2(up, O_CLOEXEC) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) {
    close(up[0]);
    run_console(gw.env("GATEWAY_NS"), address, s, up[1]);
  }
  close(up[1]);
  char ready = 0;
  if (!bench::read_all(up[0], &ready, 1) || !ready) {
    std::fprintf(stderr, "the console did not come up on %s\n", address.c_str());
    return 1;
  }

  setenv("SDL_AUDIODRIVER", "dummy", 0);
  SDL_InitSubSystem(SDL_INIT_AUDIO);
  QCoreApplication::setOrganizationName(QStringLiteral("Marlesk Games"));
  QCoreApplication::setApplicationName(QStringLiteral("Vantro bench"));
  QGuiApplication app(argc, argv);
  QTemporaryDir dir;

  const double decode_per_frame = decode_us_per_frame(s);
  {
    vantro_harness::ScopedNetns in(gw.env("CLIENT_NS"));
    const std::string failed = in.ok() ? tunnelfix::ConnectClient(key.get(), gw, address) : "no client namespace";
    if (!failed.empty()) {
      std::fprintf(stderr, "the tunnel did not come up: %s\n", failed.c_str());
      return 1;
    }
  }

  // Presents and the frames handed to the window: each frame's place in the stream and the
  // time it reached the window; a present shows every frame that reached it before the pass.
  std::mutex lock;
  int64_t place = -1;
  std::vector<std::pair<int64_t, int64_t>> waiting;  // place, arrival
  std::vector<std::pair<int64_t, int64_t>> shown;    // place, present
  int presents = 0;
  QmlMainWindow::Seams seams;
  seams.rendered = [&](int64_t elapsed, bool presented) {
    if (!presented) return;
    const int64_t now = vexlin_time_now_monotonic_us();
    std::lock_guard<std::mutex> guard(lock);
    bool fresh = false;
    for (auto it = waiting.begin(); it != waiting.end();) {
      if (it->second > now - elapsed) {
        ++it;
        continue;
      }
      shown.emplace_back(it->first, now);
      it = waiting.erase(it);
      fresh = true;
    }
    if (fresh) presents++;
  };
  QmlMainWindow::setSeams(seams);

  Settings settings;
  auto window = std::make_unique<QmlMainWindow>(&settings, false);
  window->setGeometry(0, 0, 1920, 1080);
  window->QWindow::show();
  pump(500);
  QmlBackend *backend = window->getBackend();
  QmlBackend::WindowHooks hooks;
  hooks.renderBackend = [&] { return window->runtimeRendererBackend(); };
  hooks.presentFrame = [&](vexlin_ffmpeg_frame_t frame, int lost) {
    {
      std::lock_guard<std::mutex> guard(lock);
      place += 1 + lost;
      waiting.emplace_back(place, vexlin_time_now_monotonic_us());
    }
    window->presentFrame(frame, lost);
  };
  backend->setWindowHooks(hooks);
  QmlBackendTestAccess::seams(*backend).available_decoders = [] { return QStringList{"none"}; };

  StreamSessionConnectInfo info;
  info.settings = &settings;
  info.target = VEXLIN_TARGET_GEN5_1;
  info.host = QString::fromStdString(address);
  info.regist_key = QByteArray("bdfa5669", 8) + QByteArray(8, '\0');
  info.morning = QByteArray(16, '\0');
  for (int i = 0; i < 16; ++i) info.morning[i] = static_cast<char>(0x30 + i);
  info.video_profile = {1920, 1080, kFps, 40000, VEXLIN_CODEC_H264};
  info.product_session = true;
  info.log_level_mask = VEXLIN_LOG_ERROR | VEXLIN_LOG_WARNING;
  info.log_file = dir.filePath("session.log");
  QObject::connect(backend, &QmlBackend::error, [](const QString &title, const QString &text) {
    std::fprintf(stderr, "%s: %s\n", qUtf8Printable(title), qUtf8Printable(text));
  });
  backend->createSession(info);
  StreamSession *session = backend->qmlSession();
  if (!session) {
    std::fprintf(stderr, "the session was not created\n");
    return 1;
  }

  // Every frame the decoder gives out.
  std::atomic<uint64_t> decoded_frames{0};
  QObject::connect(session, &StreamSession::FfmpegFrameAvailable, session, [&] { decoded_frames++; },
                   Qt::DirectConnection);

  // Two seconds of warming up, then the measured stretch, until the console's stream ends.
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < 30000 && !session->GetConnected()) pump(20);
  pump(2000);
  const auto cpu_before = thread_cpu();
  const uint64_t decoded_before = decoded_frames.load();
  size_t shown_before, presents_before;
  {
    std::lock_guard<std::mutex> guard(lock);
    shown_before = shown.size();
    presents_before = size_t(presents);
  }
  const int measured_ms = (seconds() - 4) * 1000;
  pump(measured_ms);
  const auto cpu_after = thread_cpu();
  size_t displayed;
  {
    std::lock_guard<std::mutex> guard(lock);
    displayed = size_t(presents) - presents_before;
  }
  const double decoded = double(decoded_frames.load() - decoded_before);

  uint64_t n = 0;
  std::vector<uint64_t> sent;
  if (bench::read_all(up[0], &n, sizeof n) && n < 1000000) {
    sent.resize(n);
    bench::read_all(up[0], sent.data(), n * sizeof(uint64_t));
  }
  pump(1000);
  close(up[0]);
  waitpid(child, nullptr, 0);

  double core = 0, render = 0, other = 0;
  for (const auto &[tid, after] : cpu_after) {
    const auto before = cpu_before.find(tid);
    const double spent = after.second - (before == cpu_before.end() ? 0 : before->second.second);
    if (after.first.rfind("Vexlin", 0) == 0)
      core += spent;
    else if (after.first == "render")
      render += spent;
    else
      other += spent;
  }
  const double decode = decode_per_frame * decoded;
  std::vector<double> latency;
  {
    std::lock_guard<std::mutex> guard(lock);
    for (size_t i = shown_before; i < shown.size(); i++) {
      const auto [at, when] = shown[i];
      if (at >= 0 && size_t(at) < sent.size() && uint64_t(when) > sent[size_t(at)])
        latency.push_back(double(uint64_t(when) - sent[size_t(at)]) / 1000.0);
    }
  }
  const double per = displayed ? 1.0 / double(displayed) : 0;
  std::printf("frames sent %zu; in %d s decoded %.0f, displayed %zu (%.1f fps)\n", sent.size(), measured_ms / 1000, decoded,
              displayed, double(displayed) * 1000.0 / measured_ms);
  std::printf("CPU per displayed frame: receive %.0f us, decode %.0f us, render %.0f us, gui and other %.0f us\n",
              std::max(0.0, core - decode) * per, decode * per, render * per, other * per);
  std::printf("last packet to present: p50 %.2f ms, p99 %.2f ms (%zu frames)\n", percentile(latency, 0.5),
              percentile(latency, 0.99), latency.size());
  window.reset();  // the backend and its session go with it, before the tunnel
  VantroLinuxShutdown();
  return 0;
}
