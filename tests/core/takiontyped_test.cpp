// Typed packets and gateway datagrams as the console receives them: congestion, feedback state,
// feedback history and microphone layouts with their key position advances, encryption and
// MACs; the "ZTINPUT1" key share ahead of exactly ten carrying sends; "ZTFRAME1" fragments,
// refusals and the frame counter.
#include <cstring>

#include "takion_fixture.h"
#include "feedback.h"

using namespace takion_test;

namespace {

bool is_key_share(const Bytes &d) { return d.size() == 60 && memcmp(d.data(), "ZTINPUT1", 8) == 0; }
bool is_frame(const Bytes &d) { return d.size() >= 20 && memcmp(d.data(), "ZTFRAME1", 8) == 0; }

// A JPEG-shaped buffer: FF D8 ... FF D9.
Bytes jpeg(size_t size) {
  Bytes j(size);
  for (size_t i = 0; i < size; i++) j[i] = static_cast<uint8_t>(i * 13);
  j[0] = 0xff, j[1] = 0xd8, j[size - 2] = 0xff, j[size - 1] = 0xd9;
  return j;
}

}  // namespace

class TakionTyped : public TakionConnection {
 protected:
  // Connects with ciphers on both sides.
  void connect_encrypted(uint8_t version = 12) {
    ASSERT_TRUE(connect(Options(), version, true));
    install_crypt();
  }
  // The client's datagrams of one packet type (low nibble of byte 0), gateway datagrams aside.
  std::vector<Bytes> of_type(uint8_t type) {
    return sent([type](const Bytes &d) { return !d.empty() && (d[0] & 0x0f) == type && !is_frame(d) && !is_key_share(d); });
  }
  // Decrypts a body as the console does: the client's key stream at key position + 16.
  Bytes decrypt(const Bytes &d, size_t from, uint64_t key_pos) {
    Bytes body(d.begin() + static_cast<long>(from), d.end());
    EXPECT_EQ(vexlin_gkcrypt_decrypt(&console_remote_, key_pos + 16, body.data(), body.size()), VEXLIN_ERR_SUCCESS);
    return body;
  }
};

