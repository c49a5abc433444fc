// The request manager over the real memory stack and transport, with the WireGuard device
// replaced by a wire to a console stack: the key that stays prepared, connect with its probe,
// handles that only grow, the in-place update of a running tunnel, expiry, disconnect, the
// dial of flows, and endpoint resolution.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <future>
#include <thread>

#include "console_device.h"
#include "platform/clock.h"
#include "session/manager.h"
#include "session/resolve.h"
#include "user_dirs.h"

using transport::Status;
using transport::session::Manager;
using namespace vtest;

namespace {

constexpr uint64_t kSecond = 1000000;
const std::string kPrepare = "{\"command\":\"prepare-key\"}";
const std::string kAuthFailure = Failure("autorizacao de rede invalida");

std::string Disconnect(const std::string &id) { return "{\"command\":\"disconnect\",\"sessionId\":\"" + id + "\"}"; }

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dirs.ok());
    VTEST_REQUIRE_SIGNING_KEY(key);
    client = PublicKeyOf(m.Request(kPrepare));
    ASSERT_EQ(client.size(), 44u);
  }
  void TearDown() override {
    m.Shutdown();
    platform::clock_set_manual(false);
  }
  std::string Connect(const Doc &d) { return m.Request(SignedRequest(key.get(), "connect", d)); }
  std::string Refresh(const Doc &d) { return m.Request(SignedRequest(key.get(), "refresh", d)); }
  // Runs a request while the test clock moves on by `advance`, for requests that wait on it.
  std::string WhileAdvancing(const std::string &req, uint64_t advance) {
    auto r = std::async(std::launch::async, [&] { return m.Request(req); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    platform::clock_advance_us(advance);
    if (r.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return "request still running";
    return r.get();
  }

  UserDirs dirs;
  ConsoleSide side;
  Pkey key;
  Manager m{ConsoleDevices(&side)};
  std::string client;
};

TEST_F(ManagerTest, TheKeyStaysPreparedAndComesBackFromItsFileAfterShutdown) {
  EXPECT_EQ(PublicKeyOf(m.Request(kPrepare)), client);
  m.Shutdown();
  EXPECT_EQ(PublicKeyOf(m.Request(kPrepare)), client);
  // A key file that cannot be read is never replaced, and the request says so in its words.
  Manager other;
  WriteFile(dirs.keyFile(), {});
  EXPECT_EQ(other.Request(kPrepare), Failure("nao foi possivel preparar a rede"));
  EXPECT_TRUE(ReadFile(dirs.keyFile()).empty());
}

TEST_F(ManagerTest, ConnectNeedsAPreparedKeyAndAnAuthorizationForIt) {
  Manager unprepared{ConsoleDevices(&side)};
  EXPECT_EQ(unprepared.Request(SignedRequest(key.get(), "connect", DocFor(client))), kAuthFailure);
  // Signed by another key, or for another client key.
  Pkey stranger = NewKey("P-256");
  EXPECT_EQ(m.Request(SignedRequest(stranger.get(), "connect", DocFor(client))), kAuthFailure);
  EXPECT_EQ(Connect(DocFor(KeyText(7))), kAuthFailure);
  EXPECT_EQ(m.ActiveHandle(), 0u);
  EXPECT_EQ(side.devices, 0);
}

TEST_F(ManagerTest, ConnectPublishesAHandleThatOnlyGrows) {
  ASSERT_EQ(Connect(DocFor(client)), kSuccess);
  uint64_t first = m.ActiveHandle();
  EXPECT_GE(first, 1u);
  // The same authorization again: the same tunnel, the same handle.
  EXPECT_EQ(Connect(DocFor(client)), kSuccess);
  EXPECT_EQ(m.ActiveHandle(), first);
  EXPECT_EQ(side.devices, 1);
  auto old_guard = m.FlowGuard(first);
  ASSERT_TRUE(old_guard);
  EXPECT_TRUE(old_guard());
  // Another session replaces it with a new tunnel and a larger handle; the old guard is dead
  // for good and gives no guard for the old handle any more.
  Doc b = DocFor(client);
  b.Set("sessionId", "\"" + std::string(kSessionB) + "\"");
  ASSERT_EQ(Connect(b), kSuccess);
  uint64_t second = m.ActiveHandle();
  EXPECT_GT(second, first);
  EXPECT_EQ(side.devices, 2);
  EXPECT_FALSE(old_guard());
  EXPECT_FALSE(m.FlowGuard(first));
  EXPECT_FALSE(m.FlowGuard(0));
  // After a disconnect the next tunnel is larger still.
  ASSERT_EQ(m.Request(Disconnect(kSessionB)), kSuccess);
  EXPECT_EQ(m.ActiveHandle(), 0u);
  ASSERT_EQ(Connect(DocFor(client)), kSuccess);
  EXPECT_GT(m.ActiveHandle(), second);
}

TEST_F(ManagerTest, AConsoleThatRefusesOrNeverAnswersFailsTheConnect) {
  side.console_down = true;
  EXPECT_EQ(Connect(DocFor(client)), Failure("console indisponivel pela rede privada"));
  EXPECT_EQ(m.ActiveHandle(), 0u);
  side.console_down = false;
  side.drop_outbound = true;
  platform::clock_set_manual(true);
  EXPECT_EQ(WhileAdvancing(SignedRequest(key.get(), "connect", DocFor(client)), 2 * kSecond),
            Failure("console indisponivel pela rede privada"));
  EXPECT_EQ(m.ActiveHandle(), 0u);
  // A failed build leaves no tunnel behind: a refresh has nothing to refresh.
  EXPECT_EQ(Refresh(DocFor(client)), Failure("sessao de rede encerrada"));
}

TEST_F(ManagerTest, RefreshUpdatesTheRunningTunnelInPlace) {
  platform::clock_set_manual(true);
  Doc d = DocFor(client, 3600);
  ASSERT_EQ(Connect(d), kSuccess);
  uint64_t handle = m.ActiveHandle();
  // A later expiry alone: no probe (none could succeed now); the deadline moves by the difference.
  Doc later = DocFor(client, 4200);
  side.outbound->drop = true;
  ASSERT_EQ(Refresh(later), kSuccess);
  side.outbound->drop = false;
  EXPECT_EQ(m.ActiveHandle(), handle);
  {
    std::lock_guard<std::mutex> lk(side.mu);
    ASSERT_EQ(side.configs.size(), 1u);
    EXPECT_EQ(side.configs[0].find("endpoint=192.0.2.7:51820\n") != std::string::npos, true);
  }
  // A new endpoint is configured and probed.
  later.Set("endpoint", "\"192.0.2.8:51820\"");
  ASSERT_EQ(Refresh(later), kSuccess);
  {
    std::lock_guard<std::mutex> lk(side.mu);
    ASSERT_EQ(side.configs.size(), 2u);
    EXPECT_NE(side.configs[1].find("endpoint=192.0.2.8:51820\n"), std::string::npos);
  }
  // What the tunnel is made of cannot change in place.
  for (auto [name, raw] : {std::pair<const char *, std::string>{"mtu", "1400"},
                           {"persistentKeepalive", "0"},
                           {"address", "\"10.64.0.9/32\""},
                           {"serverPublicKey", "\"" + KeyText(55) + "\""}}) {
    Doc changed = later;
    changed.Set(name, raw);
    EXPECT_EQ(Refresh(changed), kAuthFailure) << name;
    EXPECT_EQ(m.ActiveHandle(), handle) << name;
  }
  // The deadline moved by 600 seconds.
  platform::clock_advance_us(4000 * kSecond);
  EXPECT_EQ(m.ActiveHandle(), handle);
  platform::clock_advance_us(201 * kSecond);
  EXPECT_EQ(m.ActiveHandle(), 0u);
  EXPECT_EQ(Refresh(later), Failure("sessao de rede encerrada"));
}

TEST_F(ManagerTest, ARevisionTheConsoleDoesNotAnswerOnEndsTheTunnel) {
  platform::clock_set_manual(true);
  ASSERT_EQ(Connect(DocFor(client)), kSuccess);
  uint64_t handle = m.ActiveHandle();
  auto guard = m.FlowGuard(handle);
  Doc next = DocFor(client);
  next.Set("networkRevision", "\"" + std::string(64, 'b') + "\"");
  side.outbound->drop = true;
  EXPECT_EQ(WhileAdvancing(SignedRequest(key.get(), "refresh", next), 2 * kSecond),
            Failure("nova revisao da rede indisponivel"));
  EXPECT_EQ(m.ActiveHandle(), 0u);
  EXPECT_FALSE(guard());
}

TEST_F(ManagerTest, DisconnectOnlyEndsItsOwnSession) {
  EXPECT_EQ(m.Request(Disconnect(kSessionA)), kSuccess);  // nothing to end
  EXPECT_EQ(m.Request(Disconnect("00000000-0000-0000-0000-000000000000")), kAuthFailure);
  EXPECT_EQ(m.Request("{\"command\":\"disconnect\"}"), kAuthFailure);
  ASSERT_EQ(Connect(DocFor(client)), kSuccess);
  uint64_t handle = m.ActiveHandle();
  EXPECT_EQ(m.Request(Disconnect(kSessionB)), kAuthFailure);
  EXPECT_EQ(m.ActiveHandle(), handle);
  EXPECT_EQ(m.Request(Disconnect(kSessionA)), kSuccess);
  EXPECT_EQ(m.ActiveHandle(), 0u);
}

TEST_F(ManagerTest, FlowsDialOnlyTheActiveTunnelAndOnlyLiteralAddresses) {
  ASSERT_EQ(Connect(DocFor(client)), kSuccess);
  uint64_t h = m.ActiveHandle();
  std::unique_ptr<transport::flowio::Conn> conn;
  struct Case {
    uint64_t handle;
    int protocol;
    const char *host;
    int port;
  } refused[] = {
      {0, 1, kConsoleAddr, 9295},         {h + 1, 1, kConsoleAddr, 9295}, {h, 3, kConsoleAddr, 9295},
      {h, 1, "console.local", 9295},     {h, 1, kConsoleAddr, 0},        {h, 2, kConsoleAddr, 65536},
  };
  for (const Case &c : refused) {
    EXPECT_EQ(m.OpenConn(c.handle, c.protocol, c.host, c.port, &conn).error, "autorizacao de rede invalida")
        << c.handle << " " << c.protocol << " " << c.host << ":" << c.port;
  }
  // The transport's own rule: only the console's ports.
  EXPECT_EQ(m.OpenConn(h, 1, kConsoleAddr, 9296, &conn).code, transport::kErrDestination.code);
  ASSERT_TRUE(m.OpenConn(h, 1, kConsoleAddr, 9295, &conn).ok());
  conn->Close();
  ASSERT_TRUE(m.OpenConn(h, 2, kConsoleAddr, 9296, &conn).ok());
  conn->Close();
}

TEST(ResolveEndpoint, RefusesAddressesNoGatewayHasAndNamesThatGiveNoAnswer) {
  using transport::session::resolveEndpoint;
  const char *refused[] = {
      "0.0.0.0:51820",       "[::]:51820",        "224.0.0.1:51820",  "239.255.255.250:1900",
      "[ff02::1]:51820",     "[::ffff:0.0.0.0]:1", "[::ffff:224.1.1.1]:1", "[fe80::1%eth0]:51820",
      "gw.test%eth0:51820",  "192.0.2.1:0",       "192.0.2.1",        ":51820",
      "192.0.2.1:65536",     "[192.0.2.1:51820",
  };
  for (const char *text : refused) {
    transport::Endpoint ep;
    EXPECT_EQ(resolveEndpoint(text, &ep).error, "autorizacao de rede invalida") << text;
  }
  transport::Endpoint ep;
  ASSERT_TRUE(resolveEndpoint("[::ffff:192.0.2.1]:51820", &ep).ok());
  EXPECT_EQ(ep.DstText(), "192.0.2.1:51820");
  ASSERT_TRUE(resolveEndpoint("[2001:db8::1]:443", &ep).ok());
  EXPECT_EQ(ep.DstText(), "[2001:db8::1]:443");
  ASSERT_TRUE(resolveEndpoint("localhost:51820", &ep).ok());
  EXPECT_TRUE(ep.DstText() == "127.0.0.1:51820" || ep.DstText() == "[::1]:51820") << ep.DstText();
  // A name without an answer, quickly or after the 3-second limit.
  platform::clock_set_manual(true);
  auto r = std::async(std::launch::async, [] {
    transport::Endpoint out;
    return resolveEndpoint("no-such-gateway.invalid:51820", &out);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  platform::clock_advance_us(3 * kSecond);
  ASSERT_EQ(r.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(r.get().error, "endpoint de rede indisponivel");
  platform::clock_set_manual(false);
}

}  // namespace
