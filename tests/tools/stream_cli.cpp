// vantro-stream: runs one core session against a console through the real tunnel and writes what
// it decodes to files, for tests and for debugging a stream by hand.
//
//   vantro-stream --console ADDR --out PREFIX [--connect-file FILE] [--gen4] [--codec h264|h265]
//                 [--width W --height H --fps F --bitrate KBPS] [--regist-key TEXT]
//                 [--morning HEX32] [--seconds N]
//
// The tunnel's key is prepared first and its public key printed as "public-key KEY"; the signed
// connect request (one line of JSON) is then read from FILE or, without one, from standard input.
// Writes PREFIX.yuv (every decoded picture, planes packed), PREFIX.md5 (one md5 of those bytes
// per picture), PREFIX.pcm (signed 16-bit interleaved PCM) and PREFIX.log. Ends on the session's
// quit event, or after N seconds with a stop. Prints one summary line:
//   connected=0|1 frames=N audio_frames=N channels=C rate=R quit_reason=N quit_text="..."
// Exit codes: 0 the stream was connected, 1 usage, 2 the tunnel did not come up, 3 no stream.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
}

#include "vantro_transport.h"
#include "vexlin/common.h"
#include "vexlin/ffmpegdecoder.h"
#include "vexlin/opusdecoder.h"
#include "vexlin/session.h"

namespace {

struct Options {
  std::string console;
  std::string out;
  std::string connect_file;
  bool gen5 = true;
  VexlinCodec codec = VEXLIN_CODEC_H264;
  uint32_t width = 1280, height = 720, fps = 60, bitrate = 10000;
  std::string regist_key;
  uint8_t morning[16] = {};
  int seconds = 0;
};

bool parse_hex16(const char *text, uint8_t out[16]) {
  if (strlen(text) != 32) return false;
  for (int i = 0; i < 16; i++) {
    unsigned v = 0;
    if (sscanf(text + 2 * i, "%2x", &v) != 1) return false;
    out[i] = static_cast<uint8_t>(v);
  }
  return true;
}

bool parse(int argc, char **argv, Options *o) {
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
    const char *v = nullptr;
    if (a == "--gen4") {
      o->gen5 = false;
      continue;
    }
    if (!(v = value())) return false;
    if (a == "--console") o->console = v;
    else if (a == "--out") o->out = v;
    else if (a == "--connect-file") o->connect_file = v;
    else if (a == "--codec" && !strcmp(v, "h264")) o->codec = VEXLIN_CODEC_H264;
    else if (a == "--codec" && !strcmp(v, "h265")) o->codec = VEXLIN_CODEC_H265;
    else if (a == "--width") o->width = static_cast<uint32_t>(atoi(v));
    else if (a == "--height") o->height = static_cast<uint32_t>(atoi(v));
    else if (a == "--fps") o->fps = static_cast<uint32_t>(atoi(v));
    else if (a == "--bitrate") o->bitrate = static_cast<uint32_t>(atoi(v));
    else if (a == "--regist-key") o->regist_key = v;
    else if (a == "--morning") {
      if (!parse_hex16(v, o->morning)) return false;
    } else if (a == "--seconds") o->seconds = atoi(v);
    else return false;
  }
  return !o->console.empty() && !o->out.empty() && o->regist_key.size() <= 16;
}

std::string ask(const std::string &request) {
  char *reply = VantroLinuxRequest(request.c_str());
  std::string text = reply ? reply : "";
  VantroLinuxFree(reply);
  return text;
}

// The session's sinks and its events; the callbacks run on core threads.
struct Output {
  std::mutex mutex;
  std::condition_variable changed;
  std::mutex log_mutex;  // apart, since the decoder logs while `mutex` is held
  FILE *yuv = nullptr, *md5 = nullptr, *pcm = nullptr, *log = nullptr;
  vexlin_ffmpeg_decoder_t decoder{};
  vexlin_opus_decoder_t opus{};
  size_t frames = 0, audio_frames = 0;
  uint32_t channels = 0, rate = 0;
  bool connected = false, quit = false;
  VexlinQuitReason reason = VEXLIN_QUIT_REASON_NONE;
  std::string reason_text;

