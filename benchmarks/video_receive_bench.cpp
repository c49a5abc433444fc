// The video receive path's last stage in isolation: a 1080p60 libx264 stream at 15 and 40
// Mbit/s, cut into units with repair units, run from AV packets through the reorder queue, the
// frame processor (with one unit of every frame lost, or none) and the slice parser to the
// sample callback; beside it the software decode of the same access units. This leaves out the
// network path (socket, tunnel, stack, flow, transport), where nearly all of the receive cost
// is, so it is no check of the client's share of the decode: stream_tunnel_bench measures that,
// through the real tunnel against FFmpeg's decode of the same stream in the same run. Use this
// one to see what the reorder queue and the frame processor cost. Run by hand:
// ./video_receive_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "vexlin/common.h"
#include "vexlin/ffmpegdecoder.h"
#include "frameprocessor.h"
#include "reorderqueue.h"
#include "videoreceiver.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kFps = 60, kFrames = 120;
constexpr size_t kUnitSize = 1400;
constexpr unsigned kMaxUnits = 256;

struct Stream {
  std::vector<uint8_t> header;
  std::vector<std::vector<uint8_t>> aus;
  std::vector<vexlin_takion_av_packet_t> packets;  // in sending order, payloads in `units`
  std::vector<std::vector<uint8_t>> units;
  std::vector<uint16_t> first_unit_packet;  // packet index of every frame's unit 0
  uint64_t bytes = 0;
};

void fill(AVFrame *f, int n) {
  uint32_t seed = 0x2545f491u * static_cast<uint32_t>(n + 1);
  for (int p = 0; p < 3; p++) {
    int w = p ? f->width / 2 : f->width, h = p ? f->height / 2 : f->height;
    for (int y = 0; y < h; y++) {
      uint8_t *row = f->data[p] + y * f->linesize[p];
      for (int x = 0; x < w; x++) {
        seed = seed * 1664525u + 1013904223u;
        row[x] = static_cast<uint8_t>(((x + 3 * n) ^ y) + (seed >> 28));
      }
    }
  }
}

std::vector<uint8_t> encode(int64_t bitrate, std::vector<std::vector<uint8_t>> *aus) {
  const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
  AVCodecContext *ctx = avcodec_alloc_context3(codec);
  ctx->width = kWidth;
  ctx->height = kHeight;
  ctx->time_base = AVRational{1, kFps};
  ctx->framerate = AVRational{kFps, 1};
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->gop_size = kFps;
  ctx->max_b_frames = 0;
  ctx->bit_rate = bitrate;
  ctx->rc_max_rate = bitrate;
  ctx->rc_buffer_size = static_cast<int>(bitrate / kFps * 4);
  ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set(ctx->priv_data, "preset", "veryfast", 0);
  av_opt_set(ctx->priv_data, "x264-params", "bframes=0:rc-lookahead=0:scenecut=0", 0);
  if (avcodec_open2(ctx, codec, nullptr) < 0) abort();
  std::vector<uint8_t> header(ctx->extradata, ctx->extradata + ctx->extradata_size);
  AVFrame *frame = av_frame_alloc();
  frame->format = ctx->pix_fmt;
  frame->width = kWidth;
  frame->height = kHeight;
  av_frame_get_buffer(frame, 0);
  AVPacket *pkt = av_packet_alloc();
  auto drain = [&] {
    while (avcodec_receive_packet(ctx, pkt) == 0) {
      // Keep the slices only: the receiver parses the first NAL unit of a frame.
      std::vector<uint8_t> au;
      const uint8_t *d = pkt->data;
      size_t n = static_cast<size_t>(pkt->size);
      size_t i = 0, start = SIZE_MAX;
      auto keep = [&](size_t s, size_t e) {
        while (e > s && d[e - 1] == 0) e--;
        if (e > s && ((d[s] & 0x1f) == 1 || (d[s] & 0x1f) == 5)) {
          static const uint8_t sc[4] = {0, 0, 0, 1};
          au.insert(au.end(), sc, sc + 4);
          au.insert(au.end(), d + s, d + e);
        }
      };
      while (i + 3 <= n) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
          if (start != SIZE_MAX) keep(start, i);
          i += 3;
          start = i;
        } else {
          i++;
        }
      }
      if (start != SIZE_MAX) keep(start, n);
      aus->push_back(au);
      av_packet_unref(pkt);
    }
  };
  for (int n = 0; n < kFrames; n++) {
    av_frame_make_writable(frame);
    fill(frame, n);
    frame->pts = n;
    avcodec_send_frame(ctx, frame);
    drain();
  }
  avcodec_send_frame(ctx, nullptr);
  drain();
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return header;
}

