// The audio receiver against synthetic packet streams: start-up hold-back, redundant copies,
// concealment of lost frames, the packet checks, haptics and the packet statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audioreceiver.h"
#include "session_internal.h"

namespace {

constexpr size_t kUnitSize = 4;
constexpr int kLost = -1;

struct Sinks {
  std::vector<int> frames;  // frame number carried in each delivered unit, kLost for concealment
  std::vector<int> haptics;
  std::vector<vexlin_audio_header_t> headers;
  std::vector<std::string> logs;
};

void on_frame(uint8_t *buf, size_t size, void *user) {
  auto *s = static_cast<Sinks *>(user);
  if (!buf || size == 0) {
    s->frames.push_back(kLost);
    return;
  }
  EXPECT_EQ(size, kUnitSize);
  s->frames.push_back((buf[0] << 8) | buf[1]);
}
void on_haptics(uint8_t *buf, size_t size, void *user) {
  EXPECT_EQ(size, kUnitSize);
  static_cast<Sinks *>(user)->haptics.push_back((buf[0] << 8) | buf[1]);
}
void on_header(vexlin_audio_header_t *header, void *user) { static_cast<Sinks *>(user)->headers.push_back(*header); }
void on_log(uint32_t, const char *text, void *user) { static_cast<Sinks *>(user)->logs.emplace_back(text); }

// One unit per frame; each unit carries its frame number, so a misplaced copy shows.
std::vector<uint8_t> unit_of(int frame) {
  return {static_cast<uint8_t>(frame >> 8), static_cast<uint8_t>(frame), 0xa5, 0x5a};
}

class AudioReceiver : public ::testing::Test {
 protected:
  void SetUp() override {
    vexlin_log_init(&log_, VEXLIN_LOG_ALL, on_log, &sinks_);
    session_.log = &log_;
    session_.audio_sink = {&sinks_, on_header, on_frame};
    session_.haptics_sink = {&sinks_, nullptr, on_haptics};
    ASSERT_EQ(vexlin_packet_stats_init(&stats_), VEXLIN_ERR_SUCCESS);
    ASSERT_EQ(vexlin_audio_receiver_init(&receiver_, &session_, &stats_), VEXLIN_ERR_SUCCESS);
  }
  void TearDown() override {
    vexlin_audio_receiver_fini(&receiver_);
    vexlin_packet_stats_fini(&stats_);
  }

  // The console's layout: s source frames from `frame`, then copies of the r frames before it.
  void send(uint16_t frame, unsigned s = 1, unsigned r = 2, bool haptics = false) {
    std::vector<uint8_t> payload;
    for (unsigned i = 0; i < s; i++) {
      auto u = unit_of(static_cast<uint16_t>(frame + i));
      payload.insert(payload.end(), u.begin(), u.end());
    }
    for (unsigned i = 0; i < r; i++) {
      auto u = unit_of(static_cast<uint16_t>(frame - r + i));
      payload.insert(payload.end(), u.begin(), u.end());
    }
    vexlin_takion_av_packet_t p{};
    p.frame_index = frame;
    p.is_haptics = haptics;
    p.codec = VEXLIN_AUDIO_CODEC_OPUS;
    p.units_in_frame_total = static_cast<uint16_t>(s + r);
    p.units_in_frame_fec = static_cast<uint16_t>((kUnitSize << 8) | (r << 4) | s);
    p.data = payload.data();
    p.data_size = payload.size();
    vexlin_audio_receiver_av_packet(&receiver_, &p);
  }

  size_t log_count(const std::string &needle) const {
    size_t n = 0;
    for (const auto &l : sinks_.logs) n += l.find(needle) != std::string::npos;
    return n;
  }