  static bool on_sample(uint8_t *data, size_t size, int32_t frames_lost, bool recovered, void *user) {
    auto *o = static_cast<Output *>(user);
    std::lock_guard<std::mutex> lock(o->mutex);
    if (!vexlin_ffmpeg_decoder_video_sample_cb(data, size, frames_lost, recovered, &o->decoder)) return false;
    for (;;) {
      vexlin_ffmpeg_frame_t f = vexlin_ffmpeg_decoder_pull_frame(&o->decoder, nullptr);
      if (!f.frame) break;
      o->write_picture(f.frame);
      av_frame_free(&f.frame);
    }
    return true;
  }
  void write_picture(const AVFrame *frame) {
    auto format = static_cast<AVPixelFormat>(frame->format);
    const int size = av_image_get_buffer_size(format, frame->width, frame->height, 1);
    if (size <= 0) return;
    std::vector<uint8_t> packed(static_cast<size_t>(size));
    av_image_copy_to_buffer(packed.data(), size, frame->data, frame->linesize, format, frame->width, frame->height,
                            1);
    fwrite(packed.data(), 1, packed.size(), yuv);
    uint8_t digest[16];
    av_md5_sum(digest, packed.data(), size);
    for (uint8_t b : digest) fprintf(md5, "%02x", b);
    fprintf(md5, "\n");
    frames++;
  }
  static void on_settings(uint32_t channels, uint32_t rate, void *user) {
    auto *o = static_cast<Output *>(user);
    std::lock_guard<std::mutex> lock(o->mutex);
    o->channels = channels;
    o->rate = rate;
  }
  static void on_pcm(int16_t *buf, size_t samples, void *user) {
    auto *o = static_cast<Output *>(user);
    std::lock_guard<std::mutex> lock(o->mutex);
    fwrite(buf, sizeof(int16_t), samples * (o->channels ? o->channels : 2), o->pcm);
    o->audio_frames++;
  }
  static void on_event(vexlin_event_t *event, void *user) {
    auto *o = static_cast<Output *>(user);
    std::lock_guard<std::mutex> lock(o->mutex);
    if (event->type == VEXLIN_EVENT_CONNECTED) o->connected = true;
    if (event->type == VEXLIN_EVENT_QUIT) {
      o->quit = true;
      o->reason = event->quit.reason;
      if (event->quit.reason_str) o->reason_text = event->quit.reason_str;
    }
    o->changed.notify_all();
  }
  static void on_log(uint32_t, const char *text, void *user) {
    auto *o = static_cast<Output *>(user);
    std::lock_guard<std::mutex> lock(o->log_mutex);
    if (o->log) fprintf(o->log, "%s\n", text);
  }
};

}  // namespace

