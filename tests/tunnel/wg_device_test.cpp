// The WireGuard device's protocol behaviour against our in-process responder, with the test
// clock: transport data and padding, handshake retries and giving up, keep-alives, rekeying
// after 120 seconds and after a message count, rejection after 180 seconds, key wipe after
// 540 seconds, cookie replies and mac2, the bounded staged queue, and malformed datagrams.
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <random>
#include <thread>

#include "platform/clock.h"
#include "tunnel/wg_test_devices.h"
#include "tunnel/wg_test_responder.h"
#include "wg_device.h"
#include "wg_uapi.h"

namespace transport {
namespace {

using namespace transport::testing;
constexpr uint64_t kSec = 1'000'000;

// Waits (bounded, real time) until pred holds.
template <class F>
bool Eventually(F pred, int ms = 3000) {
  for (int i = 0; i < ms / 2; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// Lets the device's threads see the clock after an advance.
void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

class WgDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::clock_set_manual(true); }
  void TearDown() override {
    if (dev_) dev_->Close();
    dev_.reset();
    platform::clock_set_manual(false);
  }

  void Start(int keepalive = 0, const wg::TimerConfig &timers = wg::TimerConfig()) {
    ASSERT_TRUE(wg::X25519Generate(&priv_, &pub_));
    dev_ = std::make_unique<WireGuardDevice>(&tun_, &bind_, timers);
    std::string text = "private_key=" + wg::HexKey(priv_) + "\nreplace_peers=true\npublic_key=" +
                       wg::HexKey(responder_.public_key()) +
                       "\nendpoint=127.0.0.1:51820\nallowed_ip=10.66.0.1/32\npersistent_keepalive_interval=" +
                       std::to_string(keepalive) + "\n";
    Status st = dev_->IpcSet(text);
    ASSERT_TRUE(st.ok()) << st.error;
    st = dev_->Up();
    ASSERT_TRUE(st.ok()) << st.error;
  }

  Packet ToConsole(uint8_t tag, size_t payload = 8) {
    return UdpPacket(Ip4("10.66.0.2"), Ip4("10.66.0.1"), 40000, 9296, Packet(payload, tag));
  }
  Packet FromConsole(uint8_t tag) { return UdpPacket(Ip4("10.66.0.1"), Ip4("10.66.0.2"), 9296, 40000, {tag}); }

  // Sends one packet and waits until the responder has it.
  bool SendAndArrive(uint8_t tag) {
    size_t before = responder_.received().size();
    tun_.Send(ToConsole(tag));
    return Eventually([&] { return responder_.received().size() > before; });
  }

  size_t Initiations() { return bind_.CountSent(wg::kMsgInitiation); }

  FakeBind bind_;
  TestResponder responder_{&bind_};
  ChannelTun tun_;
  std::unique_ptr<WireGuardDevice> dev_;
  wg::Key priv_{}, pub_{};
};

TEST_F(WgDeviceTest, StagedPacketLeavesAfterTheHandshakeAndDataFlowsBothWays) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(SendAndArrive(1));
  EXPECT_EQ(responder_.handshakes(), 1u);
  EXPECT_EQ(responder_.received()[0], ToConsole(1));

  // Padding: the plain part of every transport datagram is a multiple of 16 bytes.
  for (size_t len : {1u, 15u, 16u, 17u, 100u}) {
    tun_.Send(ToConsole(2, len));
  }
  ASSERT_TRUE(Eventually([&] { return responder_.received().size() == 6; }));
  for (const Packet &d : bind_.Sent()) {
    if (d[0] == wg::kMsgTransport) {
      EXPECT_EQ((d.size() - 32) % 16, 0u) << d.size();
    }
  }

  // Inbound: the padding is cut off at the IPv4 total length before delivery.
  ASSERT_TRUE(responder_.SendData(FromConsole(9)));
  auto got = tun_.Receive(2000);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, FromConsole(9));
  EXPECT_EQ(dev_->Stats().handshakes_completed, 1u);
}

