// Result texts, log levels, line delivery, hex dumps and the sniffer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vexlin/common.h"
#include "vexlin/log.h"

namespace {
struct Captured {
  std::vector<std::pair<uint32_t, std::string>> lines;
};
void capture(uint32_t level, const char *text, void *user) {
  static_cast<Captured *>(user)->lines.emplace_back(level, text);
}
}  // namespace

TEST(ErrorString, Table) {
  const std::pair<int, const char *> cases[] = {
      {0, "Success"},        {1, "Unknown"},          {2, "Failed to parse host address"},
      {3, "Thread error"},   {4, "Memory error"},     {5, "Unknown"},
      {6, "Network error"},  {7, "Connection Refused"}, {8, "Host is down"},
      {9, "No route to host"}, {10, "Disconnected"},  {11, "Invalid data"},
      {12, "Buffer too small"}, {13, "Mutex is locked"}, {14, "Canceled"},
      {15, "Timeout"},       {16, "Invalid Response"}, {17, "Invalid MAC"},
      {18, "Uninitialized"}, {19, "FEC failed"},      {20, "Unknown"},
      {-1, "Unknown"},
  };
  for (auto &[code, text] : cases)
    EXPECT_STREQ(vexlin_error_string(static_cast<VexlinErrorCode>(code)), text) << code;
}

TEST(CodecName, Table) {
  EXPECT_STREQ(vexlin_codec_name(VEXLIN_CODEC_H264), "H264");
  EXPECT_STREQ(vexlin_codec_name(VEXLIN_CODEC_H265), "H265");
  EXPECT_STREQ(vexlin_codec_name(VEXLIN_CODEC_H265_HDR), "H265/HDR");
  EXPECT_STREQ(vexlin_codec_name(static_cast<VexlinCodec>(7)), "unknown");
}

TEST(Log, LevelChar) {
  const std::pair<uint32_t, char> cases[] = {{1, 'E'}, {2, 'W'}, {4, 'I'}, {8, 'V'}, {16, 'D'},
                                             {0, '?'}, {3, '?'}, {32, '?'}};
  for (auto &[level, c] : cases) EXPECT_EQ(vexlin_log_level_char(level), c) << level;
}

TEST(Log, MaskFiltersAndLongLinesArriveWhole) {
  Captured cap;
  vexlin_log_t log;
  vexlin_log_init(&log, VEXLIN_LOG_ERROR | VEXLIN_LOG_INFO, capture, &cap);
  VEXLIN_LOGD(&log, "hidden");
  std::string long_line(300, 'x');
  VEXLIN_LOGI(&log, "%s", long_line.c_str());
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(cap.lines[0].first, VEXLIN_LOG_INFO);
  EXPECT_EQ(cap.lines[0].second, long_line);
  vexlin_log_set_level(&log, VEXLIN_LOG_ALL);
  VEXLIN_LOGD(&log, "shown %d", 5);
  ASSERT_EQ(cap.lines.size(), 2u);
  EXPECT_EQ(cap.lines[1].second, "shown 5");
}

TEST(Log, DefaultPrinterFormat) {
  testing::internal::CaptureStdout();
  vexlin_log_cb_print(VEXLIN_LOG_INFO, "plain", nullptr);
  vexlin_log_cb_print(VEXLIN_LOG_ERROR, "red", nullptr);
  vexlin_log_cb_print(3, "odd", nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[I] plain\n\033[38;5;31m[E] \033[0mred\n[?] odd\n");
}

TEST(Log, HexdumpOf17Bytes) {
  Captured cap;
  vexlin_log_t log;
  vexlin_log_init(&log, VEXLIN_LOG_ALL, capture, &cap);
  uint8_t data[17];
  for (int i = 0; i < 17; i++) data[i] = static_cast<uint8_t>(0x41 + i);
  data[1] = 0x00;
  vexlin_log_hexdump(&log, VEXLIN_LOG_DEBUG, data, sizeof data);
  ASSERT_EQ(cap.lines.size(), 3u);
  EXPECT_EQ(cap.lines[0].second, "offset 0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f  0123456789abcdef");
  EXPECT_EQ(cap.lines[1].second,
            "     0 41 00 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50 A.CDEFGHIJKLMNOP");
  std::string second = "    10 51 " + std::string(15 * 3, ' ') + "Q" + std::string(15, ' ');
  EXPECT_EQ(cap.lines[2].second, second);

  cap.lines.clear();
  vexlin_log_hexdump(&log, VEXLIN_LOG_DEBUG, data, 0);
  EXPECT_EQ(cap.lines.size(), 1u);
  cap.lines.clear();
  vexlin_log_hexdump_raw(&log, VEXLIN_LOG_DEBUG, data, 3);
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(cap.lines[0].second, "410043");
}

TEST(Log, SnifferCollectsChosenLevelsAndForwardsAll) {
  Captured fwd;
  vexlin_log_t forward;
  vexlin_log_init(&forward, VEXLIN_LOG_ALL, capture, &fwd);
  vexlin_log_sniffer_t sniffer;
  vexlin_log_sniffer_init(&sniffer, VEXLIN_LOG_ERROR | VEXLIN_LOG_WARNING, &forward);
  EXPECT_STREQ(sniffer.buf, "");
  VEXLIN_LOGE(&sniffer.sniff_log, "first");
  VEXLIN_LOGI(&sniffer.sniff_log, "not kept");
  VEXLIN_LOGW(&sniffer.sniff_log, "second");
  VEXLIN_LOGE(&sniffer.sniff_log, "%s", "");
  EXPECT_STREQ(sniffer.buf, "[E] first\n[W] second");
  EXPECT_EQ(sniffer.buf_len, strlen(sniffer.buf));
  EXPECT_EQ(fwd.lines.size(), 4u);
  vexlin_log_sniffer_fini(&sniffer);
}