int main(int argc, char **argv) {
  Options opt;
  if (!parse(argc, argv, &opt)) {
    fprintf(stderr,
            "usage: %s --console ADDR --out PREFIX [--connect-file FILE] [--gen4] [--codec h264|h265]\n"
            "       [--width W --height H --fps F --bitrate KBPS] [--regist-key TEXT] [--morning HEX32]"
            " [--seconds N]\n",
            argv[0]);
    return 1;
  }
  if (vexlin_lib_init() != VEXLIN_ERR_SUCCESS) return 1;

  // The tunnel: our key first, then the signed connect request that names it.
  const std::string prepared = ask("{\"command\":\"prepare-key\"}");
  const std::string key_head = "\"publicKey\":\"";
  const size_t at = prepared.find(key_head);
  if (prepared.find("\"success\":true") == std::string::npos || at == std::string::npos) {
    fprintf(stderr, "prepare-key failed: %s\n", prepared.c_str());
    return 2;
  }
  printf("public-key %s\n", prepared.substr(at + key_head.size(), 44).c_str());
  fflush(stdout);
  std::string connect;
  if (!opt.connect_file.empty()) {
    std::ifstream in(opt.connect_file);
    std::getline(in, connect);
  } else {
    std::getline(std::cin, connect);
  }
  const std::string connected = ask(connect);
  const unsigned long long handle = VantroLinuxActiveHandle();
  if (connected.find("\"success\":true") == std::string::npos || handle == 0) {
    fprintf(stderr, "connect failed: %s\n", connected.c_str());
    VantroLinuxShutdown();
    return 2;
  }

  Output out;
  out.yuv = fopen((opt.out + ".yuv").c_str(), "wb");
  out.md5 = fopen((opt.out + ".md5").c_str(), "w");
  out.pcm = fopen((opt.out + ".pcm").c_str(), "wb");
  out.log = fopen((opt.out + ".log").c_str(), "w");
  if (!out.yuv || !out.md5 || !out.pcm || !out.log) {
    fprintf(stderr, "cannot write %s.*\n", opt.out.c_str());
    VantroLinuxShutdown();
    return 1;
  }
  vexlin_log_t log;
  vexlin_log_init(&log, VEXLIN_LOG_ERROR | VEXLIN_LOG_WARNING | VEXLIN_LOG_INFO, &Output::on_log, &out);

  vexlin_connect_info_t info{};
  info.gen5 = opt.gen5;
  info.host = opt.console.c_str();
  memcpy(info.regist_key, opt.regist_key.data(), opt.regist_key.size());
  memcpy(info.morning, opt.morning, sizeof info.morning);
  info.video_profile.width = opt.width;
  info.video_profile.height = opt.height;
  info.video_profile.max_fps = opt.fps;
  info.video_profile.bitrate = opt.bitrate;
  info.video_profile.codec = opt.codec;
  info.packet_loss_max = 0.05;
  info.tunnel_handle = handle;

  int rc = 3;
  vexlin_session_t *session = nullptr;
  if (vexlin_ffmpeg_decoder_init(&out.decoder, &log, opt.codec, opt.fps, nullptr, nullptr, nullptr, nullptr) ==
          VEXLIN_ERR_SUCCESS &&
      (session = vexlin_session_new(&info, &log, nullptr)) != nullptr) {
    vexlin_opus_decoder_init(&out.opus, &log);
    out.opus.settings_cb = &Output::on_settings;
    out.opus.frame_cb = &Output::on_pcm;
    out.opus.cb_user = &out;
    vexlin_session_set_event_cb(session, &Output::on_event, &out);
    vexlin_session_set_video_sample_cb(session, &Output::on_sample, &out);
    vexlin_audio_sink_t audio_sink{};
    vexlin_opus_decoder_get_sink(&out.opus, &audio_sink);
    vexlin_session_set_audio_sink(session, &audio_sink);
    if (vexlin_session_start(session) == VEXLIN_ERR_SUCCESS) {
      {
        std::unique_lock<std::mutex> lock(out.mutex);
        auto done = [&] { return out.quit; };
        if (opt.seconds > 0)
          out.changed.wait_for(lock, std::chrono::seconds(opt.seconds), done);
        else
          out.changed.wait(lock, done);
      }
      vexlin_session_stop(session);
      vexlin_session_join(session);
    }
    vexlin_session_free(session);
    vexlin_opus_decoder_fini(&out.opus);
    std::lock_guard<std::mutex> lock(out.mutex);
    printf("connected=%d frames=%zu audio_frames=%zu channels=%u rate=%u quit_reason=%d quit_text=\"%s\"\n",
           out.connected ? 1 : 0, out.frames, out.audio_frames, out.channels, out.rate, static_cast<int>(out.reason),
           out.reason_text.c_str());
    if (out.connected) rc = 0;
  } else {
    fprintf(stderr, "the session could not be set up\n");
  }
  if (out.decoder.codec_context) vexlin_ffmpeg_decoder_fini(&out.decoder);
  {
    std::lock_guard<std::mutex> lock(out.mutex);
    fclose(out.yuv);
    fclose(out.md5);
    fclose(out.pcm);
  }
  {
    std::lock_guard<std::mutex> lock(out.log_mutex);
    fclose(out.log);
    out.log = nullptr;
  }
  VantroLinuxShutdown();
  return rc;
}