// Cuts every frame into units with about 10% repair units, as the console sends them.
void cut(Stream *s) {
  uint16_t packet_index = 0;
  for (size_t f = 0; f < s->aus.size(); f++) {
    const std::vector<uint8_t> &au = s->aus[f];
    size_t unit = std::max(kUnitSize, (au.size() + 200 - 1) / 200 + 2);
    size_t per = unit - 2;
    unsigned k = static_cast<unsigned>((au.size() + per - 1) / per);
    unsigned m = std::min(kMaxUnits - k, std::max(1u, k / 10));
    size_t stride = (unit + 15) / 16 * 16;
    std::vector<uint8_t> buf((k + m) * stride + 64, 0);
    std::vector<size_t> sent;
    for (unsigned i = 0; i < k; i++) {
      size_t n = std::min(per, au.size() - i * per);
      uint16_t padding = static_cast<uint16_t>(per - n);
      buf[i * stride] = static_cast<uint8_t>(padding >> 8);
      buf[i * stride + 1] = static_cast<uint8_t>(padding);
      memcpy(&buf[i * stride + 2], au.data() + i * per, n);
      sent.push_back(unit - padding);
    }
    vexlin_fec_encode(buf.data(), unit, stride, k, m);
    s->first_unit_packet.push_back(packet_index);
    for (unsigned i = 0; i < k + m; i++) {
      s->units.emplace_back(buf.begin() + i * stride, buf.begin() + i * stride + (i < k ? sent[i] : unit));
      vexlin_takion_av_packet_t p{};
      p.packet_index = packet_index++;
      p.frame_index = static_cast<uint16_t>(f + 1);
      p.is_video = true;
      p.unit_index = static_cast<uint16_t>(i);
      p.units_in_frame_total = static_cast<uint16_t>(k + m);
      p.units_in_frame_fec = static_cast<uint16_t>(m);
      s->packets.push_back(p);
      s->bytes += s->units.back().size();
    }
  }
  for (size_t i = 0; i < s->packets.size(); i++) {
    s->packets[i].data = s->units[i].data();
    s->packets[i].data_size = s->units[i].size();
  }
  // Neighbours swap places now and then, as they do on a real network.
  std::mt19937 rng(5);
  for (size_t i = 1; i + 1 < s->packets.size(); i++)
    if (rng() % 8 == 0) std::swap(s->packets[i], s->packets[i + 1]);
}

const Stream &stream(int mbit) {
  static std::map<int, Stream> cache;
  auto it = cache.find(mbit);
  if (it != cache.end()) return it->second;
  vexlin_lib_init();
  av_log_set_level(AV_LOG_ERROR);
  Stream s;
  s.header = encode(static_cast<int64_t>(mbit) * 1000000, &s.aus);
  cut(&s);
  return cache.emplace(mbit, std::move(s)).first->second;
}

bool count_sample(uint8_t *, size_t size, int32_t, bool, void *user) {
  *static_cast<uint64_t *>(user) += size;
  return true;
}

