// Video receiver: real libx264/libx265 streams cut into units with our FEC encoder and fed as
// AV packets with drop patterns, decoded by our FFmpeg decoder and compared frame by frame with
// the ffmpeg program's framemd5; the counters, corrupt-frame reports and IDR requests; the
// decode worker's header hand-off, profile switch and latency trims.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "platform/clock.h"
#include "video_streams.h"
#include "vexlin/ffmpegdecoder.h"
#include "videoreceiver.h"

namespace {

constexpr int kHeader = -1;
constexpr int kUnknown = -2;  // bytes of no original frame: a rewritten slice

struct Delivered {
  int au;
  int profile;
  int32_t frames_lost;
  bool recovered;
  std::string md5;  // of the picture the decoder produced for it, if any
};

struct Harness {
  vt::LogCapture logs;
  vexlin_video_receiver_session_t session{};
  vexlin_packet_stats_t stats{};
  vexlin_video_receiver_t r{};
  std::vector<const vt::Stream *> streams;
  std::vector<std::map<std::vector<uint8_t>, int>> index_of;

  // Sink state: the callback runs on the worker thread in the worker mode.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Delivered> delivered;
  int frame_calls = 0;
  bool decode = true;
  bool block = false;  // holds the callback until released
  bool accept = true;
  vexlin_ffmpeg_decoder_t decoders[2]{};
  int decoder_profile = -1;

  // Connection side.
  std::vector<std::pair<int, int>> corrupt;
  int idr_requests = 0;
  VexlinErrorCode idr_result = VEXLIN_ERR_SUCCESS;
  std::vector<std::pair<uint16_t, bool>> fec_events;

  Harness(std::vector<const vt::Stream *> profiles, bool worker, uint32_t max_fps = 60) : streams(profiles) {
    vt::lib_init_once();
    EXPECT_EQ(vexlin_packet_stats_init(&stats), VEXLIN_ERR_SUCCESS);
    session.log = &logs.log;
    session.codec = profiles[0]->codec;
    session.video_sample_cb = sample;
    session.video_sample_cb_user = this;
    session.max_fps = max_fps;
    session.private_transport_handle = worker ? 1 : 0;
    session.report_corrupt_frames = on_corrupt;
    session.request_idr = on_request_idr;
    session.connection_user = this;
    session.fec_failure_event = on_fec_failure;
    session.event_user = this;
    vexlin_video_receiver_init(&r, &session, &stats);
    std::vector<vexlin_video_profile_t> list;
    for (size_t p = 0; p < profiles.size(); p++) {
      const vt::Stream *s = profiles[p];
      vexlin_video_profile_t prof{};
      prof.width = static_cast<uint32_t>(s->width);
      prof.height = static_cast<uint32_t>(s->height);
      prof.header_size = s->header.size();
      prof.header = static_cast<uint8_t *>(calloc(1, s->header.size() + 64));
      memcpy(prof.header, s->header.data(), s->header.size());
      list.push_back(prof);
      index_of.emplace_back();
      for (size_t n = 0; n < s->aus.size(); n++) index_of.back().emplace(s->aus[n], static_cast<int>(n));
      EXPECT_EQ(vexlin_ffmpeg_decoder_init(&decoders[p], nullptr, s->codec, 60, nullptr, nullptr, nullptr, nullptr),
                VEXLIN_ERR_SUCCESS);
    }
    vexlin_video_receiver_stream_info(&r, list.data(), list.size());
  }
  ~Harness() {
    release();
    vexlin_video_receiver_fini(&r);
    for (size_t p = 0; p < streams.size(); p++) vexlin_ffmpeg_decoder_fini(&decoders[p]);
    vexlin_packet_stats_fini(&stats);
  }

