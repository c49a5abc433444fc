// Parser and rewrite cases that no encoder setting produces (out-of-range values, long
// reference sets, chosen flag patterns, emulation-prevention bytes at chosen places), written
// with a small bit writer that applies emulation prevention like an encoder does.
#include <gtest/gtest.h>

#include <algorithm>

#include "video_streams.h"
#include "bitstream.h"

namespace {

struct Bits {
  std::vector<bool> bits;
  Bits &u(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; i--) bits.push_back((v >> i) & 1u);
    return *this;
  }
  Bits &ue(uint32_t v) {
    uint64_t x = static_cast<uint64_t>(v) + 1;
    int len = 0;
    while ((x >> len) > 1) len++;
    for (int i = 0; i < len; i++) bits.push_back(false);
    for (int i = len; i >= 0; i--) bits.push_back((x >> i) & 1u);
    return *this;
  }
  // Stop bit, alignment and a few payload bytes, then emulation prevention and a start code.
  std::vector<uint8_t> nal(std::initializer_list<uint8_t> header) const {
    std::vector<bool> b = bits;
    b.push_back(true);
    while (b.size() % 8) b.push_back(false);
    std::vector<uint8_t> rbsp(header);
    for (size_t i = 0; i < b.size(); i += 8) {
      uint8_t byte = 0;
      for (size_t j = 0; j < 8; j++) byte = static_cast<uint8_t>(byte << 1 | b[i + j]);
      rbsp.push_back(byte);
    }
    for (uint8_t tail : {0x5a, 0xa5, 0x5a}) rbsp.push_back(tail);
    std::vector<uint8_t> out = {0, 0, 0, 1};
    int zeros = 0;
    for (size_t i = 0; i < rbsp.size(); i++) {
      if (i >= header.size() && zeros >= 2 && rbsp[i] <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(rbsp[i]);
      zeros = rbsp[i] == 0 ? zeros + 1 : 0;
    }
    return out;
  }
};

std::vector<uint8_t> h264_sps(uint32_t profile, uint32_t log2_frame_num, bool scaling = false) {
  Bits b;
  b.u(profile, 8).u(0, 8).u(40, 8).ue(0);
  if (profile == 100) b.ue(1).ue(0).ue(0).u(0, 1).u(scaling, 1);
  b.ue(log2_frame_num).ue(2);
  return b.nal({0x67});
}

std::vector<uint8_t> h265_sps(uint32_t log2_poc) {
  Bits b;
  b.u(0, 4).u(0, 3).u(1, 1);
  b.u(1, 8).u(0x60000000, 32).u(0xb, 4).u(0, 32).u(0, 11).u(0, 1).u(93, 8);
  b.ue(0).ue(1).ue(320).ue(240).u(0, 1).ue(0).ue(0).ue(log2_poc);
  return b.nal({0x42, 0x01});
}

std::vector<uint8_t> h264_slice(uint8_t nal, uint32_t slice_type, std::vector<std::pair<uint32_t, uint32_t>> mods,
                                bool end = true) {
  Bits b;
  b.ue(0).ue(slice_type).ue(0).u(3, 4).u(0, 1);
  if (mods.empty()) {
    b.u(0, 1);
  } else {
    b.u(1, 1);
    for (auto [idc, value] : mods) {
      b.ue(idc);
      if (idc <= 2) b.ue(value);
    }
    if (end) b.ue(3);
  }
  return b.nal({nal});
}

struct Rps {
  std::vector<uint32_t> deltas;
  std::vector<bool> used;
};

std::vector<uint8_t> h265_slice(uint8_t type, uint32_t slice_type, uint32_t poc_bits, const Rps &rps,
                                uint32_t negative_override = UINT32_MAX, bool sps_set = false) {
  Bits b;
  b.u(1, 1);
  if (type == 19 || type == 20) b.u(0, 1);
  b.ue(0).ue(slice_type);
  if (slice_type == 1 && type == 1) {
    b.u(0, poc_bits).u(sps_set, 1);
    if (!sps_set) {
      b.ue(negative_override != UINT32_MAX ? negative_override : static_cast<uint32_t>(rps.used.size())).ue(1);
      for (size_t i = 0; i < rps.used.size(); i++) b.ue(rps.deltas.empty() ? 0 : rps.deltas[i]).u(rps.used[i], 1);
      b.ue(0).u(1, 1);  // the positive picture
    }
  }
  return b.nal({static_cast<uint8_t>(type << 1), 0x01});
}

}  // namespace

