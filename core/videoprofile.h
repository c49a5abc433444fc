// One video profile of the stream: a resolution and its codec header, as the console announces
// it in STREAMINFO and as the video receiver takes it over.
#pragma once
#include <cstddef>
#include <cstdint>

typedef struct vexlin_video_profile_t {
  uint32_t width;
  uint32_t height;
  size_t header_size;
  uint8_t *header;  // parameter sets, then 64 zero bytes not counted in header_size (malloc)
} vexlin_video_profile_t;
