// The frame processor and the erasure code of video frames. Runs on the stream transport's
// thread (the video receiver's caller); the code itself is jerasure's Cauchy Reed-Solomon over
// the GF(2^8) field that vexlin_lib_init set up.
#include "frameprocessor.h"

#include <cauchy.h>
#include <jerasure.h>

#include <cstdlib>
#include <cstring>
#include "platform/wire.h"

namespace wire = platform::wire;

namespace {

// Symbols of 8 bits match the GF(2^8) field and let the code work on whole bytes.
constexpr int kWordSize = 8;
constexpr size_t kDumpBytes = 80;


// With a stride of 16, a unit size of 1,030 becomes 1,040 and 1,024 stays.
size_t round_up_stride(size_t size) {
  return (size + VEXLIN_FEC_STRIDE_ALIGN - 1) / VEXLIN_FEC_STRIDE_ALIGN * VEXLIN_FEC_STRIDE_ALIGN;
}

// The rules shared by encode and decode: at least one source and one FEC unit, at most 256
// together, and aligned slots that do not overlap.
bool fec_shape_ok(size_t unit_size, size_t stride, unsigned k, unsigned m) {
  return stride >= unit_size && k > 0 && m > 0 && k + m <= VEXLIN_FEC_UNITS_MAX &&
         stride % VEXLIN_FEC_STRIDE_ALIGN == 0;
}

// Whether the buffers match the announced frame. A failed allocation can leave the counts of a
// new frame beside the slots and buffer of an older one; nothing may then be read or written.
bool frame_ready(const vexlin_frame_processor_t *fp) {
  size_t slots = static_cast<size_t>(fp->units_source_expected) + fp->units_fec_expected;
  return !fp->unallocated && fp->frame_buf && fp->unit_slots && fp->unit_size > 0 &&
         fp->unit_slots_count == slots && slots * fp->unit_stride <= fp->frame_buf_size;
}

}  // namespace

void vexlin_stream_stats_reset(vexlin_stream_stats_t *stats) {
  stats->frames = 0;
  stats->bytes = 0;
}

void vexlin_stream_stats_frame(vexlin_stream_stats_t *stats, uint64_t size) {
  stats->frames++;
  stats->bytes += size;
}

// Mean frame size times frame rate, in bits per second: 120 frames with 3,000,000 bytes at 60 fps
// give 12,000,000. Dividing last keeps the fraction of the mean.
uint64_t vexlin_stream_stats_bitrate(vexlin_stream_stats_t *stats, uint64_t frame_rate) {
  if (stats->frames == 0) return 0;
  return frame_rate * stats->bytes * 8 / stats->frames;
}

// Encoder and decoder must build the same matrix from k and m, since the FEC units can be solved
// only with the coefficients that made them.
int *vexlin_fec_create_matrix(int k, int m) {
  if (k <= 0 || m <= 0 || k + m > static_cast<int>(VEXLIN_FEC_UNITS_MAX)) return nullptr;
  return cauchy_original_coding_matrix(k, m, kWordSize);
}

// Rebuilds the listed units in place. Indices run over source units first and then FEC units: with
// k = 10 and m = 2, index 3 is a source unit and 11 the second FEC unit. More than m erasures
// cannot be solved and are refused.
VexlinErrorCode vexlin_fec_decode(uint8_t *frame_buf, size_t unit_size, size_t stride, unsigned k,
                                  unsigned m, const unsigned *erasures, size_t erasures_count) {
  if (stride < unit_size) return VEXLIN_ERR_INVALID_DATA;
  // Beyond 256 units the field has no distinct points left and the library would abort.
  if (!fec_shape_ok(unit_size, stride, k, m) || erasures_count > m) return VEXLIN_ERR_FEC_FAILED;
  VexlinErrorCode err = VEXLIN_ERR_MEMORY;
  int *matrix = vexlin_fec_create_matrix(static_cast<int>(k), static_cast<int>(m));
  // One entry more than the erasures, for the -1 that ends jerasure's list: units 3 and 11 become
  // {3, 11, -1}.
  int *erased = static_cast<int *>(malloc((erasures_count + 1) * sizeof(int)));
  char **data = static_cast<char **>(malloc(k * sizeof(char *)));
  char **coding = static_cast<char **>(malloc(m * sizeof(char *)));
  if (!matrix || !erased || !data || !coding) goto cleanup;
  for (size_t i = 0; i < erasures_count; i++) {
    if (erasures[i] >= k + m) {
      err = VEXLIN_ERR_INVALID_DATA;
      goto cleanup;
    }
    erased[i] = static_cast<int>(erasures[i]);
  }
  erased[erasures_count] = -1;
  // jerasure takes one pointer per unit; the FEC units follow the k source units in the same
  // buffer.
  for (unsigned i = 0; i < k; i++) data[i] = reinterpret_cast<char *>(frame_buf + i * stride);
  for (unsigned j = 0; j < m; j++) coding[j] = reinterpret_cast<char *>(frame_buf + (k + j) * stride);
  err = jerasure_matrix_decode(static_cast<int>(k), static_cast<int>(m), kWordSize, matrix, 0, erased,
                               data, coding, static_cast<int>(unit_size)) < 0
            ? VEXLIN_ERR_FEC_FAILED
            : VEXLIN_ERR_SUCCESS;
cleanup:
  free(coding);
  free(data);
  free(erased);
  free(matrix);
  return err;
}

