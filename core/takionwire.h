// Bounds-checked big-endian reads and writes of stream transport datagrams. Every byte the
// transport takes from the network goes through the get_* helpers; they refuse any read that
// would pass the end of the datagram. Used by the transport's parsers on any thread.
#pragma once
#include <cstddef>
#include <cstdint>

namespace takion_wire {

inline bool fits(size_t size, size_t off, size_t n) { return n <= size && off <= size - n; }

inline bool get_u8(const uint8_t *buf, size_t size, size_t off, uint8_t *out) {
  if (!buf || !fits(size, off, 1)) return false;
  *out = buf[off];
  return true;
}

inline bool get_be16(const uint8_t *buf, size_t size, size_t off, uint16_t *out) {
  if (!buf || !fits(size, off, 2)) return false;
  *out = static_cast<uint16_t>((buf[off] << 8) | buf[off + 1]);
  return true;
}

inline bool get_be32(const uint8_t *buf, size_t size, size_t off, uint32_t *out) {
  if (!buf || !fits(size, off, 4)) return false;
  *out = (static_cast<uint32_t>(buf[off]) << 24) | (static_cast<uint32_t>(buf[off + 1]) << 16) |
         (static_cast<uint32_t>(buf[off + 2]) << 8) | static_cast<uint32_t>(buf[off + 3]);
  return true;
}

// Writers for buffers the transport sized itself.
inline void put_be16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

inline void put_be32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace takion_wire
