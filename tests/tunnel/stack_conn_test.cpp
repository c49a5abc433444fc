// Connections dialled through the memory stack, against echo servers on a second stack
// wired back to back with ours.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "platform/clock.h"
#include "recording_sink.h"
#include "stack_peer.h"
#include "stack_udp.h"

using transport::StackConn;
using transport::Status;
using tunnel_test::ip4;
using tunnel_test::RecordingSink;
using tunnel_test::StackPair;

namespace {

uint64_t in_ms(uint64_t ms) { return platform::clock_now_us() + ms * 1000; }

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = static_cast<uint8_t>(rng());
  return v;
}

std::unique_ptr<StackConn> dial(StackPair &p, const char *net, uint16_t port, Status *st = nullptr,
                           transport::Context *ctx = nullptr, uint64_t deadline = 0) {
  std::unique_ptr<StackConn> c;
  Status s = p.a->Dial(ctx, deadline ? deadline : in_ms(2000), net, ip4(StackPair::kConsole), port, &c);
  if (st) *st = s;
  return c;
}

struct Echoed {
  std::vector<uint8_t> got;
  Status last;  // of the last read
};

// Writes `sent` on a thread while reading the echo in pieces of read_size, until all of it is
// back or a read fails; then closes the connection, which ends a writer that is still stuck.
Echoed echo_through(StackConn *c, const std::vector<uint8_t> &sent, size_t read_size) {
  Echoed e;
  EXPECT_TRUE(c->SetWriteDeadline(in_ms(10000)).ok());
  EXPECT_TRUE(c->SetReadDeadline(in_ms(10000)).ok());
  std::thread writer([&] {
    size_t n = 0;
    EXPECT_TRUE(c->Write(sent.data(), sent.size(), &n).ok());
    EXPECT_EQ(n, sent.size());
  });
  std::vector<uint8_t> buf(read_size);
  while (e.got.size() < sent.size()) {
    size_t n = 0;
    e.last = c->Read(buf.data(), buf.size(), &n);
    if (!e.last.ok()) break;
    e.got.insert(e.got.end(), buf.begin(), buf.begin() + n);
  }
  c->Close();
  writer.join();
  return e;
}

}  // namespace

TEST(StackTcp, EchoesOneMebibyteUnchanged) {
  StackPair p;
  tunnel_test::TcpEcho echo(p.b.get(), 9295);
  Status dial_status;
  std::unique_ptr<StackConn> c = dial(p, "tcp", 9295, &dial_status);
  ASSERT_TRUE(c) << dial_status.error;
  EXPECT_FALSE(c->IsDatagram());
  const std::vector<uint8_t> sent = random_bytes(1 << 20, 1);
  Echoed e = echo_through(c.get(), sent, 65535);
  EXPECT_TRUE(e.last.ok()) << e.last.error << " after " << e.got.size() << " bytes";
  EXPECT_TRUE(e.got == sent);
}

// Four windows' worth through the echo, read in pieces of every kind against the step in which
// read bytes go back to the window (the stack's update threshold, 5840 bytes here), over a wire
// that delivers plainly and over one that holds the wakes of each packet to its end. A window
// given back too late or a wake left held stalls the transfer until the read deadline.
TEST(StackTcp, ReadsOfAnySizeKeepTheWindowOpenAndWakesHeldPerPacketArrive) {
  struct Case {
    size_t read_size;
    bool hold_wakes;
  };
  const Case cases[] = {{1, false}, {700, false}, {5839, false}, {5840, true}, {65535, true}, {700, true}};
  const std::vector<uint8_t> sent = random_bytes(4 * 65535, 2);
  for (const Case &k : cases) {
    SCOPED_TRACE("read size " + std::to_string(k.read_size) + (k.hold_wakes ? ", wakes held" : ""));
    StackPair p(1420, StackPair::kOurs, StackPair::kConsole, k.hold_wakes);
    tunnel_test::TcpEcho echo(p.b.get(), 9295);
    Status dial_status;
    std::unique_ptr<StackConn> c = dial(p, "tcp", 9295, &dial_status);
    ASSERT_TRUE(c) << dial_status.error;
    Echoed e = echo_through(c.get(), sent, k.read_size);
    EXPECT_TRUE(e.last.ok()) << e.last.error << " after " << e.got.size() << " bytes";
    EXPECT_TRUE(e.got == sent);
  }
}

