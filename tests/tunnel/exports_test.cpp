// The exported flow functions over a tunnel whose WireGuard device is a wire to a console
// stack: echoes through byte-stream and datagram flows, the refusals of VantroWindowsBegin,
// the flow guards (a flow dies with its tunnel and never moves to a later one), the limits of
// the transport (16) and of the registry (32), argument checks and shutdown.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "console_device.h"
#include "exports.h"
#include "platform/clock.h"
#include "user_dirs.h"
#include "vantro_transport.h"

using namespace vtest;

namespace {

constexpr uint64_t kSecond = 1000000;

std::string Ask(const std::string &request) {
  char *reply = VantroLinuxRequest(request.c_str());
  std::string text = reply ? reply : "(null)";
  VantroLinuxFree(reply);
  return text;
}

// Polls in 20 ms slices (at most about 3 s) until Wait answers something other than 0.
int WaitFor(unsigned long long id, int write) {
  for (int i = 0; i < 150; ++i) {
    int r = VantroWindowsWait(id, write, 20);
    if (r != 0) return r;
  }
  return 0;
}

// Sends text and reads the echo back.
std::string Echo(unsigned long long id, const std::string &text) {
  if (WaitFor(id, 1) != 1) return "not writable";
  if (VantroWindowsWrite(id, text.data(), static_cast<int>(text.size())) != static_cast<int>(text.size())) {
    return "write failed";
  }
  std::string got;
  char buf[256];
  while (got.size() < text.size()) {
    if (WaitFor(id, 0) != 1) return "not readable";
    int n = VantroWindowsRead(id, buf, sizeof buf, 0);
    if (n <= 0) return "read " + std::to_string(n);
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

class Exports : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dirs.ok());
    VTEST_REQUIRE_SIGNING_KEY(key);
    transport::cmd::manager().UseDevice(ConsoleDevices(&side));
    client = PublicKeyOf(Ask("{\"command\":\"prepare-key\"}"));
    ASSERT_EQ(client.size(), 44u);
  }
  void TearDown() override {
    VantroLinuxShutdown();
    transport::cmd::manager().UseDevice({});
    platform::clock_set_manual(false);
  }
  unsigned long long Connect(const Doc &d) {
    EXPECT_EQ(Ask(SignedRequest(key.get(), "connect", d)), kSuccess);
    return VantroLinuxActiveHandle();
  }

  UserDirs dirs;
  ConsoleSide side;
  Pkey key;
  std::string client;
};

TEST_F(Exports, ByteStreamAndDatagramFlowsEchoThroughTheTunnel) {
  unsigned long long h = Connect(DocFor(client));
  ASSERT_GE(h, 1u);
  unsigned long long tcp = VantroWindowsBegin(h, 1, kConsoleAddr, 9295);
  unsigned long long udp = VantroWindowsBegin(h, 2, kConsoleAddr, 9296);
  ASSERT_NE(tcp, 0u);
  ASSERT_GT(udp, tcp);
  EXPECT_EQ(Echo(tcp, "over the byte stream"), "over the byte stream");
  EXPECT_EQ(Echo(udp, "one datagram"), "one datagram");
  EXPECT_EQ(VantroWindowsFailure(tcp), 0);
  EXPECT_EQ(VantroWindowsDropped(udp), 0u);
  EXPECT_EQ(VantroWindowsTakePeakWaitUs(tcp), 0u);
  // A datagram larger than the buffer: -3, and the part that fits was copied.
  ASSERT_EQ(VantroWindowsWrite(udp, "0123456789", 10), 10);
  ASSERT_EQ(WaitFor(udp, 0), 1);
  char small[4] = {0};
  EXPECT_EQ(VantroWindowsRead(udp, small, 4, 1), -3);
  EXPECT_EQ(std::string(small, 4), "0123");
  EXPECT_EQ(VantroWindowsRead(udp, small, 4, 0), -3);
  EXPECT_EQ(VantroWindowsRead(udp, small, 4, 0), -2);
  VantroWindowsClose(tcp);
  VantroWindowsClose(udp);
  EXPECT_EQ(VantroWindowsFailure(tcp), 7);
  EXPECT_EQ(transport::cmd::guardCount(), 0u);
}

TEST_F(Exports, BeginRefusesBadArgumentsAndHandlesOfNoLivingTunnel) {
  EXPECT_EQ(VantroWindowsBegin(1, 1, kConsoleAddr, 9295), 0u);  // no tunnel yet
  unsigned long long h = Connect(DocFor(client));
  EXPECT_EQ(VantroWindowsBegin(h, 1, nullptr, 9295), 0u);
  EXPECT_EQ(VantroWindowsBegin(h, 0, kConsoleAddr, 9295), 0u);
  EXPECT_EQ(VantroWindowsBegin(h, 3, kConsoleAddr, 9295), 0u);
  EXPECT_EQ(VantroWindowsBegin(0, 1, kConsoleAddr, 9295), 0u);
  EXPECT_EQ(VantroWindowsBegin(h + 1, 1, kConsoleAddr, 9295), 0u);
  Doc b = DocFor(client);
  b.Set("sessionId", "\"" + std::string(kSessionB) + "\"");
  unsigned long long h2 = Connect(b);
  ASSERT_GT(h2, h);
  EXPECT_EQ(VantroWindowsBegin(h, 1, kConsoleAddr, 9295), 0u);  // an earlier tunnel's handle
  EXPECT_NE(VantroWindowsBegin(h2, 1, kConsoleAddr, 9295), 0u);
}

