// Standard base64 with "=" padding.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vexlin/common.h"

// Writes the text and a NUL; 12 when out cannot hold both.
VexlinErrorCode vexlin_base64_encode(const uint8_t *in, size_t in_size, char *out, size_t out_size);
// *out_size: capacity on entry, bytes written on success. 11 for a foreign byte, 12 when full.
VexlinErrorCode vexlin_base64_decode(const char *in, size_t in_size, uint8_t *out, size_t *out_size);