TEST_F(WgDeviceTest, RetriesEveryFiveSecondsThenGivesUpAfterNinety) {
  responder_.set_answer(TestResponder::Answer::Nothing);
  wg::TimerConfig standard;
  standard.first_handshake_retry_us = 0;  // the protocol's schedule from the first attempt on
  ASSERT_NO_FATAL_FAILURE(Start(0, standard));
  tun_.Send(ToConsole(1));
  ASSERT_TRUE(Eventually([&] { return Initiations() == 1; }));

  platform::clock_advance_us(4'900'000);
  Settle();
  EXPECT_EQ(Initiations(), 1u) << "no retry before 5 s";
  platform::clock_advance_us(440'000);  // 5 s plus the largest jitter
  ASSERT_TRUE(Eventually([&] { return Initiations() == 2; }));

  for (int i = 0; i < 30; ++i) {
    platform::clock_advance_us(5'340'000);
    Settle();
  }
  // The first initiation and one retry per 5 s for 90 s, then nothing more.
  EXPECT_EQ(Initiations(), 19u);
  EXPECT_EQ(dev_->Stats().dropped_staged, 1u) << "the staged packet is dropped on giving up";

  // A new packet starts a new round of attempts.
  tun_.Send(ToConsole(2));
  EXPECT_TRUE(Eventually([&] { return Initiations() == 20; }));
}

// Until a first handshake completes, an unanswered initiation is retried after 0.5 s, then 1, 2
// and 4 s, then on the protocol's 5 s; once a handshake completed, retries wait the 5 s.
TEST_F(WgDeviceTest, AFirstHandshakeIsRetriedSoonAndLaterOnesAfterFiveSeconds) {
  responder_.set_answer(TestResponder::Answer::Nothing);
  ASSERT_NO_FATAL_FAILURE(Start());
  tun_.Send(ToConsole(1));
  ASSERT_TRUE(Eventually([&] { return Initiations() == 1; }));
  size_t expected = 1;
  for (uint64_t wait_us : {500'000u, 1'000'000u, 2'000'000u, 4'000'000u}) {
    platform::clock_advance_us(wait_us - 10'000);
    Settle();
    EXPECT_EQ(Initiations(), expected) << "no retry before " << wait_us << " us";
    platform::clock_advance_us(10'000);
    ASSERT_TRUE(Eventually([&] { return Initiations() == expected + 1; })) << "retry after " << wait_us << " us";
    ++expected;
  }
  platform::clock_advance_us(4'900'000);
  Settle();
  EXPECT_EQ(Initiations(), expected) << "then the protocol's 5 s";

  // The handshake completes; a later one that gets no answer waits 5 s before its retry.
  responder_.set_answer(TestResponder::Answer::Response);
  platform::clock_advance_us(440'000);
  ASSERT_TRUE(Eventually([&] { return responder_.received().size() == 1; }));
  responder_.set_answer(TestResponder::Answer::Nothing);
  platform::clock_advance_us(181'000'000);  // the session is past its reject time
  Settle();
  tun_.Send(ToConsole(2));
  ASSERT_TRUE(Eventually([&] { return Initiations() == expected + 2; }));
  platform::clock_advance_us(4'000'000);
  Settle();
  EXPECT_EQ(Initiations(), expected + 2);
  platform::clock_advance_us(1'340'000);
  EXPECT_TRUE(Eventually([&] { return Initiations() == expected + 3; }));
}

TEST_F(WgDeviceTest, AnswersReceivedDataWithAKeepAliveAfterTenSeconds) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(SendAndArrive(1));
  ASSERT_TRUE(responder_.SendData(FromConsole(1)));
  ASSERT_TRUE(tun_.Receive(2000).has_value());
  size_t before = responder_.keepalives();

  platform::clock_advance_us(9'900'000);
  Settle();
  EXPECT_EQ(responder_.keepalives(), before);
  platform::clock_advance_us(200'000);
  EXPECT_TRUE(Eventually([&] { return responder_.keepalives() == before + 1; }));
  // Nothing more without more traffic.
  platform::clock_advance_us(30 * kSec);
  Settle();
  EXPECT_EQ(responder_.keepalives(), before + 1);
  EXPECT_EQ(responder_.handshakes(), 1u);
}

TEST_F(WgDeviceTest, PersistentKeepAliveStartsTheSessionAndRepeats) {
  ASSERT_NO_FATAL_FAILURE(Start(25));
  // Up with a keep-alive interval handshakes at once and confirms with a keep-alive.
  ASSERT_TRUE(Eventually([&] { return responder_.handshakes() == 1 && responder_.keepalives() == 1; }));
  platform::clock_advance_us(24 * kSec);
  Settle();
  EXPECT_EQ(responder_.keepalives(), 1u);
  platform::clock_advance_us(1'100'000);
  EXPECT_TRUE(Eventually([&] { return responder_.keepalives() == 2; }));
  platform::clock_advance_us(25'100'000);
  EXPECT_TRUE(Eventually([&] { return responder_.keepalives() == 3; }));
}

TEST_F(WgDeviceTest, RekeysAfter120SecondsWithTheRealTimers) {
  responder_.set_echo(true);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(SendAndArrive(1));
  ASSERT_TRUE(tun_.Receive(2000).has_value());

  platform::clock_advance_us(119 * kSec);
  Settle();
  ASSERT_TRUE(SendAndArrive(2));
  Settle();
  EXPECT_EQ(responder_.handshakes(), 1u) << "no rekey before 120 s";

  platform::clock_advance_us(2 * kSec);
  ASSERT_TRUE(SendAndArrive(3)) << "the old session still carries data";
  ASSERT_TRUE(Eventually([&] { return dev_->Stats().handshakes_completed == 2; }));
  ASSERT_TRUE(SendAndArrive(4));
  auto idx = responder_.data_receivers();
  EXPECT_EQ(idx.back(), 0x5001u) << "data moved to the new session";
  EXPECT_EQ(responder_.handshakes(), 2u);
}

TEST_F(WgDeviceTest, RekeysAfterTheConfiguredMessageCount) {
  wg::TimerConfig t;
  t.rekey_after_messages = 5;
  ASSERT_NO_FATAL_FAILURE(Start(0, t));
  ASSERT_TRUE(SendAndArrive(1));
  for (uint8_t i = 2; i <= 5; ++i) ASSERT_TRUE(SendAndArrive(i));
  Settle();
  EXPECT_EQ(responder_.handshakes(), 1u);
  // Past the limit, in the 5 s after the last initiation: the initiation waits for that time.
  platform::clock_advance_us(6 * kSec);
  ASSERT_TRUE(SendAndArrive(6));
  ASSERT_TRUE(SendAndArrive(7));
  EXPECT_TRUE(Eventually([&] { return responder_.handshakes() == 2; }));
}

// Packets the stack sends at once leave as one batch: in order, each under a counter of its own;
// those the keypair may no longer send (past its message limit) wait for the next session.
TEST_F(WgDeviceTest, ABurstLeavesInOrderAndWhatPassesTheMessageLimitWaitsForTheNextSession) {
  tun_.set_batch(8);
  wg::TimerConfig t;
  t.reject_after_messages = 6;
  ASSERT_NO_FATAL_FAILURE(Start(0, t));
  ASSERT_TRUE(SendAndArrive(1));  // counter 0
  // Past the 5 s after the first initiation, so that the burst's overflow starts a handshake.
  platform::clock_advance_us(6 * kSec);
  Settle();
  std::vector<Packet> burst;
  for (uint8_t tag = 2; tag <= 9; ++tag) burst.push_back(ToConsole(tag, 4 * tag));
  tun_.SendAll(burst);
  ASSERT_TRUE(Eventually([&] { return responder_.received().size() == 9; }));
  EXPECT_EQ(responder_.handshakes(), 2u);
  std::vector<Packet> got = responder_.received();
  EXPECT_EQ(got[0], ToConsole(1));
  for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i], burst[i - 1]) << "packet " << i;
  EXPECT_EQ(dev_->Stats().dropped_staged, 0u);
}

TEST_F(WgDeviceTest, RejectsAfter180SecondsAndWipesKeysAfter540) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(SendAndArrive(1));
  responder_.set_answer(TestResponder::Answer::Nothing);
  Packet late = responder_.SealWithCounter(FromConsole(1), 100);
  size_t init_before = Initiations();

  platform::clock_advance_us(181 * kSec);
  Settle();
  size_t data_before = responder_.received().size();
  tun_.Send(ToConsole(2));
  Settle();
  EXPECT_EQ(responder_.received().size(), data_before) << "nothing is sent under an expired session";
  EXPECT_GT(Initiations(), init_before) << "a new session is sought";

  bind_.Deliver(late);
  ASSERT_TRUE(Eventually([&] { return dev_->Stats().dropped_expired_key == 1; }));
  EXPECT_FALSE(tun_.Receive(50).has_value());

  // 540 s after the handshake every key is gone: the old index is no longer known at all.
  platform::clock_advance_us(360 * kSec);
  Settle();
  bind_.Deliver(responder_.SealWithCounter(FromConsole(1), 101));
  ASSERT_TRUE(Eventually([&] { return dev_->Stats().dropped_unauthenticated == 1; }));
  EXPECT_EQ(dev_->Stats().dropped_expired_key, 1u);
}

TEST_F(WgDeviceTest, CookieReplyGivesTheNextInitiationAValidMac2) {
  responder_.set_answer(TestResponder::Answer::CookieReply);
  ASSERT_NO_FATAL_FAILURE(Start());
  tun_.Send(ToConsole(1));
  ASSERT_TRUE(Eventually([&] { return dev_->Stats().cookies_accepted == 1; }));
  EXPECT_EQ(responder_.handshakes(), 0u);

  // A forged cookie reply (wrong tag) is refused and counted.
  Packet forged(wg::cookie_reply::kSize, 0);
  wg::PutU32(forged.data(), wg::kMsgCookieReply);
  std::memcpy(forged.data() + 4, bind_.Sent().back().data() + 4, 4);
  bind_.Deliver(forged);
  ASSERT_TRUE(Eventually([&] { return dev_->Stats().dropped_unauthenticated == 1; }));

  platform::clock_advance_us(5'400'000);
  ASSERT_TRUE(Eventually([&] { return responder_.handshakes() == 1; }));
  EXPECT_TRUE(responder_.last_mac2_valid());
  EXPECT_TRUE(Eventually([&] { return responder_.received().size() == 1; }));
}

TEST_F(WgDeviceTest, StagedQueueKeepsTheNewest128) {
  responder_.set_answer(TestResponder::Answer::Nothing);
  ASSERT_NO_FATAL_FAILURE(Start());
  for (int i = 0; i < 200; ++i) tun_.Send(ToConsole(static_cast<uint8_t>(i)));
  ASSERT_TRUE(Eventually([&] { return dev_->Stats().dropped_staged == 72; }));
  responder_.set_answer(TestResponder::Answer::Response);
  platform::clock_advance_us(5'400'000);
  ASSERT_TRUE(Eventually([&] { return responder_.received().size() == 128; }));
  auto got = responder_.received();
  EXPECT_EQ(got.front(), ToConsole(72));
  EXPECT_EQ(got.back(), ToConsole(199));
}

TEST_F(WgDeviceTest, MalformedAndUnexpectedDatagramsAreDropped) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(SendAndArrive(1));
  struct Case {
    const char *what;
    Packet p;
  };
  Packet initiation(wg::initiation::kSize, 0);
  initiation[0] = wg::kMsgInitiation;
  Packet short_response(wg::response::kSize - 1, 0);
  short_response[0] = wg::kMsgResponse;
  Packet short_data(wg::transport_data::kMinSize - 1, 0);
  short_data[0] = wg::kMsgTransport;
  Packet bad_type(64, 0);
  bad_type[0] = 9;
  Packet nonzero_reserved(wg::transport_data::kMinSize, 0);
  nonzero_reserved[0] = wg::kMsgTransport;
  nonzero_reserved[1] = 1;
  std::vector<Case> cases = {{"an initiation (we only initiate)", initiation},
                             {"short response", short_response},
                             {"short transport data", short_data},
                             {"unknown type", bad_type},
                             {"reserved bytes set", nonzero_reserved},
                             {"three bytes", Packet{4, 0, 0}},
                             {"empty", Packet{}}};
  for (const Case &c : cases) bind_.Deliver(c.p);
  ASSERT_TRUE(Eventually([&] { return dev_->Stats().dropped_malformed == cases.size(); }))
      << dev_->Stats().dropped_malformed;

  // A transport packet whose inner packet is not IP, and one from a source not allowed.
  ASSERT_TRUE(responder_.SendData(Packet(20, 0x11)));
  ASSERT_TRUE(responder_.SendData(UdpPacket(Ip4("10.66.0.9"), Ip4("10.66.0.2"), 1, 2, {1})));
  ASSERT_TRUE(Eventually([&] { return dev_->Stats().dropped_source == 1; }));
  EXPECT_EQ(dev_->Stats().dropped_malformed, cases.size() + 1);
  EXPECT_FALSE(tun_.Receive(50).has_value());
  // The session still works.
  ASSERT_TRUE(responder_.SendData(FromConsole(3)));
  EXPECT_TRUE(tun_.Receive(2000).has_value());
}

TEST_F(WgDeviceTest, ForgedResponseDoesNotEndTheHandshakeInProgress) {
  responder_.set_answer(TestResponder::Answer::Nothing);
  ASSERT_NO_FATAL_FAILURE(Start());
  tun_.Send(ToConsole(1));
  ASSERT_TRUE(Eventually([&] { return Initiations() == 1; }));
  Packet init = responder_.last_initiation();

  // Right size, type, receiver index and mac1 (anyone can compute it from our public key),
  // but keys of nobody's: refused, and the initiation stays answerable.
  Packet forged(wg::response::kSize, 0);
  wg::PutU32(forged.data(), wg::kMsgResponse);
  wg::PutU32(forged.data() + wg::response::kSender, 77);
  std::memcpy(forged.data() + wg::response::kReceiver, init.data() + wg::initiation::kSender, 4);
  wg::Key junk_priv, junk_pub, mac1_key;
  ASSERT_TRUE(wg::X25519Generate(&junk_priv, &junk_pub));
  std::memcpy(forged.data() + wg::response::kEphemeral, junk_pub.data(), 32);
  const char label[] = "mac1----";
  ASSERT_TRUE(wg::Hash({{reinterpret_cast<const uint8_t *>(label), 8}, {pub_.data(), 32}}, mac1_key.data()));
  ASSERT_TRUE(wg::Mac({mac1_key.data(), 32}, {{forged.data(), wg::response::kMac1}},
                      forged.data() + wg::response::kMac1));
  bind_.Deliver(forged);
  ASSERT_TRUE(Eventually([&] { return dev_->Stats().dropped_unauthenticated == 1; }));
  EXPECT_EQ(dev_->Stats().handshakes_completed, 0u);

  ASSERT_TRUE(responder_.AnswerLast());
  EXPECT_TRUE(Eventually([&] { return responder_.received().size() == 1; }));
  EXPECT_EQ(Initiations(), 1u);
}

TEST_F(WgDeviceTest, RandomDatagramsAreDroppedAndTheSessionLives) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(SendAndArrive(1));
  std::mt19937 rng(7);
  const size_t sizes[] = {0, 1, 3, 4, 31, 32, 33, 63, 64, 65, 91, 92, 93, 147, 148, 149, 1500};
  for (int i = 0; i < 2000; ++i) {
    Packet p(sizes[rng() % std::size(sizes)]);
    for (uint8_t &b : p) b = static_cast<uint8_t>(rng());
    if (p.size() >= 4) {
      p[0] = static_cast<uint8_t>(1 + rng() % 4);  // a real message type most of the time
      p[1] = p[2] = p[3] = 0;
    }
    bind_.Deliver(std::move(p));
  }
  ASSERT_TRUE(Eventually([&] {
    auto s = dev_->Stats();
    return s.dropped_malformed + s.dropped_unauthenticated == 2000;
  }, 20000));
  EXPECT_FALSE(tun_.Receive(0).has_value());
  ASSERT_TRUE(responder_.SendData(FromConsole(2)));
  EXPECT_TRUE(tun_.Receive(2000).has_value());
  EXPECT_TRUE(SendAndArrive(3));
}

