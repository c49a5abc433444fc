// Parameter-set and slice-header parser against the ffmpeg program's own reading of the same
// libx264/libx265 streams (trace_headers), its start-code and NAL-type refusals, and the
// in-place reference rewrite of H.265 P slices checked by decoding the rewritten stream.
#include <gtest/gtest.h>

#include "video_streams.h"
#include "bitstream.h"

namespace {

struct Expected {
  VexlinBitstreamSliceType type;
  bool idr;
  bool parses;
  uint32_t reference;  // P slices of non-IDR pictures only
};

int64_t last(const vt::Trace &t, const std::string &name, int64_t fallback = -1) {
  auto it = t.find(name);
  return it == t.end() || it->second.empty() ? fallback : it->second.back();
}

// What the parser should report, from the ffmpeg program's view of one access unit.
Expected expected_h264(const vt::Trace &t) {
  int64_t nal = last(t, "nal_unit_type");
  Expected e{VEXLIN_BITSTREAM_SLICE_UNKNOWN, nal == 5, nal == 1 || nal == 5, 0};
  int64_t type = last(t, "slice_type");
  if (type == 0 || type == 5) e.type = VEXLIN_BITSTREAM_SLICE_P;
  if (type == 2 || type == 7) e.type = VEXLIN_BITSTREAM_SLICE_I;
  if (e.type != VEXLIN_BITSTREAM_SLICE_P || e.idr || last(t, "ref_pic_list_modification_flag_l0", 0) == 0)
    return e;
  const auto &idcs = t.at("modification_of_pic_nums_idc");
  std::vector<int64_t> diffs = t.count("abs_diff_pic_num_minus1") ? t.at("abs_diff_pic_num_minus1") : std::vector<int64_t>{};
  size_t d = 0;
  for (size_t i = 0; i < idcs.size() && idcs[i] != 3; i++) {
    if (i >= 2) e.parses = false;  // lists of three or more entries are refused
    if (idcs[i] == 0) e.reference = static_cast<uint32_t>(diffs[d]);
    if (idcs[i] <= 1) d++;
  }
  return e;
}

Expected expected_h265(const vt::Trace &t) {
  int64_t nal = last(t, "nal_unit_type");
  Expected e{VEXLIN_BITSTREAM_SLICE_UNKNOWN, nal == 19 || nal == 20, nal == 1 || nal == 19 || nal == 20,
             VEXLIN_BITSTREAM_REFERENCE_NONE};
  int64_t type = last(t, "slice_type");
  if (type == 1) e.type = VEXLIN_BITSTREAM_SLICE_P;
  if (type == 2) e.type = VEXLIN_BITSTREAM_SLICE_I;
  if (e.type != VEXLIN_BITSTREAM_SLICE_P || e.idr || last(t, "short_term_ref_pic_set_sps_flag") != 0) return e;
  int64_t negative = last(t, "num_negative_pics");
  for (int64_t i = 0; i < negative; i++) {
    if (last(t, "used_by_curr_pic_s0_flag[" + std::to_string(i) + "]") == 1) {
      e.reference = static_cast<uint32_t>(i);
      break;
    }
  }
  return e;
}

struct Parser {
  vt::LogCapture logs;
  vexlin_bitstream_t bs{};
  explicit Parser(VexlinCodec codec) { vexlin_bitstream_init(&bs, &logs.log, codec); }
  bool slice(const std::vector<uint8_t> &au, vexlin_bitstream_slice_t *out) {
    *out = {};
    return vexlin_bitstream_slice(&bs, au.data(), static_cast<uint32_t>(au.size()), out);
  }
};

vt::EncodeSettings settings(VexlinCodec codec, const std::string &params, int keyint = 10,
                            const std::string &profile = "") {
  vt::EncodeSettings s;
  s.codec = codec;
  s.frames = 24;
  s.keyint = keyint;
  s.params = params;
  s.profile = profile;
  return s;
}

}  // namespace

