// The memory stack as a tunnel device: what Write lets into the stack, what Read hands out,
// and how both behave after Close.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "memory_stack.h"
#include "recording_sink.h"
#include "stack_peer.h"
#include "stack_udp.h"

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

// An ICMP echo request from src to dst with the given identifier and `data` bytes of data.
std::vector<uint8_t> ping(uint32_t src_be, uint32_t dst_be, uint16_t id, size_t data = 0) {
  std::vector<uint8_t> p(28 + data, 0);
  for (size_t i = 0; i < data; ++i) p[28 + i] = static_cast<uint8_t>(id + i);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size() & 0xFF);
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
  c = checksum(&p[20], 8 + data);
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
  EXPECT_EQ(s->BatchSize(), transport::kLinkReadBatch);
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

// One read hands out the queued packets in order, one per buffer, until a packet does not fit
// its buffer: that one waits for the next read, which refuses it alone.
TEST(MemoryStackDevice, ReadHandsOutTheQueueUpToAPacketThatDoesNotFit) {
  std::unique_ptr<MemoryStack> s;
  ASSERT_TRUE(MemoryStack::Create(kOurs, 1420, &s).ok());
  int count = 0;
  for (uint16_t id = 21; id <= 24; ++id) ASSERT_TRUE(write_one(s.get(), ping(kPeer, kOurs, id), 0, &count).ok());
  std::vector<uint8_t> a(100), b(100), small(40);
  std::vector<uint8_t *> bufs{a.data(), b.data(), small.data()};
  std::vector<size_t> caps{a.size(), b.size(), small.size()}, sizes{0, 0, 0};
  ASSERT_TRUE(s->Read(bufs, caps, sizes, 16, &count).ok());
  ASSERT_EQ(count, 2);
  EXPECT_EQ(sizes[0], 28u);
  EXPECT_EQ(sizes[1], 28u);
  EXPECT_EQ(icmp_id(std::vector<uint8_t>(a.begin() + 16, a.begin() + 44)), 21);
  EXPECT_EQ(icmp_id(std::vector<uint8_t>(b.begin() + 16, b.begin() + 44)), 22);
  std::vector<uint8_t *> only_small{small.data()};
  std::vector<size_t> small_cap{small.size()}, small_size{0};
  EXPECT_EQ(s->Read(only_small, small_cap, small_size, 16, &count).code, transport::kErrPacketTooBig.code);
  EXPECT_EQ(icmp_id(read_one(s.get())), 24);
}

