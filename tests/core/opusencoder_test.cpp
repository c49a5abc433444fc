// The microphone path over a real stream transport to the test console: packet sizes and header
// bytes, the frame slots, the counter's wrap, silence, and slot 1 decoded by the ffmpeg
// program's own Opus decoder back into the input sine.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audiosender.h"
#include "takion_fixture.h"
#include "vexlin/opusencoder.h"

namespace {

using takion_test::be16;
using takion_test::be32;
using takion_test::Bytes;

constexpr uint32_t kRate = 48000;
constexpr uint32_t kFrame = 480;
constexpr uint8_t kChannels = 2;
constexpr double kToneHz = 330.0;  // the 10 ms frames at 32 kbit/s keep a low tone best
constexpr double kAmplitude = 9000.0;
constexpr size_t kSkipFrames = 10;

int16_t tone(size_t sample) {
  return static_cast<int16_t>(std::lround(kAmplitude * std::sin(2 * M_PI * kToneHz * sample / kRate)));
}

// ---- A small Ogg Opus writer, so that the ffmpeg program can read the frames ----

uint32_t ogg_crc(const Bytes &page) {
  uint32_t crc = 0;
  for (uint8_t b : page) {
    crc ^= uint32_t{b} << 24;
    for (int i = 0; i < 8; i++) crc = crc & 0x80000000u ? (crc << 1) ^ 0x04c11db7u : crc << 1;
  }
  return crc;
}

void le(Bytes &out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One packet (below 255 bytes) per page.
void ogg_page(Bytes &file, const Bytes &packet, uint8_t flags, uint64_t granule, uint32_t seq) {
  Bytes page = {'O', 'g', 'g', 'S', 0, flags};
  le(page, granule, 8);
  le(page, 0x564e5452, 4);  // stream serial
  le(page, seq, 4);
  le(page, 0, 4);  // CRC, filled below
  page.push_back(1);
  page.push_back(static_cast<uint8_t>(packet.size()));
  page.insert(page.end(), packet.begin(), packet.end());
  const uint32_t crc = ogg_crc(page);
  for (int i = 0; i < 4; i++) page[22 + i] = static_cast<uint8_t>(crc >> (8 * i));
  file.insert(file.end(), page.begin(), page.end());
}

Bytes ogg_opus(const std::vector<Bytes> &frames) {
  Bytes head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, kChannels};
  le(head, 0, 2);  // pre-skip: the test finds the delay itself
  le(head, kRate, 4);
  le(head, 0, 2);
  head.push_back(0);
  Bytes tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
  le(tags, 4, 4);
  tags.insert(tags.end(), {'t', 'e', 's', 't'});
  le(tags, 0, 4);
  Bytes file;
  uint32_t seq = 0;
  ogg_page(file, head, 0x02, 0, seq++);
  ogg_page(file, tags, 0, 0, seq++);
  for (size_t i = 0; i < frames.size(); i++)
    ogg_page(file, frames[i], i + 1 == frames.size() ? 0x04 : 0, (i + 1) * kFrame, seq++);
  return file;
}

// Decodes with the ffmpeg program's native Opus decoder into interleaved 16-bit samples.
bool ffmpeg_decode(const std::vector<Bytes> &frames, std::vector<int16_t> *pcm) {
  char dir[] = "/tmp/vantro-mic-XXXXXX";
  if (!mkdtemp(dir)) return false;
  const std::string in = std::string(dir) + "/mic.ogg", out = std::string(dir) + "/mic.raw";
  const Bytes file = ogg_opus(frames);
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char *>(file.data()), file.size());
  // "opus" is ffmpeg's own decoder (its wrapper of libopus is "libopus").
  const std::string cmd =
      "/usr/bin/ffmpeg -nostdin -v error -y -c:a opus -i " + in + " -f s16le -ac 2 -ar 48000 " + out;
  const int rc = std::system(cmd.c_str());
  std::ifstream raw(out, std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
  std::remove(in.c_str());
  std::remove(out.c_str());
  rmdir(dir);
  if (rc != 0) return false;
  pcm->resize(bytes.size() / 2);
  memcpy(pcm->data(), bytes.data(), pcm->size() * 2);
  return true;
}

// The best SNR in dB of the left channel against the tone starting at input sample `first`,
// over the codec delays of up to one frame; the decoder's first frames (its start-up) are skipped.
double best_snr_db(const std::vector<int16_t> &pcm, size_t first) {
  const size_t samples = pcm.size() / kChannels;
  double best = -1e9;
  for (size_t delay = 0; delay <= kFrame; delay++) {
    double signal = 0, noise = 0;
    for (size_t j = kSkipFrames * kFrame + delay; j < samples; j++) {
      const double ref = tone(first + j - delay);
      const double err = pcm[j * kChannels] - ref;
      signal += ref * ref;
      noise += err * err;
    }
    if (noise > 0) best = std::max(best, 10 * std::log10(signal / noise));
  }
  return best;
}

class Microphone : public takion_test::TakionConnection {
 protected:
  void SetUp() override {
    TakionConnection::SetUp();
    vexlin_opus_encoder_init(&encoder_, &log_);
  }
  void TearDown() override {
    vexlin_opus_encoder_fini(&encoder_);
    TakionConnection::TearDown();
  }

