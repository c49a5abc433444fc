// The video receiver's H.264/H.265 parser: the one sequence-parameter-set value the slice
// header layout depends on, the first slice header of a frame (slice type, IDR, which earlier
// frame a P slice predicts from), and the in-place reference rewrite of H.265 P slices.
//
// Runs on the thread that delivers the receiver's video packets; no lock, no allocation.
#pragma once
#include <cstdint>

#include "vexlin/common.h"
#include "vexlin/log.h"

typedef enum {
  VEXLIN_BITSTREAM_SLICE_UNKNOWN = 0,
  VEXLIN_BITSTREAM_SLICE_I = 1,
  VEXLIN_BITSTREAM_SLICE_P = 2,
} VexlinBitstreamSliceType;

// No reference found in an H.265 P slice.
#define VEXLIN_BITSTREAM_REFERENCE_NONE 255u

typedef struct vexlin_bitstream_t {
  vexlin_log_t *log;
  uint32_t codec;  // VexlinCodec: 0 H.264, otherwise H.265
  union {
    struct {
      uint32_t log2_max_frame_num_minus4;
    } h264;
    struct {
      uint32_t log2_max_pic_order_cnt_lsb_minus4;
    } h265;
  };
} vexlin_bitstream_t;

typedef struct vexlin_bitstream_slice_t {
  VexlinBitstreamSliceType slice_type;
  bool is_idr;
  // P slice: distance to the referenced frame minus one (0 = the frame just before).
  uint32_t reference_frame;
} vexlin_bitstream_slice_t;

// Sets log and codec only; the stored value must already be defined (zeroed record).
void vexlin_bitstream_init(vexlin_bitstream_t *bs, vexlin_log_t *log, uint32_t codec);
// The stream's codec header; true when its sequence parameter set was accepted.
bool vexlin_bitstream_header(vexlin_bitstream_t *bs, const uint8_t *data, uint32_t size);
// The first NAL unit of a frame; `slice` is written in part, so the caller zeroes it first.
bool vexlin_bitstream_slice(vexlin_bitstream_t *bs, const uint8_t *data, uint32_t size,
                            vexlin_bitstream_slice_t *slice);
// H.265 only: rewrites the first slice of the frame in place so that it predicts from the
// negative picture `reference_frame` (0-based) of its own reference picture set.
bool vexlin_bitstream_slice_set_reference_frame(const vexlin_bitstream_t *bs, uint8_t *data,
                                                uint32_t size, uint32_t reference_frame);
