// The byte rings of the audio output and the microphone: a write keeps the newest bytes, and
// what no longer fits pushes the oldest queued bytes out. The caller holds the ring's lock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

// Writes `n` bytes into `ring` (capacity above 0). True when queued bytes were dropped to make
// room (an input at least as large as the ring replaces it whole and counts as no drop).
inline bool ByteRingWrite(char *ring, uint32_t capacity, uint32_t &read, uint32_t &write, uint32_t &fill,
                          const char *data, uint32_t n) {
  if (n >= capacity) {
    std::memcpy(ring, data + (n - capacity), capacity);
    read = 0;
    write = 0;
    fill = capacity;
    return false;
  }
  bool dropped = false;
  if (capacity - fill < n) {
    read = (read + fill + n - capacity) % capacity;
    fill = capacity - n;
    dropped = true;
  }
  const uint32_t first = std::min(n, capacity - write);
  std::memcpy(ring + write, data, first);
  std::memcpy(ring, data + first, n - first);
  fill += n;
  write = (write + n) % capacity;
  return dropped;
}
