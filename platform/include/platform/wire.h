// Bounds-checked reads and writes of wire bytes, big and little endian, 8 to 64 bits, for the
// core and the tunnel. Every byte taken from the network goes through get_* (an offset into a
// buffer of known size) or a Reader (a cursor); a read that would pass the end fails and leaves
// its output untouched. Writers check the room the same way. put_* write into buffers whose size
// the caller fixed at compile time. Pure functions, any thread. Internal linkage: every user gets
// its own inlined copy, and no library exports them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace platform::wire {
namespace {

inline bool fits(size_t size, size_t off, size_t n) { return n <= size && off <= size - n; }

template <typename T>
inline T load_be(const uint8_t *p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); i++) v = static_cast<T>((v << 8) | p[i]);
  return v;
}

template <typename T>
inline T load_le(const uint8_t *p) {
  T v = 0;
  for (size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | p[i]);
  return v;
}

template <typename T>
inline void store_be(uint8_t *p, T v) {
  for (size_t i = sizeof(T); i-- > 0;) {
    p[i] = static_cast<uint8_t>(v);
    v = static_cast<T>(v >> 8);
  }
}

template <typename T>
inline void store_le(uint8_t *p, T v) {
  for (size_t i = 0; i < sizeof(T); i++) {
    p[i] = static_cast<uint8_t>(v);
    v = static_cast<T>(v >> 8);
  }
}

// Reads at an offset of a buffer of `size` bytes; false (output untouched) past its end.
template <typename T>
inline bool get_be(const uint8_t *buf, size_t size, size_t off, T *out) {
  if (!buf || !fits(size, off, sizeof(T))) return false;
  *out = load_be<T>(buf + off);
  return true;
}

template <typename T>
inline bool get_le(const uint8_t *buf, size_t size, size_t off, T *out) {
  if (!buf || !fits(size, off, sizeof(T))) return false;
  *out = load_le<T>(buf + off);
  return true;
}

inline bool get_u8(const uint8_t *buf, size_t size, size_t off, uint8_t *out) { return get_be(buf, size, off, out); }
inline bool get_be16(const uint8_t *buf, size_t size, size_t off, uint16_t *out) { return get_be(buf, size, off, out); }
inline bool get_be32(const uint8_t *buf, size_t size, size_t off, uint32_t *out) { return get_be(buf, size, off, out); }
inline bool get_be64(const uint8_t *buf, size_t size, size_t off, uint64_t *out) { return get_be(buf, size, off, out); }
inline bool get_le16(const uint8_t *buf, size_t size, size_t off, uint16_t *out) { return get_le(buf, size, off, out); }
inline bool get_le32(const uint8_t *buf, size_t size, size_t off, uint32_t *out) { return get_le(buf, size, off, out); }
inline bool get_le64(const uint8_t *buf, size_t size, size_t off, uint64_t *out) { return get_le(buf, size, off, out); }

// Writes into room the caller sized for them.
inline void put_be16(uint8_t *p, uint16_t v) { store_be(p, v); }
inline void put_be32(uint8_t *p, uint32_t v) { store_be(p, v); }
inline void put_be64(uint8_t *p, uint64_t v) { store_be(p, v); }
inline void put_le16(uint8_t *p, uint16_t v) { store_le(p, v); }
inline void put_le32(uint8_t *p, uint32_t v) { store_le(p, v); }
inline void put_le64(uint8_t *p, uint64_t v) { store_le(p, v); }

// A cursor over received bytes. A failed read fails every later one too, so a parser can read
// a whole header and test ok() once.
class Reader {
 public:
  Reader(const uint8_t *data, size_t size) : data_(data), size_(data ? size : 0) {}
  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  size_t remaining() const { return size_ - pos_; }

  bool u8(uint8_t *out) { return take(out, &load_be<uint8_t>); }
  bool be16(uint16_t *out) { return take(out, &load_be<uint16_t>); }
  bool be32(uint32_t *out) { return take(out, &load_be<uint32_t>); }
  bool be64(uint64_t *out) { return take(out, &load_be<uint64_t>); }
  bool le16(uint16_t *out) { return take(out, &load_le<uint16_t>); }
  bool le32(uint32_t *out) { return take(out, &load_le<uint32_t>); }
  bool le64(uint64_t *out) { return take(out, &load_le<uint64_t>); }
  bool bytes(uint8_t *out, size_t n) {
    if (!room(n)) return false;
    if (n) std::memcpy(out, data_ + pos_, n);
    pos_ += n;
    return true;
  }
  bool skip(size_t n) {
    if (!room(n)) return false;
    pos_ += n;
    return true;
  }

 private:
  bool room(size_t n) {
    if (ok_ && fits(size_, pos_, n)) return true;
    ok_ = false;
    return false;
  }
  template <typename T>
  bool take(T *out, T (*load)(const uint8_t *)) {
    if (!room(sizeof(T))) return false;
    *out = load(data_ + pos_);
    pos_ += sizeof(T);
    return true;
  }

  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// A cursor over a buffer being filled; like the Reader, a write that does not fit fails every
// later one.
class Writer {
 public:
  Writer(uint8_t *data, size_t size) : data_(data), size_(data ? size : 0) {}
  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }

  bool u8(uint8_t v) { return put(v, &store_be<uint8_t>); }
  bool be16(uint16_t v) { return put(v, &store_be<uint16_t>); }
  bool be32(uint32_t v) { return put(v, &store_be<uint32_t>); }
  bool be64(uint64_t v) { return put(v, &store_be<uint64_t>); }
  bool le16(uint16_t v) { return put(v, &store_le<uint16_t>); }
  bool le32(uint32_t v) { return put(v, &store_le<uint32_t>); }
  bool le64(uint64_t v) { return put(v, &store_le<uint64_t>); }
  bool bytes(const uint8_t *in, size_t n) {
    if (!room(n)) return false;
    if (n) std::memcpy(data_ + pos_, in, n);
    pos_ += n;
    return true;
  }

 private:
  bool room(size_t n) {
    if (ok_ && fits(size_, pos_, n)) return true;
    ok_ = false;
    return false;
  }
  template <typename T>
  bool put(T v, void (*store)(uint8_t *, T)) {
    if (!room(sizeof(T))) return false;
    store(data_ + pos_, v);
    pos_ += sizeof(T);
    return true;
  }

  uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace
}  // namespace platform::wire