TEST(BitstreamSyntax, SequenceParameterSetValues) {
  vt::LogCapture logs;
  vexlin_bitstream_t bs{};
  vexlin_bitstream_init(&bs, &logs.log, VEXLIN_CODEC_H264);
  struct Case {
    std::vector<uint8_t> header;
    bool ok;
    uint32_t stored;
  } h264[] = {
      {h264_sps(100, 12), true, 12},
      {h264_sps(100, 13), false, 13},
      {h264_sps(100, 2, true), false, 0},  // scaling lists are not read
      {h264_sps(66, 5), true, 5},          // no chroma or bit-depth elements
  };
  for (const Case &c : h264) {
    EXPECT_EQ(vexlin_bitstream_header(&bs, c.header.data(), static_cast<uint32_t>(c.header.size())), c.ok);
    EXPECT_EQ(bs.h264.log2_max_frame_num_minus4, c.stored);
  }
  EXPECT_EQ(logs.count("parse_sps_h264: Unexpected log2_max_frame_num_minus4 value 13"), 1);
  EXPECT_EQ(logs.lines.size(), 1u);  // the scaling-list refusal has no message

  vexlin_bitstream_init(&bs, &logs.log, VEXLIN_CODEC_H265);
  for (uint32_t v : {0u, 12u, 13u}) {
    std::vector<uint8_t> sps = h265_sps(v);
    EXPECT_EQ(vexlin_bitstream_header(&bs, sps.data(), static_cast<uint32_t>(sps.size())), v < 13);
    EXPECT_EQ(bs.h265.log2_max_pic_order_cnt_lsb_minus4, v);
  }
  EXPECT_TRUE(logs.has("parse_sps_h265: Unexpected log2_max_pic_order_cnt_lsb_minus4 value 13"));
}

TEST(BitstreamSyntax, H264SliceTypesAndModificationLists) {
  vt::LogCapture logs;
  vexlin_bitstream_t bs{};
  vexlin_bitstream_init(&bs, &logs.log, VEXLIN_CODEC_H264);
  bs.h264.log2_max_frame_num_minus4 = 0;
  struct Case {
    uint8_t nal;
    uint32_t type;
    std::vector<std::pair<uint32_t, uint32_t>> mods;
    bool ok;
    VexlinBitstreamSliceType slice;
    uint32_t reference;
  } cases[] = {
      {0x41, 0, {}, true, VEXLIN_BITSTREAM_SLICE_P, 0},
      {0x41, 5, {{0, 1}, {0, 2}}, true, VEXLIN_BITSTREAM_SLICE_P, 2},
      {0x41, 5, {{1, 4}, {0, 6}}, true, VEXLIN_BITSTREAM_SLICE_P, 6},
      {0x41, 5, {{0, 1}, {0, 2}, {0, 3}}, false, VEXLIN_BITSTREAM_SLICE_P, 3},
      {0x41, 5, {{4, 0}}, false, VEXLIN_BITSTREAM_SLICE_P, 0},
      {0x41, 2, {}, true, VEXLIN_BITSTREAM_SLICE_I, 77},
      {0x41, 7, {}, true, VEXLIN_BITSTREAM_SLICE_I, 77},
      {0x65, 5, {}, true, VEXLIN_BITSTREAM_SLICE_P, 77},  // IDR P: the reference stays as it was
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> nal = h264_slice(c.nal, c.type, c.mods);
    vexlin_bitstream_slice_t slice{VEXLIN_BITSTREAM_SLICE_UNKNOWN, false, 77};
    EXPECT_EQ(vexlin_bitstream_slice(&bs, nal.data(), static_cast<uint32_t>(nal.size()), &slice), c.ok) << c.type;
    EXPECT_EQ(slice.slice_type, c.slice) << c.type;
    EXPECT_EQ(slice.reference_frame, c.reference) << c.type;
    EXPECT_EQ(slice.is_idr, c.nal == 0x65);
  }
  EXPECT_EQ(logs.count("parse_slice_h264: Failed to parse ref_pic_list_modification"), 2);
  for (uint32_t type : {1u, 3u, 4u, 6u, 8u, 9u}) {
    std::vector<uint8_t> nal = h264_slice(0x41, type, {});
    vexlin_bitstream_slice_t slice{};
    EXPECT_TRUE(vexlin_bitstream_slice(&bs, nal.data(), static_cast<uint32_t>(nal.size()), &slice));
    EXPECT_EQ(slice.slice_type, VEXLIN_BITSTREAM_SLICE_UNKNOWN) << type;
  }
}

