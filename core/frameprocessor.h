// The frame processor: collects the units of one video frame in any order, repairs missing
// source units with the frame's Cauchy Reed-Solomon units over GF(2^8), strips each unit's
// padding field and concatenates the payloads into one access unit. Also keeps the frame and
// byte counts of the stream's bitrate measurement.
//
// Used by one thread at a time (the stream transport's thread); no lock.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vexlin/common.h"
#include "vexlin/log.h"
#include "takion_av_packet.h"
#include "vexlin/packetstats.h"

// Units of a frame (source plus FEC) the processor accepts.
#define VEXLIN_FRAME_PROCESSOR_UNIT_SLOTS_MAX 512u
// Units (source plus FEC) one code over GF(2^8) can cover.
#define VEXLIN_FEC_UNITS_MAX 256u
// Unit buffers lie at multiples of this stride so that every region the field code touches has
// the same alignment.
#define VEXLIN_FEC_STRIDE_ALIGN 16u
// Zero bytes kept behind the usable part of the frame buffer (decoders read ahead).
#define VEXLIN_FRAME_PADDING 64u

typedef struct vexlin_stream_stats_t {
  uint64_t frames;
  uint64_t bytes;
} vexlin_stream_stats_t;

void vexlin_stream_stats_reset(vexlin_stream_stats_t *stats);
void vexlin_stream_stats_frame(vexlin_stream_stats_t *stats, uint64_t size);
uint64_t vexlin_stream_stats_bitrate(vexlin_stream_stats_t *stats, uint64_t frame_rate);

typedef enum {
  VEXLIN_FRAME_PROCESSOR_FLUSH_RESULT_SUCCESS = 0,
  VEXLIN_FRAME_PROCESSOR_FLUSH_RESULT_FEC_SUCCESS = 1,
  VEXLIN_FRAME_PROCESSOR_FLUSH_RESULT_FEC_FAILED = 2,
  VEXLIN_FRAME_PROCESSOR_FLUSH_RESULT_FAILED = 3,
} VexlinFrameProcessorFlushResult;

typedef struct vexlin_frame_processor_t {
  vexlin_log_t *log;
  uint8_t *frame_buf;     // unit i at i * unit_stride; VEXLIN_FRAME_PADDING zero bytes beyond
  size_t frame_buf_size;  // usable size, without the padding
  size_t unit_size;       // U
  size_t unit_stride;     // U rounded up to VEXLIN_FEC_STRIDE_ALIGN
  uint32_t units_source_expected;
  uint32_t units_fec_expected;  // 1 when the frame announces none
  uint32_t units_source_received;
  uint32_t units_fec_received;
  uint64_t *unit_slots;  // stored length per unit, 0 = not received
  size_t unit_slots_count;
  bool unallocated;
  vexlin_stream_stats_t stream_stats;
} vexlin_frame_processor_t;

void vexlin_frame_processor_init(vexlin_frame_processor_t *fp, vexlin_log_t *log);
void vexlin_frame_processor_fini(vexlin_frame_processor_t *fp);
// From the first packet seen of a frame.
VexlinErrorCode vexlin_frame_processor_alloc_frame(vexlin_frame_processor_t *fp,
                                                   const vexlin_takion_av_packet_t *packet);
VexlinErrorCode vexlin_frame_processor_put_unit(vexlin_frame_processor_t *fp,
                                                const vexlin_takion_av_packet_t *packet);
// The frame stays in frame_buf until the next allocation.
VexlinFrameProcessorFlushResult vexlin_frame_processor_flush(vexlin_frame_processor_t *fp,
                                                             uint8_t **frame, size_t *frame_size);
// After a flush: hands the frame's buffer (what the flush returned, its padding zero) to the
// caller, who frees it with vexlin_aligned_free, so that the frame needs no copy. Units of the
// frame that still arrive are counted but not stored; the next allocation makes a new buffer.
uint8_t *vexlin_frame_processor_take_frame(vexlin_frame_processor_t *fp);
void vexlin_frame_processor_report_packet_stats(vexlin_frame_processor_t *fp,
                                                vexlin_packet_stats_t *stats);

// Erasure code over units at base + i * stride, unit_size bytes each: k source units then m
// FEC units. More than VEXLIN_FEC_UNITS_MAX units in all fail with 19 (decode) or 11 (encode).
VexlinErrorCode vexlin_fec_decode(uint8_t *frame_buf, size_t unit_size, size_t stride, unsigned k,
                                  unsigned m, const unsigned *erasures, size_t erasures_count);
VexlinErrorCode vexlin_fec_encode(uint8_t *frame_buf, size_t unit_size, size_t stride, unsigned k,
                                  unsigned m);
// Cauchy coding matrix with w = 8, freed with free(); none when k + m exceeds the field.
int *vexlin_fec_create_matrix(int k, int m);