TEST_F(Exports, AFlowToAPortTheTunnelRefusesFailsWithDial) {
  unsigned long long h = Connect(DocFor(client));
  unsigned long long id = VantroWindowsBegin(h, 1, kConsoleAddr, 9296);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(WaitFor(id, 1), -1);
  EXPECT_EQ(VantroWindowsFailure(id), 2);
  char buf[8];
  EXPECT_EQ(VantroWindowsRead(id, buf, sizeof buf, 0), -1);
  EXPECT_EQ(VantroWindowsFailure(id), 2);  // still registered until closed
  unsigned long long named = VantroWindowsBegin(h, 1, "console.local", 9295);
  ASSERT_NE(named, 0u);
  EXPECT_EQ(WaitFor(named, 1), -1);
  EXPECT_EQ(VantroWindowsFailure(named), 2);
  VantroWindowsClose(id);
  VantroWindowsClose(named);
  EXPECT_EQ(VantroWindowsFailure(id), 7);
}

TEST_F(Exports, ArgumentsOutOfRangeAreRefusedWithoutHarm) {
  unsigned long long h = Connect(DocFor(client));
  unsigned long long id = VantroWindowsBegin(h, 1, kConsoleAddr, 9295);
  ASSERT_EQ(WaitFor(id, 1), 1);
  EXPECT_EQ(VantroWindowsWait(id, 0, 21), -1);
  EXPECT_EQ(VantroWindowsWait(id, 0, -1), -1);
  EXPECT_EQ(VantroWindowsWait(id, 0, 0), 0);  // polls: nothing has come
  char buf[8];
  EXPECT_EQ(VantroWindowsRead(id, buf, sizeof buf, 0), -2);
  EXPECT_EQ(VantroWindowsRead(id, nullptr, 8, 0), -1);
  EXPECT_EQ(VantroWindowsRead(id, buf, -1, 0), -1);
  EXPECT_EQ(VantroWindowsRead(id, buf, 16777217, 0), -1);
  EXPECT_EQ(VantroWindowsWrite(id, nullptr, 8), -1);
  EXPECT_EQ(VantroWindowsWrite(id, buf, -1), -1);
  EXPECT_EQ(VantroWindowsFailure(id), 0);  // refused arguments leave the flow as it was
  EXPECT_EQ(VantroWindowsWait(id, 1, 0), 1);
  const unsigned long long unknown = id + 1000;
  EXPECT_EQ(VantroWindowsWait(unknown, 0, 0), -1);
  EXPECT_EQ(VantroWindowsRead(unknown, buf, sizeof buf, 0), -1);
  EXPECT_EQ(VantroWindowsWrite(unknown, buf, 1), -1);
  EXPECT_EQ(VantroWindowsFailure(unknown), 7);
  EXPECT_EQ(VantroWindowsDropped(unknown), 0u);
  EXPECT_EQ(VantroWindowsTakePeakWaitUs(unknown), 0u);
  VantroWindowsClose(unknown);
}

TEST_F(Exports, AFlowDiesWithItsTunnelAndNeverMovesToALaterOne) {
  platform::clock_set_manual(true);
  unsigned long long h = Connect(DocFor(client, 600));
  unsigned long long id = VantroWindowsBegin(h, 1, kConsoleAddr, 9295);
  ASSERT_EQ(Echo(id, "before"), "before");
  ASSERT_EQ(VantroWindowsWrite(id, "queued", 6), 6);
  ASSERT_EQ(WaitFor(id, 0), 1);
  platform::clock_advance_us(601 * kSecond);
  EXPECT_EQ(VantroLinuxActiveHandle(), 0u);
  // The first data call forgets the flow; what was queued is not handed out.
  char buf[16];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(VantroWindowsRead(id, buf, sizeof buf, 0), -1);
  EXPECT_EQ(std::string(buf, 6), "xxxxxx");
  EXPECT_EQ(VantroWindowsFailure(id), 7);
  VantroWindowsClose(id);
  VantroWindowsClose(id);
  // A new tunnel does not bring the old flow back.
  unsigned long long h2 = Connect(DocFor(client));
  EXPECT_GT(h2, h);
  EXPECT_EQ(VantroWindowsWait(id, 1, 0), -1);
  EXPECT_EQ(VantroWindowsFailure(id), 7);
}

