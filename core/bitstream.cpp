// H.264/H.265 sequence-parameter-set and slice-header parser, and the reference rewrite of
// H.265 P slices. Runs on the video receiver's packet thread, in place on the caller's bytes.
//
// The bit reader walks the stored bytes one bit at a time, drops emulation-prevention bytes
// (0x03 after two zero bytes) inside the payload, and never reads past the end of the NAL unit.
// A read that does not fit sets the error flag and gives 0 without consuming anything.
#include "bitstream.h"

#include <cstring>

namespace {

constexpr int kStartcodeTries = 64;
// How far past a payload's start the end of its NAL unit is looked for: far beyond the longest
// sequence parameter set or slice header the parser reads.
constexpr size_t kHeaderScanBytes = 1024;
constexpr uint32_t kH264MaxLog2FrameNumMinus4 = 12;
constexpr uint32_t kH265MaxLog2PocLsbMinus4 = 12;
constexpr uint32_t kMaxNegativePics = 16;
constexpr int kH264ModificationEntries = 3;

struct vl_rbsp_t {
  const uint8_t *data;
  size_t size;     // whole buffer
  size_t end;      // end of readable bytes: the buffer, then the NAL unit
  size_t pos;      // stored byte holding the next bit
  unsigned bit;    // next bit inside data[pos], 0 = most significant
  unsigned zeros;  // zero bytes just before pos, for emulation prevention
  bool emulation;  // inside the payload: drop emulation-prevention bytes
  size_t payload;  // stored offset of the payload's first byte
  bool error;
};

void rbsp_init(vl_rbsp_t *r, const uint8_t *data, uint32_t size) {
  memset(r, 0, sizeof *r);
  r->data = data;
  r->size = size;
  r->end = size;
}

// Steps over an emulation-prevention byte at a byte boundary; false at the end.
bool rbsp_settle(vl_rbsp_t *r) {
  if (r->bit == 0 && r->emulation && r->zeros >= 2 && r->pos < r->end && r->data[r->pos] == 0x03) {
    r->pos++;
    r->zeros = 0;
  }
  return r->pos < r->end;
}

bool rbsp_bit(vl_rbsp_t *r, uint32_t *out) {
  if (!rbsp_settle(r)) return false;
  uint8_t byte = r->data[r->pos];
  *out = (byte >> (7 - r->bit)) & 1u;
  if (++r->bit == 8) {
    r->zeros = byte == 0 ? r->zeros + 1 : 0;
    r->pos++;
    r->bit = 0;
  }
  return true;
}

uint32_t vl_rbsp_u(vl_rbsp_t *r, unsigned n) {
  if (n == 0) return 0;
  if (n > 32) {
    r->error = true;
    return 0;
  }
  vl_rbsp_t saved = *r;
  uint64_t value = 0;
  for (unsigned i = 0; i < n; i++) {
    uint32_t b;
    if (!rbsp_bit(r, &b)) {
      *r = saved;
      r->error = true;
      return 0;
    }
    value = (value << 1) | b;
  }
  return static_cast<uint32_t>(value);
}

uint32_t vl_rbsp_ue(vl_rbsp_t *r) {
  if (r->error) return 0;
  unsigned k = 0;
  while (true) {
    uint32_t b = vl_rbsp_u(r, 1);
    if (r->error) return 0;
    if (b) break;
    if (++k == 32) {
      r->error = true;
      return 0;
    }
  }
  return ((1u << k) - 1u) + vl_rbsp_u(r, k);
}

// Raw byte search for 00 00 00 01 at this position or one of the next 64.
bool skip_startcode(vl_rbsp_t *r) {
  for (int tries = 0; tries <= kStartcodeTries; tries++) {
    if (r->pos + 4 <= r->end && r->data[r->pos] == 0 && r->data[r->pos + 1] == 0 &&
        r->data[r->pos + 2] == 0 && r->data[r->pos + 3] == 1) {
      r->pos += 4;
      return true;
    }
    if (r->pos >= r->end) return false;
    r->pos++;
  }
  return false;
}

// The NAL unit header straight from the raw bytes; 0 where the buffer has none.
uint32_t nal_type(vl_rbsp_t *r, bool h265) {
  size_t header = h265 ? 2 : 1;
  if (r->pos + header > r->end) {
    r->pos = r->end;
    return 0;
  }
  uint8_t first = r->data[r->pos];
  r->pos += header;
  return h265 ? (first >> 1) & 0x3fu : first & 0x1fu;
}

// The NAL unit ends where the next start code (3 or 4 bytes) begins. Only the headers are
// read, so the search stops kHeaderScanBytes past the payload's start: a slice's NAL unit runs
// to the end of the frame, and searching all of it cost a scan of every frame. A NAL unit
// longer than that is cut there, which no header reaches.
void payload_start(vl_rbsp_t *r) {
  const size_t limit = r->size - r->pos > kHeaderScanBytes ? r->pos + kHeaderScanBytes : r->size;
  size_t p = r->pos;
  size_t end = limit;
  while (p + 3 <= limit) {
    const void *zero = memchr(r->data + p, 0, limit - p);
    if (!zero) break;
    p = static_cast<size_t>(static_cast<const uint8_t *>(zero) - r->data);
    if (p + 3 > r->size) break;
    if (r->data[p + 1] == 0 &&
        (r->data[p + 2] == 1 || (p + 4 <= r->size && r->data[p + 2] == 0 && r->data[p + 3] == 1))) {
      end = p;
      break;
    }
    p++;
  }
  r->end = end;
  r->emulation = true;
  r->zeros = 0;
  r->bit = 0;
  r->payload = r->pos;
}

bool parse_sps_h264(vexlin_bitstream_t *bs, const uint8_t *data, uint32_t size) {
  vl_rbsp_t r;
  rbsp_init(&r, data, size);
  if (!skip_startcode(&r)) {
    VEXLIN_LOGW(bs->log, "parse_sps_h264: No startcode found");
    return false;
  }
  uint32_t type = nal_type(&r, false);
  if (type != 7) {
    VEXLIN_LOGW(bs->log, "parse_sps_h264: Unexpected NAL unit type %u", type);
    return false;
  }
  payload_start(&r);
  uint32_t profile_idc = vl_rbsp_u(&r, 8);
  vl_rbsp_u(&r, 8);  // constraint flags, reserved bits
  vl_rbsp_u(&r, 8);  // level_idc
  vl_rbsp_ue(&r);    // seq_parameter_set_id
  switch (profile_idc) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135: {
      if (vl_rbsp_ue(&r) == 3) vl_rbsp_u(&r, 1);  // chroma_format_idc, separate_colour_plane_flag
      vl_rbsp_ue(&r);                             // bit_depth_luma_minus8
      vl_rbsp_ue(&r);                             // bit_depth_chroma_minus8
      vl_rbsp_u(&r, 1);                           // qpprime_y_zero_transform_bypass_flag
      if (vl_rbsp_u(&r, 1)) return false;         // scaling lists are not parsed
      break;
    }
    default:
      break;
  }
  uint32_t value = vl_rbsp_ue(&r);
  bs->h264.log2_max_frame_num_minus4 = value;
  if (value > kH264MaxLog2FrameNumMinus4) {
    VEXLIN_LOGW(bs->log, "parse_sps_h264: Unexpected log2_max_frame_num_minus4 value %u", value);
    return false;
  }
  return true;
}