TEST(Bitstream, AgreesWithTraceHeadersOnRealStreams) {
  vt::lib_init_once();
  std::vector<vt::EncodeSettings> cases = {
      settings(VEXLIN_CODEC_H264, "ref=1", 10, "baseline"),
      settings(VEXLIN_CODEC_H264, "ref=2", 12, "main"),
      settings(VEXLIN_CODEC_H264, "ref=3:weightp=2", 8, "high"),  // duplicated references
      settings(VEXLIN_CODEC_H264, "ref=4", 300, "high"),
      settings(VEXLIN_CODEC_H265, "ref=1", 10),
      settings(VEXLIN_CODEC_H265, "ref=3", 12),
      settings(VEXLIN_CODEC_H265, "ref=4:rect=1:amp=1", 300),
      settings(VEXLIN_CODEC_H265, "ref=2:open-gop=1", 8),  // clean random access pictures
  };
  int refused = 0;
  for (size_t c = 0; c < cases.size(); c++) {
    const vt::Stream &s = vt::stream(cases[c]);
    std::string path = vt::write_elementary(s, "trace" + std::to_string(c));
    std::vector<vt::Trace> trace = vt::trace_headers(path);
    ASSERT_EQ(trace.size(), s.aus.size());
    Parser p(s.codec);
    ASSERT_TRUE(vexlin_bitstream_header(&p.bs, s.header.data(), static_cast<uint32_t>(s.header.size())));
    uint32_t stored = s.codec == VEXLIN_CODEC_H264 ? p.bs.h264.log2_max_frame_num_minus4
                                                   : p.bs.h265.log2_max_pic_order_cnt_lsb_minus4;
    EXPECT_EQ(stored, last(trace[0], s.codec == VEXLIN_CODEC_H264 ? "log2_max_frame_num_minus4"
                                                                   : "log2_max_pic_order_cnt_lsb_minus4"));
    for (size_t n = 0; n < s.aus.size(); n++) {
      SCOPED_TRACE(testing::Message() << "case " << c << " frame " << n);
      Expected e = s.codec == VEXLIN_CODEC_H264 ? expected_h264(trace[n]) : expected_h265(trace[n]);
      vexlin_bitstream_slice_t slice;
      bool ok = p.slice(s.aus[n], &slice);
      EXPECT_EQ(slice.is_idr, e.idr);
      EXPECT_EQ(ok, e.parses);
      if (!e.parses) {
        refused++;
        continue;
      }
      EXPECT_EQ(slice.slice_type, e.type);
      EXPECT_EQ(slice.is_idr && slice.slice_type == VEXLIN_BITSTREAM_SLICE_I, bool(s.key[n]));
      if (e.type == VEXLIN_BITSTREAM_SLICE_P && !e.idr) {
        EXPECT_EQ(slice.reference_frame, e.reference);
      }
    }
  }
  // The settings must reach the refusals too (long modification lists, CRA pictures).
  EXPECT_GT(refused, 0);
}