// The buffers of packets read are filled again by later ones: each packet still comes out with
// its own length and bytes, shorter after longer and longer after shorter.
TEST(MemoryStackDevice, ReadHandsOutEachPacketWithItsOwnLengthAndBytes) {
  std::unique_ptr<MemoryStack> s;
  ASSERT_TRUE(MemoryStack::Create(kOurs, 1420, &s).ok());
  uint16_t id = 30;
  for (size_t data : {1000u, 0u, 600u, 1200u, 8u, 0u}) {
    int count = 0;
    ASSERT_TRUE(write_one(s.get(), ping(kPeer, kOurs, id, data), 0, &count).ok());
    std::vector<uint8_t> reply = read_one(s.get());
    ASSERT_EQ(reply.size(), 28 + data) << data;
    EXPECT_EQ(icmp_id(reply), id) << data;
    std::vector<uint8_t> want = ping(kPeer, kOurs, id, data);
    EXPECT_TRUE(std::equal(want.begin() + 28, want.end(), reply.begin() + 28)) << data;
    ++id;
  }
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

namespace {

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void put16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void seal_header(std::vector<uint8_t> &p) {
  const size_t ihl = (p[0] & 0x0f) * 4u;
  put16(&p[10], 0);
  put16(&p[10], checksum(p.data(), ihl));
}

// An IPv4 UDP datagram from src:sport to dst:dport, both checksums right.
std::vector<uint8_t> udp_packet(uint32_t src_be, uint16_t sport, uint32_t dst_be, uint16_t dport,
                                const std::vector<uint8_t> &payload) {
  const size_t udp_len = 8 + payload.size();
  std::vector<uint8_t> p(20 + udp_len, 0);
  p[0] = 0x45;
  put16(&p[2], static_cast<uint32_t>(p.size()));
  p[8] = 64;
  p[9] = 17;
  std::memcpy(&p[12], &src_be, 4);
  std::memcpy(&p[16], &dst_be, 4);
  put16(&p[20], sport);
  put16(&p[22], dport);
  put16(&p[24], static_cast<uint32_t>(udp_len));
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  std::vector<uint8_t> pseudo(p.begin() + 12, p.begin() + 20);  // the two addresses
  pseudo.insert(pseudo.end(), {0, 17, static_cast<uint8_t>(udp_len >> 8), static_cast<uint8_t>(udp_len)});
  pseudo.insert(pseudo.end(), p.begin() + 20, p.end());
  const uint16_t c = checksum(pseudo.data(), pseudo.size());
  put16(&p[26], c == 0 ? 0xFFFF : c);
  seal_header(p);
  return p;
}

// The packet with four no-operation option bytes after its 20-byte header.
std::vector<uint8_t> with_option(std::vector<uint8_t> p) {
  p.insert(p.begin() + 20, 4, 0x01);
  p[0] = 0x46;
  put16(&p[2], static_cast<uint32_t>(p.size()));
  seal_header(p);
  return p;
}

// The packet cut in two fragments, the first carrying `first` bytes of the IP payload.
std::vector<std::vector<uint8_t>> fragments(const std::vector<uint8_t> &p, size_t first) {
  std::vector<uint8_t> a(p.begin(), p.begin() + 20 + first);
  std::vector<uint8_t> b(p.begin(), p.begin() + 20);
  b.insert(b.end(), p.begin() + 20 + first, p.end());
  put16(&a[2], static_cast<uint32_t>(a.size()));
  put16(&a[6], 0x2000);  // more fragments
  put16(&b[2], static_cast<uint32_t>(b.size()));
  put16(&b[6], static_cast<uint32_t>(first / 8));
  seal_header(a);
  seal_header(b);
  return {a, b};
}

// What came out of the stack's link after a case, up to the answer to a closing ping of ours:
// ICMP as "type/code", anything else as "other".
std::vector<std::string> link_output(MemoryStack *s, uint16_t ping_id) {
  int count = 0;
  EXPECT_TRUE(write_one(s, ping(kPeer, kOurs, ping_id), 0, &count).ok());
  std::vector<std::string> out;
  for (int i = 0; i < 8; ++i) {
    std::vector<uint8_t> p = read_one(s);
    if (p.size() < 28) break;
    if (p[9] == 1 && p[20] == 0 && icmp_id(p) == ping_id) return out;
    out.push_back(p[9] == 1 ? std::to_string(p[20]) + "/" + std::to_string(p[21]) : "other");
  }
  ADD_FAILURE() << "no answer to the closing ping";
  return out;
}

// A stack of kOurs with our endpoint connected to kPeer:9400 and its local port (from a
// datagram it sends); with a sink, the endpoint's datagrams go to `sink`.
struct OurEndpoint {
  std::unique_ptr<MemoryStack> stack;
  tunnel_test::RecordingSink sink;  // outlives the endpoint
  std::unique_ptr<transport::StackConn> conn;
  uint16_t local = 0;

  bool Open(bool with_sink) {
    if (!MemoryStack::Create(kOurs, 1500, &stack).ok() || !stack->Dial(nullptr, 0, "udp", kPeer, 9400, &conn).ok())
      return false;
    size_t n = 0;
    const uint8_t hello = 1;
    if (!conn->Write(&hello, 1, &n).ok()) return false;
    std::vector<uint8_t> sent = read_one(stack.get());
    local = sent.size() >= 28 ? be16(&sent[20]) : 0;
    return local != 0 && (!with_sink || conn->DeliverTo(&sink));
  }
};

// Every datagram the endpoint has queued for Read.
std::vector<std::vector<uint8_t>> drain(transport::StackConn *c) {
  std::vector<std::vector<uint8_t>> got;
  EXPECT_TRUE(c->SetReadDeadline(1).ok());  // long past: only what is queued
  std::vector<uint8_t> buf(70000);
  size_t n = 0;
  while (got.size() < 16 && c->Read(buf.data(), buf.size(), &n).ok()) got.emplace_back(buf.begin(), buf.begin() + n);
  return got;
}

}  // namespace

// Each case is written into a stack whose endpoint connected to kPeer:9400 has a reader fed
// from the receiving thread (a sink), and again where the endpoint queues for Read, which
// always goes through the stack's own input: both must get the same datagrams, and nothing may
// come back out on the link (the stack answers none of these; it has no route for an ICMP
// error to the peer).
TEST(MemoryStackUdpInput, AnEndpointWithASinkGetsWhatTheStackWouldDeliverAndNothingElse) {
  const std::vector<uint8_t> body = {'f', 'r', 'a', 'm', 'e', ' ', 'u', 'n', 'i', 't', 0, 0xFF, 7};
  std::vector<uint8_t> big(3000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  struct Case {
    const char *name;
    std::function<std::vector<std::vector<uint8_t>>(uint16_t local)> packets;
    std::vector<std::vector<uint8_t>> delivered;
  };
  auto one = [](std::vector<uint8_t> p) { return std::vector<std::vector<uint8_t>>{std::move(p)}; };
  const Case cases[] = {
      {"plain", [&](uint16_t l) { return one(udp_packet(kPeer, 9400, kOurs, l, body)); }, {body}},
      {"padding after the IP length",
       [&](uint16_t l) {
         std::vector<uint8_t> p = udp_packet(kPeer, 9400, kOurs, l, body);
         p.insert(p.end(), 11, 0xAB);
         return one(p);
       },
       {body}},
      {"empty payload, don't-fragment set",
       [&](uint16_t l) {
         std::vector<uint8_t> p = udp_packet(kPeer, 9400, kOurs, l, {});
         p[6] = 0x40;
         seal_header(p);
         return one(p);
       },
       {{}}},
      {"in two fragments", [&](uint16_t l) { return fragments(udp_packet(kPeer, 9400, kOurs, l, big), 1480); }, {big}},
      {"an IP option", [&](uint16_t l) { return one(with_option(udp_packet(kPeer, 9400, kOurs, l, body))); }, {body}},
      {"a bad header checksum",
       [&](uint16_t l) {
         std::vector<uint8_t> p = udp_packet(kPeer, 9400, kOurs, l, body);
         p[10] ^= 0x5A;
         return one(p);
       },
       {}},
      {"IP length beyond the packet",
       [&](uint16_t l) {
         std::vector<uint8_t> p = udp_packet(kPeer, 9400, kOurs, l, body);
         p.resize(p.size() - 3);
         return one(p);
       },
       {}},
      {"UDP length short of the IP length",
       [&](uint16_t l) {
         std::vector<uint8_t> p = udp_packet(kPeer, 9400, kOurs, l, body);
         put16(&p[24], 8 + 4);
         return one(p);
       },
       {body}},
      {"another source port", [&](uint16_t l) { return one(udp_packet(kPeer, 9401, kOurs, l, body)); }, {}},
      {"another source address",
       [&](uint16_t l) { return one(udp_packet(ip4("10.66.0.7"), 9400, kOurs, l, body)); },
       {}},
      {"a port nobody has", [&](uint16_t l) { return one(udp_packet(kPeer, 9400, kOurs, l ^ 0x5555, body)); }, {}},
  };
  for (bool with_sink : {true, false}) {
    OurEndpoint e;
    ASSERT_TRUE(e.Open(with_sink));
    uint16_t ping_id = 100;
    for (const Case &k : cases) {
      SCOPED_TRACE(std::string(k.name) + (with_sink ? ", sink" : ", read"));
      for (const std::vector<uint8_t> &p : k.packets(e.local)) {
        int count = 0;
        ASSERT_TRUE(write_one(e.stack.get(), p, 0, &count).ok());
      }
      EXPECT_EQ(link_output(e.stack.get(), ++ping_id), std::vector<std::string>{});
      EXPECT_EQ(with_sink ? e.sink.Take() : drain(e.conn.get()), k.delivered);
    }
    e.conn->Close();
  }
}

// Our endpoint on one stack and a plain endpoint of the same port on a second stack: each
// stack's datagram goes to its own endpoint, whatever the order of the two in the stack's list.
TEST(MemoryStackUdpInput, ADatagramReachesOnlyTheEndpointOfItsOwnStackAndPeer) {
  OurEndpoint e;
  ASSERT_TRUE(e.Open(true));
  const uint16_t local = e.local;
  std::unique_ptr<MemoryStack> other;
  ASSERT_TRUE(MemoryStack::Create(ip4("10.66.0.4"), 1500, &other).ok());
  tunnel_test::UdpEcho echo(other.get(), local);
  const std::vector<uint8_t> body = {1, 2, 3, 4, 5};
  int count = 0;
  ASSERT_TRUE(write_one(other.get(), udp_packet(kPeer, 9400, ip4("10.66.0.4"), local, body), 0, &count).ok());
  std::vector<uint8_t> echoed = read_one(other.get());
  ASSERT_EQ(echoed.size(), 28u + body.size());
  EXPECT_EQ(be16(&echoed[20]), local);
  EXPECT_TRUE(e.sink.Take().empty());
  ASSERT_TRUE(write_one(e.stack.get(), udp_packet(kPeer, 9400, kOurs, local, body), 0, &count).ok());
  EXPECT_EQ(e.sink.Take(), std::vector<std::vector<uint8_t>>{body});
  EXPECT_EQ(echo.received.load(), 1);
  e.conn->Close();
}

// The endpoint closes and goes away while the receiving thread keeps writing datagrams for it:
// what its reader got is an unbroken run from the first, and nothing comes after Close.
TEST(MemoryStackUdpInput, AnEndpointClosingWhileDatagramsArriveGetsNoneAfterClose) {
  OurEndpoint e;
  ASSERT_TRUE(e.Open(true));
  constexpr uint32_t kSent = 20000;
  std::thread receiver([&] {
    for (uint32_t i = 0; i < kSent; ++i) {
      std::vector<uint8_t> n(4);
      std::memcpy(n.data(), &i, 4);
      int count = 0;
      write_one(e.stack.get(), udp_packet(kPeer, 9400, kOurs, e.local, n), 0, &count);
    }
  });
  const bool some_before_close = e.sink.WaitFor(100);
  e.conn->Close();
  const std::vector<std::vector<uint8_t>> at_close = e.sink.Take();
  e.conn.reset();
  receiver.join();
  ASSERT_TRUE(some_before_close);
  EXPECT_TRUE(e.sink.Take().empty());
  ASSERT_GE(at_close.size(), 100u);
  for (uint32_t i = 0; i < at_close.size(); ++i) {
    uint32_t got = 0;
    ASSERT_EQ(at_close[i].size(), 4u);
    std::memcpy(&got, at_close[i].data(), 4);
    ASSERT_EQ(got, i);
  }
}
