// Flows running over connections of the memory stack, against echo peers on a second stack:
// what the flow's worker, writers and closers see through the adapter.
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "flow_conn.h"
#include "internal/flowio/flow.h"
#include "platform/clock.h"
#include "stack_peer.h"
#include "stack_udp.h"

using transport::FlowConn;
using transport::StackConn;
using transport::flowio::DialResult;
using transport::flowio::Flow;
using transport::flowio::FlowError;
using tunnel_test::ip4;
using tunnel_test::StackPair;

namespace {

constexpr uint64_t kMs = 1000000;  // nanoseconds

std::shared_ptr<Flow> begin(StackPair &p, const char *net, uint16_t port, std::atomic<int> *closed_hooks = nullptr) {
  auto flow = Flow::Begin(std::string(net) == "udp", [&p, net, port, closed_hooks] {
    std::unique_ptr<StackConn> c;
    transport::Status st =
        p.a->Dial(nullptr, platform::clock_now_us() + 2000000, net, ip4(StackPair::kConsole), port, &c);
    if (!st.ok()) return DialResult{nullptr, st};
    std::function<void()> hook;
    if (closed_hooks) hook = [closed_hooks] { closed_hooks->fetch_add(1); };
    return DialResult{std::make_unique<FlowConn>(std::shared_ptr<StackConn>(std::move(c)), hook), {}};
  });
  for (int i = 0; i < 150 && flow->Wait(true, 20 * kMs) == 0; ++i) {
  }
  return flow;
}

// Reads whatever arrives until `want` bytes are in, polling in 20 ms slices (bounded).
std::vector<uint8_t> read_bytes(Flow &flow, size_t want) {
  std::vector<uint8_t> got, buf(65535);
  for (int i = 0; i < 2000 && got.size() < want; ++i) {
    if (flow.Wait(false, 20 * kMs) != 1) continue;
    auto r = flow.Read(buf.data(), buf.size(), false);
    if (r.err != FlowError::None) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.count));
  }
  return got;
}

}  // namespace

TEST(StackFlow, ByteStreamEchoesAndEndsWithTheHookRunOnce) {
  StackPair p;
  tunnel_test::TcpEcho echo(p.b.get(), 9295);
  std::atomic<int> hooks{0};
  auto flow = begin(p, "tcp", 9295, &hooks);
  ASSERT_EQ(flow->Wait(true, 0), 1) << flow->FailureCode();
  std::mt19937 rng(5);
  std::vector<uint8_t> sent(300000);
  for (auto &b : sent) b = static_cast<uint8_t>(rng());
  // In pieces, reading in between, so the flow's queue never nears its limits.
  std::vector<uint8_t> got;
  for (size_t off = 0; off < sent.size(); off += 60000) {
    size_t n = std::min<size_t>(60000, sent.size() - off);
    auto w = flow->Write(sent.data() + off, n);
    ASSERT_EQ(w.err, FlowError::None) << w.status.error;
    ASSERT_EQ(w.count, n);
    std::vector<uint8_t> part = read_bytes(*flow, n);
    got.insert(got.end(), part.begin(), part.end());
  }
  EXPECT_TRUE(got == sent);
  flow->Close();
  flow->Close();
  EXPECT_EQ(hooks.load(), 1);
  EXPECT_EQ(flow->FailureCode(), transport::flowio::FailureClosed);
}

TEST(StackFlow, PeerCloseIsEndOfStreamOfTheFlow) {
  StackPair p;
  tunnel_test::TcpEcho bye(p.b.get(), 9295, "bye");
  auto flow = begin(p, "tcp", 9295);
  EXPECT_EQ(read_bytes(*flow, 3), std::vector<uint8_t>({'b', 'y', 'e'}));
  for (int i = 0; i < 100 && flow->Read(nullptr, 0, true).err == FlowError::WouldBlock; ++i) flow->Wait(false, 20 * kMs);
  uint8_t b;
  EXPECT_EQ(flow->Read(&b, 1, false).err, FlowError::EndOfStream);
  EXPECT_EQ(flow->FailureCode(), transport::flowio::FailureNone);
  flow->Close();
}

TEST(StackFlow, RefusedDialFailsTheFlowWithTheDialReason) {
  StackPair p;
  auto flow = begin(p, "tcp", 9295);  // nobody listens
  for (int i = 0; i < 100 && flow->Wait(false, 20 * kMs) != -1; ++i) {
  }
  EXPECT_EQ(flow->FailureCode(), transport::flowio::FailureDial);
}

TEST(StackFlow, DatagramFlowEchoesAndAnOversizedDatagramFailsItsWriteLoudly) {
  StackPair p;
  tunnel_test::UdpEcho echo(p.b.get(), 9296);
  auto flow = begin(p, "udp", 9296);
  ASSERT_EQ(flow->Wait(true, 0), 1);
  for (int i = 0; i < 100; ++i) {
    uint8_t d[3] = {static_cast<uint8_t>(i), 1, 2};
    ASSERT_EQ(flow->Write(d, sizeof d).err, FlowError::None);
    ASSERT_EQ(flow->Wait(false, 500 * kMs), 1) << i;
    uint8_t r[8];
    auto got = flow->Read(r, sizeof r, false);
    ASSERT_EQ(got.count, 3u);
    EXPECT_EQ(r[0], i);
  }
  // An empty datagram is one of its own.
  ASSERT_EQ(flow->Write(nullptr, 0).err, FlowError::None);
  ASSERT_EQ(flow->Wait(false, 500 * kMs), 1);
  uint8_t r[8];
  auto empty = flow->Read(r, sizeof r, false);
  EXPECT_EQ(empty.err, FlowError::None);
  EXPECT_EQ(empty.count, 0u);
  // Within the flow's own limit but beyond what one IPv4 packet carries: the write fails
  // with the stack's reason instead of vanishing on the way.
  std::vector<uint8_t> big(transport::kStackUdpMaxPayload + 1, 9);
  auto w = flow->Write(big.data(), big.size());
  EXPECT_EQ(w.err, FlowError::Failed);
  EXPECT_EQ(w.status.code, transport::kErrDatagramTooLarge.code);
  EXPECT_EQ(echo.received.load(), 101);
}
