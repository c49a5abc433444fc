// Flow I/O over a scripted connection: queue limits, reads and peeks, waits, failure codes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "fake_conn.h"
#include "internal/flowio/flow.h"
#include "internal/flowio/wake_batch.h"
#include "platform/clock.h"

using namespace transport::flowio;
using vtest::FakeConn;

namespace {

constexpr uint64_t kMs = 1000000;  // nanoseconds

struct Connected {
  FakeConn *conn = nullptr;  // owned by the flow
  std::shared_ptr<Flow> flow;
};

// deliver: the connection hands its datagrams to the flow itself instead of being read.
Connected Connect(bool datagram, bool deliver = false) {
  Connected c;
  c.conn = new FakeConn(deliver);
  FakeConn *raw = c.conn;
  c.flow = Flow::Begin(datagram, [raw] { return DialResult{std::unique_ptr<Conn>(raw), {}}; });
  for (int i = 0; i < 250 && c.flow->Wait(true, 20 * kMs) != 1; ++i) {
  }
  EXPECT_EQ(c.flow->Wait(true, 0), 1);
  EXPECT_TRUE(c.conn->WaitIdle());
  return c;
}

// A dial that waits until released, so that the test can act while the flow is dialling.
struct HeldDial {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> fail{false};
  DialFunc Func() {
    return [this] {
      released.wait();
      if (fail) return DialResult{nullptr, transport::Status::Err("connection refused")};
      return DialResult{std::make_unique<FakeConn>(), {}};
    };
  }
};

// Waits up to 5 s for the flow to close. A flow with data queued answers "ready" at once, so
// the loop is bounded by time, not by a count of waits.
int WaitClosed(Flow &flow) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until && flow.Wait(false, 20 * kMs) != -1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return flow.Wait(false, 0);
}

}  // namespace