TEST(Bitstream, StartCodesAndLeadingUnits) {
  vt::lib_init_once();
  const vt::Stream &h264 = vt::stream(settings(VEXLIN_CODEC_H264, "ref=1"));
  const vt::Stream &h265 = vt::stream(settings(VEXLIN_CODEC_H265, "ref=1"));
  for (const vt::Stream *s : {&h264, &h265}) {
    bool is264 = s->codec == VEXLIN_CODEC_H264;
    const char *missing = is264 ? "parse_sps_h264: No startcode found" : "parse_sps_h265: No startcode found";
    // A start code that begins at byte 64 is found; at byte 65 it is not.
    std::vector<uint8_t> at64(64, 0xff), at65(65, 0xff);
    at64.insert(at64.end(), s->header.begin(), s->header.end());
    at65.insert(at65.end(), s->header.begin(), s->header.end());
    Parser p(s->codec);
    EXPECT_TRUE(vexlin_bitstream_header(&p.bs, at64.data(), static_cast<uint32_t>(at64.size())));
    EXPECT_FALSE(vexlin_bitstream_header(&p.bs, at65.data(), static_cast<uint32_t>(at65.size())));
    EXPECT_EQ(p.logs.count(missing), 1);

    // A three-byte start code is not one: the first parameter set alone, behind 00 00 01.
    size_t second = 4;
    while (!(s->header[second] == 0 && s->header[second + 1] == 0 && s->header[second + 2] == 0 &&
             s->header[second + 3] == 1))
      second++;
    std::vector<uint8_t> short_code(s->header.begin() + 1, s->header.begin() + second);
    EXPECT_FALSE(vexlin_bitstream_header(&p.bs, short_code.data(), static_cast<uint32_t>(short_code.size())));
    EXPECT_EQ(p.logs.count(missing), 2);

    // A frame given as a header, and a header given as a frame, are refused with their type.
    vexlin_bitstream_slice_t slice;
    EXPECT_FALSE(vexlin_bitstream_header(&p.bs, s->aus[1].data(), static_cast<uint32_t>(s->aus[1].size())));
    EXPECT_TRUE(p.logs.has(is264 ? "parse_sps_h264: Unexpected NAL unit type 1" : "parse_sps_h265: Unexpected NAL unit type 1"));
    EXPECT_FALSE(p.slice(s->header, &slice));
    EXPECT_TRUE(p.logs.has(is264 ? "parse_slice_h264: Unexpected NAL unit type 7" : "parse_slice_h265: Unexpected NAL unit type 32"));
  }

  // H.265: several video parameter sets before the sequence parameter set are skipped; a
  // picture parameter set first is refused.
  size_t sps = 4;
  while (!(h265.header[sps] == 0 && h265.header[sps + 1] == 0 && h265.header[sps + 2] == 0 && h265.header[sps + 3] == 1)) sps++;
  std::vector<uint8_t> two_vps(h265.header.begin(), h265.header.begin() + sps);
  two_vps.insert(two_vps.end(), h265.header.begin(), h265.header.end());
  Parser p(VEXLIN_CODEC_H265);
  EXPECT_TRUE(vexlin_bitstream_header(&p.bs, two_vps.data(), static_cast<uint32_t>(two_vps.size())));
  std::vector<uint8_t> sps_only(h265.header.begin() + sps, h265.header.end());
  EXPECT_TRUE(vexlin_bitstream_header(&p.bs, sps_only.data(), static_cast<uint32_t>(sps_only.size())));
}

namespace {

int differing_bits(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
  int n = 0;
  for (size_t i = 0; i < a.size(); i++) n += __builtin_popcount(a[i] ^ b[i]);
  return n;
}

}  // namespace

TEST(BitstreamRewrite, RewrittenStreamDecodesCleanlyAndChangesOnlyTheFlags) {
  vt::lib_init_once();
  const vt::Stream &s = vt::stream(settings(VEXLIN_CODEC_H265, "ref=3", 30));
  Parser p(VEXLIN_CODEC_H265);
  ASSERT_TRUE(vexlin_bitstream_header(&p.bs, s.header.data(), static_cast<uint32_t>(s.header.size())));
  std::vector<std::vector<uint8_t>> aus = s.aus;
  std::vector<size_t> rewritten;
  for (size_t n = 4; n < aus.size(); n += 5) {
    std::vector<uint8_t> before = aus[n];
    ASSERT_TRUE(vexlin_bitstream_slice_set_reference_frame(&p.bs, aus[n].data(), static_cast<uint32_t>(aus[n].size()), 1));
    EXPECT_EQ(aus[n].size(), before.size());
    EXPECT_EQ(differing_bits(before, aus[n]), 1);  // flags 1, 1, 1 become 0, 1, 1
    vexlin_bitstream_slice_t slice;
    ASSERT_TRUE(p.slice(aus[n], &slice));
    EXPECT_EQ(slice.reference_frame, 1u);
    rewritten.push_back(n);
  }
  std::string path = vt::write_elementary(s, "rewritten", &aus);
  vt::Run run = vt::ffmpeg("-v error -i " + path + " -f null -");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "");
  std::vector<vt::Trace> trace = vt::trace_headers(path);
  ASSERT_EQ(trace.size(), aus.size());
  for (size_t n : rewritten) {
    EXPECT_EQ(last(trace[n], "used_by_curr_pic_s0_flag[0]"), 0);
    EXPECT_EQ(last(trace[n], "used_by_curr_pic_s0_flag[1]"), 1);
    EXPECT_EQ(last(trace[n], "used_by_curr_pic_s0_flag[2]"), 1);
  }
  EXPECT_EQ(vt::framemd5(path).size(), aus.size());
}