void profile_tier_level_h265(vl_rbsp_t *r, uint32_t max_sub_layers_minus1) {
  vl_rbsp_u(r, 8);   // general_profile_space, general_tier_flag, general_profile_idc
  vl_rbsp_u(r, 32);  // general_profile_compatibility_flag[32]
  vl_rbsp_u(r, 4);   // progressive, interlaced, non-packed, frame-only
  vl_rbsp_u(r, 32);  // the 43 constraint bits
  vl_rbsp_u(r, 11);
  vl_rbsp_u(r, 1);   // general_inbld_flag / reserved
  vl_rbsp_u(r, 8);   // general_level_idc
  // Sub-layer information, so that the fields behind it are read from their own bits.
  bool profile_present[8] = {};
  bool level_present[8] = {};
  for (uint32_t i = 0; i < max_sub_layers_minus1; i++) {
    profile_present[i] = vl_rbsp_u(r, 1);
    level_present[i] = vl_rbsp_u(r, 1);
  }
  if (max_sub_layers_minus1 > 0)
    for (uint32_t i = max_sub_layers_minus1; i < 8; i++) vl_rbsp_u(r, 2);
  for (uint32_t i = 0; i < max_sub_layers_minus1; i++) {
    if (profile_present[i]) {
      vl_rbsp_u(r, 32);
      vl_rbsp_u(r, 32);
      vl_rbsp_u(r, 24);
    }
    if (level_present[i]) vl_rbsp_u(r, 8);
  }
}

