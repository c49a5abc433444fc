// Annex B access units of our test encoders: the NAL units split at their start codes, and the
// units joined again with 4-byte start codes without SEI and access unit delimiters (the
// console sends neither). Plain functions, any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vexlin/common.h"

namespace annexb {

struct Nal {
  const uint8_t *data;
  size_t size;
};

// Splits Annex B bytes (3- or 4-byte start codes) into NAL units without their start codes.
inline std::vector<Nal> split_nals(const uint8_t *data, size_t size) {
  std::vector<Nal> nals;
  size_t i = 0;
  size_t start = SIZE_MAX;
  while (i + 3 <= size) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (start != SIZE_MAX) {
        size_t end = i;
        while (end > start && data[end - 1] == 0) end--;
        nals.push_back({data + start, end - start});
      }
      i += 3;
      start = i;
      continue;
    }
    i++;
  }
  if (start != SIZE_MAX && start < size) nals.push_back({data + start, size - start});
  return nals;
}

inline unsigned nal_type(VexlinCodec codec, const Nal &nal) {
  return codec == VEXLIN_CODEC_H264 ? nal.data[0] & 0x1f : (nal.data[0] >> 1) & 0x3f;
}

inline bool is_dropped_nal(VexlinCodec codec, unsigned type) {
  if (codec == VEXLIN_CODEC_H264) return type == 6 || type == 9;    // SEI, delimiter
  return type == 35 || type == 39 || type == 40;                   // delimiter, SEI
}

// Rejoins the kept NAL units with 4-byte start codes.
inline std::vector<uint8_t> normalise(VexlinCodec codec, const uint8_t *data, size_t size) {
  std::vector<uint8_t> out;
  for (const Nal &nal : split_nals(data, size)) {
    if (nal.size == 0 || is_dropped_nal(codec, nal_type(codec, nal))) continue;
    static const uint8_t kStart[4] = {0, 0, 0, 1};
    out.insert(out.end(), kStart, kStart + 4);
    out.insert(out.end(), nal.data, nal.data + nal.size);
  }
  return out;
}

}  // namespace annexb