// Writes the m FEC units behind the k source units. The code covers unit_size bytes of each slot,
// so the tail of a short source unit must hold the same bytes here as at the decoder.
VexlinErrorCode vexlin_fec_encode(uint8_t *frame_buf, size_t unit_size, size_t stride, unsigned k,
                                  unsigned m) {
  if (!fec_shape_ok(unit_size, stride, k, m)) return VEXLIN_ERR_INVALID_DATA;
  VexlinErrorCode err = VEXLIN_ERR_MEMORY;
  int *matrix = vexlin_fec_create_matrix(static_cast<int>(k), static_cast<int>(m));
  char **data = static_cast<char **>(malloc(k * sizeof(char *)));
  char **coding = static_cast<char **>(malloc(m * sizeof(char *)));
  if (!matrix || !data || !coding) goto cleanup;
  for (unsigned i = 0; i < k; i++) data[i] = reinterpret_cast<char *>(frame_buf + i * stride);
  for (unsigned j = 0; j < m; j++) coding[j] = reinterpret_cast<char *>(frame_buf + (k + j) * stride);
  jerasure_matrix_encode(static_cast<int>(k), static_cast<int>(m), kWordSize, matrix, data, coding,
                         static_cast<int>(unit_size));
  err = VEXLIN_ERR_SUCCESS;
cleanup:
  free(coding);
  free(data);
  free(matrix);
  return err;
}

// With no slots yet, put_unit refuses units and a flush fails until a frame has been allocated.
void vexlin_frame_processor_init(vexlin_frame_processor_t *fp, vexlin_log_t *log) {
  memset(fp, 0, sizeof *fp);
  fp->log = log;
  fp->unallocated = true;
}

// A buffer handed out by vexlin_frame_processor_take_frame is not freed here, as frame_buf is null
// from then on.
void vexlin_frame_processor_fini(vexlin_frame_processor_t *fp) {
  vexlin_aligned_free(fp->frame_buf);
  free(fp->unit_slots);
  fp->frame_buf = nullptr;
  fp->frame_buf_size = 0;
  fp->unit_slots = nullptr;
  fp->unit_slots_count = 0;
}

// A refused frame leaves no frame open: no unit is taken and nothing is flushed until the next
// allocation succeeds (the buffers stay for reuse).
static VexlinErrorCode refuse_frame(vexlin_frame_processor_t *fp, VexlinErrorCode err) {
  fp->unallocated = true;
  fp->units_source_expected = 0;
  fp->units_fec_expected = 0;
  fp->units_source_received = 0;
  fp->units_fec_received = 0;
  // With zero slots put_unit refuses each index, and the next allocation sizes the array anew from
  // the kept block.
  fp->unit_slots_count = 0;
  return err;
}

