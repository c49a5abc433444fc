// The whole transport (our WireGuard device, the memory stack, the network binding) against a
// real gateway: wireguard-go in a namespace of the harness, with socat echoing on the
// console's ports. Flows run over the transport's connections as the tunnel's users run them.
// Needs root and namespaces: skipped outside CI when they are missing.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <random>
#include <set>
#include <thread>

#include "harness/netns_harness.h"
#include "internal/flowio/flow.h"
#include "network_bind.h"
#include "platform/clock.h"
#include "transport.h"
#include "wg_crypto.h"
#include "wg_uapi.h"

namespace {

using transport::Status;
using transport::Transport;
using transport::flowio::DialResult;
using transport::flowio::Flow;
using transport::flowio::FlowError;
using vantro_harness::ScopedNetns;

constexpr uint64_t kMs = 1000000;  // nanoseconds
constexpr uint64_t kSecondUs = 1000000;

std::array<uint8_t, 32> sha256(const std::vector<uint8_t> &v) {
  std::array<uint8_t, 32> d{};
  SHA256(v.data(), v.size(), d.data());
  return d;
}

class TransportNetnsTest : public vantro_harness::NetnsTest {
 protected:
  void TearDown() override {
    for (auto &f : flows_) f->Close();
    flows_.clear();
    if (t_) t_->Close();
    t_.reset();
    platform::clock_set_manual(false);
    NetnsTest::TearDown();
  }

  // Our transport in the client namespace, towards the harness's gateway.
  void StartTransport(uint64_t lifetime_us = 60 * kSecondUs) {
    transport::wg::Key priv, pub;
    ASSERT_TRUE(transport::wg::X25519Generate(&priv, &pub));
    ASSERT_TRUE(gateway().AddPeer(transport::wg::HexKey(pub)));
    transport::TransportConfig c;
    std::copy(priv.begin(), priv.end(), c.private_key.begin());
    transport::wg::Key server;
    ASSERT_TRUE(transport::wg::ParseHexKey(gateway().env("GATEWAY_PUBLIC_KEY_HEX"), &server));
    std::copy(server.begin(), server.end(), c.server_key.begin());
    c.address = gateway().env("CLIENT_ADDR");
    c.console = gateway().env("CONSOLE_ADDR");
    ASSERT_TRUE(transport::parse_endpoint(gateway().env("GATEWAY_ENDPOINT"), &c.endpoint).ok());
    c.mtu = 1420;
    c.keepalive = 0;
    c.lifetime_us = lifetime_us;
    transport::wg::Wipe(priv);
    ScopedNetns in(gateway().env("CLIENT_NS"));
    ASSERT_TRUE(in.ok());
    // Made inside the namespace: the device's threads, and so its sockets, live there.
    Status st = Transport::New([](const std::string &, int) { return Status::Ok(); }, c, &t_);
    ASSERT_TRUE(st.ok()) << st.error;
  }

  // A flow dialled through the transport, connected (or failed) before it is returned.
  std::shared_ptr<Flow> Begin(const std::string &net, uint16_t port, std::string addr = {}) {
    if (addr.empty()) addr = gateway().env("CONSOLE_ADDR");
    std::shared_ptr<Transport> t = t_;
    auto flow = Flow::Begin(net == "udp", [t, net, addr, port] {
      std::unique_ptr<transport::flowio::Conn> conn;
      Status st = t->Open(net, addr, port, &conn);
      return DialResult{std::move(conn), st};
    });
    for (int i = 0; i < 200 && flow->Wait(true, 20 * kMs) == 0; ++i) {
    }
    flows_.push_back(flow);
    return flow;
  }

  // Writes all of data (in pieces) while reading the echo; false on a failure or after 30 s.
  static bool EchoStream(Flow &flow, const std::vector<uint8_t> &data, std::vector<uint8_t> *back) {
    std::atomic<bool> write_ok{true};
    std::thread writer([&] {
      for (size_t off = 0; off < data.size() && write_ok;) {
        size_t n = std::min<size_t>(16384, data.size() - off);
        auto w = flow.Write(data.data() + off, n);
        if (w.err != FlowError::None) write_ok = false;
        off += n;
      }
    });
    std::vector<uint8_t> buf(65535);
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (back->size() < data.size() && std::chrono::steady_clock::now() < limit) {
      int ready = flow.Wait(false, 20 * kMs);
      if (ready < 0) break;
      if (ready == 0) continue;
      auto r = flow.Read(buf.data(), buf.size(), false);
      if (r.err != FlowError::None) break;
      back->insert(back->end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.count));
    }
    writer.join();
    return write_ok && back->size() == data.size();
  }

  // One datagram out and its echo back within about a second, retried while the handshake runs.
  static bool EchoDatagram(Flow &flow, const std::vector<uint8_t> &d, int attempts = 1) {
    uint8_t buf[2048];
    for (int a = 0; a < attempts; ++a) {
      if (flow.Write(d.data(), d.size()).err != FlowError::None) return false;
      for (int i = 0; i < 50; ++i) {
        int ready = flow.Wait(false, 20 * kMs);
        if (ready < 0) return false;
        if (ready == 0) continue;
        auto r = flow.Read(buf, sizeof buf, false);
        if (r.err == FlowError::None && r.count == d.size() && std::equal(d.begin(), d.end(), buf)) return true;
      }
    }
    return false;
  }