  static bool sample(uint8_t *data, size_t size, int32_t frames_lost, bool recovered, void *user) {
    auto *h = static_cast<Harness *>(user);
    std::unique_lock<std::mutex> lock(h->mutex);
    h->cv.wait(lock, [h] { return !h->block; });
    std::vector<uint8_t> bytes(data, data + size);
    Delivered d{kUnknown, -1, frames_lost, recovered, {}};
    for (size_t p = 0; p < h->streams.size(); p++) {
      if (bytes == h->streams[p]->header) {
        d.au = kHeader;
        d.profile = static_cast<int>(p);
      } else if (h->index_of[p].count(bytes)) {
        d.au = h->index_of[p].at(bytes);
        d.profile = static_cast<int>(p);
      }
    }
    if (d.au == kHeader) h->decoder_profile = d.profile;
    if (d.au != kHeader) h->frame_calls++;
    if (h->decode && h->decoder_profile >= 0) {
      vexlin_ffmpeg_decoder_t *dec = &h->decoders[h->decoder_profile];
      EXPECT_TRUE(vexlin_ffmpeg_decoder_video_sample_cb(data, size, frames_lost, recovered, dec));
      vexlin_ffmpeg_frame_t f = vexlin_ffmpeg_decoder_pull_frame(dec, nullptr);
      if (f.frame) d.md5 = vt::frame_md5(f.frame);
      av_frame_free(&f.frame);
    }
    h->delivered.push_back(d);
    h->cv.notify_all();
    return h->accept;
  }
  static VexlinErrorCode on_corrupt(void *user, uint16_t first, uint16_t last) {
    static_cast<Harness *>(user)->corrupt.emplace_back(first, last);
    return VEXLIN_ERR_SUCCESS;
  }
  static VexlinErrorCode on_request_idr(void *user) {
    auto *h = static_cast<Harness *>(user);
    h->idr_requests++;
    return h->idr_result;
  }
  static void on_fec_failure(void *user, uint16_t frame_index, bool idr_requested) {
    static_cast<Harness *>(user)->fec_events.emplace_back(frame_index, idr_requested);
  }

  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    block = false;
    cv.notify_all();
  }

  // Cuts one frame into units with `fec` repair units and delivers those that `lost` spares.
  void send_frame(uint16_t frame_index, const std::vector<uint8_t> &au, unsigned fec,
                  const std::function<bool(unsigned unit, unsigned k)> &lost, uint8_t profile = 0,
                  size_t unit_size = 700) {
    vt::CutFrame frame = vt::cut(au, unit_size, fec);
    for (unsigned u = 0; u < frame.k + frame.m; u++) {
      if (lost && lost(u, frame.k)) continue;
      vexlin_takion_av_packet_t p = vt::packet_of(frame, u, frame_index, profile);
      vexlin_video_receiver_av_packet(&r, &p);
    }
  }

  // Worker mode: every frame handed over has reached the callback or was dropped by the queue.
  void settle() {
    if (!r.queue) return;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      vexlin_mutex_lock(&r.queue->mutex);
      uint64_t dropped = r.queue->dropped;
      uint32_t count = r.queue->count;
      vexlin_mutex_unlock(&r.queue->mutex);
      vexlin_mutex_lock(&stats.mutex);
      uint32_t submitted = stats.frames_submitted;
      vexlin_mutex_unlock(&stats.mutex);
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (count == 0 && static_cast<uint64_t>(frame_calls) + dropped >= submitted) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "decode worker did not settle";
  }

  // One counter, read under the lock: the decode worker keeps writing them after each frame.
  template <typename T>
  T stat(T vexlin_packet_stats_t::*field) {
    vexlin_mutex_lock(&stats.mutex);
    T value = stats.*field;
    vexlin_mutex_unlock(&stats.mutex);
    return value;
  }

  // The frames delivered for a profile, by original index.
  std::map<int, Delivered> frames(int profile = 0) {
    std::lock_guard<std::mutex> lock(mutex);
    std::map<int, Delivered> out;
    for (const Delivered &d : delivered)
      if (d.au >= 0 && d.profile == profile) out[d.au] = d;
    return out;
  }
};

vt::EncodeSettings settings(VexlinCodec codec, int keyint, const std::string &params = "") {
  vt::EncodeSettings s;
  s.codec = codec;
  s.frames = 40;
  s.keyint = keyint;
  s.params = params;
  return s;
}

struct Expectation {
  std::set<int> missing;    // original frames that must not reach the callback
  std::set<int> differing;  // delivered, but decoded from a repaired reference
};

