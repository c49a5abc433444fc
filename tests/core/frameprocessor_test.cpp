// Frame processor and erasure code: real encoded frames cut into units by our FEC encoder,
// random erasures up to and beyond what the code repairs, frames too large for the field, and
// the unit checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "video_streams.h"
#include "frameprocessor.h"

namespace {

struct Processor {
  vt::LogCapture logs;
  vexlin_frame_processor_t fp{};
  Processor() {
    vt::lib_init_once();
    vexlin_frame_processor_init(&fp, &logs.log);
  }
  ~Processor() { vexlin_frame_processor_fini(&fp); }

  // Feeds every unit not in `lost`, starting at `first` and wrapping (the first one fed
  // allocates the frame), and flushes.
  VexlinFrameProcessorFlushResult feed(vt::CutFrame &frame, const std::vector<unsigned> &lost,
                                       std::vector<uint8_t> *out, unsigned first = 0) {
    bool allocated = false;
    unsigned total = frame.k + frame.m;
    for (unsigned n = 0; n < total; n++) {
      unsigned u = (first + n) % total;
      if (std::find(lost.begin(), lost.end(), u) != lost.end()) continue;
      vexlin_takion_av_packet_t p = vt::packet_of(frame, u, 7);
      if (!allocated) {
        EXPECT_EQ(vexlin_frame_processor_alloc_frame(&fp, &p), VEXLIN_ERR_SUCCESS);
        allocated = true;
      }
      EXPECT_EQ(vexlin_frame_processor_put_unit(&fp, &p), VEXLIN_ERR_SUCCESS);
    }
    uint8_t *data = nullptr;
    size_t size = 0;
    VexlinFrameProcessorFlushResult r = vexlin_frame_processor_flush(&fp, &data, &size);
    if (out) out->assign(data, data + size);
    return r;
  }
};

const vt::Stream &h264_stream() {
  vt::EncodeSettings s;
  s.frames = 12;
  s.keyint = 12;
  return vt::stream(s);
}

std::vector<unsigned> random_erasures(std::mt19937 &rng, unsigned total, unsigned count) {
  std::vector<unsigned> all(total);
  std::iota(all.begin(), all.end(), 0u);
  std::shuffle(all.begin(), all.end(), rng);
  all.resize(count);
  return all;
}

}  // namespace

TEST(FrameProcessor, RandomErasuresUpToFecCountRecoverTheFrameExactly) {
  const vt::Stream &s = h264_stream();
  struct Case {
    size_t au;  // 0 is the IDR frame, the others are P frames
    size_t unit_size;
    unsigned m;
  } cases[] = {{0, 1200, 1}, {0, 1200, 4}, {0, 300, 8}, {3, 200, 2}, {5, 97, 16}, {0, 64, 60}};
  std::mt19937 rng(20261231);
  for (const Case &c : cases) {
    vt::CutFrame frame = vt::cut(s.aus[c.au], c.unit_size, c.m);
    ASSERT_LE(frame.k + frame.m, VEXLIN_FEC_UNITS_MAX);
    for (unsigned lost = 0; lost <= c.m; lost++) {
      for (int round = 0; round < 4; round++) {
        Processor p;
        std::vector<unsigned> erased = random_erasures(rng, frame.k + frame.m, lost);
        bool source_lost = std::any_of(erased.begin(), erased.end(), [&](unsigned u) { return u < frame.k; });
        std::vector<uint8_t> out;
        VexlinFrameProcessorFlushResult r = p.feed(frame, erased, &out);
        SCOPED_TRACE(testing::Message() << "au " << c.au << " U " << c.unit_size << " k " << frame.k
                                        << " m " << c.m << " lost " << lost);
        EXPECT_EQ(r, source_lost ? VEXLIN_FRAME_PROCESSOR_FLUSH_RESULT_FEC_SUCCESS
                                 : VEXLIN_FRAME_PROCESSOR_FLUSH_RESULT_SUCCESS);
        EXPECT_EQ(out, s.aus[c.au]);
        EXPECT_EQ(p.logs.count("Missing unit"), 0);
      }
    }
  }
}