TEST(BitstreamRewrite, RefusalsAndOutOfRangeReferences) {
  vt::lib_init_once();
  const vt::Stream &s = vt::stream(settings(VEXLIN_CODEC_H265, "ref=3", 30));
  Parser p(VEXLIN_CODEC_H265);
  ASSERT_TRUE(vexlin_bitstream_header(&p.bs, s.header.data(), static_cast<uint32_t>(s.header.size())));

  std::vector<uint8_t> idr = s.aus[0];
  EXPECT_FALSE(vexlin_bitstream_slice_set_reference_frame(&p.bs, idr.data(), static_cast<uint32_t>(idr.size()), 0));
  EXPECT_TRUE(p.logs.has("slice_set_reference_frame_h265: Unexpected NAL unit type 20"));
  EXPECT_EQ(idr, s.aus[0]);

  // Frame 5 has three negative pictures: index 2 is the last one the slice can use.
  std::vector<uint8_t> au = s.aus[5];
  EXPECT_TRUE(vexlin_bitstream_slice_set_reference_frame(&p.bs, au.data(), static_cast<uint32_t>(au.size()), 2));
  EXPECT_EQ(differing_bits(au, s.aus[5]), 2);
  for (uint32_t beyond : {3u, 0xffffffffu}) {
    au = s.aus[5];
    EXPECT_FALSE(vexlin_bitstream_slice_set_reference_frame(&p.bs, au.data(), static_cast<uint32_t>(au.size()), beyond));
    vexlin_bitstream_slice_t slice;
    ASSERT_TRUE(p.slice(au, &slice));
    // Either every flag was cleared or, where that would disturb emulation prevention, none.
    EXPECT_TRUE(slice.reference_frame == VEXLIN_BITSTREAM_REFERENCE_NONE || au == s.aus[5]);
  }

  std::vector<uint8_t> zeros(70, 0);
  EXPECT_FALSE(vexlin_bitstream_slice_set_reference_frame(&p.bs, zeros.data(), 70, 0));
  EXPECT_TRUE(p.logs.has("slice_set_reference_frame_h265: No startcode found"));

  // H.264 slices are never rewritten.
  const vt::Stream &h264 = vt::stream(settings(VEXLIN_CODEC_H264, "ref=3", 8, "high"));
  Parser q(VEXLIN_CODEC_H264);
  au = h264.aus[3];
  EXPECT_FALSE(vexlin_bitstream_slice_set_reference_frame(&q.bs, au.data(), static_cast<uint32_t>(au.size()), 1));
  EXPECT_EQ(au, h264.aus[3]);
  EXPECT_TRUE(q.logs.lines.empty());
}

// A slice whose header runs out before the flags are reached is not reported as rewritten: the
// reader failed, and the bytes would not read back with the reference asked for.
TEST(BitstreamRewrite, ASliceThatCannotBeReadIsNotReportedAsRewritten) {
  Parser p(VEXLIN_CODEC_H265);
  const std::vector<uint8_t> cut = {0x00, 0x00, 0x00, 0x01, 0x02, 0x01, 0x8a, 0x4c, 0x1a, 0x00, 0x00, 0x00, 0x00, 0x05};
  std::vector<uint8_t> au = cut;
  EXPECT_FALSE(vexlin_bitstream_slice_set_reference_frame(&p.bs, au.data(), static_cast<uint32_t>(au.size()), 0));
  EXPECT_EQ(au, cut) << "a refused rewrite leaves the bytes as they were";
}