// Every frame not lost decodes to the picture the ffmpeg program decodes from the stream.
void expect_frames(Harness &h, const vt::Stream &s, const std::string &name, const Expectation &e) {
  std::vector<std::string> expected = vt::framemd5(vt::write_elementary(s, name));
  ASSERT_EQ(expected.size(), s.aus.size());
  std::map<int, Delivered> got = h.frames();
  for (int n = 0; n < static_cast<int>(s.aus.size()); n++) {
    SCOPED_TRACE(testing::Message() << name << " frame " << n);
    if (e.missing.count(n)) {
      EXPECT_EQ(got.count(n), 0u);
      continue;
    }
    if (e.differing.count(n)) continue;
    ASSERT_EQ(got.count(n), 1u);
    EXPECT_EQ(got[n].md5, expected[static_cast<size_t>(n)]);
  }
}

int next_key(const vt::Stream &s, int from) {
  for (int n = from; n < static_cast<int>(s.aus.size()); n++)
    if (s.key[static_cast<size_t>(n)]) return n;
  return static_cast<int>(s.aus.size());
}

}  // namespace

TEST(VideoReceiver, RecoverableLossesDecodeEveryFrameExactly) {
  for (VexlinCodec codec : {VEXLIN_CODEC_H264, VEXLIN_CODEC_H265}) {
    for (bool worker : {false, true}) {
      const vt::Stream &s = vt::stream(settings(codec, 20));
      Harness h({&s}, worker);
      std::mt19937 rng(99);
      int repaired = 0;
      for (size_t n = 0; n < s.aus.size(); n++) {
        const unsigned fec = 3;
        // Up to three units of every frame are lost, one of them a source unit when possible.
        std::set<unsigned> lost;
        vt::CutFrame probe = vt::cut(s.aus[n], 700, fec);
        unsigned total = probe.k + probe.m;
        while (lost.size() < std::min<unsigned>(fec, total - probe.k + 1) && lost.size() < total - 1)
          lost.insert(rng() % total);
        if (std::any_of(lost.begin(), lost.end(), [&](unsigned u) { return u < probe.k; })) repaired++;
        h.send_frame(static_cast<uint16_t>(n + 1), s.aus[n], fec, [&](unsigned u, unsigned) { return lost.count(u) > 0; });
        h.settle();
      }
      // The last frame is flushed by its own last unit or by the FEC count; nothing pending.
      SCOPED_TRACE(worker ? "worker" : "synchronous");
      expect_frames(h, s, std::string("recoverable") + vexlin_codec_name(codec), {});
      EXPECT_GT(repaired, 10);
      EXPECT_EQ(h.stat(&vexlin_packet_stats_t::frames_fec_recovered), static_cast<uint32_t>(repaired));
      EXPECT_EQ(h.stat(&vexlin_packet_stats_t::frames_incomplete), 0u);
      EXPECT_EQ(h.stat(&vexlin_packet_stats_t::frames_submitted), s.aus.size());
      EXPECT_EQ(h.idr_requests, 0);
      EXPECT_TRUE(h.corrupt.empty());  // the first frame has index 1
      EXPECT_EQ(vexlin_video_receiver_get_frames_lost_total(&h.r), 0);
      EXPECT_EQ(h.stat(&vexlin_packet_stats_t::decode_worker_active), worker ? 1u : 0u);
      ASSERT_FALSE(h.delivered.empty());
      EXPECT_EQ(h.delivered.front().au, kHeader);
    }
  }
}