  // Connects as a Gen4-family (version 9) or Gen5-family (version 12) stream and sets the header.
  void open(bool gen5) {
    gen5_ = gen5;
    ASSERT_TRUE(connect(takion_test::Options(), gen5 ? 12 : 9));
    install_crypt();  // microphone packets are always encrypted and signed
    vexlin_audio_header_t header;
    vexlin_audio_header_set(&header, kChannels, 16, kRate, kFrame);
    vexlin_opus_encoder_header(&header, &encoder_, gen5, &takion_);
    ASSERT_NE(encoder_.audio_sender, nullptr);
  }

  void encode(size_t frames, bool silent) {
    std::vector<int16_t> pcm(kFrame * kChannels);
    for (size_t f = 0; f < frames; f++, frame_count_++) {
      for (size_t i = 0; i < kFrame; i++)
        pcm[i * kChannels] = pcm[i * kChannels + 1] = silent ? 0 : tone(frame_count_ * kFrame + i);
      vexlin_opus_encoder_frame(pcm.data(), &encoder_);
    }
  }

  // The microphone packets the console received, in order.
  std::vector<Bytes> mic_packets(size_t expected) {
    auto is_mic = [](const Bytes &d) { return !d.empty() && d[0] == 3; };
    EXPECT_TRUE(console_.wait_received([&](const std::vector<Bytes> &r) {
      size_t n = 0;
      for (const Bytes &d : r) n += is_mic(d);
      return n >= expected;
    }));
    std::vector<Bytes> packets = sent(is_mic);
    // The console checked every MAC; it reads the frames with the client's key stream.
    EXPECT_EQ(console_.mac_failed(), 0u);
    const size_t body = gen5_ ? 20 : 19;
    for (Bytes &p : packets) {
      if (p.size() <= body) continue;
      EXPECT_EQ(vexlin_gkcrypt_decrypt(&console_remote_, uint64_t{be32(p, 14)} + 16, p.data() + body, p.size() - body),
                VEXLIN_ERR_SUCCESS);
    }
    return packets;
  }

  Bytes slot(const Bytes &packet, int i) const {
    const size_t start = (gen5_ ? 20 : 19) + size_t(i) * 40;
    return Bytes(packet.begin() + start, packet.begin() + start + 40);
  }

