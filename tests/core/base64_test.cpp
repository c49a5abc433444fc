// Base64 encode and decode, including the decoder's tolerated and refused bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base64.h"

namespace {
struct DecodeCase {
  std::string in;
  VexlinErrorCode rc;
  std::vector<uint8_t> out;
};
}  // namespace

TEST(Base64, DecodeTable) {
  const DecodeCase cases[] = {
      {"QUJD", VEXLIN_ERR_SUCCESS, {0x41, 0x42, 0x43}},
      {"QUJ=", VEXLIN_ERR_SUCCESS, {0x41, 0x42}},
      {"QU", VEXLIN_ERR_SUCCESS, {0x41}},
      {"Q", VEXLIN_ERR_SUCCESS, {}},
      {"", VEXLIN_ERR_SUCCESS, {}},
      {"QU\nJD", VEXLIN_ERR_SUCCESS, {0x41, 0x42, 0x43}},
      {"QU\rJD", VEXLIN_ERR_INVALID_DATA, {}},
      {"QU JD", VEXLIN_ERR_INVALID_DATA, {}},
      {std::string("QU\0JD", 5), VEXLIN_ERR_INVALID_DATA, {}},
      {"QU\xC3JD", VEXLIN_ERR_INVALID_DATA, {}},
      {"QQ==QUJD", VEXLIN_ERR_SUCCESS, {0x41}},
  };
  for (const auto &c : cases) {
    uint8_t out[16];
    size_t size = sizeof out;
    EXPECT_EQ(vexlin_base64_decode(c.in.data(), c.in.size(), out, &size), c.rc) << c.in;
    if (c.rc == VEXLIN_ERR_SUCCESS) {
      EXPECT_EQ(std::vector<uint8_t>(out, out + size), c.out) << c.in;
    }
  }
}

TEST(Base64, DecodeCapacity) {
  uint8_t out[2];
  size_t size = sizeof out;
  EXPECT_EQ(vexlin_base64_decode("QUJD", 4, out, &size), VEXLIN_ERR_BUF_TOO_SMALL);
  size = 1;
  EXPECT_EQ(vexlin_base64_decode("QUI", 3, out, &size), VEXLIN_ERR_BUF_TOO_SMALL);
  size = 2;
  EXPECT_EQ(vexlin_base64_decode("QUI", 3, out, &size), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(size, 2u);
}

TEST(Base64, EncodeTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"A", "QQ=="}, {"AB", "QUI="}, {"ABC", "QUJD"}, {"ABCD", "QUJDRA=="}};
  for (const auto &[in, want] : cases) {
    char out[32];
    ASSERT_EQ(vexlin_base64_encode(reinterpret_cast<const uint8_t *>(in.data()), in.size(), out, sizeof out),
              VEXLIN_ERR_SUCCESS);
    EXPECT_EQ(std::string(out), want);
  }
  const uint8_t three[3] = {1, 2, 3};
  char small[5];
  EXPECT_EQ(vexlin_base64_encode(three, 3, small, 4), VEXLIN_ERR_BUF_TOO_SMALL);
  EXPECT_EQ(vexlin_base64_encode(three, 3, small, 5), VEXLIN_ERR_SUCCESS);
}

TEST(Base64, RoundTripRandom) {
  for (size_t len = 0; len < 64; len++) {
    std::vector<uint8_t> in(len);
    for (size_t i = 0; i < len; i++) in[i] = static_cast<uint8_t>(i * 37 + len);
    char text[128];
    ASSERT_EQ(vexlin_base64_encode(in.data(), len, text, sizeof text), VEXLIN_ERR_SUCCESS);
    uint8_t back[64];
    size_t size = sizeof back;
    ASSERT_EQ(vexlin_base64_decode(text, strlen(text), back, &size), VEXLIN_ERR_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(back, back + size), in);
  }
}
