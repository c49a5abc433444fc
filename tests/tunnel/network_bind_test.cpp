// The network binding over real UDP sockets on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "fake_conn.h"
#include "internal/flowio/flow.h"
#include "internal/flowio/wake_batch.h"
#include "network_bind.h"

using transport::Endpoint;
using transport::NetworkBind;
using transport::ReceiveFunc;
using transport::Status;

namespace {

bool machine_has_ipv6() {
  int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

uint16_t local_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
  return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
}

Status send_text(NetworkBind &b, const std::string &to, const std::string &text) {
  Endpoint ep;
  Status st = b.ParseEndpoint(to, &ep);
  if (!st.ok()) return st;
  std::vector<const uint8_t *> bufs{reinterpret_cast<const uint8_t *>(text.data())};
  std::vector<size_t> sizes{text.size()};
  return b.Send(bufs, sizes, ep);
}

std::string receive_text(ReceiveFunc &r, Endpoint *from) {
  uint8_t buf[256];
  size_t n = 0;
  Status st = r(buf, sizeof buf, &n, from);
  return st.ok() ? std::string(reinterpret_cast<char *>(buf), n) : "error: " + st.error;
}

}  // namespace

TEST(NetworkBind, OpensBothFamiliesOnOnePortAndAppliesTheHookBeforeBind) {
  if (!machine_has_ipv6()) GTEST_SKIP() << "no IPv6 on this machine";
  std::vector<std::pair<std::string, uint16_t>> hooked;
  std::vector<std::pair<int, int>> buffers;
  NetworkBind b(
      [&](const std::string &net, int fd) {
        hooked.emplace_back(net, local_port(fd));  // port 0: not bound yet
        int rcv = 0, snd = 0;
        socklen_t len = sizeof rcv;
        getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, &len);
        len = sizeof snd;
        getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, &len);
        buffers.emplace_back(rcv, snd);
        return Status::Ok();
      },
      AF_UNSPEC);
  std::vector<ReceiveFunc> recv;
  uint16_t port = 0;
  ASSERT_TRUE(b.Open(0, &recv, &port).ok());
  ASSERT_NE(port, 0);
  ASSERT_EQ(recv.size(), 2u);
  ASSERT_EQ(hooked.size(), 2u);
  EXPECT_EQ(hooked[0], std::make_pair(std::string("udp4"), uint16_t{0}));
  EXPECT_EQ(hooked[1], std::make_pair(std::string("udp6"), uint16_t{0}));
  // 1 MiB each way (the system reports twice what was set); beyond the system's limit only
  // with the privilege to force it.
  if (geteuid() == 0) {
    for (auto [rcv, snd] : buffers) {
      EXPECT_GE(rcv, transport::kBindSocketBuffer);
      EXPECT_GE(snd, transport::kBindSocketBuffer);
    }
  }

  // Each family's datagram arrives on its own receive function, IPv4 first.
  Endpoint from;
  ASSERT_TRUE(send_text(b, "127.0.0.1:" + std::to_string(port), "four").ok());
  EXPECT_EQ(receive_text(recv[0], &from), "four");
  EXPECT_EQ(from.DstText(), "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(send_text(b, "[::1]:" + std::to_string(port), "six").ok());
  EXPECT_EQ(receive_text(recv[1], &from), "six");
  EXPECT_EQ(from.DstText(), "[::1]:" + std::to_string(port));

  std::vector<ReceiveFunc> again;
  uint16_t p2 = 0;
  EXPECT_EQ(b.Open(0, &again, &p2).code, transport::kErrBindOpen.code);
  b.Close();
  EXPECT_TRUE(b.Open(port, &again, &p2).ok());
  EXPECT_EQ(p2, port);
}