TEST(VideoReceiver, FecFailureRequestsIdrAndSkipsUntilIt) {
  for (VexlinCodec codec : {VEXLIN_CODEC_H264, VEXLIN_CODEC_H265}) {
    for (bool worker : {false, true}) {
      const vt::Stream &s = vt::stream(settings(codec, 16));
      SCOPED_TRACE(vexlin_codec_name(codec));
      Harness h({&s}, worker);
      h.session.enable_idr_on_fec_failure = true;
      const int broken = 5;  // frame index 6
      int idr = next_key(s, broken + 1);
      for (int n = 0; n < static_cast<int>(s.aus.size()); n++) {
        h.send_frame(static_cast<uint16_t>(n + 1), s.aus[static_cast<size_t>(n)], 2,
                     [&](unsigned u, unsigned) { return n == broken && u < 3; }, 0, 200);
        h.settle();
      }
      Expectation e;
      for (int n = broken; n < idr; n++) e.missing.insert(n);
      SCOPED_TRACE(worker ? "worker" : "synchronous");
      expect_frames(h, s, std::string("fecfailure") + vexlin_codec_name(codec), e);
      EXPECT_EQ(h.stat(&vexlin_packet_stats_t::frames_incomplete), 1u);
      EXPECT_EQ(h.stat(&vexlin_packet_stats_t::frames_skipped_for_idr), static_cast<uint32_t>(idr - broken - 1));
      EXPECT_EQ(h.stat(&vexlin_packet_stats_t::frames_missing_reference), 0u);
      ASSERT_EQ(h.fec_events.size(), 1u);
      EXPECT_EQ(h.fec_events[0], std::make_pair(uint16_t(broken + 1), true));
      // One request for the failure and one for every frame skipped while waiting.
      EXPECT_EQ(h.idr_requests, 1 + (idr - broken - 1));
      // The failed frame, then at every new frame until the IDR frame the span since the last
      // complete one.
      std::vector<std::pair<int, int>> reports = {{broken + 1, broken + 1}};
      for (int i = broken + 2; i <= idr + 1; i++) reports.emplace_back(broken + 1, i - 1);
      EXPECT_EQ(h.corrupt, reports);
      EXPECT_EQ(vexlin_video_receiver_get_frames_lost_total(&h.r), 1);
      EXPECT_EQ(h.frames().at(idr).frames_lost, 1);
      EXPECT_TRUE(h.logs.has("Received IDR frame, resuming decode"));
    }
  }
}

TEST(VideoReceiver, LostFrameWithoutRepairDropsFramesWithMissingReferences) {
  // H.264 slices cannot be rewritten: every P frame up to the next IDR frame is dropped.
  const vt::Stream &s = vt::stream(settings(VEXLIN_CODEC_H264, 16, "ref=3"));
  Harness h({&s}, false);
  h.idr_result = VEXLIN_ERR_NETWORK;
  const int gone = 3;
  int idr = next_key(s, gone + 1);
  for (int n = 0; n < static_cast<int>(s.aus.size()); n++)
    if (n != gone) h.send_frame(static_cast<uint16_t>(n + 1), s.aus[static_cast<size_t>(n)], 1, nullptr);
  Expectation e;
  for (int n = gone; n < idr; n++) e.missing.insert(n);
  expect_frames(h, s, "missingref", e);
  EXPECT_EQ(h.stat(&vexlin_packet_stats_t::frames_missing_reference), static_cast<uint32_t>(idr - gone - 1));
  EXPECT_EQ(h.stat(&vexlin_packet_stats_t::frames_incomplete), 0u);
  EXPECT_EQ(h.idr_requests, 0);  // no IDR frame is asked for on this path
  std::vector<std::pair<int, int>> reports;
  for (int i = gone + 2; i <= idr + 1; i++) reports.emplace_back(gone + 1, i - 1);
  EXPECT_EQ(h.corrupt, reports);
  EXPECT_EQ(vexlin_video_receiver_get_frames_lost_total(&h.r), idr - gone - 1);
  EXPECT_EQ(h.frames().at(idr).frames_lost, idr - gone - 1);
}

TEST(VideoReceiver, LostH265ReferenceIsRewrittenToAnOlderFrame) {
  const vt::Stream &s = vt::stream(settings(VEXLIN_CODEC_H265, 20, "ref=3"));
  Harness h({&s}, true);
  const int gone = 6;
  for (int n = 0; n < static_cast<int>(s.aus.size()); n++) {
    if (n != gone) h.send_frame(static_cast<uint16_t>(n + 1), s.aus[static_cast<size_t>(n)], 1, nullptr);
    h.settle();
  }
  int idr = next_key(s, gone + 1);
  Expectation e;
  e.missing.insert(gone);
  for (int n = gone + 1; n < idr; n++) e.differing.insert(n);  // predicted from a repaired picture
  expect_frames(h, s, "rewrite", e);
  std::lock_guard<std::mutex> lock(h.mutex);
  auto rewritten = std::find_if(h.delivered.begin(), h.delivered.end(), [](const Delivered &d) { return d.recovered; });
  ASSERT_NE(rewritten, h.delivered.end());
  EXPECT_EQ(rewritten->au, kUnknown);  // its bytes changed
  EXPECT_FALSE(rewritten->md5.empty());
  EXPECT_EQ(std::count_if(h.delivered.begin(), h.delivered.end(), [](const Delivered &d) { return d.recovered; }), 1);
  EXPECT_TRUE(h.logs.has("Missing reference frame 7 for decoding frame 8 -> changed to 6"));
  EXPECT_EQ(h.stat(&vexlin_packet_stats_t::frames_missing_reference), 0u);
  EXPECT_EQ(h.stat(&vexlin_packet_stats_t::frames_submitted), s.aus.size() - 1);
}