bool parse_sps_h265(vexlin_bitstream_t *bs, const uint8_t *data, uint32_t size) {
  vl_rbsp_t r;
  rbsp_init(&r, data, size);
  if (!skip_startcode(&r)) {
    VEXLIN_LOGW(bs->log, "parse_sps_h265: No startcode found");
    return false;
  }
  uint32_t type = nal_type(&r, true);
  while (type == 32) {
    if (!skip_startcode(&r)) {
      VEXLIN_LOGW(bs->log, "parse_sps_h265: No startcode found");
      return false;
    }
    type = nal_type(&r, true);
  }
  if (type != 33) {
    VEXLIN_LOGW(bs->log, "parse_sps_h265: Unexpected NAL unit type %u", type);
    return false;
  }
  payload_start(&r);
  vl_rbsp_u(&r, 4);  // sps_video_parameter_set_id
  uint32_t max_sub_layers_minus1 = vl_rbsp_u(&r, 3);
  vl_rbsp_u(&r, 1);  // sps_temporal_id_nesting_flag
  profile_tier_level_h265(&r, max_sub_layers_minus1);
  vl_rbsp_ue(&r);                             // sps_seq_parameter_set_id
  if (vl_rbsp_ue(&r) == 3) vl_rbsp_u(&r, 1);  // chroma_format_idc, separate_colour_plane_flag
  vl_rbsp_ue(&r);                             // pic_width_in_luma_samples
  vl_rbsp_ue(&r);                             // pic_height_in_luma_samples
  if (vl_rbsp_u(&r, 1))
    for (int i = 0; i < 4; i++) vl_rbsp_ue(&r);  // conformance window offsets
  vl_rbsp_ue(&r);                                // bit_depth_luma_minus8
  vl_rbsp_ue(&r);                                // bit_depth_chroma_minus8
  uint32_t value = vl_rbsp_ue(&r);
  bs->h265.log2_max_pic_order_cnt_lsb_minus4 = value;
  if (value > kH265MaxLog2PocLsbMinus4) {
    VEXLIN_LOGW(bs->log, "parse_sps_h265: Unexpected log2_max_pic_order_cnt_lsb_minus4 value %u", value);
    return false;
  }
  return true;
}

bool parse_slice_h264(vexlin_bitstream_t *bs, const uint8_t *data, uint32_t size,
                      vexlin_bitstream_slice_t *slice) {
  vl_rbsp_t r;
  rbsp_init(&r, data, size);
  if (!skip_startcode(&r)) {
    VEXLIN_LOGW(bs->log, "parse_slice_h264: No startcode found");
    return false;
  }
  uint32_t type = nal_type(&r, false);
  slice->is_idr = type == 5;
  if (type != 1 && type != 5) {
    VEXLIN_LOGW(bs->log, "parse_slice_h264: Unexpected NAL unit type %u", type);
    return false;
  }
  payload_start(&r);
  vl_rbsp_ue(&r);  // first_mb_in_slice
  switch (vl_rbsp_ue(&r)) {
    case 0: case 5:
      slice->slice_type = VEXLIN_BITSTREAM_SLICE_P;
      break;
    case 2: case 7:
      slice->slice_type = VEXLIN_BITSTREAM_SLICE_I;
      return true;
    default:
      slice->slice_type = VEXLIN_BITSTREAM_SLICE_UNKNOWN;
      return true;
  }
  if (slice->is_idr) return true;
  slice->reference_frame = 0;
  vl_rbsp_ue(&r);                                             // pic_parameter_set_id
  vl_rbsp_u(&r, bs->h264.log2_max_frame_num_minus4 + 4);      // frame_num
  if (vl_rbsp_u(&r, 1)) vl_rbsp_ue(&r);                       // num_ref_idx_l0_active_minus1
  if (!vl_rbsp_u(&r, 1)) return true;                         // ref_pic_list_modification_flag_l0
  uint32_t idc = vl_rbsp_ue(&r);
  for (int entry = 0; entry < kH264ModificationEntries; entry++) {
    if (idc == 3) return true;
    if (idc > 3) break;
    uint32_t value = vl_rbsp_ue(&r);  // abs_diff_pic_num_minus1 or long_term_pic_num
    if (idc == 0) slice->reference_frame = value;
    idc = vl_rbsp_ue(&r);
  }
  VEXLIN_LOGW(bs->log, "parse_slice_h264: Failed to parse ref_pic_list_modification");
  return false;
}

