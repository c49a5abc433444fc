// The console's test picture: a moving pattern with the frame number burnt in as large digits
// in the top left corner, encoded once at start with libx264 or libx265 into access units the
// stream console sends again and again.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "vexlin/common.h"

namespace vantro_console {

struct Picture {
  VexlinCodec codec = VEXLIN_CODEC_H264;
  int width = 1280;
  int height = 720;
  int fps = 60;
  std::vector<uint8_t> header;            // parameter sets, 4-byte start codes
  std::vector<std::vector<uint8_t>> aus;  // access units, 4-byte start codes, no parameter sets
  std::vector<bool> key;
};

// Encodes `frames` frames (a key frame every `keyint`); false with *error set on failure.
bool encode_picture(Picture *picture, int frames, int keyint, std::string *error);

// The luma of frame n before encoding, one byte a pixel (width * height), for comparisons.
std::vector<uint8_t> picture_luma(int width, int height, int n);

}  // namespace vantro_console
