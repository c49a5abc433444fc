// The memory stack as a tunnel device: what Write lets into the stack, what Read hands out,
// and how both behave after Close.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "memory_stack.h"
#include "stack_peer.h"

using transport::MemoryStack;
using tunnel_test::ip4;

namespace {

uint16_t checksum(const uint8_t *p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n & 1) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An ICMP echo request from src to dst with the given identifier.
std::vector<uint8_t> ping(uint32_t src_be, uint32_t dst_be, uint16_t id) {
  std::vector<uint8_t> p(28, 0);
  p[0] = 0x45;
  p[3] = 28;
  p[8] = 64;
  p[9] = 1;  // ICMP
  std::memcpy(&p[12], &src_be, 4);
  std::memcpy(&p[16], &dst_be, 4);
  uint16_t c = checksum(p.data(), 20);
  p[10] = c >> 8;
  p[11] = c & 0xFF;
  p[20] = 8;  // echo request
  p[24] = id >> 8;
  p[25] = id & 0xFF;
  c = checksum(&p[20], 8);
  p[22] = c >> 8;
  p[23] = c & 0xFF;
  return p;
}

transport::Status write_one(MemoryStack *s, const std::vector<uint8_t> &pkt, size_t offset, int *count) {
  std::vector<const uint8_t *> bufs{pkt.data()};
  std::vector<size_t> sizes{pkt.size()};
  return s->Write(bufs, sizes, offset, count);
}

// Reads one packet; fails the test when none comes within a second.
std::vector<uint8_t> read_one(MemoryStack *s) {
  auto f = std::async(std::launch::async, [s] {
    std::vector<uint8_t> buf(2000);
    std::vector<uint8_t *> bufs{buf.data()};
    std::vector<size_t> caps{buf.size()}, sizes{0};
    int count = 0;
    transport::Status st = s->Read(bufs, caps, sizes, 0, &count);
    buf.resize(st.ok() ? sizes[0] : 0);
    return buf;
  });
  if (f.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
    s->Close();
    ADD_FAILURE() << "no packet";
  }
  return f.get();
}

uint16_t icmp_id(const std::vector<uint8_t> &p) { return p.size() >= 28 ? (p[24] << 8) | p[25] : 0; }

const uint32_t kOurs = ip4("10.66.0.2");
const uint32_t kPeer = ip4("10.66.0.3");

}  // namespace

TEST(MemoryStackDevice, ReportsItsMtuBatchAndOneUpEvent) {
  std::unique_ptr<MemoryStack> s;
  ASSERT_TRUE(MemoryStack::Create(kOurs, 1280, &s).ok());
  EXPECT_EQ(s->MTU(), 1280);
  EXPECT_EQ(s->BatchSize(), 1);
  transport::DeviceEvent ev{};
  ASSERT_TRUE(s->NextEvent(&ev));
  EXPECT_EQ(ev, transport::DeviceEvent::Up);
  auto next = std::async(std::launch::async, [&] { return s->NextEvent(&ev); });
  s->Close();
  EXPECT_FALSE(next.get());
}

TEST(MemoryStackDevice, CreateRefusesAnAddressThatIsNoUnicastAddress) {
  for (const char *bad : {"0.0.0.0", "255.255.255.255", "224.0.0.1", "127.0.0.1"}) {
    std::unique_ptr<MemoryStack> s;
    transport::Status st = MemoryStack::Create(ip4(bad), 1420, &s);
    EXPECT_EQ(st.error.rfind("memory address: ", 0), 0u) << bad;
  }
}

// Each case is written first, then a ping for us: the only packet that comes out must be
// the answer to that ping, so the case itself never reached the stack.
TEST(MemoryStackDevice, WriteDropsWhatIsNoIPv4PacketForUs) {
  std::vector<uint8_t> good = ping(kPeer, kOurs, 7);
  std::vector<uint8_t> ipv6(good);
  ipv6[0] = 0x60;
  std::vector<uint8_t> other = ping(kPeer, ip4("10.66.0.9"), 8);
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"19-byte runt", std::vector<uint8_t>(good.begin(), good.begin() + 19)},
      {"IPv6 first byte 0x60", ipv6},
      {"IPv4 for another address", other},
      {"empty", {}},
  };
  std::unique_ptr<MemoryStack> s;
  ASSERT_TRUE(MemoryStack::Create(kOurs, 1420, &s).ok());
  // A second stack owning the other address: a packet let through would reach it.
  std::unique_ptr<MemoryStack> bystander;
  ASSERT_TRUE(MemoryStack::Create(ip4("10.66.0.9"), 1420, &bystander).ok());
  for (const Case &c : cases) {
    int count = -1;
    ASSERT_TRUE(write_one(s.get(), c.bytes, 0, &count).ok()) << c.name;
    EXPECT_EQ(count, 1) << c.name;
    ASSERT_TRUE(write_one(s.get(), good, 0, &count).ok());
    std::vector<uint8_t> reply = read_one(s.get());
    ASSERT_GE(reply.size(), 28u) << c.name;
    EXPECT_EQ(reply[20], 0) << c.name;  // echo reply
    EXPECT_EQ(icmp_id(reply), 7) << c.name;
  }
  // Nothing reached the bystander either: its first packet answers its own ping.
  int count = 0;
  ASSERT_TRUE(write_one(bystander.get(), ping(kPeer, ip4("10.66.0.9"), 9), 0, &count).ok());
  EXPECT_EQ(icmp_id(read_one(bystander.get())), 9);
}

