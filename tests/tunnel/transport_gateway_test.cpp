// The whole tunnel against a real gateway: the transport (memory stack, network binding and
// our WireGuard device) in the harness's client namespace, wireguard-go and the echo servers
// in its gateway namespace. The console's three ports answer through flows of the transport.
// Needs root and namespaces: skipped outside CI when they are missing.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "harness/netns_harness.h"
#include "network_bind.h"
#include "transport.h"
#include "wg_crypto.h"
#include "wg_uapi.h"

namespace transport {
namespace {

class TransportGatewayTest : public vantro_harness::NetnsTest {
 protected:
  void TearDown() override {
    if (t_) t_->Close();
    t_.reset();
    NetnsTest::TearDown();
  }

  void StartTransport() {
    wg::Key priv, pub;
    ASSERT_TRUE(wg::X25519Generate(&priv, &pub));
    ASSERT_TRUE(gateway().AddPeer(wg::HexKey(pub)));
    TransportConfig c;
    std::copy(priv.begin(), priv.end(), c.private_key.begin());
    wg::Key server;
    ASSERT_TRUE(wg::ParseHexKey(gateway().env("GATEWAY_PUBLIC_KEY_HEX"), &server));
    std::copy(server.begin(), server.end(), c.server_key.begin());
    c.address = gateway().env("CLIENT_ADDR");
    c.console = gateway().env("CONSOLE_ADDR");
    ASSERT_TRUE(parse_endpoint(gateway().env("GATEWAY_ENDPOINT"), &c.endpoint).ok());
    c.mtu = 1420;
    c.keepalive = 0;
    c.lifetime_us = 15'000'000;  // also ends a read that never gets its echo
    vantro_harness::ScopedNetns in(gateway().env("CLIENT_NS"));
    ASSERT_TRUE(in.ok());
    Status st = Transport::New([](const std::string &, int) { return Status::Ok(); }, c, &t_);
    ASSERT_TRUE(st.ok()) << st.error;
  }

  // Writes text and reads until as many bytes came back (bounded by the connection's own
  // errors; the echo servers answer at once).
  std::string Echo(flowio::Conn &conn, const std::string &text, bool datagram) {
    auto w = conn.Write(reinterpret_cast<const uint8_t *>(text.data()), text.size(),
                        platform::clock_now_us() + 5'000'000);
    if (!w.error.ok()) return "write: " + w.error.error;
    std::string back;
    uint8_t buf[2048];
    for (int i = 0; i < 16 && back.size() < text.size(); ++i) {
      auto r = conn.Read(buf, sizeof buf);
      if (!r.error.ok() || r.eof) break;
      back.append(reinterpret_cast<char *>(buf), r.count);
      if (datagram) break;
    }
    return back;
  }

  std::shared_ptr<Transport> t_;
};

// The second UDP flow's datagram must come back at once: a packet the stack sends out wakes
// the device's reader even while its event thread waits too.
TEST_F(TransportGatewayTest, ConsolePortsEchoThroughTheTunnel) {
  VANTRO_NETNS_UP();
  ASSERT_NO_FATAL_FAILURE(StartTransport());
  std::string console = gateway().env("CONSOLE_ADDR");

  std::unique_ptr<flowio::Conn> tcp;
  Status st = t_->Open("tcp", console, kConsoleSessionPort, &tcp);
  ASSERT_TRUE(st.ok()) << st.error;
  EXPECT_EQ(Echo(*tcp, "session request", false), "session request");

  for (uint16_t port : {kConsoleStreamPort, kConsoleTestPort}) {
    std::unique_ptr<flowio::Conn> udp;
    st = t_->Open("udp", console, port, &udp);
    ASSERT_TRUE(st.ok()) << st.error;
    std::string text = "datagram to " + std::to_string(port);
    EXPECT_EQ(Echo(*udp, text, true), text) << port;
    udp->Close();
  }
  tcp->Close();

  auto r = gateway().InGateway({"wg", "show", gateway().env("WG_IF"), "latest-handshakes"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("\t0\n"), std::string::npos) << r.out;
  t_->Close();
  EXPECT_FALSE(t_->Alive());
}

}  // namespace
}  // namespace transport