// The datagram queue keeps its rules whether the worker reads the connection or the connection
// delivers on its own thread.
class FlowDatagram : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(ReadOrDelivered, FlowDatagram, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Delivered" : "Read"; });

TEST_P(FlowDatagram, QueueDropsOldestBeyond256) {
  Connected c = Connect(true, GetParam());
  EXPECT_EQ(c.conn->Delivering(), GetParam());
  for (int i = 0; i < 257; ++i) c.conn->PushBytes(10, static_cast<uint8_t>(i));
  ASSERT_TRUE(c.conn->WaitIdle());
  EXPECT_EQ(c.flow->DroppedPackets(), 1u);
  EXPECT_EQ(c.flow->FailureCode(), FailureNone);
  uint8_t buf[16];
  for (int i = 1; i <= 256; ++i) {
    FlowResult r = c.flow->Read(buf, sizeof buf, false);
    ASSERT_EQ(r.err, FlowError::None);
    ASSERT_EQ(r.count, 10u);
    EXPECT_EQ(buf[0], static_cast<uint8_t>(i));
  }
  EXPECT_EQ(c.flow->Read(buf, sizeof buf, false).err, FlowError::WouldBlock);
  // Later datagrams of other sizes come out whole and as they were, in the buffers of the
  // ones read before.
  for (size_t n : {size_t{3}, size_t{0}, size_t{14}}) c.conn->PushBytes(n, static_cast<uint8_t>(0xc0 + n));
  ASSERT_TRUE(c.conn->WaitIdle());
  for (size_t n : {size_t{3}, size_t{0}, size_t{14}}) {
    FlowResult r = c.flow->Read(buf, sizeof buf, false);
    ASSERT_EQ(r.err, FlowError::None);
    ASSERT_EQ(r.count, n);
    if (n) {
      EXPECT_EQ(buf[n - 1], static_cast<uint8_t>(0xc0 + n));
    }
  }
  c.flow->Close();
}

TEST_P(FlowDatagram, QueueDropsToStayUnderByteLimit) {
  Connected c = Connect(true, GetParam());
  for (int i = 0; i < 17; ++i) c.conn->PushBytes(65535, static_cast<uint8_t>(i));  // 17 x 65535 > 1 MiB
  ASSERT_TRUE(c.conn->WaitIdle());
  EXPECT_EQ(c.flow->DroppedPackets(), 1u);
  std::vector<uint8_t> buf(65535);
  FlowResult r = c.flow->Read(buf.data(), buf.size(), false);
  EXPECT_EQ(r.count, 65535u);
  EXPECT_EQ(buf[0], 1);
  c.flow->Close();
}

TEST_P(FlowDatagram, ConnectionErrorEndsTheFlowAndCloseWipesTheQueue) {
  Connected c = Connect(true, GetParam());
  c.conn->PushBytes(20);
  ASSERT_TRUE(c.conn->WaitIdle());
  c.conn->Push({{}, false, "connection refused"});
  EXPECT_EQ(WaitClosed(*c.flow), -1);
  EXPECT_EQ(c.flow->FailureCode(), FailureRead);
  uint8_t b[32];
  EXPECT_EQ(c.flow->Read(b, sizeof b, false).err, FlowError::Closed);
  // Nothing reaches a closed flow.
  c.conn->PushBytes(5);
  EXPECT_EQ(c.flow->Read(b, sizeof b, false).err, FlowError::Closed);
  c.flow->Close();
}

// The reader takes what is queued in one go and hands it out later; the bound, the drop rule,
// the peak wait and the close still see one queue, the taken part first.
TEST_P(FlowDatagram, WhatTheReaderHasTakenCountsForTheBoundAndIsDroppedFirst) {
  platform::clock_set_manual(true);
  Connected c = Connect(true, GetParam());
  uint8_t buf[16];
  auto read_next = [&] {
    FlowResult r = c.flow->Read(buf, sizeof buf, false);
    return r.err == FlowError::None && r.count == 2 ? buf[0] + 256 * buf[1] : -1;
  };
  auto push = [&](int i) {
    c.conn->Push({{static_cast<uint8_t>(i & 0xff), static_cast<uint8_t>(i >> 8)}, false, {}});
  };
  for (int i = 0; i < 10; ++i) push(i);
  ASSERT_TRUE(c.conn->WaitIdle());
  EXPECT_EQ(read_next(), 0);  // 1..9 are now the reader's
  platform::clock_advance_us(3000);
  for (int i = 10; i < 259; ++i) push(i);  // 9 + 249 = 258: the two oldest go, both taken ones
  ASSERT_TRUE(c.conn->WaitIdle());
  EXPECT_EQ(c.flow->DroppedPackets(), 2u);
  EXPECT_EQ(c.flow->TakePeakWait(), 3000u * 1000u);  // the taken datagram 3 is the oldest now
  FlowResult peeked = c.flow->Read(buf, sizeof buf, true);
  EXPECT_EQ(peeked.count, 2u);
  EXPECT_EQ(buf[0], 3);
  for (int want = 3; want < 200; ++want) ASSERT_EQ(read_next(), want);
  // Bytes: the reader holds 200..258 (59 small ones); 17 datagrams of 65535 bytes (16 fit in
  // 1 MiB) drop the taken part whole and then the first of their own.
  for (int i = 0; i < 17; ++i) c.conn->PushBytes(65535, static_cast<uint8_t>(i));
  ASSERT_TRUE(c.conn->WaitIdle());
  EXPECT_EQ(c.flow->DroppedPackets(), 2u + 59u + 1u);
  std::vector<uint8_t> big(65535);
  ASSERT_EQ(c.flow->Read(big.data(), big.size(), false).count, 65535u);
  EXPECT_EQ(big[0], 1);
  // A close wipes both parts.
  c.flow->Close();
  EXPECT_EQ(c.flow->Read(big.data(), big.size(), false).err, FlowError::Closed);
  EXPECT_EQ(c.flow->Wait(false, 0), -1);
  platform::clock_set_manual(false);
}

// A reader draining as fast as it can against a sender that fills the queue: every datagram is
// read once, in order, or counted as dropped.
TEST_P(FlowDatagram, AReaderRacingTheSenderLosesNothingUncounted) {
  Connected c = Connect(true, GetParam());
  constexpr int kSent = 20000;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    for (int i = 0; i < kSent; ++i) {
      uint8_t d[4] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i >> 16), 0};
      c.conn->Push({{d, d + 4}, false, {}});
    }
    c.conn->WaitIdle();
    sent = true;
  });
  int read = 0, last = -1;
  for (;;) {
    uint8_t b[8];
    // Whether everything was queued is asked before the read: a read that then finds nothing
    // has drained it all (asked after, the last datagrams could arrive in between and be left).
    const bool all_queued = sent;
    FlowResult r = c.flow->Read(b, sizeof b, false);
    if (r.err == FlowError::WouldBlock) {
      if (all_queued) break;
      c.flow->Wait(false, 20 * kMs);
      continue;
    }
    ASSERT_EQ(r.err, FlowError::None);
    ASSERT_EQ(r.count, 4u);
    int seq = b[0] | b[1] << 8 | b[2] << 16;
    ASSERT_GT(seq, last);
    last = seq;
    ++read;
  }
  sender.join();
  EXPECT_EQ(static_cast<uint64_t>(read) + c.flow->DroppedPackets(), static_cast<uint64_t>(kSent));
  EXPECT_EQ(last, kSent - 1);
  c.flow->Close();
}