TEST(MemoryStackDevice, WriteHonoursTheOffsetAndCountsEveryBuffer) {
  std::unique_ptr<MemoryStack> s;
  ASSERT_TRUE(MemoryStack::Create(kOurs, 1420, &s).ok());
  std::vector<uint8_t> head(16, 0xEE);
  std::vector<uint8_t> pkt = ping(kPeer, kOurs, 11);
  head.insert(head.end(), pkt.begin(), pkt.end());
  std::vector<uint8_t> runt(16 + 19, 0x45);
  std::vector<const uint8_t *> bufs{head.data(), runt.data()};
  std::vector<size_t> sizes{head.size(), runt.size()};
  int count = 0;
  ASSERT_TRUE(s->Write(bufs, sizes, 16, &count).ok());
  EXPECT_EQ(count, 2);
  EXPECT_EQ(icmp_id(read_one(s.get())), 11);
}

TEST(MemoryStackDevice, ReadRefusesAPacketLongerThanTheRoomAfterTheOffset) {
  std::unique_ptr<MemoryStack> s;
  ASSERT_TRUE(MemoryStack::Create(kOurs, 1420, &s).ok());
  int count = 0;
  ASSERT_TRUE(write_one(s.get(), ping(kPeer, kOurs, 12), 0, &count).ok());
  std::vector<uint8_t> buf(40);
  std::vector<uint8_t *> bufs{buf.data()};
  std::vector<size_t> caps{buf.size()}, sizes{0};
  EXPECT_EQ(s->Read(bufs, caps, sizes, 16, &count).code, transport::kErrPacketTooBig.code);  // 28 > 40 - 16
  ASSERT_TRUE(write_one(s.get(), ping(kPeer, kOurs, 13), 0, &count).ok());
  ASSERT_TRUE(s->Read(bufs, caps, sizes, 12, &count).ok());
  EXPECT_EQ(count, 1);
  EXPECT_EQ(sizes[0], 28u);
  EXPECT_EQ((buf[12 + 24] << 8) | buf[12 + 25], 13);
}

TEST(MemoryStackDevice, AfterCloseReadAndWriteAnswerTheClosedFileError) {
  std::unique_ptr<MemoryStack> s;
  ASSERT_TRUE(MemoryStack::Create(kOurs, 1420, &s).ok());
  auto pending = std::async(std::launch::async, [&] {
    std::vector<uint8_t> buf(2000);
    std::vector<uint8_t *> bufs{buf.data()};
    std::vector<size_t> caps{buf.size()}, sizes{0};
    int count = 0;
    return s->Read(bufs, caps, sizes, 0, &count);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(s->Close().ok());
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(pending.get().code, transport::kErrFileClosed.code);
  int count = 0;
  EXPECT_EQ(write_one(s.get(), ping(kPeer, kOurs, 1), 0, &count).code, transport::kErrFileClosed.code);
  EXPECT_TRUE(s->Close().ok());
  std::unique_ptr<transport::StackConn> c;
  EXPECT_FALSE(s->Dial(nullptr, 0, "udp", kPeer, 9296, &c).ok());
}

// The link queue holds 1 024 packets; what the stack sends beyond that while nobody reads
// is dropped, as a full adapter queue drops, and the queue keeps working afterwards.
TEST(MemoryStackDevice, LinkQueueIsBoundedAndDropsWhatDoesNotFit) {
  std::unique_ptr<MemoryStack> s;
  ASSERT_TRUE(MemoryStack::Create(kOurs, 1420, &s).ok());
  int count = 0;
  for (uint16_t id = 1; id <= transport::kLinkQueuePackets + 50; ++id) {
    ASSERT_TRUE(write_one(s.get(), ping(kPeer, kOurs, id), 0, &count).ok());
  }
  for (uint16_t id = 1; id <= transport::kLinkQueuePackets; ++id) {
    ASSERT_EQ(icmp_id(read_one(s.get())), id);
  }
  ASSERT_TRUE(write_one(s.get(), ping(kPeer, kOurs, 4000), 0, &count).ok());
  EXPECT_EQ(icmp_id(read_one(s.get())), 4000);
}

// The device waits for events and for packets on two threads at once: a packet must wake the
// reader even while the event thread waits too (a lost wake-up held packets back until the
// next one came).
TEST(MemoryStackDevice, APacketWakesTheReaderWhileTheEventThreadWaits) {
  std::unique_ptr<MemoryStack> s;
  ASSERT_TRUE(MemoryStack::Create(kOurs, 1420, &s).ok());
  transport::DeviceEvent ev{};
  ASSERT_TRUE(s->NextEvent(&ev));
  auto events = std::async(std::launch::async, [&] { return s->NextEvent(&ev); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (uint16_t id = 1; id <= 3; ++id) {
    auto reader = std::async(std::launch::async, [&] {
      std::vector<uint8_t> buf(2000);
      std::vector<uint8_t *> bufs{buf.data()};
      std::vector<size_t> caps{buf.size()}, sizes{0};
      int count = 0;
      return s->Read(bufs, caps, sizes, 0, &count).ok() ? icmp_id(std::vector<uint8_t>(buf.begin(), buf.begin() + 28)) : 0;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int count = 0;
    ASSERT_TRUE(write_one(s.get(), ping(kPeer, kOurs, id), 0, &count).ok());
    bool woke = reader.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
    if (!woke) s->Close();  // releases the reader
    ASSERT_TRUE(woke) << "packet " << id << " did not wake the reader";
    EXPECT_EQ(reader.get(), id);
  }
  s->Close();
  EXPECT_FALSE(events.get());
}
