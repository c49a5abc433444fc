// The bounds-checked wire reader and writer: both byte orders at every width, reads and writes
// that would pass the end (offsets near the top of the size range included), and the cursor
// that stays failed once a read or write did not fit.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/wire.h"

namespace wire = platform::wire;

TEST(Wire, BothByteOrdersAtEveryWidthAndNothingPastTheEnd) {
  const uint8_t b[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  uint16_t v16 = 0;
  uint32_t v32 = 0;
  uint64_t v64 = 0;
  ASSERT_TRUE(wire::get_be16(b, 8, 6, &v16));
  EXPECT_EQ(v16, 0x0708);
  ASSERT_TRUE(wire::get_le16(b, 8, 6, &v16));
  EXPECT_EQ(v16, 0x0807);
  ASSERT_TRUE(wire::get_be32(b, 8, 4, &v32));
  EXPECT_EQ(v32, 0x05060708u);
  ASSERT_TRUE(wire::get_le32(b, 8, 0, &v32));
  EXPECT_EQ(v32, 0x04030201u);
  ASSERT_TRUE(wire::get_be64(b, 8, 0, &v64));
  EXPECT_EQ(v64, 0x0102030405060708ull);
  ASSERT_TRUE(wire::get_le64(b, 8, 0, &v64));
  EXPECT_EQ(v64, 0x0807060504030201ull);
  // One byte short, an offset past the end, and offsets that would wrap: refused, untouched.
  v32 = 0xdead;
  for (size_t off : {size_t{5}, size_t{9}, SIZE_MAX, SIZE_MAX - 2}) EXPECT_FALSE(wire::get_be32(b, 8, off, &v32)) << off;
  EXPECT_EQ(v32, 0xdeadu);
  EXPECT_FALSE(wire::get_be16(nullptr, 8, 0, &v16));

  uint8_t out[8] = {};
  wire::put_be32(out, 0x01020304u);
  wire::put_le32(out + 4, 0x01020304u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 8), (std::vector<uint8_t>{1, 2, 3, 4, 4, 3, 2, 1}));
}

TEST(Wire, CursorsFailOnceAndStayFailed) {
  const uint8_t b[5] = {0xaa, 0x00, 0x10, 0x20, 0x30};
  wire::Reader r(b, sizeof b);
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  ASSERT_TRUE(r.u8(&u8));
  ASSERT_TRUE(r.be16(&u16));
  EXPECT_EQ(u16, 0x0010);
  EXPECT_FALSE(r.be32(&u32)) << "two bytes left";
  EXPECT_FALSE(r.u8(&u8)) << "a failed reader stays failed";
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.pos(), 3u);

  uint8_t buf[6] = {};
  wire::Writer w(buf, sizeof buf);
  ASSERT_TRUE(w.be32(0x01020304u));
  EXPECT_FALSE(w.le32(5)) << "two bytes of room";
  EXPECT_FALSE(w.u8(1));
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 6), (std::vector<uint8_t>{1, 2, 3, 4, 0, 0}));
}