// Reads an H.265 slice header up to slice_type; the NAL unit type goes to `type`.
bool h265_slice_to_type(vl_rbsp_t *r, uint32_t *type, uint32_t *slice_type) {
  *type = nal_type(r, true);
  if (*type != 1 && *type != 19 && *type != 20) return false;
  payload_start(r);
  uint32_t first_slice_segment = vl_rbsp_u(r, 1);
  if (*type == 19 || *type == 20) vl_rbsp_u(r, 1);  // no_output_of_prior_pics_flag
  vl_rbsp_ue(r);                                    // slice_pic_parameter_set_id
  if (!first_slice_segment) vl_rbsp_ue(r);          // stands in for the segment address
  *slice_type = vl_rbsp_ue(r);
  return true;
}

bool parse_slice_h265(const vexlin_bitstream_t *bs, const uint8_t *data, uint32_t size,
                      vexlin_bitstream_slice_t *slice) {
  vl_rbsp_t r;
  rbsp_init(&r, data, size);
  if (!skip_startcode(&r)) {
    VEXLIN_LOGW(bs->log, "parse_slice_h265: No startcode found");
    return false;
  }
  uint32_t type, slice_type;
  bool known = h265_slice_to_type(&r, &type, &slice_type);
  slice->is_idr = type == 19 || type == 20;
  if (!known) {
    VEXLIN_LOGW(bs->log, "parse_slice_h265: Unexpected NAL unit type %u", type);
    return false;
  }
  if (slice_type == 2) {
    slice->slice_type = VEXLIN_BITSTREAM_SLICE_I;
    return true;
  }
  if (slice_type != 1) {
    slice->slice_type = VEXLIN_BITSTREAM_SLICE_UNKNOWN;
    return !r.error;
  }
  slice->slice_type = VEXLIN_BITSTREAM_SLICE_P;
  if (slice->is_idr) return true;
  slice->reference_frame = VEXLIN_BITSTREAM_REFERENCE_NONE;
  vl_rbsp_u(&r, bs->h265.log2_max_pic_order_cnt_lsb_minus4 + 4);  // slice_pic_order_cnt_lsb
  if (!vl_rbsp_u(&r, 1)) {  // short_term_ref_pic_set_sps_flag
    uint32_t negative = vl_rbsp_ue(&r);
    if (negative > kMaxNegativePics) {
      VEXLIN_LOGW(bs->log, "parse_slice_h265: Unexpected num_negative_pics %u", negative);
      return false;
    }
    vl_rbsp_ue(&r);  // num_positive_pics
    for (uint32_t i = 0; i < negative; i++) {
      vl_rbsp_ue(&r);  // delta_poc_s0_minus1
      if (vl_rbsp_u(&r, 1)) {
        slice->reference_frame = i;
        return true;
      }
    }
  }
  VEXLIN_LOGV(bs->log, "parse_slice_h265: No ref frame found");
  return true;
}

struct FlagWrite {
  size_t pos;
  uint8_t mask;
  bool set;
};

// Whether the stored bytes, with the writes applied, still carry exactly the same
// emulation-prevention bytes and no start-code prefix where the original had none.
bool writes_keep_emulation(const vl_rbsp_t *r, const FlagWrite *writes, size_t count) {
  size_t hi = 0;
  for (size_t i = 0; i < count; i++) hi = writes[i].pos > hi ? writes[i].pos : hi;
  size_t stop = hi + 3 < r->end ? hi + 3 : r->end;
  unsigned zeros_old = 0, zeros_new = 0;
  for (size_t p = r->payload; p < stop; p++) {
    uint8_t old_byte = r->data[p];
    uint8_t new_byte = old_byte;
    for (size_t i = 0; i < count; i++)
      if (writes[i].pos == p)
        new_byte = writes[i].set ? (new_byte | writes[i].mask) : (new_byte & ~writes[i].mask);
    bool old_epb = zeros_old >= 2 && old_byte == 0x03;
    bool new_epb = zeros_new >= 2 && new_byte == 0x03;
    if (old_epb != new_epb) return false;
    bool old_bad = zeros_old >= 2 && old_byte <= 0x02;
    bool new_bad = zeros_new >= 2 && new_byte <= 0x02;
    if (new_bad && !old_bad) return false;
    zeros_old = old_epb ? 0 : (old_byte == 0 ? zeros_old + 1 : 0);
    zeros_new = new_epb ? 0 : (new_byte == 0 ? zeros_new + 1 : 0);
  }
  return true;
}