TEST_F(TakionTyped, CongestionFeedbackAndMicrophoneLayouts) {
  connect_encrypted();
  vexlin_takion_congestion_packet_t c{0, 0x0102, 0x0003};
  ASSERT_EQ(vexlin_takion_send_congestion(&takion_, &c), VEXLIN_ERR_SUCCESS);
  ASSERT_EQ(vexlin_takion_send_congestion(&takion_, &c), VEXLIN_ERR_SUCCESS);
  Bytes state(28);
  for (size_t i = 0; i < state.size(); i++) state[i] = static_cast<uint8_t>(0x80 + i);
  ASSERT_EQ(vexlin_takion_send_feedback_state_body(&takion_, 0x1234, state.data(), state.size()), VEXLIN_ERR_SUCCESS);
  Bytes history = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_EQ(vexlin_takion_send_feedback_history(&takion_, 0x0506, history.data(), history.size()), VEXLIN_ERR_SUCCESS);
  // Microphone: a version 9 audio packet the caller built, one extension byte, 20 bytes of Opus.
  Bytes mic(19 + 1 + 20, 0);
  mic[0] = 3;
  mic[1] = 0x00, mic[2] = 0x07;  // packet index
  mic[9] = 0x05;                 // codec
  const Bytes opus(20, 0x6f);
  memcpy(&mic[20], opus.data(), opus.size());
  ASSERT_EQ(vexlin_takion_send_mic_packet(&takion_, mic.data(), mic.size(), true), VEXLIN_ERR_SUCCESS);
  ASSERT_TRUE(sync_client_to_console());

  const std::vector<Bytes> congestion = of_type(5);
  ASSERT_EQ(congestion.size(), 2u);
  ASSERT_EQ(congestion[0].size(), 15u);
  EXPECT_EQ(Bytes(congestion[0].begin(), congestion[0].begin() + 7), (Bytes{5, 0, 0, 0x01, 0x02, 0x00, 0x03}));
  const uint32_t k0 = be32(congestion[0], 11);
  EXPECT_EQ(be32(congestion[1], 11), k0 + 30);

  const std::vector<Bytes> states = of_type(6);
  ASSERT_EQ(states.size(), 1u);
  ASSERT_EQ(states[0].size(), 12u + 28u);
  EXPECT_EQ(Bytes(states[0].begin(), states[0].begin() + 4), (Bytes{6, 0x12, 0x34, 0}));
  const uint32_t k_state = be32(states[0], 4);
  EXPECT_EQ(k_state, k0 + 60);
  EXPECT_EQ(decrypt(states[0], 12, k_state), state);

  const std::vector<Bytes> histories = of_type(1);
  ASSERT_EQ(histories.size(), 1u);
  ASSERT_EQ(histories[0].size(), 12u + history.size());
  EXPECT_EQ(Bytes(histories[0].begin(), histories[0].begin() + 4), (Bytes{1, 0x05, 0x06, 0}));
  const uint32_t k_history = be32(histories[0], 4);
  EXPECT_EQ(k_history, k_state + 56);  // 28 + 28 mod 16 + 16
  EXPECT_EQ(decrypt(histories[0], 12, k_history), history);

  const std::vector<Bytes> mics = of_type(3);
  ASSERT_EQ(mics.size(), 1u);
  ASSERT_EQ(mics[0].size(), mic.size());
  EXPECT_EQ(Bytes(mics[0].begin(), mics[0].begin() + 10), Bytes(mic.begin(), mic.begin() + 10));
  const uint32_t k_mic = be32(mics[0], 14);
  EXPECT_EQ(k_mic, k_history + 36);  // 10 + 10 + 16
  EXPECT_EQ(mics[0][19], 0);         // the extension byte stays plain
  EXPECT_EQ(decrypt(mics[0], 20, k_mic), opus);

  // The last reservation: n = 40 - 1 - 3 = 36, advance 36 + 4.
  vexlin_mutex_lock(&takion_.gkcrypt_local_mutex);
  EXPECT_EQ(takion_.key_pos_local, uint64_t{k_mic} + 40);
  vexlin_mutex_unlock(&takion_.gkcrypt_local_mutex);
  EXPECT_EQ(console_.mac_failed(), 0u);
  EXPECT_GE(console_.mac_checked(), 5u);
}

