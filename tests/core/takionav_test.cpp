// Audio and video through a live connection: video reordering with the 16 ms gap deadline on
// the test clock, the 64-slot window, late packets, the audio and video switches, and the
// postponement of audio/video that arrives before the ciphers.
#include "takion_fixture.h"

using namespace takion_test;

namespace {

vexlin_takion_av_packet_t video(uint16_t index, uint16_t unit = 0) {
  return console_takion::Console::video_packet(index, unit);
}

vexlin_takion_av_packet_t audio(uint16_t index) {
  vexlin_takion_av_packet_t p{};
  p.packet_index = index;
  p.units_in_frame_total = 1;
  return p;
}

const Bytes kVideoPayload = {0x42, 1, 2, 3, 4, 5};

}  // namespace

TEST_F(TakionConnection, VideoIsReorderedWithASixteenMillisecondDeadline) {
  platform::clock_set_manual(true);
  ASSERT_TRUE(connect());
  // The first packet is unit 5 of its frame: the queue begins at 100 and waits for 100..104.
  console_.send_av(12, video(105, 5), kVideoPayload);
  ASSERT_TRUE(sync_console_to_client());
  EXPECT_EQ(av_indices().size(), 1u);  // only the haptics packet of the sync
  platform::clock_advance_us(15000);
  ASSERT_TRUE(sync_console_to_client());
  EXPECT_EQ(count(VEXLIN_TAKION_EVENT_TYPE_AV), 2u);
  // The console's liveness stamp is the time its last datagram was received, which the gap's
  // deadline counts from as well.
  EXPECT_EQ(vexlin_takion_last_receive_us(&takion_), platform::clock_now_us());
  ASSERT_TRUE(advance_until([&] { return count(VEXLIN_TAKION_EVENT_TYPE_AV) == 3; }, 1000, 5000));
  EXPECT_EQ(log_count("Takion AV reorder timeout: skipping 5 missing packet(s) before 0x69"), 1u);

  // 106 at once; 108 waits for 107; 100 is older than what was delivered.
  console_.send_av(12, video(106), kVideoPayload);
  console_.send_av(12, video(108), kVideoPayload);
  console_.send_av(12, video(107), kVideoPayload);
  console_.send_av(12, video(100), kVideoPayload);
  ASSERT_TRUE(sync_console_to_client());
  EXPECT_EQ(log_count("Takion dropping AV packet with index 0x64"), 1u);

  // 111 behind a gap at 109..110, then 175: 64 or more ahead of the begin, so the empty
  // positions are skipped and 111 delivered until 175 fits the window; 175 then waits.
  console_.send_av(12, video(111), kVideoPayload);
  console_.send_av(12, video(175), kVideoPayload);
  ASSERT_TRUE(sync_console_to_client());
  std::vector<uint16_t> videos;
  for (const Event &e : events(VEXLIN_TAKION_EVENT_TYPE_AV))
    if (e.av.is_video) videos.push_back(e.av.packet_index);
  EXPECT_EQ(videos, (std::vector<uint16_t>{105, 106, 107, 108, 111}));
  ASSERT_TRUE(advance_until(
      [&] {
        const std::vector<uint16_t> all = av_indices();
        return !all.empty() && all.back() == 175;
      },
      1000, 20000));

  const Event last = events(VEXLIN_TAKION_EVENT_TYPE_AV).back();
  EXPECT_TRUE(last.av.is_video);
  EXPECT_EQ(last.av.video_header_byte, 0x42);
  EXPECT_EQ(last.payload, kVideoPayload);
}

// Packets 7, 9, 8: 7 at once, 9 waits, 8 releases both without any deadline passing.
TEST_F(TakionConnection, LateVideoPacketWithinTheDeadlineIsDeliveredInOrder) {
  platform::clock_set_manual(true);
  ASSERT_TRUE(connect(Options(), 9));
  for (uint16_t index : {7, 9, 8}) console_.send_av(9, video(index), kVideoPayload);
  ASSERT_TRUE(wait([&] { return av_indices().size() == 3; }));
  EXPECT_EQ(av_indices(), (std::vector<uint16_t>{7, 8, 9}));
  EXPECT_EQ(log_count("Takion AV reorder timeout"), 0u);
}