TEST(NetworkBind, CloseEndsPendingReceivesAndLaterSends) {
  NetworkBind b(nullptr, AF_INET);
  std::vector<ReceiveFunc> recv;
  uint16_t port = 0;
  ASSERT_TRUE(b.Open(0, &recv, &port).ok());
  auto pending = std::async(std::launch::async, [&] {
    Endpoint from;
    return receive_text(recv[0], &from);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(b.Close().ok());
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(pending.get(), std::string("error: ") + transport::kErrNetClosed.text);
  EXPECT_EQ(send_text(b, "127.0.0.1:9", "x").code, transport::kErrNetClosed.code);
  Endpoint from;
  EXPECT_EQ(receive_text(recv[0], &from), std::string("error: ") + transport::kErrNetClosed.text);
  EXPECT_TRUE(b.Close().ok());
}

// Datagrams queued before a receive come out one per call, in order, each whole and with its
// own sender, also beyond one system call's worth; one too large for the caller's buffer is
// skipped wherever it falls in the burst.
TEST(NetworkBind, AQueuedBurstArrivesInOrderWithItsSendersAndSkipsWhatDoesNotFit) {
  NetworkBind b(nullptr, AF_INET);
  std::vector<ReceiveFunc> recv;
  uint16_t port = 0;
  ASSERT_TRUE(b.Open(0, &recv, &port).ok());
  int other = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(other, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(other, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
  const std::string other_from = "127.0.0.1:" + std::to_string(local_port(other));
  const std::string own_from = "127.0.0.1:" + std::to_string(port);
  std::vector<std::pair<std::string, std::string>> want;  // text, sender
  for (int i = 0; i < 20; i++) {
    std::string text = "datagram " + std::to_string(i);
    if (i == 1 || i == 12) text = std::string(300, 'x');  // larger than the 256-byte buffer
    if (i % 3 == 0) {
      ASSERT_TRUE(send_text(b, own_from, text).ok());
    } else {
      ASSERT_EQ(send(other, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    }
    if (text.size() <= 256) want.emplace_back(text, i % 3 == 0 ? own_from : other_from);
  }
  for (const auto &[text, sender] : want) {
    Endpoint from;
    EXPECT_EQ(receive_text(recv[0], &from), text);
    EXPECT_EQ(from.DstText(), sender) << text;
  }
  // Closing ends the receives at once, even with datagrams of the last system call not yet
  // handed out.
  for (int i = 0; i < 5; i++) ASSERT_EQ(send(other, "late", 4, 0), 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Endpoint from;
  EXPECT_EQ(receive_text(recv[0], &from), "late");
  EXPECT_TRUE(b.Close().ok());
  EXPECT_EQ(receive_text(recv[0], &from), std::string("error: ") + transport::kErrNetClosed.text);
  close(other);
}

// A batch goes out as one segmented send per run of equal datagrams; the receiver still sees each
// datagram whole, alone and in order, wherever a run ends (a shorter datagram, a longer one, an
// empty one, the segment limit, the byte limit).
TEST(NetworkBind, ABatchArrivesAsItsOwnDatagramsInOrder) {
  NetworkBind b(nullptr, AF_INET);
  std::vector<ReceiveFunc> recv;
  uint16_t port = 0;
  ASSERT_TRUE(b.Open(0, &recv, &port).ok());
  int peer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(peer, 0);
  int big = 4 << 20;
  setsockopt(peer, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  Endpoint to;
  ASSERT_TRUE(b.ParseEndpoint("127.0.0.1:" + std::to_string(local_port(peer)), &to).ok());
  struct {
    const char *name;
    std::vector<size_t> sizes;
  } cases[] = {
      {"one", {1452}},
      {"equal, then a shorter last", {1452, 1452, 1452, 700}},
      {"a shorter one ends the run", {1000, 1000, 300, 1000, 1000}},
      {"a longer one starts a new run", {500, 500, 900, 900, 900}},
      {"an empty one between", {800, 0, 800, 800}},
      {"more than one send's segments", std::vector<size_t>(150, 96)},
      {"more than one send's bytes", std::vector<size_t>(60, 1452)},
  };
  for (const auto &c : cases) {
    std::vector<std::vector<uint8_t>> datagrams;
    std::vector<const uint8_t *> bufs;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      datagrams.emplace_back(c.sizes[i], static_cast<uint8_t>(i + 1));
      if (c.sizes[i] > 0) datagrams.back()[0] = static_cast<uint8_t>(i >> 8);
    }
    for (const auto &d : datagrams) bufs.push_back(d.data());
    ASSERT_TRUE(b.Send(bufs, c.sizes, to).ok()) << c.name;
    for (size_t i = 0; i < datagrams.size(); ++i) {
      std::vector<uint8_t> got(65536);
      pollfd p{peer, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 5000), 1) << c.name << ", datagram " << i;
      const ssize_t n = ::recv(peer, got.data(), got.size(), 0);
      ASSERT_GE(n, 0) << c.name;
      got.resize(static_cast<size_t>(n));
      EXPECT_EQ(got, datagrams[i]) << c.name << ", datagram " << i;
    }
    pollfd p{peer, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << c.name << ": more datagrams than sent";
  }
  close(peer);
}

// A burst taken in one receive wakes the readers of the flows it feeds when the last of it is
// handed on: at the latest when the receive thread goes back to wait for more, or returns because
// the socket closed. A reader asleep before the burst must not sleep on with it queued.
TEST(NetworkBind, AFlowFedFromABurstWakesItsReaderWhenTheBurstIsHandedOn) {
  using transport::flowio::Flow;
  using transport::flowio::FlowError;
  constexpr uint64_t kLongWaitNs = 10'000'000'000;  // far beyond any wake-up; fails rather than hangs
  for (bool close_after : {false, true}) {
    SCOPED_TRACE(close_after ? "socket closed after the burst" : "receive waits for more");
    NetworkBind b(nullptr, AF_INET);
    std::vector<ReceiveFunc> recv;
    uint16_t port = 0;
    ASSERT_TRUE(b.Open(0, &recv, &port).ok());
    auto *conn = new vtest::FakeConn(true);
    auto flow = Flow::Begin(true, [conn] {
      return transport::flowio::DialResult{std::unique_ptr<transport::flowio::Conn>(conn), {}};
    });
    ASSERT_EQ(flow->Wait(true, kLongWaitNs), 1);
    ASSERT_TRUE(conn->WaitIdle());
    auto reader = std::async(std::launch::async, [&] { return flow->Wait(false, kLongWaitNs); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the reader fall asleep
    const std::string own = "127.0.0.1:" + std::to_string(port);
    for (int i = 0; i < 5; i++) ASSERT_TRUE(send_text(b, own, "burst " + std::to_string(i)).ok());
    // The receive thread hands the five on to the flow, then asks for the next.
    std::promise<void> handed_on;
    auto receiver = std::async(std::launch::async, [&] {
      Endpoint from;
      for (int i = 0; i < 5; i++) {
        std::string text = receive_text(recv[0], &from);
        conn->Push({std::vector<uint8_t>(text.begin(), text.end()), false, {}});
      }
      handed_on.set_value();
      if (close_after) b.Close();
      return receive_text(recv[0], &from);
    });
    handed_on.get_future().wait();
    EXPECT_EQ(reader.get(), 1);
    for (int i = 0; i < 5; i++) {
      uint8_t buf[32];
      transport::flowio::FlowResult r = flow->Read(buf, sizeof buf, false);
      ASSERT_EQ(r.err, FlowError::None);
      EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), r.count), "burst " + std::to_string(i));
    }
    b.Close();
    EXPECT_EQ(receiver.get(), std::string("error: ") + transport::kErrNetClosed.text);
    flow->Close();
  }
}

// A burst is what the socket holds until it runs dry, however many system calls it takes: the
// readers it feeds are woken once, when the receive finds nothing more and goes back to wait, or
// once kReceiveHeldMax datagrams of it were handed on, so that a socket that never runs dry does
// not keep a reader waiting. A reader that takes its datagrams on the receiving thread itself
// (a flow's direct reader) is handed them at the end of the system call that brought them, before
// the next one. Each case queues its datagrams before the first receive.
TEST(NetworkBind, ABurstLongerThanOneSystemCallWakesItsReadersOnce) {
  struct Spy : transport::flowio::HeldWaker {
    explicit Spy(bool here) : here(here) {}
    const bool here;
    std::atomic<int> woken{0};
    void WakeHeld() override { woken++; }
    bool HandsOnHere() const override { return here; }
  };
  constexpr unsigned kHeldMax = transport::kReceiveHeldMax;
  constexpr unsigned kBatch = transport::kReceiveBatchMax;
  struct {
    unsigned datagrams;
    bool here;
    unsigned woken_at;  // the receive during which the spy is woken; past the last: when it waits
  } cases[] = {{20, false, 21},
               {kHeldMax, false, kHeldMax + 1},
               {kHeldMax + 8, false, kHeldMax + 1},
               {20, true, kBatch + 1},
               {kBatch, true, kBatch + 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.datagrams) + " datagrams" + (c.here ? ", read here" : ""));
    NetworkBind b(nullptr, AF_INET);
    std::vector<ReceiveFunc> recv;
    uint16_t port = 0;
    ASSERT_TRUE(b.Open(0, &recv, &port).ok());
    const std::string own = "127.0.0.1:" + std::to_string(port);
    for (unsigned i = 0; i < c.datagrams; i++) ASSERT_TRUE(send_text(b, own, "d" + std::to_string(i)).ok());
    auto spy = std::make_shared<Spy>(c.here);
    std::promise<void> waiting;
    // All receives on one thread: the wakes it holds are its own.
    auto receiver = std::async(std::launch::async, [&] {
      std::vector<int> woken_after;  // the spy's count after each receive
      Endpoint from;
      for (unsigned i = 0; i < c.datagrams; i++) {
        EXPECT_EQ(receive_text(recv[0], &from), "d" + std::to_string(i));
        if (i == 0) {
          EXPECT_TRUE(transport::flowio::wakes_held());
          transport::flowio::defer_wake(spy);  // as a flow fed by the first datagram notes itself
        }
        woken_after.push_back(spy->woken.load());
      }
      waiting.set_value();
      EXPECT_EQ(receive_text(recv[0], &from), std::string("error: ") + transport::kErrNetClosed.text);
      return woken_after;
    });
    auto waited = waiting.get_future();
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The receive after the last one waits; it woke the spy before it did.
    for (int i = 0; i < 1000 && spy->woken.load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    b.Close();
    const std::vector<int> woken_after = receiver.get();
    for (unsigned i = 0; i < woken_after.size(); i++)
      EXPECT_EQ(woken_after[i], i + 1 >= c.woken_at ? 1 : 0) << "after receive " << i + 1;
    EXPECT_EQ(spy->woken.load(), 1);
  }
}

// A socket the hook refuses, or that the machine cannot open, fails the binding only when
// the gateway needs its family.
TEST(NetworkBind, TheFamilyTheGatewayNeedsIsRequiredTheOtherOptional) {
  struct Case {
    const char *name;
    int required;
    const char *refused;  // the hook fails this network
    bool opens;
    size_t receivers;
  } cases[] = {
      {"both required, IPv6 missing", AF_UNSPEC, "udp6", false, 0},
      {"IPv4 gateway, IPv6 missing", AF_INET, "udp6", true, 1},
      {"IPv4 gateway, IPv4 missing", AF_INET, "udp4", false, 0},
      {"IPv6 gateway, IPv4 missing", AF_INET6, "udp4", true, 1},
  };
  bool v6 = machine_has_ipv6();
  for (const Case &c : cases) {
    if (!v6 && c.required == AF_INET6) continue;
    int hook_fd = -1;
    NetworkBind b(
        [&](const std::string &net, int fd) {
          if (net == c.refused) {
            hook_fd = fd;
            return Status::Err("refused by hook");
          }
          return Status::Ok();
        },
        c.required);
    std::vector<ReceiveFunc> recv;
    uint16_t port = 0;
    Status st = b.Open(0, &recv, &port);
    EXPECT_EQ(st.ok(), c.opens) << c.name << ": " << st.error;
    if (!c.opens) {
      EXPECT_EQ(st.code, transport::kErrBindUnavailable.code) << c.name;
    }
    EXPECT_EQ(recv.size(), c.receivers) << c.name;
    // The refused socket was closed, not leaked (the IPv6 one is made last, so its number
    // is not taken again meanwhile).
    if (std::string(c.refused) == "udp6" && hook_fd >= 0) {
      EXPECT_EQ(fcntl(hook_fd, F_GETFD), -1) << c.name;
    }
  }
  // With only IPv4 open, an IPv6 destination is refused with a clear error.
  NetworkBind b([](const std::string &net, int) { return net == "udp6" ? Status::Err("no") : Status::Ok(); },
                AF_INET);
  std::vector<ReceiveFunc> recv;
  uint16_t port = 0;
  ASSERT_TRUE(b.Open(0, &recv, &port).ok());
  EXPECT_EQ(send_text(b, "[::1]:9", "x").error, "no IPv6 socket on this machine");
}

TEST(NetworkBind, SetMarkAndBatchSize) {
  NetworkBind b(nullptr, AF_INET);
  EXPECT_EQ(b.BatchSize(), 1);
  struct {
    uint32_t mark;
    const char *error;
  } cases[] = {{0, ""}, {1, transport::kErrMarks.text}, {0xFFFFFFFFu, transport::kErrMarks.text}};
  for (auto &c : cases) EXPECT_EQ(b.SetMark(c.mark).error, c.error) << c.mark;
}

TEST(NetworkBind, ParseEndpointTable) {
  struct {
    const char *text;
    bool ok;
    const char *back;
  } cases[] = {
      {"1.2.3.4:51820", true, "1.2.3.4:51820"},
      {"[2001:db8::1]:443", true, "[2001:db8::1]:443"},
      {"[::ffff:1.2.3.4]:5", true, "[::ffff:1.2.3.4]:5"},
      {"10.0.0.1:0", true, "10.0.0.1:0"},
      {"1.2.3.4", false, ""},
      {"1.2.3.4:65536", false, ""},
      {"1.2.3.4:-1", false, ""},
      {"1.2.3.4:", false, ""},
      {"2001:db8::1:443", false, ""},
      {"[2001:db8::1]443", false, ""},
      {"[2001:db8::1", false, ""},
      {"gateway.example:51820", false, ""},
      {"[fe80::1%eth0]:51820", false, ""},
      {"01.2.3.4:5", false, ""},
      {":51820", false, ""},
      {"", false, ""},
  };
  NetworkBind b(nullptr, AF_INET);
  for (auto &c : cases) {
    Endpoint ep;
    Status st = b.ParseEndpoint(c.text, &ep);
    EXPECT_EQ(st.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(ep.DstText(), c.back) << c.text;
    }
  }
}