// A thread remembers the flow it last used; a close made on another thread, or a flow opened
// meanwhile, must still be seen at its next call.
TEST_F(Exports, AThreadThatUsedAFlowSeesItClosedByAnother) {
  unsigned long long h = Connect(DocFor(client));
  unsigned long long a = VantroWindowsBegin(h, 1, kConsoleAddr, 9295);
  ASSERT_EQ(Echo(a, "known here"), "known here");
  unsigned long long b = 0;
  std::thread([&] { b = VantroWindowsBegin(h, 2, kConsoleAddr, 9296); }).join();
  ASSERT_EQ(Echo(b, "another"), "another");
  ASSERT_EQ(Echo(a, "and back"), "and back");
  std::thread([&] { VantroWindowsClose(a); }).join();
  char buf[8];
  EXPECT_EQ(VantroWindowsRead(a, buf, sizeof buf, 0), -1);
  EXPECT_EQ(VantroWindowsWait(a, 1, 0), -1);
  EXPECT_EQ(VantroWindowsWrite(a, "x", 1), -1);
  EXPECT_EQ(VantroWindowsFailure(a), 7);
  EXPECT_EQ(Echo(b, "still here"), "still here");
}

TEST_F(Exports, SixteenFlowsPerTunnelAndThirtyTwoRegistered) {
  unsigned long long h = Connect(DocFor(client));
  std::vector<unsigned long long> ids;
  for (int i = 0; i < 16; ++i) {
    ids.push_back(VantroWindowsBegin(h, 1, kConsoleAddr, 9295));
    ASSERT_EQ(WaitFor(ids.back(), 1), 1) << i;
  }
  // The 17th is registered but the transport refuses its dial.
  ids.push_back(VantroWindowsBegin(h, 2, kConsoleAddr, 9296));
  ASSERT_NE(ids.back(), 0u);
  EXPECT_EQ(WaitFor(ids.back(), 1), -1);
  EXPECT_EQ(VantroWindowsFailure(ids.back()), 2);
  // Failed flows count until they are closed.
  while (ids.size() < 32) {
    ids.push_back(VantroWindowsBegin(h, 2, kConsoleAddr, 9296));
    ASSERT_NE(ids.back(), 0u);
  }
  EXPECT_EQ(VantroWindowsBegin(h, 2, kConsoleAddr, 9296), 0u);
  // Every refused dial has run before a slot is freed, or a late one would take it.
  for (size_t i = 16; i < ids.size(); ++i) {
    EXPECT_EQ(WaitFor(ids[i], 1), -1) << i;
    EXPECT_EQ(VantroWindowsFailure(ids[i]), 2) << i;
  }
  VantroWindowsClose(ids[0]);
  unsigned long long again = VantroWindowsBegin(h, 1, kConsoleAddr, 9295);
  EXPECT_GT(again, ids.back());
  EXPECT_EQ(WaitFor(again, 1), 1);
  for (unsigned long long id : ids) VantroWindowsClose(id);
  VantroWindowsClose(again);
}

TEST_F(Exports, ShutdownEndsTheTunnelAndEveryFlowButKeepsCounting) {
  unsigned long long h = Connect(DocFor(client));
  unsigned long long id = VantroWindowsBegin(h, 1, kConsoleAddr, 9295);
  ASSERT_EQ(WaitFor(id, 1), 1);
  VantroLinuxShutdown();
  EXPECT_EQ(VantroLinuxActiveHandle(), 0u);
  EXPECT_EQ(VantroWindowsFailure(id), 7);
  EXPECT_EQ(transport::cmd::guardCount(), 0u);
  // Usable again: the same key from its file, a larger handle, larger flow identifiers.
  EXPECT_EQ(PublicKeyOf(Ask("{\"command\":\"prepare-key\"}")), client);
  unsigned long long h2 = Connect(DocFor(client));
  EXPECT_GT(h2, h);
  unsigned long long id2 = VantroWindowsBegin(h2, 1, kConsoleAddr, 9295);
  EXPECT_GT(id2, id);
  EXPECT_EQ(Echo(id2, "again"), "again");
}

// A flow still dialling holds the tunnel; Shutdown returns only once the flow's worker let go
// of it, so nothing of the tunnel (here its device) outlives the call.
TEST_F(Exports, ShutdownWaitsForADiallingFlowToLetGoOfTheTunnel) {
  unsigned long long h = Connect(DocFor(client));
  tunnel_test::Pump *outbound = nullptr;
  {
    std::lock_guard<std::mutex> lk(side.mu);
    outbound = side.outbound;
  }
  ASSERT_NE(outbound, nullptr);
  outbound->drop = true;  // the dial's SYN never reaches the console
  unsigned long long id = VantroWindowsBegin(h, 1, kConsoleAddr, 9295);
  ASSERT_NE(id, 0u);
  for (int i = 0; i < 200 && outbound->dropped.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(outbound->dropped.load(), 0);
  VantroLinuxShutdown();
  std::lock_guard<std::mutex> lk(side.mu);
  EXPECT_EQ(side.devices_alive, 0);
}

}  // namespace