TEST(FlowQueue, ByteStreamOverLimitsFails) {
  struct Case {
    const char *name;
    std::vector<size_t> chunks;  // queued without reading
    size_t next;                 // the receive that breaks the limit
    int failure;
  };
  const Case cases[] = {
      {"bytes", std::vector<size_t>(16, 65535), 16, FailureNone},
      {"bytes", [] { auto v = std::vector<size_t>(16, 65535); v.push_back(16); return v; }(), 1, FailureQueueBytes},
      {"packets", std::vector<size_t>(255, 1), 1, FailureNone},
      {"packets", std::vector<size_t>(256, 1), 1, FailureQueuePackets},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(std::string(tc.name) + " after " + std::to_string(tc.chunks.size()) + " chunks");
    Connected c = Connect(false);
    for (size_t n : tc.chunks) c.conn->PushBytes(n);
    c.conn->PushBytes(tc.next);
    ASSERT_TRUE(c.conn->WaitIdle());
    EXPECT_EQ(c.flow->FailureCode(), tc.failure);
    if (tc.failure != FailureNone) {
      EXPECT_EQ(c.flow->Wait(false, 0), -1);
      uint8_t b[4];
      EXPECT_EQ(c.flow->Read(b, sizeof b, false).err, FlowError::Closed);
      EXPECT_EQ(c.conn->CloseCalls(), 1);
    }
    c.flow->Close();
  }
}

TEST(FlowRead, EmptyReceives) {
  Connected d = Connect(true);
  d.conn->PushBytes(0);
  ASSERT_TRUE(d.conn->WaitIdle());
  EXPECT_EQ(d.flow->Wait(false, 0), 1);
  uint8_t b[4];
  FlowResult r = d.flow->Read(b, sizeof b, false);
  EXPECT_EQ(r.err, FlowError::None);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(d.flow->Read(b, sizeof b, false).err, FlowError::WouldBlock);
  d.flow->Close();

  Connected s = Connect(false);
  s.conn->PushBytes(0);
  ASSERT_TRUE(s.conn->WaitIdle());
  EXPECT_EQ(s.flow->Wait(false, 0), 0);
  EXPECT_EQ(s.flow->Read(b, sizeof b, false).err, FlowError::WouldBlock);
  s.flow->Close();
}

TEST(FlowRead, DatagramTooLargeForBuffer) {
  for (bool peek : {true, false}) {
    SCOPED_TRACE(peek ? "peek" : "read");
    Connected c = Connect(true);
    c.conn->PushBytes(1200, 7);
    ASSERT_TRUE(c.conn->WaitIdle());
    std::vector<uint8_t> buf(1000);
    FlowResult r = c.flow->Read(buf.data(), buf.size(), peek);
    EXPECT_EQ(r.count, 1000u);
    EXPECT_EQ(r.err, FlowError::MessageSize);
    EXPECT_EQ(r.status.code, kErrMessageSize.code);
    EXPECT_EQ(buf[999], 7);
    EXPECT_EQ(c.flow->Wait(false, 0), peek ? 1 : 0);
    EXPECT_EQ(c.flow->FailureCode(), FailureNone);
    c.flow->Close();
  }
}

