// The console behind vantro-console: see console_session.h.
#include "console_session.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "console_audio.h"
#include "console_senkusha.h"
#include "console_stream.h"
#include "netio.h"
#include "vexlin/regist.h"
#include "rpcrypt.h"
#include "vexlin/session.h"
#include "streamconnection.h"

namespace vantro_console {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kSessionTestPort = 9297;
constexpr int kIdrRequestType = 25;        // the client's IDR request on the stream connection
constexpr uint8_t kFeedbackState = 6;      // sticks and motion
constexpr auto kNoControlLimit = std::chrono::seconds(20);  // a session request never followed up
// A client that sends nothing on the stream for as long as the client itself waits for a
// silent console is gone (its tunnel went down before it could close the control channel).
constexpr auto kClientSilenceLimit = std::chrono::seconds(10);
// The client sends a heartbeat every second: with the next session request waiting, a running
// client silent for this long is taken as gone at once.
constexpr auto kClientGoneWhenAsked = std::chrono::seconds(2);
// A session whose stream never begins (its client went away during the connection test).
constexpr auto kNoStreamLimit = std::chrono::seconds(30);
constexpr int kBodyTimeoutMs = 5000;
constexpr size_t kMaxBody = 4096;

bool hex_bytes(const std::string &hex, uint8_t *out, size_t size) {
  if (hex.size() != 2 * size) return false;
  for (size_t i = 0; i < size; i++) {
    char *end = nullptr;
    const std::string pair = hex.substr(2 * i, 2);
    out[i] = static_cast<uint8_t>(strtoul(pair.c_str(), &end, 16));
    if (*end) return false;
  }
  return true;
}

// Reads `want` body bytes left on a non-blocking socket; false on timeout or close.
bool read_body(int fd, size_t want, std::vector<uint8_t> *body, const std::atomic<bool> &stop) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kBodyTimeoutMs);
  while (body->size() < want) {
    if (stop.load() || Clock::now() > deadline) return false;
    const int ready = consolesim::io::wait_fd(fd, POLLIN, consolesim::io::kSliceMs);
    if (ready < 0) return false;
    if (ready == 0) continue;
    uint8_t buf[1024];
    const size_t room = want - body->size() < sizeof buf ? want - body->size() : sizeof buf;
    const ssize_t n = recv(fd, buf, room, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n > 0) body->insert(body->end(), buf, buf + n);
  }
  return true;
}

const char *codec_name(VexlinCodec codec) { return codec == VEXLIN_CODEC_H264 ? "H.264" : "H.265"; }

int16_t be16(const console_stream::Bytes &b, size_t at) {
  return static_cast<int16_t>((b[at] << 8) | b[at + 1]);
}

}  // namespace

Console::Console(Options options, std::vector<Picture> pictures)
    : options_(std::move(options)), pictures_(std::move(pictures)) {
  regist_.target = options_.gen5 ? VEXLIN_TARGET_GEN5_1 : VEXLIN_TARGET_GEN4_10;
  regist_.pin = options_.pin;
  regist_.host = options_.address;
  regist_.serve_requests = false;
  sim_config_.gen5 = options_.gen5;
  sim_config_.version = options_.gen5 ? "1.0" : "10.0";
  sim_config_.address = options_.address;
  for (size_t i = 0; i < sim_config_.nonce.size(); i++) sim_config_.nonce[i] = static_cast<uint8_t>(0xa0 + i);
  // The session's key material is the "RP-Key" the registration hands out.
  for (const auto &line : registconsole::default_body(regist_.target))
    if (line.first == "RP-Key") hex_bytes(line.second, sim_config_.morning.data(), sim_config_.morning.size());
}

Console::~Console() { stop(); }

void Console::log(const char *format, ...) {
  std::lock_guard<std::mutex> lock(log_mutex_);
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  putchar('\n');
  fflush(stdout);
}

bool Console::start(std::string *error) {
  sim_ = std::make_unique<consolesim::Console>(sim_config_);
  sim_->set_other_handler([this](int fd, const consolesim::Request &request) { serve_registration(fd, request); });
  if (!sim_->start(VEXLIN_SESSION_PORT)) {
    *error = "cannot listen on " + options_.address + " TCP 9295 (in use, or not an address of this machine?)";
    return false;
  }
  if (!search_.start(regist_)) {
    *error = "cannot listen on " + options_.address + " UDP 9295";
    sim_->stop();
    return false;
  }
  stop_ = false;
  worker_ = std::thread([this] { run(); });
  pthread_setname_np(worker_.native_handle(), "console");
  return true;
}

