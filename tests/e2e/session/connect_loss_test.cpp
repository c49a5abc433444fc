// Tunnel "connect" requests through a gateway that loses datagrams: nftables in the gateway
// namespace drops a share of the WireGuard datagrams each way, and every connect must still
// bring the tunnel up and reach the console (its probe dials TCP 9295 within 2 s) unless the
// loss is extreme. A lost handshake message, SYN or SYN-ACK is retried within that budget.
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

  // Drops `percent` of the gateway's WireGuard datagrams in each direction (0: none).
  bool SetLoss(int percent) {
    vantro_harness::Gateway &gw = gateway();
    gw.InGateway({"nft", "delete", "table", "inet", "vantro_loss"});
    if (percent == 0) return true;
    char path[] = "/tmp/vantro-loss-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return false;
    const std::string p = std::to_string(percent);
    const std::string rules =
        "table inet vantro_loss {\n"
        "  chain in { type filter hook input priority 0; udp dport 51820 numgen random mod 100 < " + p + " drop; }\n"
        "  chain out { type filter hook output priority 0; udp sport 51820 numgen random mod 100 < " + p + " drop; }\n"
        "}\n";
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

  int succeeded[3] = {};
  const int losses[3] = {0, 10, 20};
  for (int n = 0; n < 3; ++n) {
    ASSERT_TRUE(SetLoss(losses[n])) << "nft rules for " << losses[n] << "% loss";
    succeeded[n] = Connects(client);
    std::printf("loss %d%% each way: %d of %d connects succeeded\n", losses[n], succeeded[n], kConnects);
    RecordProperty("connects_at_" + std::to_string(losses[n]) + "_percent", succeeded[n]);
  }
  EXPECT_EQ(succeeded[0], kConnects);
  EXPECT_GE(succeeded[1], kConnects - 1);
}

}  // namespace