// Args: Mbit/s, lose unit 0 of every frame (1) or nothing (0).
void BM_ReceivePath(benchmark::State &state) {
  const Stream &s = stream(static_cast<int>(state.range(0)));
  bool lose = state.range(1) != 0;
  std::vector<bool> lost(s.packets.size(), false);
  if (lose)
    for (uint16_t first : s.first_unit_packet) lost[first] = true;
  vexlin_log_t log;
  vexlin_log_init(&log, 0, nullptr, nullptr);
  uint64_t delivered = 0;
  double total_us = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    vexlin_video_receiver_session_t session{};
    session.log = &log;
    session.codec = VEXLIN_CODEC_H264;
    session.video_sample_cb = count_sample;
    session.video_sample_cb_user = &delivered;
    vexlin_video_receiver_t r;
    vexlin_video_receiver_init(&r, &session, nullptr);
    vexlin_video_profile_t profile{kWidth, kHeight, s.header.size(),
                                   static_cast<uint8_t *>(calloc(1, s.header.size() + 64))};
    memcpy(profile.header, s.header.data(), s.header.size());
    vexlin_video_receiver_stream_info(&r, &profile, 1);
    vexlin_reorder_queue_t q;
    vexlin_reorder_queue_init_16(&q, 6, 0);
    vexlin_reorder_queue_set_drop_strategy(&q, VEXLIN_REORDER_QUEUE_DROP_BEGIN);
    for (size_t i = 0; i < s.packets.size(); i++) {
      const vexlin_takion_av_packet_t &p = s.packets[i];
      if (lost[p.packet_index]) continue;
      vexlin_reorder_queue_push(&q, p.packet_index, const_cast<vexlin_takion_av_packet_t *>(&p));
      while (true) {
        void *item;
        if (vexlin_reorder_queue_pull(&q, nullptr, &item)) {
          vexlin_video_receiver_av_packet(&r, static_cast<vexlin_takion_av_packet_t *>(item));
          continue;
        }
        // A position known to be lost is skipped, as the transport does after its deadline.
        if (q.count > 1 && lost[q.begin]) {
          q.begin = vexlin_seq_num_16_add(q.begin, 1);
          q.count--;
          continue;
        }
        break;
      }
    }
    vexlin_reorder_queue_fini(&q);
    vexlin_video_receiver_fini(&r);
    total_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  }
  benchmark::DoNotOptimize(delivered);
  double frames = static_cast<double>(s.aus.size()) * static_cast<double>(state.iterations());
  state.counters["frames_per_s"] = benchmark::Counter(frames * 1e6 / total_us);
  state.counters["us_per_frame"] = benchmark::Counter(total_us / frames);
  state.counters["Mbit_per_s"] = benchmark::Counter(static_cast<double>(s.bytes) * 8 * kFps / s.aus.size() / 1e6);
}

void BM_Decode(benchmark::State &state) {
  const Stream &s = stream(static_cast<int>(state.range(0)));
  vexlin_log_t log;
  vexlin_log_init(&log, 0, nullptr, nullptr);
  double total_us = 0;
  for (auto _ : state) {
    vexlin_ffmpeg_decoder_t dec;
    vexlin_ffmpeg_decoder_init(&dec, &log, VEXLIN_CODEC_H264, kFps, nullptr, nullptr, nullptr, nullptr);
    std::vector<uint8_t> buf(s.header);
    buf.resize(s.header.size() + 64, 0);
    vexlin_ffmpeg_decoder_video_sample_cb(buf.data(), s.header.size(), 0, false, &dec);
    auto start = std::chrono::steady_clock::now();
    for (const auto &au : s.aus) {
      buf.assign(au.begin(), au.end());
      buf.resize(au.size() + 64, 0);
      vexlin_ffmpeg_decoder_video_sample_cb(buf.data(), au.size(), 0, false, &dec);
      vexlin_ffmpeg_frame_t f = vexlin_ffmpeg_decoder_pull_frame(&dec, nullptr);
      av_frame_free(&f.frame);
    }
    total_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    vexlin_ffmpeg_decoder_fini(&dec);
  }
  double frames = static_cast<double>(s.aus.size()) * static_cast<double>(state.iterations());
  state.counters["frames_per_s"] = benchmark::Counter(frames * 1e6 / total_us);
  state.counters["us_per_frame"] = benchmark::Counter(total_us / frames);
}

}  // namespace

BENCHMARK(BM_ReceivePath)->Args({15, 0})->Args({15, 1})->Args({40, 0})->Args({40, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->Arg(15)->Arg(40)->Unit(benchmark::kMillisecond);