TEST(BitstreamSyntax, H265ReferenceSetsAndEmulationPrevention) {
  vt::LogCapture logs;
  vexlin_bitstream_t bs{};
  vexlin_bitstream_init(&bs, &logs.log, VEXLIN_CODEC_H265);
  struct Case {
    uint32_t log2_poc;  // 12 gives a 16-bit zero field: emulation-prevention bytes before the set
    Rps rps;
    uint32_t negative_override;
    bool ok;
    uint32_t reference;
  } cases[] = {
      {0, {{}, {false, false, true}}, UINT32_MAX, true, 2},
      {12, {{}, {false, false, true}}, UINT32_MAX, true, 2},
      {0, {{}, {false, false, false}}, UINT32_MAX, true, VEXLIN_BITSTREAM_REFERENCE_NONE},
      {0, {{}, std::vector<bool>(16, false)}, UINT32_MAX, true, VEXLIN_BITSTREAM_REFERENCE_NONE},
      {0, {{}, {}}, 17, false, VEXLIN_BITSTREAM_REFERENCE_NONE},
  };
  for (const Case &c : cases) {
    bs.h265.log2_max_pic_order_cnt_lsb_minus4 = c.log2_poc;
    std::vector<uint8_t> nal = h265_slice(1, 1, c.log2_poc + 4, c.rps, c.negative_override);
    vexlin_bitstream_slice_t slice{};
    EXPECT_EQ(vexlin_bitstream_slice(&bs, nal.data(), static_cast<uint32_t>(nal.size()), &slice), c.ok);
    EXPECT_EQ(slice.slice_type, VEXLIN_BITSTREAM_SLICE_P);
    EXPECT_EQ(slice.reference_frame, c.reference);
  }
  EXPECT_TRUE(logs.has("parse_slice_h265: Unexpected num_negative_pics 17"));
  EXPECT_TRUE(logs.has("parse_slice_h265: No ref frame found"));
  bs.h265.log2_max_pic_order_cnt_lsb_minus4 = 0;
  struct TypeCase {
    uint8_t nal;
    uint32_t slice_type;
    bool ok;
    VexlinBitstreamSliceType expected;
  } types[] = {{1, 0, true, VEXLIN_BITSTREAM_SLICE_UNKNOWN}, {1, 3, true, VEXLIN_BITSTREAM_SLICE_UNKNOWN},
               {19, 2, true, VEXLIN_BITSTREAM_SLICE_I},       {20, 1, true, VEXLIN_BITSTREAM_SLICE_P},
               {21, 2, false, VEXLIN_BITSTREAM_SLICE_UNKNOWN}, {0, 1, false, VEXLIN_BITSTREAM_SLICE_UNKNOWN}};
  for (const TypeCase &t : types) {
    std::vector<uint8_t> nal = h265_slice(t.nal, t.slice_type, 4, {});
    vexlin_bitstream_slice_t slice{};
    EXPECT_EQ(vexlin_bitstream_slice(&bs, nal.data(), static_cast<uint32_t>(nal.size()), &slice), t.ok) << int(t.nal);
    EXPECT_EQ(slice.slice_type, t.expected) << int(t.nal);
    EXPECT_EQ(slice.is_idr, t.nal == 19 || t.nal == 20);
  }
  EXPECT_TRUE(logs.has("parse_slice_h265: Unexpected NAL unit type 21"));
}