  vexlin_opus_encoder_t encoder_{};
  bool gen5_ = false;
  size_t frame_count_ = 0;
};

TEST_F(Microphone, PacketsCarryTheHeaderAndTheCurrentAndPreviousFrames) {
  for (bool gen5 : {false, true}) {
    SCOPED_TRACE(gen5 ? "Gen5 family" : "Gen4 family");
    open(gen5);
    encode(12, false);
    const std::vector<Bytes> packets = mic_packets(10);
    ASSERT_EQ(packets.size(), 10u) << "the first two frames make no packet";
    for (size_t k = 0; k < packets.size(); k++) {
      const Bytes &p = packets[k];
      ASSERT_EQ(p.size(), gen5 ? 140u : 139u);
      EXPECT_EQ(p[0], 3);
      EXPECT_EQ(be16(p, 1), k);
      EXPECT_EQ(be16(p, 3), k + 1);
      EXPECT_EQ(be32(p, 5), 0x00022821u);
      EXPECT_EQ(p[9], 5);
      if (k > 0) {
        EXPECT_GT(be32(p, 14), be32(packets[k - 1], 14)) << "key positions in order";
      }
      EXPECT_EQ(p[18], 0);
      if (gen5) {
        EXPECT_EQ(p[19], 0);
      }
      EXPECT_EQ(slot(p, 2), slot(p, 0));
      if (k > 0) {
        EXPECT_EQ(slot(p, 1), slot(packets[k - 1], 0));
      }
    }
    finish();
    vexlin_opus_encoder_fini(&encoder_);
    vexlin_opus_encoder_init(&encoder_, &log_);
    frame_count_ = 0;
  }
}

TEST_F(Microphone, DigitalSilenceStillGivesFullPackets) {
  open(false);
  encode(5, false);
  encode(60, true);
  encode(5, false);
  const std::vector<Bytes> packets = mic_packets(68);
  ASSERT_EQ(packets.size(), 68u);
  for (size_t k = 0; k < packets.size(); k++) {
    EXPECT_EQ(packets[k].size(), 139u);
    EXPECT_EQ(be16(packets[k], 1), k) << "no frame was dropped";
  }
  EXPECT_EQ(log_count("unexpected size"), 0u);
}

TEST_F(Microphone, SlotOneDecodesWithFfmpegToTheInputTone) {
  open(false);
  encode(102, false);
  const std::vector<Bytes> packets = mic_packets(100);
  ASSERT_EQ(packets.size(), 100u);
  std::vector<Bytes> frames;
  for (const Bytes &p : packets) frames.push_back(slot(p, 0));
  std::vector<int16_t> pcm;
  ASSERT_TRUE(ffmpeg_decode(frames, &pcm));
  ASSERT_GE(pcm.size(), size_t{90} * kFrame * kChannels);
  // Slot 1 of the first packet is the third frame encoded.
  const double snr = best_snr_db(pcm, 2 * kFrame);
  EXPECT_GT(snr, 20.0);
  RecordProperty("snr_db", std::to_string(snr));
}

TEST_F(Microphone, SenderDropsOtherSizesAndWrapsItsCounter) {
  open(false);
  vexlin_audio_sender_t *sender = encoder_.audio_sender;
  const uint8_t frame[40] = {0x11};
  vexlin_audio_sender_opus_data(sender, frame, 40);
  vexlin_audio_sender_opus_data(sender, frame, 40);
  vexlin_audio_sender_opus_data(sender, frame, 39);  // dropped; the counter stays
  vexlin_audio_sender_opus_data(sender, frame, 41);
  vexlin_audio_sender_opus_data(sender, frame, 40);
  EXPECT_EQ(sender->packet_counter, 1);
  sender->packet_counter = 65535;
  vexlin_audio_sender_opus_data(sender, frame, 40);
  vexlin_audio_sender_opus_data(sender, frame, 40);
  const std::vector<Bytes> packets = mic_packets(3);
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(be16(packets[0], 1), 0);
  EXPECT_EQ(be16(packets[0], 3), 1);
  EXPECT_EQ(be16(packets[1], 1), 65535);
  EXPECT_EQ(be16(packets[1], 3), 0);
  EXPECT_EQ(be16(packets[2], 1), 0);
  EXPECT_EQ(be16(packets[2], 3), 1);
}

TEST_F(Microphone, FramesBeforeAHeaderAreRefused) {
  std::vector<int16_t> pcm(kFrame * kChannels);
  vexlin_opus_encoder_frame(pcm.data(), &encoder_);
  EXPECT_EQ(log_count("Received audio frame, but opus encoder is not initialized"), 1u);
}

}  // namespace