void Console::stop() {
  stop_ = true;
  if (worker_.joinable()) worker_.join();
  search_.stop();
  if (sim_) sim_->stop();
}

void Console::poll(int timeout_ms) {
  const size_t seen = sim_->session_requests().size();
  sim_->wait_for_session_requests(seen + 1, timeout_ms);
  const auto ctrl = sim_->ctrl_requests();
  for (; ctrl_printed_ < ctrl.size(); ctrl_printed_++) log("control: channel opened (%s)", ctrl[ctrl_printed_].request.path.c_str());
}

void Console::serve_registration(int fd, const consolesim::Request &request) {
  const std::string path = options_.gen5 ? "/cn/gen5/rp/sess/rgst" : "/cn/gen4/rp/sess/rgst";
  if (request.path != path) {
    log("request for %s %s: not found", request.method.c_str(), request.path.c_str());
    consolesim::io::write_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", stop_);
    return;
  }
  const std::string *length = request.header("Content-Length");
  const size_t want = length ? strtoul(length->c_str(), nullptr, 10) : 0;
  std::vector<uint8_t> body;
  if (want > kMaxBody || !read_body(fd, want, &body, stop_)) {
    log("registration: the request's body did not arrive");
    return;
  }
  registconsole::Record record;
  const std::string answer = registconsole::answer_request(regist_, request.text, body, nullptr, &record);
  log(record.pin_ok ? "registration: PIN accepted, registered" : "registration: wrong PIN, refused");
  consolesim::io::write_all(fd, answer, stop_);
}

// The launch specification names "videoCodec" ("avc" or "hevc") for a Gen5 console.
const Picture &Console::picture_for(const std::string &launch_spec_json) const {
  VexlinCodec want = options_.codec;
  if (!options_.ignore_asked_codec) {
    if (launch_spec_json.find("\"videoCodec\":\"hevc\"") != std::string::npos) want = VEXLIN_CODEC_H265;
    if (launch_spec_json.find("\"videoCodec\":\"avc\"") != std::string::npos) want = VEXLIN_CODEC_H264;
  }
  for (const Picture &p : pictures_)
    if (p.codec == want) return p;
  return pictures_.front();
}

void Console::run() {
  size_t handled = 0;
  while (!stop_) serve_session(&handled);
}