TEST(FrameProcessor, OneErasureMoreThanFecUnitsFailsAndConcatenatesWhatArrived) {
  const vt::Stream &s = h264_stream();
  std::mt19937 rng(7);
  for (unsigned m : {1u, 2u, 5u}) {
    vt::CutFrame frame = vt::cut(s.aus[0], 300, m);
    std::vector<unsigned> erased = random_erasures(rng, frame.k, m + 1);  // source units only
    Processor p;
    std::vector<uint8_t> out;
    EXPECT_EQ(p.feed(frame, erased, &out), VEXLIN_FRAME_PROCESSOR_FLUSH_RESULT_FEC_FAILED);
    EXPECT_TRUE(p.logs.has("FEC failed"));
    EXPECT_EQ(p.logs.count("Missing unit"), static_cast<int>(m + 1));
    EXPECT_EQ(out.size(), s.aus[0].size() - [&] {
      size_t n = 0;
      for (unsigned u : erased) n += frame.units[u].size() - 2;
      return n;
    }());
  }
}

TEST(FrameProcessor, MoreUnitsThanTheFieldCoversFailCleanly) {
  // 300 source units and 20 FEC units fit the processor's 512 slots but not GF(2^8).
  const vt::Stream &s = h264_stream();
  std::vector<uint8_t> big;
  for (const auto &au : s.aus) big.insert(big.end(), au.begin(), au.end());
  big.resize(300 * 30);
  vt::CutFrame frame = vt::cut(big, 32, 0);
  ASSERT_EQ(frame.k, 300u);
  // Our encoder refuses the shape too, so the repair units here are arbitrary bytes.
  std::vector<uint8_t> strided(320 * 32 + 64);
  EXPECT_EQ(vexlin_fec_encode(strided.data(), 32, 32, 300, 20), VEXLIN_ERR_INVALID_DATA);
  frame.m = 20;
  for (int j = 0; j < 20; j++) frame.units.emplace_back(32, static_cast<uint8_t>(j));
  Processor p;
  std::vector<uint8_t> out;
  EXPECT_EQ(p.feed(frame, {3, 250}, &out), VEXLIN_FRAME_PROCESSOR_FLUSH_RESULT_FEC_FAILED);
  EXPECT_TRUE(p.logs.has("FEC failed"));
  EXPECT_EQ(p.logs.count("Missing unit"), 2);

  unsigned erasures[] = {0};
  EXPECT_EQ(vexlin_fec_decode(strided.data(), 32, 32, 250, 7, erasures, 1), VEXLIN_ERR_FEC_FAILED);
  EXPECT_EQ(vexlin_fec_create_matrix(250, 7), nullptr);
}

