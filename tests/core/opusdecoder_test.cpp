#include "vexlin/opusdecoder.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

struct Capture {
  std::vector<std::string> lines;
  std::vector<std::pair<uint32_t, uint32_t>> settings;
  std::vector<std::vector<int16_t>> frames;
  uint32_t channels = 0;
};

void on_log(uint32_t, const char *text, void *user) { static_cast<Capture *>(user)->lines.emplace_back(text); }
void on_settings(uint32_t channels, uint32_t rate, void *user) {
  auto *c = static_cast<Capture *>(user);
  c->settings.emplace_back(channels, rate);
  c->channels = channels;
}
void on_frame(int16_t *buf, size_t samples, void *user) {
  auto *c = static_cast<Capture *>(user);
  c->frames.emplace_back(buf, buf + samples * c->channels);
}

// Ten-millisecond stereo frames of a 1 kHz sine, encoded with libopus.
std::vector<std::vector<uint8_t>> encode_sine(int count) {
  int error = 0;
  OpusEncoder *enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
  EXPECT_EQ(error, OPUS_OK);
  std::vector<std::vector<uint8_t>> out;
  std::vector<int16_t> pcm(480 * 2);
  for (int f = 0; f < count; f++) {
    for (int i = 0; i < 480; i++) {
      auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000 * (f * 480 + i) / 48000.0));
      pcm[2 * i] = pcm[2 * i + 1] = v;
    }
    std::vector<uint8_t> packet(1500);
    int n = opus_encode(enc, pcm.data(), 480, packet.data(), static_cast<int>(packet.size()));
    EXPECT_GT(n, 0);
    packet.resize(static_cast<size_t>(n));
    out.push_back(packet);
  }
  opus_encoder_destroy(enc);
  return out;
}

class OpusDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vexlin_log_init(&log, VEXLIN_LOG_ALL, on_log, &capture);
    vexlin_opus_decoder_init(&decoder, &log);
    decoder.settings_cb = on_settings;
    decoder.frame_cb = on_frame;
    decoder.cb_user = &capture;
    vexlin_opus_decoder_get_sink(&decoder, &sink);
  }
  void TearDown() override { vexlin_opus_decoder_fini(&decoder); }

  bool logged(const std::string &prefix) const {
    for (const auto &line : capture.lines)
      if (line.rfind(prefix, 0) == 0)
        return true;
    return false;
  }

  Capture capture;
  vexlin_log_t log{};
  vexlin_opus_decoder_t decoder{};
  vexlin_audio_sink_t sink{};
};

TEST(AudioHeader, WireLayoutIsFourteenBigEndianBytes) {
  vexlin_audio_header_t header;
  vexlin_audio_header_set(&header, 1, 16, 48000, 480);
  uint8_t wire[VEXLIN_AUDIO_HEADER_SIZE];
  vexlin_audio_header_save(&header, wire);
  const uint8_t expected[] = {0x01, 0x10, 0x00, 0x00, 0xbb, 0x80, 0x00, 0x00, 0x01, 0xe0, 0x00, 0x00, 0x00, 0x01};
  EXPECT_EQ(0, memcmp(wire, expected, sizeof(expected)));
  vexlin_audio_header_t back{};
  vexlin_audio_header_load(&back, wire);
  EXPECT_EQ(back.channels, 1);
  EXPECT_EQ(back.bits, 16);
  EXPECT_EQ(back.rate, 48000u);
  EXPECT_EQ(back.frame_size, 480u);
  EXPECT_EQ(back.unknown, 1u);
}

