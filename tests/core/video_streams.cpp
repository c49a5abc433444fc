// Test support for the video path: streams encoded with libx264/libx265 through libavcodec,
// the ffmpeg program's view of them, and our FEC cutter.
#include "video_streams.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/md5.h>
#include <libavutil/opt.h>
}

#include "annexb.h"
#include "console_stream.h"
#include "frameprocessor.h"

namespace vt {
namespace {

using annexb::normalise;

// A moving test pattern: gradients, a sliding bar and, on request, fine noise.
void fill_pattern(AVFrame *f, int n, bool noise) {
  uint32_t seed = 0x9e3779b9u * static_cast<uint32_t>(n + 1);
  for (int y = 0; y < f->height; y++) {
    uint8_t *row = f->data[0] + y * f->linesize[0];
    for (int x = 0; x < f->width; x++) {
      int v = (x + 2 * n) ^ (y + n);
      if (((x + 4 * n) / 16) % 8 == 0) v = 235;
      if (noise) {
        seed = seed * 1664525u + 1013904223u;
        v += static_cast<int>(seed >> 27);
      }
      row[x] = static_cast<uint8_t>(v);
    }
  }
  for (int p = 1; p < 3; p++)
    for (int y = 0; y < f->height / 2; y++) {
      uint8_t *row = f->data[p] + y * f->linesize[p];
      for (int x = 0; x < f->width / 2; x++) row[x] = static_cast<uint8_t>(p == 1 ? 128 + x - n : 64 + y + n);
    }
}

std::string settings_key(const EncodeSettings &s) {
  std::ostringstream k;
  k << s.codec << '|' << s.width << 'x' << s.height << '@' << s.fps << '|' << s.frames << '|'
    << s.keyint << '|' << s.params << '|' << s.profile << '|' << s.bitrate << '|' << s.noise << '|' << s.max_frame_bytes;
  return k.str();
}

}  // namespace

Stream encode(const EncodeSettings &s) {
  lib_init_once();
  Stream out{s.codec, s.width, s.height, s.fps, {}, {}, {}};
  bool h264 = s.codec == VEXLIN_CODEC_H264;
  const AVCodec *codec = avcodec_find_encoder_by_name(h264 ? "libx264" : "libx265");
  EXPECT_NE(codec, nullptr);
  if (!codec) return out;
  AVCodecContext *ctx = avcodec_alloc_context3(codec);
  ctx->width = s.width;
  ctx->height = s.height;
  ctx->time_base = AVRational{1, s.fps};
  ctx->framerate = AVRational{s.fps, 1};
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->gop_size = s.keyint;
  ctx->max_b_frames = 0;
  ctx->thread_count = 1;
  ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (s.bitrate) {
    ctx->bit_rate = s.bitrate;
    ctx->rc_max_rate = s.bitrate;
    ctx->rc_buffer_size = static_cast<int>(s.max_frame_bytes ? s.max_frame_bytes * 8 : s.bitrate / s.fps * 2);
  }
  av_opt_set(ctx->priv_data, "preset", "veryfast", 0);
  if (!s.profile.empty()) av_opt_set(ctx->priv_data, "profile", s.profile.c_str(), 0);
  std::string params = h264 ? "bframes=0:rc-lookahead=0:keyint-min=" + std::to_string(s.keyint)
                            : "bframes=0:rc-lookahead=0:log-level=error:frame-threads=1:pools=none"
                              ":open-gop=0:min-keyint=" + std::to_string(s.keyint) + ":scenecut=0";
  if (h264) params += ":scenecut=0";
  if (!s.params.empty()) params += ":" + s.params;
  av_opt_set(ctx->priv_data, h264 ? "x264-params" : "x265-params", params.c_str(), 0);
  int rc = avcodec_open2(ctx, codec, nullptr);
  EXPECT_EQ(rc, 0) << "encoder open failed";
  if (rc < 0) {
    avcodec_free_context(&ctx);
    return out;
  }
  out.header = normalise(s.codec, ctx->extradata, static_cast<size_t>(ctx->extradata_size));

  AVFrame *frame = av_frame_alloc();
  frame->format = ctx->pix_fmt;
  frame->width = s.width;
  frame->height = s.height;
  av_frame_get_buffer(frame, 0);
  AVPacket *pkt = av_packet_alloc();
  auto drain = [&]() {
    while (avcodec_receive_packet(ctx, pkt) == 0) {
      out.aus.push_back(normalise(s.codec, pkt->data, static_cast<size_t>(pkt->size)));
      out.key.push_back((pkt->flags & AV_PKT_FLAG_KEY) != 0);
      av_packet_unref(pkt);
    }
  };
  for (int n = 0; n < s.frames; n++) {
    av_frame_make_writable(frame);
    fill_pattern(frame, n, s.noise);
    frame->pts = n;
    EXPECT_EQ(avcodec_send_frame(ctx, frame), 0);
    drain();
  }
  avcodec_send_frame(ctx, nullptr);
  drain();
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  EXPECT_EQ(out.aus.size(), static_cast<size_t>(s.frames));
  return out;
}

const Stream &stream(const EncodeSettings &settings) {
  static std::mutex mutex;
  static std::map<std::string, Stream> cache;
  std::lock_guard<std::mutex> lock(mutex);
  std::string key = settings_key(settings);
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, encode(settings)).first;
  return it->second;
}