// Derives the unit size and slot count of the frame from whichever of its packets came first. It
// may return with the fields half set, which is why the public wrapper passes errors through
// refuse_frame.
static VexlinErrorCode frame_processor_alloc(vexlin_frame_processor_t *fp, const vexlin_takion_av_packet_t *packet) {
  if (packet->units_in_frame_total < packet->units_in_frame_fec) {
    VEXLIN_LOGE(fp->log, "Packet has units_in_frame_total < units_in_frame_fec");
    return VEXLIN_ERR_INVALID_DATA;
  }
  fp->unallocated = false;
  fp->units_source_expected = packet->units_in_frame_total - packet->units_in_frame_fec;
  // A frame of 10 units without FEC thus gets 11 slots. Slot 10 stays empty, because put_unit
  // checks the index against the announced total, so one lost source unit makes two erasures
  // against m = 1 and the repair is refused.
  fp->units_fec_expected = packet->units_in_frame_fec ? packet->units_in_frame_fec : 1;

  size_t unit_size = packet->data_size;
  // A video source unit begins with a big-endian 16-bit count of the padding cut off its end. The
  // full size is the sum: 1,000 bytes with a padding of 24 give 1,024. An FEC unit's data size is
  // taken as the full size already.
  if (packet->is_video && packet->unit_index < fp->units_source_expected) {
    if (packet->data_size < 2) {
      VEXLIN_LOGE(fp->log, "Packet too small to read buf size extension");
      return VEXLIN_ERR_BUF_TOO_SMALL;
    }
    uint16_t padding = 0;
    wire::get_be16(packet->data, packet->data_size, 0, &padding);
    unit_size += padding;
  }
  fp->unit_size = unit_size;
  fp->unit_stride = round_up_stride(unit_size);
  if (unit_size == 0) {
    VEXLIN_LOGE(fp->log, "Frame Processor doesn't handle empty units");
    return VEXLIN_ERR_BUF_TOO_SMALL;
  }

  fp->units_source_received = 0;
  fp->units_fec_received = 0;
  size_t slots = static_cast<size_t>(fp->units_source_expected) + fp->units_fec_expected;
  if (slots > VEXLIN_FRAME_PROCESSOR_UNIT_SLOTS_MAX) {
    VEXLIN_LOGE(fp->log, "Packet suggests more than %u unit slots", VEXLIN_FRAME_PROCESSOR_UNIT_SLOTS_MAX);
    return VEXLIN_ERR_INVALID_DATA;
  }
  // Frames with the same number of units reuse the array.
  if (slots != fp->unit_slots_count || !fp->unit_slots) {
    uint64_t *grown = static_cast<uint64_t *>(realloc(fp->unit_slots, slots * sizeof(uint64_t)));
    if (!grown) {
      // A failed realloc leaves the old block allocated, so it must be freed here.
      free(fp->unit_slots);
      fp->unit_slots = nullptr;
      fp->unit_slots_count = 0;
      return VEXLIN_ERR_MEMORY;
    }
    fp->unit_slots = grown;
    fp->unit_slots_count = slots;
  }
  // A length of 0 marks a unit as not received, so lengths of the previous frame must not remain.
  memset(fp->unit_slots, 0, slots * sizeof(uint64_t));

  size_t frame_size;
  if (__builtin_mul_overflow(slots, fp->unit_stride, &frame_size)) return VEXLIN_ERR_OVERFLOW;
  // The buffer grows but does not shrink. Its old content is not needed, hence free and allocate
  // instead of realloc; a frame returned by an earlier flush is no longer valid after this call.
  if (frame_size > fp->frame_buf_size || !fp->frame_buf) {
    vexlin_aligned_free(fp->frame_buf);
    fp->frame_buf = static_cast<uint8_t *>(
        vexlin_aligned_alloc(VEXLIN_FEC_STRIDE_ALIGN, frame_size + VEXLIN_FRAME_PADDING));
    if (!fp->frame_buf) {
      fp->frame_buf_size = 0;
      return VEXLIN_ERR_MEMORY;
    }
    fp->frame_buf_size = frame_size;
  }
  // The buffer is not cleared: each unit zeroes its slot's tail as it is stored, the repair
  // clears the slots it rebuilds, and the flush zeroes the padding after the access unit.
  return VEXLIN_ERR_SUCCESS;
}

// Both successful and refused frames leave consistent counts, so units may be put after either.
VexlinErrorCode vexlin_frame_processor_alloc_frame(vexlin_frame_processor_t *fp,
                                                   const vexlin_takion_av_packet_t *packet) {
  const VexlinErrorCode err = frame_processor_alloc(fp, packet);
  return err == VEXLIN_ERR_SUCCESS ? err : refuse_frame(fp, err);
}