TEST(VideoReceiver, FrameIndicesWrapAndGapsAreReported) {
  const vt::Stream &s = vt::stream(settings(VEXLIN_CODEC_H264, 20));
  {
    // A first frame with index 5 reports 1 to 4.
    Harness h({&s}, false);
    h.send_frame(5, s.aus[0], 1, nullptr);
    EXPECT_EQ(h.corrupt, (std::vector<std::pair<int, int>>{{1, 4}}));
  }
  Harness h({&s}, false);
  // 0 after 65535 is a new frame, not an old one.
  for (int n = 0; n < 12; n++) {
    h.send_frame(static_cast<uint16_t>(65530 + n), s.aus[static_cast<size_t>(n)], 1,
                 [n](unsigned u, unsigned k) { return n == 11 && u == k; });
  }
  EXPECT_TRUE(h.corrupt.empty());
  EXPECT_EQ(h.frames().size(), 12u);
  EXPECT_EQ(h.r.frame_index_cur, 5);
  // A packet of an older frame is dropped; a late unit of a flushed frame is stored, not re-flushed.
  vt::CutFrame old = vt::cut(s.aus[3], 700, 1);
  vexlin_takion_av_packet_t p = vt::packet_of(old, 0, 65533);
  vexlin_video_receiver_av_packet(&h.r, &p);
  EXPECT_TRUE(h.logs.has("Video Receiver received old frame packet"));
  vt::CutFrame last = vt::cut(s.aus[11], 700, 1);
  p = vt::packet_of(last, last.k, 5);  // the FEC unit held back above
  vexlin_video_receiver_av_packet(&h.r, &p);
  EXPECT_EQ(h.frames().size(), 12u);
  EXPECT_EQ(h.stat(&vexlin_packet_stats_t::frames_submitted), 12u);
  EXPECT_EQ(h.r.frame_processor.units_fec_received, 1u);
  // Packets of a profile the stream does not offer are ignored.
  vt::CutFrame next = vt::cut(s.aus[12], 700, 1);
  p = vt::packet_of(next, 0, 6, 3);
  vexlin_video_receiver_av_packet(&h.r, &p);
  EXPECT_EQ(h.r.frame_index_cur, 5);
}

// Index distances at the edges of the 16-bit range: a packet exactly half the range away
// belongs to the current frame, and a failed frame after the wrap counts the frames since the
// last complete one, not a negative number.
TEST(VideoReceiver, HalfRangeIndexJoinsTheFrameAndLossCountsAcrossTheWrap) {
  const vt::Stream &s = vt::stream(settings(VEXLIN_CODEC_H264, 20));
  const std::vector<std::string> expected = vt::framemd5(vt::write_elementary(s, "halfrange"));
  {
    Harness h({&s}, false);
    h.send_frame(1, s.aus[0], 1, nullptr);
    vt::CutFrame second = vt::cut(s.aus[1], 64, 1);
    ASSERT_GE(second.k, 2u);
    for (unsigned u = 0; u + 1 < second.k; u++) {
      vexlin_takion_av_packet_t p = vt::packet_of(second, u, 2);
      vexlin_video_receiver_av_packet(&h.r, &p);
    }
    EXPECT_EQ(h.frames().count(1), 0u);
    // The last source unit comes with index 2 + 32768: neither older nor newer.
    vexlin_takion_av_packet_t p = vt::packet_of(second, second.k - 1, 2 + 32768);
    vexlin_video_receiver_av_packet(&h.r, &p);
    EXPECT_EQ(h.r.frame_index_cur, 2);
    EXPECT_FALSE(h.logs.has("Video Receiver received old frame packet"));
    std::map<int, Delivered> got = h.frames();
    ASSERT_EQ(got.count(1), 1u);
    EXPECT_EQ(got[1].md5, expected[1]);
    EXPECT_TRUE(h.corrupt.empty());
  }
  Harness h({&s}, false);
  h.send_frame(65533, s.aus[0], 1, nullptr);
  h.send_frame(65534, s.aus[1], 1, nullptr);
  ASSERT_EQ(h.frames().size(), 2u);
  const int32_t lost_before = vexlin_video_receiver_get_frames_lost_total(&h.r);
  // Frame 3 loses two source units against one repair unit: 65535, 0, 1, 2 and 3 are lost.
  ASSERT_GE(vt::cut(s.aus[2], 64, 1).k, 3u);
  h.send_frame(3, s.aus[2], 1, [](unsigned u, unsigned) { return u < 2; }, 0, 64);
  EXPECT_EQ(h.stat(&vexlin_packet_stats_t::frames_incomplete), 1u);
  EXPECT_EQ(vexlin_video_receiver_get_frames_lost_total(&h.r) - lost_before, 5);
  ASSERT_FALSE(h.corrupt.empty());
  EXPECT_EQ(h.corrupt.back(), std::make_pair(65535, 3));
}