std::string temp_dir() {
  static std::string dir = [] {
    char pattern[] = "/tmp/vantro-video-XXXXXX";
    const char *made = mkdtemp(pattern);
    return std::string(made ? made : "/tmp");
  }();
  return dir;
}

std::string write_elementary(const Stream &s, const std::string &name,
                             const std::vector<std::vector<uint8_t>> *aus) {
  std::string path = temp_dir() + "/" + name + (s.codec == VEXLIN_CODEC_H264 ? ".h264" : ".hevc");
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char *>(s.header.data()), static_cast<std::streamsize>(s.header.size()));
  for (const auto &au : aus ? *aus : s.aus)
    file.write(reinterpret_cast<const char *>(au.data()), static_cast<std::streamsize>(au.size()));
  return path;
}

Run ffmpeg(const std::string &args) {
  std::string command = "ffmpeg -hide_banner -nostdin " + args + " 2>&1";
  Run run{-1, {}};
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) run.output.append(buf, n);
  run.status = pclose(pipe);
  return run;
}

std::vector<Trace> trace_headers(const std::string &path) {
  Run run = ffmpeg("-i " + path + " -c:v copy -bsf:v trace_headers -f null -");
  EXPECT_EQ(run.status, 0) << run.output;
  std::vector<Trace> packets;
  std::istringstream lines(run.output);
  std::string line;
  bool in_packet = false;
  while (std::getline(lines, line)) {
    // Progress output shares lines with the trace; keep only what follows the tag.
    size_t tag = line.find("[trace_headers @");
    if (tag == std::string::npos) continue;
    std::string body = line.substr(line.find(']', tag) + 1);
    if (body.find("Packet:") != std::string::npos) {
      packets.emplace_back();
      in_packet = true;
      continue;
    }
    if (!in_packet) continue;  // the extradata block before the first packet
    std::istringstream fields(body);
    std::string position, name, bits, eq;
    int64_t value;
    if (!(fields >> position >> name >> bits >> eq >> value) || eq != "=") continue;
    packets.back()[name].push_back(value);
  }
  return packets;
}

std::vector<std::string> framemd5(const std::string &path) {
  std::string out = path + ".framemd5";
  Run run = ffmpeg("-y -i " + path + " -fps_mode passthrough -pix_fmt yuv420p -f framemd5 " + out);
  EXPECT_EQ(run.status, 0) << run.output;
  std::vector<std::string> md5s;
  std::ifstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    md5s.push_back(line.substr(line.rfind(' ') + 1));
  }
  return md5s;
}

std::string frame_md5(const AVFrame *frame) {
  auto format = static_cast<AVPixelFormat>(frame->format);
  int size = av_image_get_buffer_size(format, frame->width, frame->height, 1);
  std::vector<uint8_t> packed(static_cast<size_t>(size));
  av_image_copy_to_buffer(packed.data(), size, frame->data, frame->linesize, format, frame->width,
                          frame->height, 1);
  uint8_t digest[16];
  av_md5_sum(digest, packed.data(), size);
  char hex[33];
  for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}

CutFrame cut(const std::vector<uint8_t> &frame, size_t unit_size, unsigned fec) {
  console_stream::CutFrame c = console_stream::cut_frame(frame, unit_size, fec);
  EXPECT_TRUE(!fec || !c.units.empty()) << "the repair units could not be made";
  return CutFrame{unit_size, c.k, c.m, std::move(c.units)};
}

vexlin_takion_av_packet_t packet_of(CutFrame &frame, unsigned unit, uint16_t frame_index, uint8_t profile) {
  vexlin_takion_av_packet_t p{};
  p.frame_index = frame_index;
  p.is_video = true;
  p.unit_index = static_cast<uint16_t>(unit);
  p.units_in_frame_total = static_cast<uint16_t>(frame.k + frame.m);
  p.units_in_frame_fec = static_cast<uint16_t>(frame.m);
  p.adaptive_stream_index = profile;
  p.data = frame.units[unit].data();
  p.data_size = frame.units[unit].size();
  return p;
}

namespace {
void capture_line(uint32_t level, const char *text, void *user) {
  auto *capture = static_cast<LogCapture *>(user);
  std::lock_guard<std::mutex> lock(capture->mutex);
  capture->lines.emplace_back(level, text);
}
}  // namespace

LogCapture::LogCapture() { vexlin_log_init(&log, VEXLIN_LOG_ALL, capture_line, this); }

int LogCapture::count(const std::string &text) {
  std::lock_guard<std::mutex> lock(mutex);
  int n = 0;
  for (const auto &line : lines)
    if (line.second.find(text) != std::string::npos) n++;
  return n;
}

void lib_init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    ASSERT_EQ(vexlin_lib_init(), VEXLIN_ERR_SUCCESS);
    av_log_set_level(AV_LOG_ERROR);  // the encoders' statistics are noise here
  });
}

}  // namespace vt

// libx265 keeps a few parameter strings of every encoder it opened until the process ends.
extern "C" const char *__lsan_default_suppressions() { return "leak:libx265.so\n"; }