TEST_F(TakionConnection, AudioAndVideoSwitches) {
  // Audio off: only haptics pass. The sync packet of the fixture is haptics itself.
  ASSERT_TRUE(connect(Options(), 12, false, VEXLIN_TAKION_AV_FLAG_AUDIO_OFF));
  console_.send_av(12, audio(1), {9, 9}, 0);
  console_.send_av(12, audio(2), {9, 9}, 2);
  ASSERT_TRUE(sync_console_to_client());
  std::vector<uint16_t> seen = av_indices();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], 2);
  EXPECT_TRUE(events(VEXLIN_TAKION_EVENT_TYPE_AV)[0].av.is_haptics);
  finish();

  // Video off: no video is parsed, not even one too short to parse.
  ASSERT_TRUE(connect(Options(), 12, false, VEXLIN_TAKION_AV_FLAG_VIDEO_OFF));
  console_.send_av(12, video(1), kVideoPayload);
  console_.send_raw(Bytes(5, 0x02));
  console_.send_av(12, audio(3), {9, 9}, 0);
  ASSERT_TRUE(wait([&] { return av_indices().size() == 1; }));
  ASSERT_TRUE(sync_console_to_client());
  seen = av_indices();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], 3);
  EXPECT_EQ(log_count("Takion received AV packet that was too small"), 0u);
}

// Before the ciphers exist an encrypted connection keeps up to 32 audio/video datagrams; once
// they exist it checks their MACs and delivers them in arrival order. The 33rd was dropped.
TEST_F(TakionConnection, AudioVideoBeforeTheCiphersIsPostponed) {
  ASSERT_TRUE(connect(Options(), 12, true));
  console_.set_crypt(&console_local_, nullptr);  // the console signs from the start
  for (uint16_t i = 0; i < 33; i++) console_.send_av(12, audio(static_cast<uint16_t>(200 + i)), {1, 2, 3}, 0);
  ASSERT_TRUE(wait([&] { return log_count("Should postpone a packet, but there is no space left") == 1; }));
  EXPECT_EQ(log_count("Postpone packet of size"), 32u);
  EXPECT_EQ(count(VEXLIN_TAKION_EVENT_TYPE_AV), 0u);

  console_.send_data(next_console_tsn_++, 0, kBang);
  ASSERT_TRUE(wait([&] { return av_indices().size() == 32; }));
  EXPECT_EQ(log_count("Takion flushing 32 postpone packet(s)"), 1u);
  EXPECT_EQ(log_count("MAC mismatch"), 0u);
  const std::vector<uint16_t> seen = av_indices();
  for (uint16_t i = 0; i < 32; i++) EXPECT_EQ(seen[i], 200 + i);
}

// The connection parses with the header layout of its version: the same datagram has its
// payload at 18 (version 7), 19 (version 9) or 20 (version 12).
TEST_F(TakionConnection, HeaderParserFollowsTheConnectionVersion) {
  const Bytes d = Console::av_packet(7, audio(77), {1, 2, 3, 4, 5}, 0);  // 23 bytes
  for (uint8_t version : {7, 9, 12}) {
    SCOPED_TRACE(int(version));
    ASSERT_TRUE(connect(Options(), version));
    console_.send_raw(d);
    ASSERT_TRUE(wait_count(VEXLIN_TAKION_EVENT_TYPE_AV, 1));
    const Event e = events(VEXLIN_TAKION_EVENT_TYPE_AV)[0];
    EXPECT_EQ(e.av.packet_index, 77);
    EXPECT_EQ(e.payload.size(), version == 7 ? 5u : version == 9 ? 4u : 3u);
    finish();
  }
}