TEST(BitstreamSyntax, RewriteFlagPatterns) {
  vt::LogCapture logs;
  vexlin_bitstream_t bs{};
  vexlin_bitstream_init(&bs, &logs.log, VEXLIN_CODEC_H265);
  struct Case {
    uint32_t log2_poc;
    Rps before;
    uint32_t reference;
    bool ok;
    std::vector<bool> after;  // empty: the bytes stay as they were
  } cases[] = {
      {0, {{}, {true, false, false, false}}, 2, true, {false, false, true, false}},
      {0, {{}, {true, false, false, false}}, 4, false, {false, false, false, false}},
      {0, {{}, {true, false, false, false}}, 0xffffffffu, false, {false, false, false, false}},
      {0, {{}, {false, true, true}}, 1, true, {false, true, true}},
      {0, {{3, 5, 0}, {true, true, false}}, 2, true, {false, false, true}},
      {12, {{}, {true, false, false}}, 1, true, {false, true, false}},
  };
  for (const Case &c : cases) {
    bs.h265.log2_max_pic_order_cnt_lsb_minus4 = c.log2_poc;
    std::vector<uint8_t> nal = h265_slice(1, 1, c.log2_poc + 4, c.before);
    std::vector<uint8_t> want = h265_slice(1, 1, c.log2_poc + 4, {c.before.deltas, c.after.empty() ? c.before.used : c.after});
    std::vector<uint8_t> got = nal;
    EXPECT_EQ(vexlin_bitstream_slice_set_reference_frame(&bs, got.data(), static_cast<uint32_t>(got.size()), c.reference), c.ok)
        << c.reference;
    EXPECT_EQ(got.size(), nal.size());
    if (c.after.empty()) {
      EXPECT_EQ(got, nal);
    } else {
      EXPECT_EQ(got, want) << c.reference;
    }
  }

  // Long zero runs (large delta_poc_s0_minus1 values) put emulation-prevention bytes ahead of
  // the flags. Flags between one bits change in place; clearing the flag that ends a zero run
  // would call for an escape the stored bytes lack, and the rewrite refuses it untouched.
  static const uint8_t kEscape[] = {0, 0, 3};
  auto escaped = [](const std::vector<uint8_t> &n) {
    return std::search(n.begin() + 4, n.end(), kEscape, kEscape + 3) != n.end();
  };
  bs.h265.log2_max_pic_order_cnt_lsb_minus4 = 0;
  bool moved = false, refused = false;
  for (uint32_t k = 16; k < 31; k++) {
    uint32_t delta = (1u << k) - 1;
    std::vector<uint8_t> nal = h265_slice(1, 1, 4, {{delta, 0, 0}, {false, true, false}});
    std::vector<uint8_t> want = h265_slice(1, 1, 4, {{delta, 0, 0}, {false, false, true}});
    if (escaped(nal) && want.size() == nal.size()) {
      std::vector<uint8_t> got = nal;
      EXPECT_TRUE(vexlin_bitstream_slice_set_reference_frame(&bs, got.data(), static_cast<uint32_t>(got.size()), 2));
      EXPECT_EQ(got, want) << k;
      moved = true;
    }
    nal = h265_slice(1, 1, 4, {{delta, 0, 0}, {true, true, false}});
    want = h265_slice(1, 1, 4, {{delta, 0, 0}, {false, true, false}});
    if (want.size() != nal.size()) {
      std::vector<uint8_t> got = nal;
      EXPECT_FALSE(vexlin_bitstream_slice_set_reference_frame(&bs, got.data(), static_cast<uint32_t>(got.size()), 1));
      EXPECT_EQ(got, nal) << k;
      refused = true;
    }
  }
  EXPECT_TRUE(moved);
  EXPECT_TRUE(refused);

  // Refusals leave the bytes alone.
  bs.h265.log2_max_pic_order_cnt_lsb_minus4 = 0;
  struct Refusal {
    std::vector<uint8_t> nal;
    const char *message;  // nullptr: none
  } refusals[] = {
      {h265_slice(1, 2, 4, {}), "slice_set_reference_frame_h265: Not P slice"},
      {h265_slice(1, 0, 4, {}), "slice_set_reference_frame_h265: Not P slice"},
      {h265_slice(19, 1, 4, {}), "slice_set_reference_frame_h265: Unexpected NAL unit type 19"},
      {h265_slice(1, 1, 4, {{}, {true}}, 17), "slice_set_reference_frame_h265: Unexpected num_negative_pics 17"},
      {h265_slice(1, 1, 4, {}, UINT32_MAX, true), nullptr},
  };
  for (const Refusal &r : refusals) {
    std::vector<uint8_t> got = r.nal;
    size_t lines = logs.lines.size();
    EXPECT_FALSE(vexlin_bitstream_slice_set_reference_frame(&bs, got.data(), static_cast<uint32_t>(got.size()), 0));
    EXPECT_EQ(got, r.nal);
    if (r.message) {
      EXPECT_TRUE(logs.has(r.message));
    } else {
      EXPECT_EQ(logs.lines.size(), lines);
    }
  }
  // Sixteen negative pictures are accepted.
  std::vector<uint8_t> sixteen = h265_slice(1, 1, 4, {{}, std::vector<bool>(16, true)});
  EXPECT_TRUE(vexlin_bitstream_slice_set_reference_frame(&bs, sixteen.data(), static_cast<uint32_t>(sixteen.size()), 15));
  vexlin_bitstream_slice_t slice{};
  ASSERT_TRUE(vexlin_bitstream_slice(&bs, sixteen.data(), static_cast<uint32_t>(sixteen.size()), &slice));
  EXPECT_EQ(slice.reference_frame, 15u);
}
