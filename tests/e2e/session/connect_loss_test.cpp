// Tunnel "connect" requests through a gateway that loses datagrams: nftables in the gateway
// namespace drops every n-th WireGuard datagram one way, and every connect must still bring the
// tunnel up and reach the console (its probe dials TCP 9295 within 2 s): a lost handshake
// message, SYN or SYN-ACK is retried within that budget. The losses are spaced evenly and one
// way at a time, so that no connect meets a lost datagram and then the loss of its retry or of
// the answer to it (which random loss brings now and then, and which no retry within 2 s can
// outlast). A last round that loses every fifth datagram both ways is only reported.
// Needs root, namespaces and nft: skipped with a message outside CI when they are missing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "e2e/tunnel_fixture.h"
#include "harness/netns_harness.h"
#include "tunnel/auth_signer.h"
#include "tunnel/user_dirs.h"
#include "vantro_transport.h"

namespace {

using tunnelfix::Ask;

constexpr int kConnects = 12;

class ConnectUnderLoss : public vantro_harness::NetnsTest {
 protected:
  void TearDown() override {
    VantroLinuxShutdown();
    NetnsTest::TearDown();
  }

  // Drops every to_gateway-th WireGuard datagram that reaches the gateway and every
  // from_gateway-th that it sends (0: none that way).
  bool SetLoss(int to_gateway, int from_gateway) {
    vantro_harness::Gateway &gw = gateway();
    gw.InGateway({"nft", "delete", "table", "inet", "vantro_loss"});
    if (to_gateway == 0 && from_gateway == 0) return true;
    char path[] = "/tmp/vantro-loss-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return false;
    const auto chain = [](const char *name, const char *hook, const char *port, int every) {
      if (every == 0) return std::string();
      return std::string("  chain ") + name + " { type filter hook " + hook + " priority 0; udp " + port +
             " 51820 numgen inc mod " + std::to_string(every) + " == 0 drop; }\n";
    };
    const std::string rules = "table inet vantro_loss {\n" + chain("in", "input", "dport", to_gateway) +
                              chain("out", "output", "sport", from_gateway) + "}\n";
    const bool written = write(fd, rules.data(), rules.size()) == static_cast<ssize_t>(rules.size());
    close(fd);
    const bool ok = written && gw.InGateway({"nft", "-f", path}).status == 0;
    unlink(path);
    return ok;
  }

  // Connects and disconnects kConnects times; the number that succeeded.
  int Connects(const std::string &client) {
    vantro_harness::Gateway &gw = gateway();
    int ok = 0;
    for (int i = 0; i < kConnects; ++i) {
      const std::string reply = Ask(tunnelfix::SignedConnect(key_.get(), gw, client, gw.env("CONSOLE_ADDR")));
      if (reply == "{\"success\":true}") {
        ++ok;
      } else {
        std::printf("connect %d: %s\n", i, reply.c_str());
      }
      Ask(std::string("{\"command\":\"disconnect\",\"sessionId\":\"") + tunnelfix::kSessionId + "\"}");
    }
    return ok;
  }

  vtest::UserDirs dirs_;
  vtest::Pkey key_;
};

TEST_F(ConnectUnderLoss, ConnectsReachTheConsoleDespiteLostDatagrams) {
  VTEST_REQUIRE_SIGNING_KEY(key_);
  VANTRO_REQUIRE_TOOL("nft");
  VANTRO_NETNS_UP();
  vantro_harness::Gateway &gw = gateway();
  vantro_harness::ScopedNetns in(gw.env("CLIENT_NS"));
  ASSERT_TRUE(in.ok());
  const std::string client = tunnelfix::PublicKeyOf(Ask("{\"command\":\"prepare-key\"}"));
  ASSERT_EQ(client.size(), 44u);
  std::string hex;
  ASSERT_TRUE(tunnelfix::KeyHex(client, &hex));
  ASSERT_TRUE(gw.AddPeer(hex));

  const struct {
    const char *name;
    const char *key;  // of the recorded property
    int to_gateway, from_gateway;
    bool all;  // every connect must succeed
  } rounds[] = {{"none", "connects_without_loss", 0, 0, true},
                {"every 10th to the gateway", "connects_losing_a_tenth_to_the_gateway", 10, 0, true},
                {"every 10th from the gateway", "connects_losing_a_tenth_from_the_gateway", 0, 10, true},
                {"every 5th each way", "connects_losing_a_fifth_each_way", 5, 5, false}};
  for (const auto &r : rounds) {
    ASSERT_TRUE(SetLoss(r.to_gateway, r.from_gateway)) << "nft rules for " << r.name;
    const int succeeded = Connects(client);
    std::printf("loss %s: %d of %d connects succeeded\n", r.name, succeeded, kConnects);
    RecordProperty(r.key, succeeded);
    if (r.all) {
      EXPECT_EQ(succeeded, kConnects) << r.name;
    }
  }
}

}  // namespace