TEST(FlowRead, ByteStreamPartialReadAndPeek) {
  Connected c = Connect(false);
  std::vector<uint8_t> chunk(100);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i);
  c.conn->Push({chunk, false, {}});
  c.conn->PushBytes(50, 0xee);
  ASSERT_TRUE(c.conn->WaitIdle());
  uint8_t buf[200];
  FlowResult r = c.flow->Read(buf, 10, true);
  EXPECT_EQ(r.count, 10u);
  r = c.flow->Read(buf, 10, false);
  ASSERT_EQ(r.count, 10u);
  EXPECT_EQ(buf[9], 9);
  // One read never spans two receives.
  r = c.flow->Read(buf, sizeof buf, false);
  ASSERT_EQ(r.count, 90u);
  EXPECT_EQ(buf[0], 10);
  EXPECT_EQ(buf[89], 99);
  r = c.flow->Read(buf, sizeof buf, false);
  EXPECT_EQ(r.count, 50u);
  c.flow->Close();
}

TEST(FlowRead, ByteStreamEndOfStreamKeepsWriting) {
  Connected c = Connect(false);
  c.conn->PushBytes(5);
  ASSERT_TRUE(c.conn->WaitIdle());
  c.conn->Push({{}, true, {}});
  uint8_t b[8];
  for (int i = 0; i < 500 && c.flow->Read(b, sizeof b, true).count != 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The end of stream shows only once the queued bytes are read.
  EXPECT_EQ(c.flow->Read(b, sizeof b, false).count, 5u);
  for (int i = 0; i < 500 && c.flow->Read(b, sizeof b, true).err != FlowError::EndOfStream; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(c.flow->Read(b, sizeof b, false).err, FlowError::EndOfStream);
  EXPECT_EQ(c.flow->Wait(false, 0), 1);
  const uint8_t msg[] = {1, 2, 3};
  FlowResult w = c.flow->Write(msg, sizeof msg);
  EXPECT_EQ(w.err, FlowError::None);
  EXPECT_EQ(w.count, 3u);
  EXPECT_EQ(c.conn->Written().size(), 3u);
  EXPECT_EQ(c.flow->FailureCode(), FailureNone);
  c.flow->Close();
}

TEST(FlowFailures, ConnectionEndsTheFlow) {
  struct Case {
    const char *name;
    bool datagram;
    FakeConn::Item item;
    int failure;
  };
  const Case cases[] = {
      {"stream read error", false, {{}, false, "connection reset"}, FailureRead},
      {"datagram read error", true, {{}, false, "connection refused"}, FailureRead},
      {"datagram end of stream", true, {{}, true, {}}, FailureRead},
      {"bytes that came with the error", false, {std::vector<uint8_t>(3, 1), false, "reset"}, FailureRead},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    Connected c = Connect(tc.datagram);
    c.conn->Push(tc.item);
    EXPECT_EQ(WaitClosed(*c.flow), -1);
    EXPECT_EQ(c.flow->FailureCode(), tc.failure);
    c.flow->Close();
    EXPECT_EQ(c.flow->FailureCode(), tc.failure);  // the first reason wins
  }
}

TEST(FlowWrite, Failures) {
  struct Case {
    const char *name;
    bool datagram;
    FakeConn::WriteMode mode;
  };
  const Case cases[] = {
      {"stream error", false, FakeConn::WriteMode::Fail},
      {"datagram error", true, FakeConn::WriteMode::Fail},
      {"short datagram", true, FakeConn::WriteMode::Short},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    Connected c = Connect(tc.datagram);
    c.conn->SetWriteMode(tc.mode);
    uint8_t msg[64] = {};
    FlowResult r = c.flow->Write(msg, sizeof msg);
    EXPECT_EQ(r.err, FlowError::Failed);
    EXPECT_FALSE(r.status.ok());
    EXPECT_EQ(c.flow->FailureCode(), FailureWrite);
    EXPECT_EQ(c.flow->Write(msg, sizeof msg).err, FlowError::Closed);
  }
}

TEST(FlowWrite, DeadlineIsTwoSecondsFromTheWrite) {
  platform::clock_set_manual(true);
  Connected c = Connect(false);
  c.conn->SetWriteMode(FakeConn::WriteMode::UntilDeadline);
  uint64_t start = platform::clock_now_us();
  auto writer = std::async(std::launch::async, [&] {
    uint8_t msg[8] = {};
    return c.flow->Write(msg, sizeof msg);
  });
  ASSERT_TRUE(c.conn->WaitWriterBlocked());
  EXPECT_EQ(c.conn->LastDeadline(), start + kWriteDeadlineUs);
  platform::clock_advance_us(kWriteDeadlineUs);
  FlowResult r = writer.get();
  EXPECT_EQ(r.err, FlowError::Failed);
  EXPECT_EQ(c.flow->FailureCode(), FailureWrite);
  platform::clock_set_manual(false);
}

TEST(FlowWrite, RefusalsLeaveTheFlowOpen) {
  HeldDial dial;
  auto flow = Flow::Begin(true, dial.Func());
  uint8_t small[4] = {};
  EXPECT_EQ(flow->Write(small, sizeof small).err, FlowError::WouldBlock);
  EXPECT_EQ(flow->Read(small, sizeof small, false).err, FlowError::WouldBlock);
  EXPECT_EQ(flow->Wait(true, 0), 0);
  dial.release.set_value();
  for (int i = 0; i < 250 && flow->Wait(true, 20 * kMs) != 1; ++i) {
  }
  ASSERT_EQ(flow->Wait(true, 0), 1);
  std::vector<uint8_t> big(65536);
  FlowResult r = flow->Write(big.data(), big.size());
  EXPECT_EQ(r.err, FlowError::MessageSize);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(flow->FailureCode(), FailureNone);
  EXPECT_EQ(flow->Write(big.data(), 65535).count, 65535u);
  flow->Close();
}

TEST(FlowDial, FailureCodes) {
  {
    SCOPED_TRACE("dial refused");
    HeldDial dial;
    dial.fail = true;
    auto flow = Flow::Begin(false, dial.Func());
    dial.release.set_value();
    EXPECT_EQ(WaitClosed(*flow), -1);
    EXPECT_EQ(flow->FailureCode(), FailureDial);
  }
  {
    SCOPED_TRACE("no connection and no error");
    auto flow = Flow::Begin(false, [] { return DialResult{}; });
    EXPECT_EQ(WaitClosed(*flow), -1);
    EXPECT_EQ(flow->FailureCode(), FailureDial);
  }
  for (bool fail : {true, false}) {
    SCOPED_TRACE(fail ? "dial fails after close" : "dial succeeds after close");
    HeldDial dial;
    dial.fail = fail;
    auto flow = Flow::Begin(false, dial.Func());
    flow->Close();
    dial.release.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(flow->FailureCode(), FailureClosed);
    EXPECT_EQ(flow->Wait(false, 0), -1);
  }
}

TEST(FlowWait, WakesOnChangeAndTimesOut) {
  Connected c = Connect(true);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(c.flow->Wait(false, 20 * kMs), 0);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(19));
  EXPECT_LT(waited, std::chrono::seconds(2));
  EXPECT_EQ(c.flow->Wait(false, 0), 0);

  // Several waiters all wake on one datagram, long before their time.
  std::vector<std::future<int>> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] { return c.flow->Wait(false, 5000 * kMs); }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  t0 = std::chrono::steady_clock::now();
  c.conn->PushBytes(1);
  for (auto &w : waiters) EXPECT_EQ(w.get(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));

  // Close wakes a waiter with -1.
  uint8_t b[2];
  c.flow->Read(b, sizeof b, false);
  auto waiter = std::async(std::launch::async, [&] { return c.flow->Wait(false, 5000 * kMs); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  c.flow->Close();
  EXPECT_EQ(waiter.get(), -1);
}

TEST(FlowPeakWait, TracksTheOldestDatagram) {
  platform::clock_set_manual(true);
  Connected c = Connect(true);
  c.conn->PushBytes(4);
  ASSERT_TRUE(c.conn->WaitIdle());
  platform::clock_advance_us(5000);
  EXPECT_EQ(c.flow->TakePeakWait(), 5000u * 1000u);  // still queued: its age counts
  platform::clock_advance_us(2000);
  uint8_t b[8];
  ASSERT_EQ(c.flow->Read(b, sizeof b, false).count, 4u);
  EXPECT_EQ(c.flow->TakePeakWait(), 7000u * 1000u);
  EXPECT_EQ(c.flow->TakePeakWait(), 0u);

  Connected s = Connect(false);
  s.conn->PushBytes(4);
  ASSERT_TRUE(s.conn->WaitIdle());
  platform::clock_advance_us(5000);
  EXPECT_EQ(s.flow->TakePeakWait(), 0u);
  platform::clock_set_manual(false);
  c.flow->Close();
  s.flow->Close();
}

TEST(FlowClose, WipesTheQueueAndKeepsTheFirstReason) {
  Connected c = Connect(false);
  c.conn->PushBytes(100);
  ASSERT_TRUE(c.conn->WaitIdle());
  c.flow->CloseWithFailure(FailureQueueBytes);
  c.flow->Close();
  EXPECT_EQ(c.flow->FailureCode(), FailureQueueBytes);
  uint8_t b[8];
  FlowResult r = c.flow->Read(b, sizeof b, true);
  EXPECT_EQ(r.err, FlowError::Closed);
  EXPECT_EQ(r.status.code, transport::kErrNetClosed.code);
  EXPECT_EQ(c.conn->CloseCalls(), 1);
}

// A direct reader is handed every datagram of a held batch on the receiving thread, each whole
// and in order, the later batches in the buffers of the earlier ones; one that closes the flow
// from within gets nothing more of the batch, and then the end once.
TEST(FlowDirect, EachDatagramOfAHeldBatchWholeInOrderAndNothingAfterAClose) {
  Connected c = Connect(true, true);
  ASSERT_TRUE(c.conn->Delivering());
  struct Got {
    std::vector<std::vector<uint8_t>> datagrams;
    Flow *close_in = nullptr;
    size_t close_after = SIZE_MAX;
    std::atomic<int> ends{0};
  } got;
  c.flow->SetDirectReader(
      [](void *user, const unsigned char *data, int len) {
        auto *g = static_cast<Got *>(user);
        if (len < 0) {
          g->ends++;
          return;
        }
        ASSERT_NE(data, nullptr);
        g->datagrams.emplace_back(data, data + len);
        if (g->datagrams.size() == g->close_after) g->close_in->Close();
      },
      &got);
  const size_t sizes[] = {1400, 3, 0, 64, 2000};
  const auto fill = [](int batch, int i) { return static_cast<uint8_t>(batch * 50 + i); };
  constexpr int kBatches = 3, kPerBatch = 40;
  for (int batch = 0; batch < kBatches; ++batch) {
    if (batch == kBatches - 1) {
      got.close_in = c.flow.get();
      got.close_after = got.datagrams.size() + 10;
    }
    hold_wakes();
    for (int i = 0; i < kPerBatch; ++i) c.conn->PushBytes(sizes[i % 5], fill(batch, i));
    EXPECT_EQ(got.datagrams.size(), size_t(batch * kPerBatch)) << "handed over before the batch ended";
    release_wakes();
  }
  ASSERT_EQ(got.datagrams.size(), size_t((kBatches - 1) * kPerBatch + 10));
  for (size_t k = 0; k < got.datagrams.size(); ++k) {
    const int batch = int(k) / kPerBatch, i = int(k) % kPerBatch;
    EXPECT_EQ(got.datagrams[k], std::vector<uint8_t>(sizes[i % 5], fill(batch, i))) << "datagram " << k;
  }
  for (int i = 0; i < 500 && got.ends.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(got.ends.load(), 1);
  c.flow->SetDirectReader(nullptr, nullptr);
}
