// The console's Opus audio over a real stream transport into the audio receiver and the Opus
// decoder sink: every frame comes out as PCM in order, lost packets are concealed by the codec,
// and the decoded tone matches what the console encoded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "console_audio.h"
#include "takion_fixture.h"
#include "audioreceiver.h"
#include "vexlin/opusdecoder.h"
#include "session_internal.h"

namespace {

// Counts lost frames on the way to the decoder's sink.
struct Tap {
  vexlin_audio_sink_t decoder;
  size_t frames = 0;
  std::vector<size_t> lost;  // positions of the lost frames among all delivered
};

void tap_header(vexlin_audio_header_t *header, void *user) {
  auto *t = static_cast<Tap *>(user);
  t->decoder.header_cb(header, t->decoder.user);
}
void tap_frame(uint8_t *buf, size_t size, void *user) {
  auto *t = static_cast<Tap *>(user);
  if (!buf) t->lost.push_back(t->frames);
  t->frames++;
  t->decoder.frame_cb(buf, size, t->decoder.user);
}

struct Pcm {
  std::vector<int16_t> left;
  size_t callbacks = 0;
};
void on_pcm(int16_t *buf, size_t samples, void *user) {
  auto *p = static_cast<Pcm *>(user);
  for (size_t i = 0; i < samples; i++) p->left.push_back(buf[2 * i]);
  p->callbacks++;
}

class AudioStream : public takion_test::TakionConnection {};

TEST_F(AudioStream, ConsoleOpusWithLossBecomesOrderedPcm) {
  console_audio::AudioSource source;
  ASSERT_TRUE(source.init(console_audio::Options()));
  ASSERT_TRUE(connect(takion_test::Options(), 12));

  // Packet 1 is lost before delivery starts and packets 40, 70 and 71 later: the copies in the
  // packets after them stand in. Of packets 90 to 92 the copies carry 91 and 92; 90 is concealed.
  const std::set<int> dropped = {1, 40, 70, 71, 90, 91, 92};
  constexpr int kPackets = 120;
  for (int f = 1; f <= kPackets; f++) {
    vexlin_takion_av_packet_t packet;
    console_audio::Bytes payload;
    ASSERT_TRUE(source.next_packet(&packet, &payload));
    if (!dropped.count(f)) console_.send_av(12, packet, payload);
  }
  ASSERT_TRUE(wait_count(VEXLIN_TAKION_EVENT_TYPE_AV, kPackets - dropped.size()));

  vexlin_opus_decoder_t decoder;
  vexlin_opus_decoder_init(&decoder, &log_);
  Pcm pcm;
  decoder.frame_cb = on_pcm;
  decoder.cb_user = &pcm;
  Tap tap;
  vexlin_opus_decoder_get_sink(&decoder, &tap.decoder);
  vexlin_session_t session{};
  session.log = &log_;
  session.audio_sink = {&tap, tap_header, tap_frame};
  vexlin_packet_stats_t stats;
  ASSERT_EQ(vexlin_packet_stats_init(&stats), VEXLIN_ERR_SUCCESS);
  vexlin_audio_receiver_t receiver;
  ASSERT_EQ(vexlin_audio_receiver_init(&receiver, &session, &stats), VEXLIN_ERR_SUCCESS);

  // The header of STREAMINFO, then the packets as the transport handed them over.
  vexlin_audio_header_t header;
  vexlin_audio_header_load(&header, source.header().data());
  vexlin_audio_receiver_stream_info(&receiver, &header);
  for (takion_test::Event &e : events(VEXLIN_TAKION_EVENT_TYPE_AV)) {
    e.av.data = e.payload.data();
    vexlin_audio_receiver_av_packet(&receiver, &e.av);
  }

  EXPECT_EQ(tap.frames, size_t{kPackets}) << "every frame delivered or concealed";
  EXPECT_EQ(tap.lost, std::vector<size_t>{89});
  EXPECT_EQ(pcm.callbacks, size_t{kPackets});
  ASSERT_EQ(pcm.left.size(), size_t{kPackets} * 480);
  uint64_t received = 0, lost = 0;
  vexlin_packet_stats_get(&stats, false, &received, &lost);
  EXPECT_EQ(received, size_t{kPackets} - dropped.size());
  EXPECT_EQ(lost, 6u) << "the first packet counted was packet 2";

  // Frames 10 to 85 against the tone, over the decoder's delay: the frames that copies stood in
  // for decode like the others.
  double best = -1e9;
  for (size_t delay = 0; delay <= 480; delay++) {
    double signal = 0, noise = 0;
    for (size_t j = 10 * 480; j < 85 * 480; j++) {
      const double ref = source.tone(j - delay);
      signal += ref * ref;
      noise += (pcm.left[j] - ref) * (pcm.left[j] - ref);
    }
    if (noise > 0) best = std::max(best, 10 * std::log10(signal / noise));
  }
  EXPECT_GT(best, 20.0);

  vexlin_audio_receiver_fini(&receiver);
  vexlin_packet_stats_fini(&stats);
  vexlin_opus_decoder_fini(&decoder);
}

}  // namespace