TEST(FrameProcessor, AnnouncedShapesAndUnitChecks) {
  Processor p;
  std::vector<uint8_t> payload(100, 0xab);
  payload[0] = 0;
  payload[1] = 20;  // padding: U = 120
  vexlin_takion_av_packet_t pkt{};
  pkt.is_video = true;
  pkt.data = payload.data();
  pkt.data_size = payload.size();

  pkt.units_in_frame_total = 513;
  pkt.units_in_frame_fec = 1;
  EXPECT_EQ(vexlin_frame_processor_alloc_frame(&p.fp, &pkt), VEXLIN_ERR_INVALID_DATA);
  EXPECT_TRUE(p.logs.has("Packet suggests more than 512 unit slots"));

  pkt.units_in_frame_total = 2;
  pkt.units_in_frame_fec = 3;
  EXPECT_EQ(vexlin_frame_processor_alloc_frame(&p.fp, &pkt), VEXLIN_ERR_INVALID_DATA);

  // No FEC units announced: one slot anyway, and it counts as lost.
  pkt.units_in_frame_total = 3;
  pkt.units_in_frame_fec = 0;
  ASSERT_EQ(vexlin_frame_processor_alloc_frame(&p.fp, &pkt), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(p.fp.unit_size, 120u);
  EXPECT_EQ(p.fp.unit_stride, 128u);
  EXPECT_EQ(p.fp.units_fec_expected, 1u);
  EXPECT_EQ(vexlin_frame_processor_put_unit(&p.fp, &pkt), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(vexlin_frame_processor_put_unit(&p.fp, &pkt), VEXLIN_ERR_INVALID_DATA);
  EXPECT_TRUE(p.logs.has("Received duplicate unit"));
  pkt.unit_index = 3;
  EXPECT_EQ(vexlin_frame_processor_put_unit(&p.fp, &pkt), VEXLIN_ERR_INVALID_DATA);
  pkt.unit_index = 1;
  std::vector<uint8_t> too_big(121, 1);
  pkt.data = too_big.data();
  pkt.data_size = too_big.size();
  EXPECT_EQ(vexlin_frame_processor_put_unit(&p.fp, &pkt), VEXLIN_ERR_INVALID_DATA);
  EXPECT_TRUE(p.logs.has("Unit is bigger than pre-calculated size!"));
  pkt.data_size = 0;
  EXPECT_EQ(vexlin_frame_processor_put_unit(&p.fp, &pkt), VEXLIN_ERR_INVALID_DATA);

  vexlin_packet_stats_t stats;
  ASSERT_EQ(vexlin_packet_stats_init(&stats), VEXLIN_ERR_SUCCESS);
  vexlin_frame_processor_report_packet_stats(&p.fp, &stats);
  EXPECT_EQ(stats.gen_received, 1u);
  EXPECT_EQ(stats.gen_lost, 3u);  // two source units and the FEC slot
  vexlin_packet_stats_fini(&stats);

  uint8_t *data;
  size_t size;
  EXPECT_EQ(vexlin_frame_processor_flush(&p.fp, &data, &size), VEXLIN_FRAME_PROCESSOR_FLUSH_RESULT_FEC_FAILED);
  EXPECT_EQ(size, 98u);
  EXPECT_EQ(p.fp.stream_stats.frames, 1u);
  EXPECT_EQ(p.fp.stream_stats.bytes, 98u);
}

TEST(FrameProcessor, AFrameWhoseAllocationFailedIsNeverReadOrWritten) {
  // A small frame first, then one announcing 513 units: the refused frame's counts must not be
  // used with the slots and buffer of the frame before it.
  const vt::Stream &s = h264_stream();
  vt::CutFrame small = vt::cut(s.aus[1], 200, 1);
  Processor p;
  std::vector<uint8_t> out;
  ASSERT_EQ(p.feed(small, {}, &out), VEXLIN_FRAME_PROCESSOR_FLUSH_RESULT_SUCCESS);
  vt::CutFrame big = vt::cut(s.aus[0], 200, 1);
  vexlin_takion_av_packet_t pkt = vt::packet_of(big, 0, 9);
  pkt.units_in_frame_total = 513;
  EXPECT_EQ(vexlin_frame_processor_alloc_frame(&p.fp, &pkt), VEXLIN_ERR_INVALID_DATA);
  for (unsigned u = 0; u < big.k; u++) {
    pkt = vt::packet_of(big, u, 9);
    pkt.units_in_frame_total = 513;
    EXPECT_EQ(vexlin_frame_processor_put_unit(&p.fp, &pkt), VEXLIN_ERR_INVALID_DATA);
  }
  uint8_t *data;
  size_t size;
  EXPECT_EQ(vexlin_frame_processor_flush(&p.fp, &data, &size), VEXLIN_FRAME_PROCESSOR_FLUSH_RESULT_FAILED);
  // The next good frame is assembled as usual.
  ASSERT_EQ(p.feed(big, {2}, &out), VEXLIN_FRAME_PROCESSOR_FLUSH_RESULT_FEC_SUCCESS);
  EXPECT_EQ(out, s.aus[0]);
}

TEST(FrameProcessor, FirstPacketAnFecUnitAndARecoveredUnitWithBadPadding) {
  const vt::Stream &s = h264_stream();
  std::vector<uint8_t> au = s.aus[2];
  vt::CutFrame frame = vt::cut(au, 200, 2);
  // Unit 1 claims more padding than the unit holds; after repair it must stay missing.
  std::vector<uint8_t> bogus = au;
  vt::CutFrame bad = vt::cut(bogus, 200, 0);
  bad.units[1][0] = 0x00;
  bad.units[1][1] = 0xff;
  bad.units[1].resize(200, 0);
  std::vector<uint8_t> strided((bad.k + 2) * 208 + 64, 0);
  for (unsigned i = 0; i < bad.k; i++) std::copy(bad.units[i].begin(), bad.units[i].end(), strided.begin() + i * 208);
  ASSERT_EQ(vexlin_fec_encode(strided.data(), 200, 208, bad.k, 2), VEXLIN_ERR_SUCCESS);
  bad.m = 2;
  for (unsigned j = 0; j < 2; j++)
    bad.units.emplace_back(strided.begin() + (bad.k + j) * 208, strided.begin() + (bad.k + j) * 208 + 200);

  Processor p;
  // The first unit to arrive is an FEC unit: the unit size is its length, no padding field.
  std::vector<uint8_t> out;
  EXPECT_EQ(p.feed(frame, {0}, &out, frame.k), VEXLIN_FRAME_PROCESSOR_FLUSH_RESULT_FEC_SUCCESS);
  EXPECT_EQ(p.fp.unit_size, 200u);
  EXPECT_EQ(out, au);

  Processor q;
  EXPECT_EQ(q.feed(bad, {1}, &out), VEXLIN_FRAME_PROCESSOR_FLUSH_RESULT_FEC_SUCCESS);
  EXPECT_TRUE(q.logs.has("is larger or equals to the whole unit size"));
  EXPECT_EQ(q.logs.count("Missing unit"), 1);
  EXPECT_EQ(out.size(), au.size() - 198);
}

TEST(FrameProcessor, ATakenFrameStaysWholeWhileTheNextIsAssembled) {
  // The frame goes to the decode queue in its own buffer: the repair unit that arrives after
  // the flush is counted without being stored, and the next frame, repaired, is put together in
  // a buffer of its own.
  const vt::Stream &s = h264_stream();
  vt::CutFrame first = vt::cut(s.aus[1], 200, 1);
  Processor p;
  for (unsigned u = 0; u < first.k; u++) {
    vexlin_takion_av_packet_t pkt = vt::packet_of(first, u, 7);
    if (u == 0) {
      ASSERT_EQ(vexlin_frame_processor_alloc_frame(&p.fp, &pkt), VEXLIN_ERR_SUCCESS);
    }
    ASSERT_EQ(vexlin_frame_processor_put_unit(&p.fp, &pkt), VEXLIN_ERR_SUCCESS);
  }
  uint8_t *data = nullptr;
  size_t size = 0;
  ASSERT_EQ(vexlin_frame_processor_flush(&p.fp, &data, &size), VEXLIN_FRAME_PROCESSOR_FLUSH_RESULT_SUCCESS);
  uint8_t *taken = vexlin_frame_processor_take_frame(&p.fp);
  ASSERT_EQ(taken, data);
  vexlin_takion_av_packet_t repair = vt::packet_of(first, first.k, 7);
  EXPECT_EQ(vexlin_frame_processor_put_unit(&p.fp, &repair), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(p.fp.units_fec_received, 1u);
  EXPECT_EQ(vexlin_frame_processor_flush(&p.fp, &data, &size), VEXLIN_FRAME_PROCESSOR_FLUSH_RESULT_FAILED);

  std::vector<uint8_t> out;
  vt::CutFrame next = vt::cut(s.aus[0], 200, 1);
  ASSERT_EQ(p.feed(next, {2}, &out), VEXLIN_FRAME_PROCESSOR_FLUSH_RESULT_FEC_SUCCESS);
  EXPECT_EQ(out, s.aus[0]);
  EXPECT_EQ(std::vector<uint8_t>(taken, taken + s.aus[1].size()), s.aus[1]);
  EXPECT_TRUE(std::all_of(taken + s.aus[1].size(), taken + s.aus[1].size() + VEXLIN_FRAME_PADDING,
                          [](uint8_t b) { return b == 0; }));
  vexlin_aligned_free(taken);
}