// Accepts a unit once, in any order. The checks come before any change, so a refused unit alters
// neither counts nor buffer.
VexlinErrorCode vexlin_frame_processor_put_unit(vexlin_frame_processor_t *fp,
                                                const vexlin_takion_av_packet_t *packet) {
  size_t index = packet->unit_index;
  if (index >= packet->units_in_frame_total) {
    VEXLIN_LOGE(fp->log, "Packet's unit index is outside frame unit count");
    return VEXLIN_ERR_INVALID_DATA;
  }
  if (index >= fp->unit_slots_count) {
    VEXLIN_LOGE(fp->log, "Packet's unit index is too high");
    return VEXLIN_ERR_INVALID_DATA;
  }
  if (packet->data_size == 0) {
    VEXLIN_LOGW(fp->log, "Unit is empty");
    return VEXLIN_ERR_INVALID_DATA;
  }
  // A larger unit could run into the next slot.
  if (packet->data_size > fp->unit_size) {
    VEXLIN_LOGW(fp->log, "Unit is bigger than pre-calculated size!");
    return VEXLIN_ERR_INVALID_DATA;
  }
  if (fp->unit_slots[index]) {
    VEXLIN_LOGW(fp->log, "Received duplicate unit");
    return VEXLIN_ERR_INVALID_DATA;
  }
  // Slots that exist while unallocated is set mean that take_frame gave the buffer away: a late
  // unit is then marked and counted, but not copied.
  if (!fp->unallocated) {
    // A frame whose allocation failed keeps no units.
    if (!frame_ready(fp)) {
      VEXLIN_LOGW(fp->log, "Frame buffer unavailable for unit");
      return VEXLIN_ERR_INVALID_DATA;
    }
    // The error correction reads every slot to its full unit size: what a short unit leaves
    // of its slot must be zero, as it was on the console's side.
    uint8_t *slot = fp->frame_buf + index * fp->unit_stride;
    memcpy(slot, packet->data, packet->data_size);
    memset(slot + packet->data_size, 0, fp->unit_stride - packet->data_size);
  }
  // The nonzero length also marks the slot as taken, which is how a duplicate is recognised.
  fp->unit_slots[index] = packet->data_size;
  if (index < fp->units_source_expected)
    fp->units_source_received++;
  else
    fp->units_fec_received++;
  return VEXLIN_ERR_SUCCESS;
}

// Lists the empty slots as erasures, decodes, and then reads the lengths of the source units from
// their padding fields, since a rebuilt unit has no packet to tell its length.
static VexlinFrameProcessorFlushResult frame_processor_fec(vexlin_frame_processor_t *fp) {
  VEXLIN_LOGI(fp->log, "Frame Processor received %u+%u / %u+%u units, attempting FEC",
              fp->units_source_received, fp->units_fec_received, fp->units_source_expected,
              fp->units_fec_expected);
  unsigned k = fp->units_source_expected;
  unsigned m = fp->units_fec_expected;
  // The number of units still missing, which sizes the erasure list: 10+2 expected with 9+1
  // received leaves 2.
  size_t expected = static_cast<size_t>(k) + m - fp->units_source_received - fp->units_fec_received;
  unsigned *erasures = static_cast<unsigned *>(malloc((expected ? expected : 1) * sizeof(unsigned)));
  if (!erasures) return VEXLIN_FRAME_PROCESSOR_FLUSH_RESULT_FEC_FAILED;
  size_t count = 0;
  for (unsigned i = 0; i < k + m; i++) {
    if (fp->unit_slots[i]) continue;
    // Keeps the list within its allocation if slots and counters should disagree.
    if (count == expected) {
      free(erasures);
      return VEXLIN_FRAME_PROCESSOR_FLUSH_RESULT_FEC_FAILED;
    }
    memset(fp->frame_buf + static_cast<size_t>(i) * fp->unit_stride, 0, fp->unit_stride);
    erasures[count++] = i;
  }
  VexlinErrorCode err = vexlin_fec_decode(fp->frame_buf, fp->unit_size, fp->unit_stride, k, m, erasures, count);
  free(erasures);
  if (err != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(fp->log, "FEC failed");
    return VEXLIN_FRAME_PROCESSOR_FLUSH_RESULT_FEC_FAILED;
  }
  VEXLIN_LOGI(fp->log, "FEC successful");
  // Received units pass through here too. For them full size minus padding gives the length
  // already stored when their data size and padding add up to the unit size.
  for (unsigned i = 0; i < k; i++) {
    uint8_t *unit = fp->frame_buf + i * fp->unit_stride;
    uint16_t padding = 0;
    wire::get_be16(unit, fp->unit_size, 0, &padding);
    if (padding < fp->unit_size) {
      // The received counters stay as they were, so the packet statistics still count a rebuilt
      // unit as lost.
      fp->unit_slots[i] = fp->unit_size - padding;
      continue;
    }
    VEXLIN_LOGE(fp->log, "Padding in unit (%#x) is larger or equals to the whole unit size (%#llx)",
                padding, static_cast<unsigned long long>(fp->unit_size));
    // The slot keeps its value, so a rebuilt unit with such a padding stays at length 0 and the
    // flush leaves it out.
    vexlin_log_hexdump(fp->log, VEXLIN_LOG_DEBUG, unit, fp->unit_size < kDumpBytes ? fp->unit_size : kDumpBytes);
  }
  return VEXLIN_FRAME_PROCESSOR_FLUSH_RESULT_FEC_SUCCESS;
}