TEST_F(OpusDecoderTest, DecodesFramesAndConcealsALostOne) {
  vexlin_audio_header_t header;
  vexlin_audio_header_set(&header, 2, 16, 48000, 480);
  sink.header_cb(&header, sink.user);
  ASSERT_EQ(capture.settings, (std::vector<std::pair<uint32_t, uint32_t>>{{2, 48000}}));
  EXPECT_TRUE(logged("VexlinOpusDecoder initialized"));

  auto packets = encode_sine(20);
  for (size_t i = 0; i < packets.size(); i++) {
    if (i == 10)
      sink.frame_cb(nullptr, 0, sink.user);  // lost
    else
      sink.frame_cb(packets[i].data(), packets[i].size(), sink.user);
  }
  ASSERT_EQ(capture.frames.size(), 20u);
  for (const auto &frame : capture.frames)
    EXPECT_EQ(frame.size(), 480u * 2);
  // Past the codec's start-up the decoded sine carries real energy.
  double energy = 0;
  for (int16_t v : capture.frames[15])
    energy += double(v) * v;
  EXPECT_GT(std::sqrt(energy / 960), 2000.0);
}

TEST_F(OpusDecoderTest, AHostileHeaderFromTheConsoleIsRefusedBeforeAnythingIsSizedFromIt) {
  uint8_t junk[3] = {1, 2, 3};
  sink.frame_cb(junk, sizeof(junk), sink.user);
  EXPECT_TRUE(logged("Received audio frame, but opus decoder is not initialized"));

  // The 14 bytes as STREAMINFO carries them: channels, bits, rate, frame size, unknown.
  struct Case {
    const char *name;
    uint8_t wire[VEXLIN_AUDIO_HEADER_SIZE];
  } bad[] = {
      {"no channels", {0, 16, 0, 0, 0xbb, 0x80, 0, 0, 0x01, 0xe0, 0, 0, 0, 1}},
      {"255 channels", {255, 16, 0, 0, 0xbb, 0x80, 0, 0, 0x01, 0xe0, 0, 0, 0, 1}},
      {"no samples", {2, 16, 0, 0, 0xbb, 0x80, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"4 Gi samples", {2, 16, 0, 0, 0xbb, 0x80, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 1}},
      {"above 120 ms", {2, 16, 0, 0, 0xbb, 0x80, 0, 0, 0x16, 0x81, 0, 0, 0, 1}},
      {"rate 44100", {2, 16, 0, 0, 0xac, 0x44, 0, 0, 0x01, 0xe0, 0, 0, 0, 1}},
      {"rate 4 GHz", {2, 16, 0xff, 0xff, 0xff, 0xff, 0, 0, 0x01, 0xe0, 0, 0, 0, 1}},
  };
  for (const Case &c : bad) {
    SCOPED_TRACE(c.name);
    capture.lines.clear();
    vexlin_audio_header_t header;
    vexlin_audio_header_load(&header, c.wire);
    sink.header_cb(&header, sink.user);
    EXPECT_TRUE(logged("VexlinOpusDecoder got an unusable audio header"));
    EXPECT_EQ(decoder.pcm_buf, nullptr) << "nothing allocated";
    EXPECT_EQ(decoder.pcm_buf_size, 0u);
    sink.frame_cb(junk, sizeof(junk), sink.user);
    EXPECT_TRUE(logged("Received audio frame, but opus decoder is not initialized"));
  }
  EXPECT_TRUE(capture.settings.empty()) << "the owner never hears of a refused header";
  EXPECT_TRUE(capture.frames.empty());

  // A usable header afterwards works, and a hostile one after it stops decoding again.
  const uint8_t good[VEXLIN_AUDIO_HEADER_SIZE] = {2, 16, 0, 0, 0xbb, 0x80, 0, 0, 0x01, 0xe0, 0, 0, 0, 1};
  vexlin_audio_header_t header;
  vexlin_audio_header_load(&header, good);
  sink.header_cb(&header, sink.user);
  ASSERT_EQ(capture.settings.size(), 1u);
  auto packets = encode_sine(2);
  sink.frame_cb(packets[0].data(), packets[0].size(), sink.user);
  EXPECT_EQ(capture.frames.size(), 1u);
  vexlin_audio_header_load(&header, bad[3].wire);
  sink.header_cb(&header, sink.user);
  sink.frame_cb(packets[1].data(), packets[1].size(), sink.user);
  EXPECT_EQ(capture.frames.size(), 1u);
  EXPECT_EQ(capture.settings.size(), 1u);
}

}  // namespace