void apply_writes(uint8_t *data, const FlagWrite *writes, size_t count) {
  for (size_t i = 0; i < count; i++) {
    if (writes[i].set)
      data[writes[i].pos] |= writes[i].mask;
    else
      data[writes[i].pos] &= static_cast<uint8_t>(~writes[i].mask);
  }
}

}  // namespace

void vexlin_bitstream_init(vexlin_bitstream_t *bs, vexlin_log_t *log, uint32_t codec) {
  bs->log = log;
  bs->codec = codec;
}

bool vexlin_bitstream_header(vexlin_bitstream_t *bs, const uint8_t *data, uint32_t size) {
  bs->h264.log2_max_frame_num_minus4 = 0;
  return bs->codec == VEXLIN_CODEC_H264 ? parse_sps_h264(bs, data, size) : parse_sps_h265(bs, data, size);
}

bool vexlin_bitstream_slice(vexlin_bitstream_t *bs, const uint8_t *data, uint32_t size,
                            vexlin_bitstream_slice_t *slice) {
  return bs->codec == VEXLIN_CODEC_H264 ? parse_slice_h264(bs, data, size, slice)
                                        : parse_slice_h265(bs, data, size, slice);
}

bool vexlin_bitstream_slice_set_reference_frame(const vexlin_bitstream_t *bs, uint8_t *data,
                                                uint32_t size, uint32_t reference_frame) {
  if (bs->codec == VEXLIN_CODEC_H264) return false;
  vl_rbsp_t r;
  rbsp_init(&r, data, size);
  if (!skip_startcode(&r)) {
    VEXLIN_LOGW(bs->log, "slice_set_reference_frame_h265: No startcode found");
    return false;
  }
  size_t header = r.pos;
  uint32_t type = 0;
  if (r.pos + 2 <= r.end) type = (data[r.pos] >> 1) & 0x3fu;
  if (type != 1) {
    VEXLIN_LOGW(bs->log, "slice_set_reference_frame_h265: Unexpected NAL unit type %u", type);
    return false;
  }
  r.pos = header;
  uint32_t slice_type = 0;
  h265_slice_to_type(&r, &type, &slice_type);
  if (slice_type != 1) {
    VEXLIN_LOGW(bs->log, "slice_set_reference_frame_h265: Not P slice");
    return false;
  }
  vl_rbsp_u(&r, bs->h265.log2_max_pic_order_cnt_lsb_minus4 + 4);  // slice_pic_order_cnt_lsb
  if (vl_rbsp_u(&r, 1)) return false;  // the set lives in the sequence parameter set
  uint32_t negative = vl_rbsp_ue(&r);
  if (negative > kMaxNegativePics) {
    VEXLIN_LOGW(bs->log, "slice_set_reference_frame_h265: Unexpected num_negative_pics %u", negative);
    return false;
  }
  vl_rbsp_ue(&r);  // num_positive_pics
  FlagWrite writes[kMaxNegativePics];
  size_t count = 0;
  bool reached = false;
  for (uint32_t k = 0; k < negative; k++) {
    vl_rbsp_ue(&r);  // delta_poc_s0_minus1, kept as it is
    if (!rbsp_settle(&r)) break;
    writes[count++] = {r.pos, static_cast<uint8_t>(0x80u >> r.bit), k == reference_frame};
    uint32_t flag;
    rbsp_bit(&r, &flag);
    if (k == reference_frame) {
      reached = true;
      break;
    }
  }
  // A change that would add or remove an emulation-prevention byte, or form a start-code
  // prefix, cannot be written in place: the slice is left as it was.
  // A header the reader ran out of has no flag where we would write one.
  if (r.error || count == 0 || !writes_keep_emulation(&r, writes, count)) return false;
  uint8_t before[kMaxNegativePics];
  for (size_t i = 0; i < count; i++) before[i] = data[writes[i].pos];
  apply_writes(data, writes, count);
  if (!reached) return false;
  // Read the slice back once: it must now predict from the picture asked for.
  vexlin_bitstream_slice_t check = {};
  if (parse_slice_h265(bs, data, size, &check) && check.slice_type == VEXLIN_BITSTREAM_SLICE_P &&
      check.reference_frame == reference_frame)
    return true;
  for (size_t i = 0; i < count; i++) data[writes[i].pos] = before[i];
  return false;
}