// Repairs the frame if source units are missing, then packs the payloads together in place.
// Packing overwrites the slots, so a frame can be flushed only once. After a failed repair the
// units that did arrive are still joined, and the result tells the caller that the frame is
// damaged.
VexlinFrameProcessorFlushResult vexlin_frame_processor_flush(vexlin_frame_processor_t *fp,
                                                             uint8_t **frame, size_t *frame_size) {
  // Also the outcome after a refused allocation or once the buffer has been taken.
  if (fp->units_source_expected == 0 || !frame_ready(fp)) return VEXLIN_FRAME_PROCESSOR_FLUSH_RESULT_FAILED;
  VexlinFrameProcessorFlushResult result = VEXLIN_FRAME_PROCESSOR_FLUSH_RESULT_SUCCESS;
  if (fp->units_source_received < fp->units_source_expected) result = frame_processor_fec(fp);

  size_t out = 0;
  for (size_t i = 0; i < fp->units_source_expected; i++) {
    uint64_t n = fp->unit_slots[i];
    uint8_t *unit = fp->frame_buf + i * fp->unit_stride;
    if (n == 0) {
      VEXLIN_LOGW(fp->log, "Missing unit %#llx", static_cast<unsigned long long>(i));
      continue;
    }
    // The two bytes of the padding field must be there before 2 is subtracted, or the unsigned
    // size would wrap around.
    if (n < 2) {
      VEXLIN_LOGE(fp->log, "Saved unit has size < 2");
      vexlin_log_hexdump(fp->log, VEXLIN_LOG_VERBOSE, unit, fp->unit_size < kDumpBytes ? fp->unit_size : kDumpBytes);
      continue;
    }
    // The target never lies behind the source, as a payload is shorter than its slot, but the two
    // can overlap, hence memmove. Lengths 1,000 and 700 at a stride of 1,024: the second payload
    // moves from offset 1,026 to 998 and the frame ends at 1,696.
    memmove(fp->frame_buf + out, unit + 2, n - 2);
    out += n - 2;
  }
  // The decoder reads ahead of the access unit's end; what lies there must be zero.
  memset(fp->frame_buf + out, 0, VEXLIN_FRAME_PADDING);
  // Counts payload bytes, without padding fields and FEC units, and includes frames whose repair
  // failed.
  vexlin_stream_stats_frame(&fp->stream_stats, out);
  *frame = fp->frame_buf;
  *frame_size = out;
  return result;
}

// Slots and counters stay, so the packet statistics can still be reported after this call.
uint8_t *vexlin_frame_processor_take_frame(vexlin_frame_processor_t *fp) {
  uint8_t *frame = fp->frame_buf;
  fp->frame_buf = nullptr;
  fp->frame_buf_size = 0;
  fp->unallocated = true;  // as after a refused allocation: units are counted, nothing is stored
  return frame;
}

void vexlin_frame_processor_report_packet_stats(vexlin_frame_processor_t *fp,
                                                vexlin_packet_stats_t *stats) {
  // A slot is counted once at most, so received cannot exceed expected and the subtraction below
  // does not wrap: 10+2 expected and 9+2 received give 1 lost.
  uint64_t received = static_cast<uint64_t>(fp->units_source_received) + fp->units_fec_received;
  uint64_t lost = static_cast<uint64_t>(fp->units_source_expected) + fp->units_fec_expected - received;
  vexlin_packet_stats_push_generation(stats, received, lost);
}