  vexlin_log_t log_{};
  vexlin_session_t session_{};
  vexlin_packet_stats_t stats_{};
  vexlin_audio_receiver_t receiver_{};
  Sinks sinks_;
};

TEST_F(AudioReceiver, HoldsBackTheFirstThreeFramesAndStartsWithTheOldest) {
  send(1);
  send(2);
  EXPECT_TRUE(sinks_.frames.empty());
  send(3);
  // Copies of frames -1 and 0 in the first packets are ignored at start-up.
  EXPECT_EQ(sinks_.frames, (std::vector<int>{1, 2, 3}));
  send(4);
  EXPECT_EQ(sinks_.frames, (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(AudioReceiver, FramesThatArriveOutOfOrderBeforeTheStartAreDeliveredInOrder) {
  send(3, 1, 0);
  send(1, 1, 0);
  send(2, 1, 0);
  EXPECT_EQ(sinks_.frames, (std::vector<int>{1, 2, 3}));
}

TEST_F(AudioReceiver, RedundantCopiesSupplyAFrameLostBeforeTheStart) {
  // Packet 1 never arrives; packet 2 carries frame 1 as a copy, in time for the start.
  send(2);
  send(3);
  EXPECT_EQ(sinks_.frames, (std::vector<int>{1, 2, 3}));
}

TEST_F(AudioReceiver, CopiesStandInForLostPacketsAndOnlyWhatNoCopyCarriesIsConcealed) {
  // Each packet carries its frame and copies of the two before it. One or two packets lost in
  // a row are made good by the next packet's copies; of three in a row the first is concealed,
  // once, and nothing is delivered twice.
  struct Case {
    const char *name;
    std::vector<int> lost_packets;
    std::vector<int> concealed;
  };
  const Case cases[] = {
      {"one", {8}, {}},
      {"two in a row", {8, 9}, {}},
      {"three in a row", {8, 9, 10}, {8}},
      {"four in a row", {8, 9, 10, 11}, {8, 9}},
      {"one, then three", {6, 12, 13, 14}, {12}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    sinks_.frames.clear();
    auto in = [](const std::vector<int> &v, int f) { return std::find(v.begin(), v.end(), f) != v.end(); };
    for (int f = 1; f <= 20; f++)
      if (!in(c.lost_packets, f)) send(static_cast<uint16_t>(f));
    std::vector<int> expected;
    for (int f = 1; f <= 20; f++) expected.push_back(in(c.concealed, f) ? kLost : f);
    EXPECT_EQ(sinks_.frames, expected);
  }
}

TEST_F(AudioReceiver, WithoutCopiesEveryLostFrameIsConcealedWhenTheNextOneArrives) {
  for (int f = 1; f <= 10; f++)
    if (f != 5 && f != 6) send(static_cast<uint16_t>(f), 1, 0);
  EXPECT_EQ(sinks_.frames, (std::vector<int>{1, 2, 3, 4, kLost, kLost, 7, 8, 9, 10}));
}

TEST_F(AudioReceiver, AFullCacheDropsAnOlderFrameAndConcealsOnlyBeyondTwoFramesAhead) {
  // Delivery as a stream that stalled leaves it: frame 5 is due and frames 11 to 18 fill all
  // eight entries (packets arriving one frame at a time drain the cache, so only a state like
  // this one reaches these rules).
  receiver_.started = true;
  receiver_.next = 5;
  for (int f = 11; f <= 18; f++) {
    auto u = unit_of(f);
    auto *copy = static_cast<uint8_t *>(malloc(u.size()));
    memcpy(copy, u.data(), u.size());
    receiver_.cache[f - 11] = {true, static_cast<uint16_t>(f), copy, u.size()};
  }
  receiver_.cache_count = 8;

  send(7, 1, 0);  // newer than the frame due, older than every cached one
  EXPECT_TRUE(sinks_.frames.empty());
  EXPECT_EQ(receiver_.cache_count, 8u);

  // 19 pushes out 11. With the oldest cached frame (12) more than two ahead, frames 5 to 9 are
  // concealed; at 10 it is two ahead and a copy may still come: delivery waits.
  send(19, 1, 0);
  EXPECT_EQ(sinks_.frames, (std::vector<int>{kLost, kLost, kLost, kLost, kLost}));
  EXPECT_EQ(receiver_.next, 10);
  // 20 pushes out 12: 13 is three ahead of 10, so 10 is concealed, and at 11 it waits again.
  send(20, 1, 0);
  EXPECT_EQ(sinks_.frames, std::vector<int>(6, kLost));
  EXPECT_EQ(receiver_.next, 11);
}

TEST_F(AudioReceiver, OlderAndRepeatedFramesAreDropped) {
  for (int f = 1; f <= 5; f++) send(static_cast<uint16_t>(f));
  send(3);  // an old packet again
  send(5);
  EXPECT_EQ(sinks_.frames, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST_F(AudioReceiver, OrderHoldsAcrossTheIndexWrap) {
  for (uint16_t f = 65530; f != 5; f++) send(f);
  // Past index 32768 the start-up rule is over, so the first packet's copies of 65528 and 65529
  // count and delivery begins with them.
  std::vector<int> expected;
  for (uint16_t f = 65528; f != 5; f++) expected.push_back(f);
  EXPECT_EQ(sinks_.frames, expected);
}

TEST_F(AudioReceiver, MalformedPacketsAreDroppedWithTheirReason) {
  struct Case {
    const char *name;
    uint8_t codec;
    size_t data_size;
    uint16_t total;
    const char *log;
  };
  // Two 4-byte units (s 1, r 1) unless a case breaks one of them.
  const Case cases[] = {
      {"codec", 4, 8, 2, "Received Audio Packet with unknown Codec"},
      {"empty", 5, 0, 2, "Audio AV Packet is empty"},
      {"units", 5, 8, 3, "Source Units + FEC Units != Total Units in Audio AV Packet"},
      {"short", 5, 7, 2, "Audio AV Packet size mismatch 0x7 vs 0x8"},
      {"long", 5, 12, 2, "Audio AV Packet size mismatch 0xc vs 0x8"},
  };
  uint8_t payload[16] = {0, 9, 0, 0, 0, 8, 0, 0};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vexlin_takion_av_packet_t p{};
    p.frame_index = 9;
    p.codec = c.codec;
    p.units_in_frame_total = c.total;
    p.units_in_frame_fec = (kUnitSize << 8) | (1 << 4) | 1;
    p.data = payload;
    p.data_size = c.data_size;
    for (int i = 0; i < 3; i++) vexlin_audio_receiver_av_packet(&receiver_, &p);
    EXPECT_EQ(log_count(c.log), 3u);
  }
  EXPECT_EQ(receiver_.cache_count, 0u);
  EXPECT_TRUE(sinks_.frames.empty());
  uint64_t received = 0, lost = 0;
  vexlin_packet_stats_get(&stats_, false, &received, &lost);
  EXPECT_EQ(received, 0u) << "dropped packets are not counted";
}

TEST_F(AudioReceiver, HapticsUnitsPassAtOnceWhenNewer) {
  send(1, 1, 0, true);
  send(2, 2, 1, true);  // units 2, 3 and a copy of 1
  send(2, 1, 0, true);  // not newer than 3
  send(5, 1, 0, true);
  EXPECT_EQ(sinks_.haptics, (std::vector<int>{1, 2, 3, 5}));
  EXPECT_TRUE(sinks_.frames.empty());
  uint64_t received = 0, lost = 0;
  vexlin_packet_stats_get(&stats_, false, &received, &lost);
  EXPECT_EQ(received, 0u) << "haptics packets are not audio sequence numbers";
}

// Haptics take their units in packet order, so late copies of frames already passed on stay out.
TEST_F(AudioReceiver, HapticsCopiesOfEarlierFramesAreNotPassedOnLate) {
  send(3, 1, 2, true);  // frame 3, copies of 1 and 2
  send(5, 1, 2, true);  // frame 5, copies of 3 and 4
  EXPECT_EQ(sinks_.haptics, (std::vector<int>{3, 5}));
}

// A packet far ahead of the frame due conceals no more than the receiver could ever use (the
// cache's eight frames or 100 ms of audio, whichever is more), then delivery goes on from it.
TEST_F(AudioReceiver, AFrameFarAheadConcealsABoundedGapAndDeliveryRestartsAtIt) {
  struct Case {
    const char *name;
    uint32_t frame_size;  // 0: no audio header
    size_t concealed;
  };
  const Case cases[] = {{"no header", 0, 8}, {"10 ms frames", 480, 10}, {"2.5 ms frames", 120, 40}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    sinks_ = Sinks();
    SetUp();
    if (c.frame_size) {
      vexlin_audio_header_t header;
      vexlin_audio_header_set(&header, 2, 16, 48000, c.frame_size);
      vexlin_audio_receiver_stream_info(&receiver_, &header);
    }
    for (int f = 1; f <= 5; f++) send(static_cast<uint16_t>(f), 1, 0);
    send(6 + 30000, 1, 0);
    send(6 + 30001, 1, 0);
    std::vector<int> expected = {1, 2, 3, 4, 5};
    expected.insert(expected.end(), c.concealed, kLost);
    expected.push_back(30006);
    expected.push_back(30007);
    EXPECT_EQ(sinks_.frames, expected);
  }
}

TEST_F(AudioReceiver, EveryAudioPacketReachesThePacketStatistics) {
  for (int f = 1; f <= 10; f++)
    if (f != 4) send(static_cast<uint16_t>(f));
  uint64_t received = 0, lost = 0;
  vexlin_packet_stats_get(&stats_, false, &received, &lost);
  EXPECT_EQ(received, 9u);
  EXPECT_EQ(lost, 1u);
}

TEST_F(AudioReceiver, StreamInfoRestartsDeliveryAndReachesTheSink) {
  for (int f = 1; f <= 5; f++) send(static_cast<uint16_t>(f));
  vexlin_audio_header_t header;
  vexlin_audio_header_set(&header, 2, 16, 48000, 480);
  vexlin_audio_receiver_stream_info(&receiver_, &header);
  ASSERT_EQ(sinks_.headers.size(), 1u);
  EXPECT_EQ(sinks_.headers[0].rate, 48000u);
  EXPECT_EQ(log_count("  frame size = 480"), 1u);
  // A new stream from frame 1 is held back and started again.
  sinks_.frames.clear();
  send(1);
  send(2);
  EXPECT_TRUE(sinks_.frames.empty());
  send(3);
  EXPECT_EQ(sinks_.frames, (std::vector<int>{1, 2, 3}));
}

}  // namespace