  // Waits up to about 5 s for the flow to fail, draining what it still receives meanwhile.
  static bool WaitFailed(Flow &flow) {
    uint8_t buf[2048];
    for (int i = 0; i < 250 && flow.FailureCode() == transport::flowio::FailureNone; ++i) {
      if (flow.Wait(false, 20 * kMs) == 1) {
        flow.Read(buf, sizeof buf, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return flow.FailureCode() != transport::flowio::FailureNone;
  }

  std::shared_ptr<Transport> t_;
  std::vector<std::shared_ptr<Flow>> flows_;
};

TEST_F(TransportNetnsTest, CarriesTheConsolesPortsThroughTheGateway) {
  VANTRO_NETNS_UP();
  ASSERT_NO_FATAL_FAILURE(StartTransport());

  // 1 MiB of random bytes through the console's TCP echo, unchanged.
  auto tcp = Begin("tcp", 9295);
  ASSERT_EQ(tcp->Wait(true, 0), 1) << "failure " << tcp->FailureCode();
  std::vector<uint8_t> data(1 << 20);
  std::mt19937 rng(9295);
  for (auto &b : data) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> back;
  ASSERT_TRUE(EchoStream(*tcp, data, &back)) << back.size() << " bytes came back";
  EXPECT_EQ(sha256(back), sha256(data));

  // 100 datagrams through the console's UDP echo.
  auto udp = Begin("udp", 9296);
  ASSERT_EQ(udp->Wait(true, 0), 1);
  for (int i = 0; i < 100; ++i) {
    std::vector<uint8_t> d = {'d', 'g', static_cast<uint8_t>(i), static_cast<uint8_t>(i * 7)};
    ASSERT_TRUE(EchoDatagram(*udp, d, i == 0 ? 5 : 1)) << "datagram " << i;
  }
  // A burst of 200 datagrams: every one comes back (nothing on this path loses any).
  std::set<int> back_ids;
  for (int i = 0; i < 200; ++i) {
    std::vector<uint8_t> d(64, static_cast<uint8_t>(i));
    d[0] = 'b';
    d[1] = static_cast<uint8_t>(i);
    ASSERT_EQ(udp->Write(d.data(), d.size()).err, FlowError::None);
  }
  uint8_t in[2048];
  for (int i = 0; i < 1000 && back_ids.size() < 200; ++i) {
    if (udp->Wait(false, 20 * kMs) != 1) continue;
    auto r = udp->Read(in, sizeof in, false);
    if (r.err == FlowError::None && r.count == 64 && in[0] == 'b') back_ids.insert(in[1]);
  }
  EXPECT_EQ(back_ids.size(), 200u) << "the burst's echo lost datagrams";

  // Any other port, or another address, is refused without a dial.
  std::unique_ptr<transport::flowio::Conn> refused;
  EXPECT_EQ(t_->Open("tcp", gateway().env("CONSOLE_ADDR"), 22, &refused).code, transport::kErrDestination.code);
  EXPECT_EQ(t_->Open("tcp", gateway().env("CONSOLE_ADDR"), 9296, &refused).code, transport::kErrDestination.code);
  EXPECT_EQ(t_->Open("tcp", "172.31.0.1", 9295, &refused).code, transport::kErrDestination.code);
  auto other = Begin("tcp", 9300);
  EXPECT_TRUE(WaitFailed(*other));
  EXPECT_EQ(other->FailureCode(), transport::flowio::FailureDial);

  // The gateway moves to another port: after a refresh the open flows keep working.
  ASSERT_EQ(gateway().InGateway({"wg", "set", gateway().env("WG_IF"), "listen-port", "51821"}).status, 0);
  transport::Endpoint moved;
  ASSERT_TRUE(transport::parse_endpoint("172.31.0.1:51821", &moved).ok());
  ASSERT_TRUE(t_->Refresh(moved, 60 * kSecondUs).ok());
  std::vector<uint8_t> more(200000, 0x5A), back2;
  ASSERT_TRUE(EchoStream(*tcp, more, &back2));
  EXPECT_EQ(sha256(back2), sha256(more));
  EXPECT_TRUE(EchoDatagram(*udp, {'m', 'o', 'v', 'e', 'd'}, 3));

  // After Close every connection fails.
  t_->Close();
  EXPECT_FALSE(t_->Alive());
  EXPECT_TRUE(WaitFailed(*tcp));
  uint8_t x = 1;
  udp->Write(&x, 1);
  EXPECT_TRUE(WaitFailed(*udp));
  std::unique_ptr<transport::flowio::Conn> late;
  EXPECT_EQ(t_->Open("tcp", gateway().env("CONSOLE_ADDR"), 9295, &late).code, transport::kErrClosed.code);
}

TEST_F(TransportNetnsTest, AtTheDeadlineItIsNoLongerAliveAndItsFlowsFail) {
  VANTRO_NETNS_UP();
  platform::clock_set_manual(true);
  ASSERT_NO_FATAL_FAILURE(StartTransport(30 * kSecondUs));
  auto udp = Begin("udp", 9297);
  ASSERT_EQ(udp->Wait(true, 0), 1);
  ASSERT_TRUE(EchoDatagram(*udp, {'t', 'e', 's', 't'}, 5));
  EXPECT_TRUE(t_->Alive());
  platform::clock_advance_us(30 * kSecondUs);
  EXPECT_FALSE(t_->Alive());
  uint8_t x = 1;
  udp->Write(&x, 1);
  EXPECT_TRUE(WaitFailed(*udp));
}

}  // namespace