TEST(StackTcp, PeerCloseIsEndOfStreamAfterTheData) {
  StackPair p;
  tunnel_test::TcpEcho bye(p.b.get(), 9295, "bye");
  Status dial_status;
  std::unique_ptr<StackConn> c = dial(p, "tcp", 9295, &dial_status);
  ASSERT_TRUE(c) << dial_status.error;
  c->SetReadDeadline(in_ms(2000));
  uint8_t buf[8];
  size_t n = 0;
  ASSERT_TRUE(c->Read(buf, sizeof buf, &n).ok());
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), n), "bye");
  EXPECT_EQ(c->Read(buf, sizeof buf, &n).code, transport::kErrEOF.code);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(c->Read(buf, sizeof buf, &n).code, transport::kErrEOF.code);
  c->Close();
  EXPECT_EQ(c->Read(buf, sizeof buf, &n).code, transport::kErrNetClosed.code);
}

TEST(StackTcp, DialFailures) {
  StackPair p;
  tunnel_test::TcpEcho echo(p.b.get(), 9295);
  Status st;
  // No listener: the peer's stack resets the connection.
  EXPECT_FALSE(dial(p, "tcp", 9300, &st));
  EXPECT_EQ(st.error, "connection refused");
  // A peer that never answers: the deadline ends the dial.
  p.out->drop = true;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(dial(p, "tcp", 9295, &st, nullptr, in_ms(200)));
  EXPECT_EQ(st.code, transport::kErrTimeout.code);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(190));
  // Cancelling the context ends it long before its deadline.
  transport::Context ctx;
  auto f = std::async(std::launch::async, [&] {
    Status s;
    dial(p, "tcp", 9295, &s, &ctx, in_ms(10000));
    return s;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ctx.Cancel();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(f.get().error, "operation was canceled");
}

TEST(StackTcp, DeadlinesAndCloseEndBlockedCalls) {
  StackPair p;
  tunnel_test::TcpEcho echo(p.b.get(), 9295);
  Status dial_status;
  std::unique_ptr<StackConn> c = dial(p, "tcp", 9295, &dial_status);
  ASSERT_TRUE(c) << dial_status.error;
  uint8_t buf[16];
  size_t n = 0;
  c->SetReadDeadline(in_ms(50));
  EXPECT_EQ(c->Read(buf, sizeof buf, &n).code, transport::kErrTimeout.code);
  // A write that cannot get out (the wire drops everything) stops at its deadline.
  p.out->drop = true;
  std::vector<uint8_t> big(1 << 20, 1);
  c->SetWriteDeadline(in_ms(100));
  Status st = c->Write(big.data(), big.size(), &n);
  EXPECT_EQ(st.code, transport::kErrTimeout.code);
  EXPECT_LT(n, big.size());
  // Close from another thread ends a pending read.
  c->SetReadDeadline(0);
  auto f = std::async(std::launch::async, [&] {
    size_t m = 0;
    return c->Read(buf, sizeof buf, &m);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  c->Close();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(f.get().code, transport::kErrNetClosed.code);
  EXPECT_EQ(c->Write(buf, 1, &n).code, transport::kErrNetClosed.code);
}

// Deadlines follow the process clock, so the test clock moves them.
TEST(StackTcp, ReadDeadlineFollowsTheTestClock) {
  StackPair p;
  tunnel_test::TcpEcho echo(p.b.get(), 9295);
  Status dial_status;
  std::unique_ptr<StackConn> c = dial(p, "tcp", 9295, &dial_status);
  ASSERT_TRUE(c) << dial_status.error;
  platform::clock_set_manual(true);
  c->SetReadDeadline(in_ms(60000));
  auto f = std::async(std::launch::async, [&] {
    uint8_t buf[4];
    size_t n = 0;
    return c->Read(buf, sizeof buf, &n);
  });
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  platform::clock_advance_us(60000 * 1000ull);
  ASSERT_EQ(f.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  platform::clock_set_manual(false);
  EXPECT_EQ(f.get().code, transport::kErrTimeout.code);
}

TEST(StackUdp, EchoesDatagramsWholeIncludingOnesLargerThanTheMtu) {
  StackPair p(1280);
  tunnel_test::UdpEcho echo(p.b.get(), 9296);
  std::unique_ptr<StackConn> c = dial(p, "udp", 9296);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->IsDatagram());
  c->SetReadDeadline(in_ms(5000));
  std::vector<uint8_t> buf(65535);
  for (size_t len : {size_t{0}, size_t{1}, size_t{1252}, size_t{1400}, size_t{8000}}) {
    std::vector<uint8_t> d = random_bytes(len, static_cast<uint32_t>(len));
    size_t n = 0;
    ASSERT_TRUE(c->Write(d.data(), d.size(), &n).ok()) << len;
    EXPECT_EQ(n, len);
    Status st = c->Read(buf.data(), buf.size(), &n);
    ASSERT_TRUE(st.ok()) << len << ": " << st.error;
    EXPECT_EQ(n, len);
    EXPECT_TRUE(std::equal(d.begin(), d.end(), buf.begin())) << len;
  }
  for (int i = 0; i < 100; ++i) {
    uint8_t d[2] = {static_cast<uint8_t>(i), 0x5A};
    size_t n = 0;
    ASSERT_TRUE(c->Write(d, sizeof d, &n).ok());
  }
  for (int i = 0; i < 100; ++i) {
    size_t n = 0;
    ASSERT_TRUE(c->Read(buf.data(), buf.size(), &n).ok()) << i;
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(buf[0], i);
  }
}

// A datagram no IPv4 packet can carry fails its write instead of vanishing.
TEST(StackUdp, OversizedDatagramFailsTheWrite) {
  StackPair p;
  tunnel_test::UdpEcho echo(p.b.get(), 9296);
  std::unique_ptr<StackConn> c = dial(p, "udp", 9296);
  ASSERT_TRUE(c);
  std::vector<uint8_t> d(transport::kStackUdpMaxPayload + 1, 7);
  size_t n = 99;
  EXPECT_EQ(c->Write(d.data(), d.size(), &n).code, transport::kErrDatagramTooLarge.code);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(echo.received.load(), 0);
  // The connection stays usable.
  ASSERT_TRUE(c->Write(d.data(), 10, &n).ok());
}

TEST(StackUdp, ReadTimesOutAndFailsAfterClose) {
  StackPair p;
  std::unique_ptr<StackConn> c = dial(p, "udp", 9297);
  ASSERT_TRUE(c);
  uint8_t buf[16];
  size_t n = 0;
  c->SetReadDeadline(in_ms(30));
  EXPECT_EQ(c->Read(buf, sizeof buf, &n).code, transport::kErrTimeout.code);
  c->SetReadDeadline(0);
  auto f = std::async(std::launch::async, [&] {
    size_t m = 0;
    return c->Read(buf, sizeof buf, &m);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  c->Close();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(f.get().code, transport::kErrNetClosed.code);
  EXPECT_EQ(c->Write(buf, 1, &n).code, transport::kErrNetClosed.code);
}

// Once given a sink, an endpoint hands it every datagram whole and in order (one larger than
// the MTU arrives in pieces and is put together first), and Read waits only for Close.
TEST(StackUdp, HandsDatagramsToASinkInOrder) {
  StackPair p(1280);
  tunnel_test::UdpEcho echo(p.b.get(), 9296);
  std::unique_ptr<StackConn> c = dial(p, "udp", 9296);
  ASSERT_TRUE(c);
  const std::vector<std::vector<uint8_t>> sent = {random_bytes(40, 1), random_bytes(0, 2), random_bytes(8000, 3),
                                                  random_bytes(1252, 4)};
  size_t n = 0;
  ASSERT_TRUE(c->Write(sent[0].data(), sent[0].size(), &n).ok());
  RecordingSink sink;
  ASSERT_TRUE(c->DeliverTo(&sink));
  for (size_t i = 1; i < sent.size(); ++i) ASSERT_TRUE(c->Write(sent[i].data(), sent[i].size(), &n).ok());
  ASSERT_TRUE(sink.WaitFor(sent.size()));
  {
    std::lock_guard<std::mutex> lk(sink.mu);
    EXPECT_EQ(sink.got, sent);
  }
  auto f = std::async(std::launch::async, [&] {
    uint8_t buf[16];
    size_t m = 0;
    return c->Read(buf, sizeof buf, &m);
  });
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  c->Close();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(f.get().code, transport::kErrNetClosed.code);
  EXPECT_FALSE(c->DeliverTo(&sink));
}