TEST_F(TakionTyped, CongestionWithoutCiphersHasZeroMacAndPosition) {
  ASSERT_TRUE(connect());
  vexlin_takion_congestion_packet_t c{0, 7, 8};
  ASSERT_EQ(vexlin_takion_send_congestion(&takion_, &c), VEXLIN_ERR_SUCCESS);
  ASSERT_TRUE(sync_client_to_console());
  const std::vector<Bytes> congestion = of_type(5);
  ASSERT_EQ(congestion.size(), 1u);
  EXPECT_EQ(congestion[0], (Bytes{5, 0, 0, 0, 7, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(TakionTyped, FeedbackStateNeedsTheLocalCipherAndItsBodySize) {
  ASSERT_TRUE(connect());
  Bytes state(25, 1);
  EXPECT_EQ(vexlin_takion_send_feedback_state_body(&takion_, 1, state.data(), state.size()), VEXLIN_ERR_UNINITIALIZED);
  Bytes odd(26, 1);
  EXPECT_EQ(vexlin_takion_send_feedback_state_body(&takion_, 1, odd.data(), odd.size()), VEXLIN_ERR_INVALID_DATA);
}

// Ten carrying sends in any mix (feedback state, feedback history, gateway frames) each go out
// behind the key share; congestion does not carry it; the eleventh does not get it, and the
// armed bytes are zero afterwards.
TEST_F(TakionTyped, KeyShareGoesAheadOfExactlyTenCarryingSends) {
  connect_encrypted();
  vexlin_takion_arm_gateway_key_share(&takion_, kHandshakeKey, kSecret);
  Bytes state(28, 3), history = {4, 4, 4};
  const Bytes frame = jpeg(100);
  vexlin_takion_congestion_packet_t c{0, 1, 0};
  enum Kind { kState, kHistory, kFrame, kCongestion };
  const Kind sends[] = {kState, kHistory, kFrame, kCongestion, kState, kHistory, kFrame, kState,
                        kHistory, kFrame, kState, kCongestion, kHistory, kFrame};
  for (Kind k : sends) {
    switch (k) {
      case kState: ASSERT_EQ(vexlin_takion_send_feedback_state_body(&takion_, 1, state.data(), state.size()), 0); break;
      case kHistory: ASSERT_EQ(vexlin_takion_send_feedback_history(&takion_, 1, history.data(), history.size()), 0); break;
      case kFrame: ASSERT_EQ(vexlin_takion_send_gateway_frame(&takion_, frame.data(), frame.size(), 64, 48), 0); break;
      case kCongestion: ASSERT_EQ(vexlin_takion_send_congestion(&takion_, &c), 0); break;
    }
  }
  ASSERT_TRUE(sync_client_to_console());

  // What follows each key share, and how many carrying sends had one.
  const std::vector<Bytes> r = sent([](const Bytes &d) {
    return is_key_share(d) || is_frame(d) || (!d.empty() && (d[0] == 1 || d[0] == 5 || d[0] == 6));
  });
  size_t carried = 0, shares = 0, carrying_seen = 0;
  for (size_t i = 0; i < r.size(); i++) {
    if (is_key_share(r[i])) {
      shares++;
      ASSERT_LT(i + 1, r.size());
      EXPECT_NE(r[i + 1][0], 5) << "congestion does not carry the key share";
      EXPECT_FALSE(is_key_share(r[i + 1]));
      continue;
    }
    if (r[i][0] == 5) continue;
    carrying_seen++;
    if (i > 0 && is_key_share(r[i - 1])) {
      carried++;
      EXPECT_LE(carrying_seen, 10u);
    }
  }
  EXPECT_EQ(shares, 10u);
  EXPECT_EQ(carried, 10u);
  EXPECT_EQ(carrying_seen, 12u);

  const std::vector<Bytes> all_shares = sent(is_key_share);
  ASSERT_FALSE(all_shares.empty());
  Bytes expected(60, 0);
  memcpy(expected.data(), "ZTINPUT1", 8);
  expected[8] = 12;
  memcpy(&expected[12], kHandshakeKey, 16);
  memcpy(&expected[28], kSecret, 32);
  EXPECT_EQ(all_shares[0], expected);

  vexlin_mutex_lock(&takion_.gkcrypt_local_mutex);
  EXPECT_EQ(takion_.gateway_key_share_remaining, 0u);
  EXPECT_EQ(Bytes(takion_.gateway_key_share, takion_.gateway_key_share + 60), Bytes(60, 0));
  vexlin_mutex_unlock(&takion_.gkcrypt_local_mutex);
}

TEST_F(TakionTyped, GatewayFrameFragmentsAndCounter) {
  ASSERT_TRUE(connect());
  struct Case {
    size_t size;
    std::vector<size_t> fragments;
  };
  const Case cases[] = {{1024, {1024}}, {1025, {1024, 1}}, {4, {4}}, {65536, std::vector<size_t>(64, 1024)}};
  uint32_t counter = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    const Bytes j = jpeg(c.size);
    const size_t before = sent(is_frame).size();
    ASSERT_EQ(vexlin_takion_send_gateway_frame(&takion_, j.data(), j.size(), 1280, 720), VEXLIN_ERR_SUCCESS);
    ASSERT_TRUE(sync_client_to_console());
    const std::vector<Bytes> all = sent(is_frame);
    ASSERT_EQ(all.size(), before + c.fragments.size());
    counter++;
    Bytes joined;
    for (size_t i = 0; i < c.fragments.size(); i++) {
      const Bytes &f = all[before + i];
      ASSERT_EQ(f.size(), 20 + c.fragments[i]);
      EXPECT_EQ(be32(f, 8), counter);
      EXPECT_EQ(be16(f, 12), i);
      EXPECT_EQ(be16(f, 14), c.fragments.size());
      EXPECT_EQ(be16(f, 16), 1280);
      EXPECT_EQ(be16(f, 18), 720);
      joined.insert(joined.end(), f.begin() + 20, f.end());
    }
    EXPECT_EQ(joined, j);
  }

  // Refusals send nothing.
  const Bytes ok = jpeg(100);
  Bytes no_end = ok;
  no_end.back() = 0xd8;
  const Bytes tiny = {0xff, 0xd8, 0xd9};
  const Bytes huge = jpeg(65537);
  struct Refusal {
    const char *name;
    const Bytes *data;
    uint16_t width, height;
  };
  const Refusal refusals[] = {{"not ending in FF D9", &no_end, 10, 10}, {"width 0", &ok, 0, 10},
                              {"height 0", &ok, 10, 0},                {"3 bytes", &tiny, 10, 10},
                              {"65537 bytes", &huge, 10, 10}};
  const size_t before = sent(is_frame).size();
  for (const Refusal &r : refusals)
    EXPECT_EQ(vexlin_takion_send_gateway_frame(&takion_, r.data->data(), r.data->size(), r.width, r.height),
              VEXLIN_ERR_INVALID_DATA)
        << r.name;
  EXPECT_EQ(vexlin_takion_send_gateway_frame(&takion_, nullptr, 100, 10, 10), VEXLIN_ERR_INVALID_DATA);
  ASSERT_TRUE(sync_client_to_console());
  EXPECT_EQ(sent(is_frame).size(), before);

  // The counter skips 0 when it wraps.
  vexlin_mutex_lock(&takion_.gkcrypt_local_mutex);
  takion_.gateway_frame_counter = 0xffffffffu;
  vexlin_mutex_unlock(&takion_.gkcrypt_local_mutex);
  ASSERT_EQ(vexlin_takion_send_gateway_frame(&takion_, ok.data(), ok.size(), 10, 10), VEXLIN_ERR_SUCCESS);
  ASSERT_TRUE(sync_client_to_console());
  EXPECT_EQ(be32(sent(is_frame).back(), 8), 1u);
}

// Through the send seam of the feedback sender and congestion control: the feedback state body
// follows the transport's version (25 bytes up to version 9, 28 above); congestion and history
// arrive as the senders built them.
TEST_F(TakionTyped, SendSeamReachesTheTypedSenders) {
  for (uint8_t version : {9, 12}) {
    SCOPED_TRACE(int(version));
    connect_encrypted(version);
    const vexlin_stream_send_t seam = vexlin_takion_stream_send(&takion_);
    EXPECT_EQ(seam.transport, &takion_);
    vexlin_feedback_state_t state{};
    state.left_x = 1000;
    const uint8_t history[] = {7, 8, 9};
    ASSERT_EQ(seam.feedback_state(seam.transport, 3, &state), VEXLIN_ERR_SUCCESS);
    ASSERT_EQ(seam.feedback_history(seam.transport, 4, history, sizeof history), VEXLIN_ERR_SUCCESS);
    ASSERT_EQ(seam.congestion(seam.transport, 0x0203, 0x0004), VEXLIN_ERR_SUCCESS);
    ASSERT_TRUE(sync_client_to_console());

    const std::vector<Bytes> states = of_type(6);
    ASSERT_EQ(states.size(), 1u);
    const size_t body = version == 9 ? VEXLIN_FEEDBACK_STATE_V9_SIZE : VEXLIN_FEEDBACK_STATE_V12_SIZE;
    ASSERT_EQ(states[0].size(), 12u + body);
    Bytes expected(body);
    if (version == 9)
      vexlin_feedback_state_format_v9(expected.data(), &state);
    else
      vexlin_feedback_state_format_v12(expected.data(), &state);
    EXPECT_EQ(decrypt(states[0], 12, be32(states[0], 4)), expected);
    const std::vector<Bytes> histories = of_type(1);
    ASSERT_EQ(histories.size(), 1u);
    EXPECT_EQ(be16(histories[0], 1), 4);
    EXPECT_EQ(be32(histories[0], 4), be32(states[0], 4) + (version == 9 ? 50u : 56u));
    const std::vector<Bytes> congestion = of_type(5);
    ASSERT_EQ(congestion.size(), 1u);
    EXPECT_EQ(Bytes(congestion[0].begin(), congestion[0].begin() + 7), (Bytes{5, 0, 0, 2, 3, 0, 4}));
    EXPECT_EQ(console_.mac_failed(), 0u);
    finish();
  }
}