// The first unit of a new frame that the frame processor refuses opens no frame: the frame
// before it is not handed over a second time, the new frame's other units are not taken as
// duplicates of the old one, and the refused frame counts as lost like any other.
TEST(VideoReceiver, ARefusedFirstUnitLeavesNoFrameOpenAndTheFrameCountsAsLost) {
  const vt::Stream &s = vt::stream(settings(VEXLIN_CODEC_H264, 20));
  struct Case {
    const char *name;
    std::function<void(vexlin_takion_av_packet_t &)> spoil;
  };
  uint8_t one_byte[1] = {0};
  const Case cases[] = {
      {"fewer units than repair units", [](vexlin_takion_av_packet_t &p) { p.units_in_frame_fec = p.units_in_frame_total + 1; }},
      {"source unit under 2 bytes",
       [&](vexlin_takion_av_packet_t &p) {
         p.data = one_byte;
         p.data_size = 1;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Harness h({&s}, false);
    h.session.enable_idr_on_fec_failure = true;
    h.send_frame(1, s.aus[0], 1, nullptr);
    ASSERT_EQ(h.frame_calls, 1);
    vt::CutFrame second = vt::cut(s.aus[1], 700, 1);
    vexlin_takion_av_packet_t first = vt::packet_of(second, 0, 2);
    c.spoil(first);
    vexlin_video_receiver_av_packet(&h.r, &first);
    for (unsigned u = 1; u < second.k + second.m; u++) {
      vexlin_takion_av_packet_t p = vt::packet_of(second, u, 2);
      vexlin_video_receiver_av_packet(&h.r, &p);
    }
    EXPECT_EQ(h.frame_calls, 1) << "nothing but frame 1 was handed over";
    EXPECT_FALSE(h.logs.has("Received duplicate unit"));
    EXPECT_EQ(h.corrupt, (std::vector<std::pair<int, int>>{{2, 2}}));
    EXPECT_EQ(h.idr_requests, 1);
    EXPECT_EQ(h.fec_events.size(), 1u);
    EXPECT_EQ(vexlin_video_receiver_get_frames_lost_total(&h.r), 1);
    // The next IDR frame is decoded as usual.
    const int idr = next_key(s, 2);
    h.send_frame(3, s.aus[idr], 1, nullptr);
    std::map<int, Delivered> got = h.frames();
    EXPECT_EQ(got.size(), 2u);
    ASSERT_EQ(got.count(idr), 1u);
    EXPECT_EQ(got[idr].frames_lost, 1);
    // As after any lost frame, the next frame reports the span since the last complete one.
    EXPECT_EQ(h.corrupt, (std::vector<std::pair<int, int>>{{2, 2}, {2, 2}}));
  }
}

// A second profile list is ignored, and its codec headers, which the receiver was handed, are
// freed (LeakSanitizer reports them otherwise).
TEST(VideoReceiver, ASecondProfileListIsIgnoredAndFreed) {
  vt::LogCapture logs;
  vexlin_video_receiver_session_t session{};
  session.log = &logs.log;
  session.codec = VEXLIN_CODEC_H264;
  vexlin_video_receiver_t r{};
  vexlin_video_receiver_init(&r, &session, nullptr);
  auto list = [](uint32_t width) {
    std::vector<vexlin_video_profile_t> l(2);
    for (auto &p : l) {
      p.width = width;
      p.height = 720;
      p.header_size = 8;
      p.header = static_cast<uint8_t *>(calloc(1, 8));
    }
    return l;
  };
  std::vector<vexlin_video_profile_t> first = list(1280), second = list(1920);
  vexlin_video_receiver_stream_info(&r, first.data(), first.size());
  vexlin_video_receiver_stream_info(&r, second.data(), second.size());
  EXPECT_TRUE(logs.has("Video Receiver profiles already set"));
  EXPECT_EQ(r.profiles_count, 2u);
  EXPECT_EQ(r.profiles[0].width, 1280u);
  vexlin_video_receiver_fini(&r);
}

TEST(VideoReceiver, ProfileSwitchSendsTheNewHeaderAndWaitsForIdr) {
  const vt::Stream &a = vt::stream(settings(VEXLIN_CODEC_H265, 10));
  vt::EncodeSettings big = settings(VEXLIN_CODEC_H265, 10);
  big.width = 480;
  big.height = 272;
  const vt::Stream &b = vt::stream(big);
  Harness h({&a, &b}, true);
  uint16_t index = 1;
  for (int n = 0; n < 10; n++, index++) {
    h.send_frame(index, a.aus[static_cast<size_t>(n)], 1, nullptr, 0);
    h.settle();
  }
  // The new profile starts with P frames: they are skipped until its IDR frame.
  for (int n = 5; n < 20; n++, index++) {
    h.send_frame(index, b.aus[static_cast<size_t>(n)], 1, nullptr, 1);
    h.settle();
  }
  std::lock_guard<std::mutex> lock(h.mutex);
  std::vector<Delivered> order = h.delivered;
  auto header_b = std::find_if(order.begin(), order.end(), [](const Delivered &d) { return d.au == kHeader && d.profile == 1; });
  ASSERT_NE(header_b, order.end());
  auto first_b = std::find_if(order.begin(), order.end(), [](const Delivered &d) { return d.au >= 0 && d.profile == 1; });
  ASSERT_NE(first_b, order.end());
  EXPECT_LT(header_b - order.begin(), first_b - order.begin());
  EXPECT_EQ(first_b->au, 10);  // the new profile's IDR frame
  EXPECT_FALSE(first_b->md5.empty());
  EXPECT_EQ(h.stat(&vexlin_packet_stats_t::frames_skipped_for_idr), 5u);
  EXPECT_TRUE(h.logs.has("quality_active index=1 resolution=480x272"));
}

TEST(VideoReceiver, DecodeWorkerTrimsLateFramesAndFreesQueuedOnes) {
  const vt::Stream &s = vt::stream(settings(VEXLIN_CODEC_H264, 4));
  platform::clock_set_manual(true);
  for (uint32_t fps : {60u, 30u}) {
    Harness h({&s}, true, fps);
    h.decode = false;
    h.send_frame(1, s.aus[0], 1, nullptr);
    h.settle();  // header and frame 1 reach the callback
    {
      std::lock_guard<std::mutex> lock(h.mutex);
      h.block = true;
    }
    h.send_frame(2, s.aus[1], 1, nullptr);  // taken by the worker, which now blocks
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      vexlin_mutex_lock(&h.r.queue->mutex);
      uint32_t count = h.r.queue->count;
      vexlin_mutex_unlock(&h.r.queue->mutex);
      if (count == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    h.send_frame(3, s.aus[2], 1, nullptr);
    platform::clock_advance_us(70000);
    h.send_frame(4, s.aus[3], 1, nullptr);
    vexlin_mutex_lock(&h.r.queue->mutex);
    uint32_t count = h.r.queue->count;
    vexlin_mutex_unlock(&h.r.queue->mutex);
    SCOPED_TRACE(fps);
    if (fps == 60) {
      // The head waited 70 ms: the queue is emptied and the P frame refused until an IDR frame.
      EXPECT_EQ(count, 0u);
      EXPECT_EQ(h.stat(&vexlin_packet_stats_t::queue_late), 1u);
      EXPECT_TRUE(vexlin_video_receiver_get_waiting_for_idr(&h.r));
    } else {
      // At 30 fps a head of 70 ms is tolerated.
      EXPECT_EQ(count, 2u);
      EXPECT_EQ(h.stat(&vexlin_packet_stats_t::queue_late), 0u);
    }
    // Fini frees what is queued without calling the callback for it.
    int calls_before;
    {
      std::lock_guard<std::mutex> lock(h.mutex);
      calls_before = h.frame_calls;
    }
    vexlin_mutex_lock(&h.r.queue->mutex);
    h.r.queue->stop = true;  // what fini sets first; the blocked call then finishes
    vexlin_mutex_unlock(&h.r.queue->mutex);
    h.release();
    vexlin_video_receiver_fini(&h.r);
    EXPECT_EQ(h.frame_calls, calls_before + 1);  // only the frame already taken
    vexlin_video_receiver_init(&h.r, &h.session, &h.stats);  // for the harness's own fini
  }
  platform::clock_set_manual(false);
}

// A profile switch while the worker sits in the old profile's header call: the frame taken
// with that header belongs to the old profile and is dropped; the new header and frame follow.
TEST(VideoReceiver, WorkerDropsAFrameWhoseHeaderCallSpannedAProfileSwitch) {
  const vt::Stream &a = vt::stream(settings(VEXLIN_CODEC_H265, 10));
  vt::EncodeSettings big = settings(VEXLIN_CODEC_H265, 10);
  big.width = 480;
  big.height = 272;
  const vt::Stream &b = vt::stream(big);
  Harness h({&a, &b}, true);
  h.decode = false;
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    h.block = true;
  }
  h.send_frame(1, a.aus[0], 1, nullptr, 0);  // the worker takes it and blocks in the header call
  bool taken = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       !taken && std::chrono::steady_clock::now() < until;) {
    vexlin_mutex_lock(&h.r.queue->mutex);
    taken = h.r.queue->count == 0;
    vexlin_mutex_unlock(&h.r.queue->mutex);
    if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(taken);
  h.send_frame(2, b.aus[0], 1, nullptr, 1);
  h.release();
  h.settle();
  std::lock_guard<std::mutex> lock(h.mutex);
  ASSERT_EQ(h.delivered.size(), 3u);
  EXPECT_EQ(h.delivered[0].au, kHeader);
  EXPECT_EQ(h.delivered[0].profile, 0);
  EXPECT_EQ(h.delivered[1].au, kHeader);
  EXPECT_EQ(h.delivered[1].profile, 1);
  EXPECT_EQ(h.delivered[2].au, 0);
  EXPECT_EQ(h.delivered[2].profile, 1);
  vexlin_mutex_lock(&h.r.queue->mutex);
  EXPECT_EQ(h.r.queue->dropped, 1u);
  vexlin_mutex_unlock(&h.r.queue->mutex);
}

TEST(VideoReceiver, FrameAboveTheQueueBudgetIsRefusedAndAnIdrFrameAwaited) {
  const vt::Stream &s = vt::stream(settings(VEXLIN_CODEC_H264, 20));
  Harness h({&s}, true);
  h.send_frame(1, s.aus[0], 1, nullptr);
  h.settle();
  // A P frame of more than 4,194,304 bytes (the real slice, then zero bytes) cannot be queued.
  std::vector<uint8_t> huge = s.aus[1];
  huge.resize(VEXLIN_VIDEO_QUEUE_BYTES_MAX + 1000, 0);
  h.send_frame(2, huge, 0, nullptr, 0, 9000);  // beyond what one code covers: no repair units
  h.settle();
  EXPECT_TRUE(h.logs.has("Video callback did not process frame successfully."));
  EXPECT_EQ(h.stat(&vexlin_packet_stats_t::queue_failed), 1u);
  EXPECT_TRUE(vexlin_video_receiver_get_waiting_for_idr(&h.r));
  for (int32_t slot : h.r.reference_frames) EXPECT_EQ(slot, -1);
  EXPECT_EQ(h.idr_requests, 1);
  h.send_frame(3, s.aus[2], 1, nullptr);
  h.settle();
  EXPECT_EQ(h.stat(&vexlin_packet_stats_t::frames_skipped_for_idr), 1u);
  std::map<int, Delivered> got = h.frames();
  EXPECT_EQ(got.size(), 1u);  // only the first frame reached the callback
  EXPECT_EQ(got.count(0), 1u);
}