TEST_F(WgDeviceTest, ReplayedTransportDataIsDroppedOnce) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(SendAndArrive(1));
  Packet p = responder_.SealWithCounter(FromConsole(5), 7);
  bind_.Deliver(p);
  ASSERT_TRUE(tun_.Receive(2000).has_value());
  bind_.Deliver(p);
  bind_.Deliver(responder_.SealWithCounter(FromConsole(6), 6));  // older but new: accepted
  ASSERT_TRUE(tun_.Receive(2000).has_value());
  ASSERT_TRUE(Eventually([&] { return dev_->Stats().dropped_replayed == 1; }));
  EXPECT_FALSE(tun_.Receive(50).has_value());
}

TEST_F(WgDeviceTest, OnePeerOnlyAndReplacingItDropsItsSession) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(SendAndArrive(1));
  wg::Key other_priv, other;
  ASSERT_TRUE(wg::X25519Generate(&other_priv, &other));
  std::string mine = wg::HexKey(responder_.public_key());
  struct Case {
    const char *what;
    std::string text;
  };
  const std::vector<Case> refused = {
      {"a second peer", "public_key=" + wg::HexKey(other) + "\n"},
      {"two peers at once", "replace_peers=true\npublic_key=" + mine + "\npublic_key=" + wg::HexKey(other) + "\n"},
      {"our own key as the peer", "public_key=" + wg::HexKey(pub_) + "\n"},
  };
  for (const Case &c : refused) EXPECT_FALSE(dev_->IpcSet(c.text).ok()) << c.what;
  ASSERT_TRUE(SendAndArrive(2)) << "the session survives refused texts";
  EXPECT_EQ(responder_.handshakes(), 1u);

  // The same peer again with replace_peers: a new peer, so a new handshake.
  ASSERT_TRUE(dev_->IpcSet("replace_peers=true\npublic_key=" + mine + "\nendpoint=127.0.0.1:51820\nallowed_ip=10.66.0.1/32\n").ok());
  ASSERT_TRUE(SendAndArrive(3));
  EXPECT_EQ(responder_.handshakes(), 2u);

  // replace_peers alone leaves no peer: nothing is routed.
  ASSERT_TRUE(dev_->IpcSet("replace_peers=true\n").ok());
  EXPECT_FALSE(dev_->Stats().has_peer);
  tun_.Send(ToConsole(4));
  EXPECT_TRUE(Eventually([&] { return dev_->Stats().dropped_no_route == 1; }));
}

TEST_F(WgDeviceTest, DownForgetsSessionsAndCloseEndsEverything) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(SendAndArrive(1));
  ASSERT_TRUE(dev_->Down().ok());
  ASSERT_TRUE(dev_->Up().ok());
  ASSERT_TRUE(SendAndArrive(2));
  EXPECT_EQ(responder_.handshakes(), 2u) << "a new session after down and up";
  dev_->Close();
  EXPECT_FALSE(dev_->Up().ok());
  EXPECT_FALSE(dev_->IpcSet("replace_peers=true\n").ok());
  dev_->Close();  // again: nothing happens
}

}  // namespace
}  // namespace transport