// One session's stream side, made ready before its session request comes (so that the client
// finds UDP 9296 and 9297 open), until the client closes the control channel or the console
// stops.
void Console::serve_session(size_t *handled) {
  console_senkusha::Console senkusha;
  console_senkusha::Options test_options;
  test_options.address = options_.address;
  test_options.port = kSessionTestPort;
  console_audio::AudioSource audio;
  console_audio::Options audio_options;
  audio_options.frame_size = static_cast<uint32_t>(48000 / options_.fps);  // one Opus frame per picture
  // Constant-rate frames of at most 255 bytes (one unit): 96 kbit/s at 50 and 100 fps.
  audio_options.unit_size = std::min<size_t>(240, audio_options.frame_size / 4);
  console_stream::Console stream;
  console_stream::Script script;
  script.takion.address = options_.address;
  script.takion.port = VEXLIN_STREAM_CONNECTION_PORT;
  // The picture is chosen when BIG brings the launch specification, before STREAMINFO names
  // its codec header; the player waits for that choice.
  std::mutex chosen_mutex;
  const Picture *chosen = nullptr;
  script.on_launch_spec = [&](const std::string &json, std::vector<console_stream::Resolution> *resolutions) {
    const Picture &p = picture_for(json);
    *resolutions = {{static_cast<uint32_t>(p.width), static_cast<uint32_t>(p.height), p.header}};
    std::lock_guard<std::mutex> lock(chosen_mutex);
    chosen = &p;
  };
  const auto chosen_picture = [&] {
    std::lock_guard<std::mutex> lock(chosen_mutex);
    return chosen;
  };
  vexlin_rpcrypt_t rpcrypt{};
  vexlin_rpcrypt_init_auth(&rpcrypt, regist_.target, sim_config_.nonce.data(), sim_config_.morning.data());
  const bool test_up = senkusha.start(test_options);
  const bool audio_made = test_up && audio.init(audio_options);
  script.audio_header = audio.header();
  if (!test_up || !audio_made || !stream.start(script, rpcrypt)) {
    log(!test_up     ? "session: cannot listen on UDP 9297, trying again in a second"
        : !audio_made ? "session: cannot make the audio encoder"
                      : "session: cannot listen on UDP 9296, trying again in a second");
    senkusha.stop();
    for (int i = 0; i < 50 && !stop_; i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return;
  }
  if (close_ctrl_when_ready_) {
    sim_->close_ctrl();
    close_ctrl_when_ready_ = false;
  }

  console_stream::StreamPlan plan;
  plan.loops = 1000000;
  plan.fec_ratio = 0.1;
  plan.frame_interval = std::chrono::microseconds(1000000 / options_.fps);
  plan.audio = &audio;
  plan.end_reason.clear();
  std::atomic<bool> abort{false};
  std::atomic<bool> playing{true};
  std::thread player([&] {
    console_stream::PlayReport report;
    const Picture *p = nullptr;
    while (!abort && !(p = chosen_picture())) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (p) {
      plan.aus = p->aus;
      plan.key = p->key;
    }
    // play gives up after 10 s without a stream; the client may still be in its connection test.
    while (!abort && !stream.play(plan, &abort, &report)) {}
    playing = false;
  });

  auto began = Clock::now();
  bool requested = false, ctrl_seen = false, streaming = false, tested = false;
  size_t idr = 0, buttons_seen = 0, opened_seen = 0, datagrams = 0;
  auto heard = Clock::now();  // the client's last datagram on the stream port
  const char *ending = nullptr;
  uint32_t buttons = 0;
  int16_t sticks[4] = {0, 0, 0, 0};
  while (playing) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!requested) {
      const auto requests = sim_->session_requests();
      for (; *handled < requests.size(); ++*handled) {
        const std::string *version = requests[*handled].header("Rp-Version");
        log("session: request %zu for %s (version %s)", *handled + 1, requests[*handled].path.c_str(),
            version ? version->c_str() : "none");
        requested = true;
        began = Clock::now();
      }
    }
    if (requested && sim_->ctrl_open()) ctrl_seen = true;
    const auto now = Clock::now();
    if (const size_t n = stream.takion().received_count(); n != datagrams) {
      datagrams = n;
      heard = now;
    }
    if (!ending && requested && !abort) {
      if (streaming && now - heard > kClientSilenceLimit)
        ending = "session: nothing from the client for 10 s, ending the session";
      else if (streaming && now - heard > kClientGoneWhenAsked && sim_->connection_waiting())
        ending = "session: the client fell silent and a new session request waits, ending the session";
      else if (!streaming && now - began > kNoStreamLimit)
        ending = "session: the stream did not begin within 30 s, ending the session";
      if (ending) {
        // The channel closes once this session's ports are closed and the next one's are open.
        close_ctrl_when_ready_ = true;
        abort = true;
      }
    }
    if (stop_ || (ctrl_seen && !sim_->ctrl_open()) ||
        (requested && !ctrl_seen && now - began > kNoControlLimit)) {
      if (stop_ && stream.streaming()) stream.send_disconnect("Server shutting down");
      abort = true;
    }
    if (!tested && senkusha.big_received()) {
      tested = true;
      log("connection test: started");
    }
    if (!streaming && stream.streaming()) {
      streaming = true;
      const Picture *p = chosen_picture();
      log("stream: connected, sending %dx%d %s at %d fps with audio", p ? p->width : 0, p ? p->height : 0,
          p ? codec_name(p->codec) : "?", options_.fps);
    }
    const size_t asked = stream.messages_of(kIdrRequestType).size();
    for (; idr < asked; idr++) log("stream: IDR request, answered with the next key frame");
    const auto words = stream.feedback_buttons();
    for (; buttons_seen < words.size(); buttons_seen++) {
      if (words[buttons_seen] == buttons) continue;
      buttons = words[buttons_seen];
      log("controller: buttons 0x%08x", buttons);
    }
    const auto opened = stream.takion().opened();
    for (; opened_seen < opened.size(); opened_seen++) {
      const auto &o = opened[opened_seen];
      if (o.type != kFeedbackState || o.body.size() < 25) continue;
      const int16_t now[4] = {be16(o.body, 17), be16(o.body, 19), be16(o.body, 21), be16(o.body, 23)};
      if (std::equal(now, now + 4, sticks)) continue;
      std::copy(now, now + 4, sticks);
      log("controller: left stick %d,%d right stick %d,%d", sticks[0], sticks[1], sticks[2], sticks[3]);
    }
  }
  player.join();
  stream.stop();
  senkusha.stop();
  // Said only once the stream has stopped: a next session's handshake must not meet the ended
  // session's packets.
  if (ending) log("%s", ending);
  if (requested && !ending) log(stop_ ? "session: ended, the console stops" : "session: ended by the client");
}

}  // namespace vantro_console
