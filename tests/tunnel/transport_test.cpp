// The transport's own rules (configuration, destinations, the flow limit, the dial limit,
// refresh, expiry and close) over the real memory stack, with the WireGuard device replaced
// by a plain wire to a second stack that plays the console.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "memory_stack.h"
#include "network_bind.h"
#include "platform/clock.h"
#include "stack_peer.h"
#include "transport.h"

using transport::Status;
using transport::Transport;
using transport::TransportConfig;
using tunnel_test::ip4;

namespace {

// Runs a Transport inside one process: the Tunnel fixture gives it a WireDevice, whose two pumps
// carry packets between the transport's memory stack and a console stack with echo servers on it.
// Tests dial through open and send through echo, so data goes over one pump and comes back over
// the other. WireRecord is shared by test and device: the test sets its failure flags and the drop
// switch, the device fills in the configurations and its closed state. Tests about time switch the
// platform clock to manual and step it by hand, while their thread waits still use real time.
constexpr const char *kOurs = "10.88.0.2";
constexpr const char *kConsole = "10.88.0.3";
// The transport's times are in microseconds, so 60 * kSecond is a lifetime of one minute.
constexpr uint64_t kSecond = 1000000;

// What the wire device saw, and how it should behave.
struct WireRecord {
  // IpcSet and Close take this lock, because Close can come from the transport's expiry thread
  // while the test is polling closed.
  std::mutex mu;
  // One entry per IpcSet call, refused ones included, since the text is stored before fail_config
  // takes effect. An unchanged count therefore proves that the device was not called.
  std::vector<std::string> configs;
  bool fail_config = false;
  bool fail_up = false;
  bool closed = false;
  transport::MemoryStack *console = nullptr;  // valid until the device is destroyed
  tunnel_test::Pump *outbound = nullptr;      // set drop to lose what we send
};

// Carries plain packets between the transport's stack and a console stack of its own.
class WireDevice : public transport::TunnelDevice {
 public:
  // The downcast is unchecked and holds only while the transport passes in a MemoryStack. The
  // console stack takes its MTU from ours, so both ends agree on the packet size.
  WireDevice(transport::TunDevice *tun, transport::Bind *bind, WireRecord *rec) : bind_(bind), rec_(rec) {
    ours_ = static_cast<transport::MemoryStack *>(tun);
    transport::MemoryStack::Create(ip4(kConsole), ours_->MTU(), &console_);
    // One pump per direction. Only this one is published as outbound, so setting drop loses what
    // we send and leaves the way back alone.
    out_ = std::make_unique<tunnel_test::Pump>(ours_, console_.get());
    in_ = std::make_unique<tunnel_test::Pump>(console_.get(), ours_);
    rec_->console = console_.get();
    rec_->outbound = out_.get();
  }
  // The pumps hold raw pointers to both stacks, so they must go while both stacks still exist.
  ~WireDevice() override {
    Close();
    out_.reset();
    in_.reset();
  }
  Status IpcSet(const std::string &config) override {
    std::lock_guard<std::mutex> lk(rec_->mu);
    rec_->configs.push_back(config);
    return rec_->fail_config ? Status::Err("refused") : Status::Ok();
  }
  Status Up() override { return rec_->fail_up ? Status::Err("no") : Status::Ok(); }
  // Can run twice, once from the transport and again from the destructor, so closing the stacks
  // and the bind has to bear repetition. The flag is set last: a test that sees it true knows the
  // stacks and the bind were closed before.
  void Close() override {
    ours_->Close();
    console_->Close();
    bind_->Close();
    std::lock_guard<std::mutex> lk(rec_->mu);
    rec_->closed = true;
  }

 private:
  transport::MemoryStack *ours_;
  transport::Bind *bind_;
  WireRecord *rec_;
  // Declared before the pumps, so members are destroyed in the right order as well: pumps first,
  // then this stack.
  std::unique_ptr<transport::MemoryStack> console_;
  std::unique_ptr<tunnel_test::Pump> out_, in_;
};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; a text that does
// not parse marks the test failed and the test goes on.
transport::Endpoint endpoint(const char *text) {
  transport::Endpoint ep;
  EXPECT_TRUE(transport::parse_endpoint(text, &ep).ok()) << text;
  return ep;
}

// A configuration that New accepts, so a test can change one field and know that this field caused
// the result. The keys only have to be non-zero here, as WireDevice does no cryptography; their
// repeated bytes make the hex in the device text easy to predict.
TransportConfig good_config() {
  TransportConfig c;
  c.private_key.fill(0x11);
  c.server_key.fill(0xA5);
  c.address = kOurs;
  c.console = kConsole;
  c.endpoint = endpoint("192.0.2.7:51820");
  c.mtu = 1420;
  c.keepalive = 25;
  c.lifetime_us = 3600 * kSecond;
  return c;
}

// Approves each socket the bind offers, for tests in which the socket hook plays no part.
transport::SocketBinder accept_all() {
  return [](const std::string &, int) { return Status::Ok(); };
}

struct Tunnel {
  WireRecord rec;
  std::shared_ptr<Transport> t;
  std::unique_ptr<tunnel_test::TcpEcho> tcp;
  std::unique_ptr<tunnel_test::UdpEcho> udp;

  // The factory hands the device the address of rec, and the device's constructor fills in
  // rec.console, which the echo servers need. When New fails, t and both servers stay null, so
  // tests assert tn.t before they use anything else.
  explicit Tunnel(TransportConfig c = good_config()) {
    Status st = Transport::New(accept_all(), c, &t, [this](transport::TunDevice *tun, transport::Bind *bind) {
      return std::make_unique<WireDevice>(tun, bind, &rec);
    });
    EXPECT_TRUE(st.ok()) << st.error;
    if (!t) return;
    tcp = std::make_unique<tunnel_test::TcpEcho>(rec.console, 9295);
    udp = std::make_unique<tunnel_test::UdpEcho>(rec.console, 9296);
  }
  // Resetting t lets the device go, and its destructor still writes into rec. That works because
  // rec is a member and outlives this body.
  ~Tunnel() {
    t.reset();
    tcp.reset();
    udp.reset();
  }
};

// Returns null when the dial is refused or fails, with the reason in *st. Each call overwrites
// *st, so it has to be checked before the next open.
std::unique_ptr<transport::flowio::Conn> open(Transport &t, const char *net, uint16_t port, Status *st,
                                              const char *addr = kConsole) {
  std::unique_ptr<transport::flowio::Conn> c;
  *st = t.Open(net, addr, port, &c);
  return c;
}

// Sends text and reads the echo back (a byte stream may answer in pieces).
std::string echo(transport::flowio::Conn &c, const std::string &text) {
  // The deadline is a point in time on the platform clock, not a duration. Failures come back as
  // text, so the caller's comparison prints the reason in place of the echo.
  auto w = c.Write(reinterpret_cast<const uint8_t *>(text.data()), text.size(), platform::clock_now_us() + 2 * kSecond);
  if (!w.error.ok()) return "write: " + w.error.error;
  std::string got;
  uint8_t buf[256];
  // Reads until as many bytes are back as were sent: "session request" has 15, so pieces of 8 and
  // 7 take two rounds. Surplus bytes are kept, so an answer that is too long fails the comparison
  // too.
  while (got.size() < text.size()) {
    auto r = c.Read(buf, sizeof buf);
    if (!r.error.ok() || r.eof) return "read: " + r.error.error;
    got.append(reinterpret_cast<char *>(buf), r.count);
  }
  return got;
}

}  // namespace

TEST(Transport, NewRefusesEveryBrokenRuleOfTheConfiguration) {
  struct Case {
    const char *name;
    // A plain function pointer is enough, because the lambdas below capture nothing.
    void (*mutate)(TransportConfig &);
  } cases[] = {
      {"zero private key", [](TransportConfig &c) { c.private_key.fill(0); }},
      {"zero server key", [](TransportConfig &c) { c.server_key.fill(0); }},
      {"public address", [](TransportConfig &c) { c.address = "8.8.8.8"; }},
      {"IPv6 address", [](TransportConfig &c) { c.address = "fd00::2"; }},
      {"172.32 is not private", [](TransportConfig &c) { c.console = "172.32.0.1"; }},
      {"console equals address", [](TransportConfig &c) { c.console = c.address; }},
      {"console not an address", [](TransportConfig &c) { c.console = "console.local"; }},
      {"endpoint port 0", [](TransportConfig &c) { c.endpoint = endpoint("192.0.2.7:0"); }},
      {"no endpoint", [](TransportConfig &c) { c.endpoint = transport::Endpoint{}; }},
      {"MTU 1279", [](TransportConfig &c) { c.mtu = 1279; }},
      {"MTU 1501", [](TransportConfig &c) { c.mtu = 1501; }},
      {"keep-alive -1", [](TransportConfig &c) { c.keepalive = -1; }},
      {"keep-alive 65536", [](TransportConfig &c) { c.keepalive = 65536; }},
      {"lifetime 0", [](TransportConfig &c) { c.lifetime_us = 0; }},
      {"lifetime 7 days and 1 us", [](TransportConfig &c) { c.lifetime_us = transport::kMaxLifetimeUs + 1; }},
  };
  // Each case starts from a new good configuration, so exactly one rule is broken at a time. New
  // must also leave t empty, not just return the code.
  for (const Case &c : cases) {
    TransportConfig cfg = good_config();
    c.mutate(cfg);
    std::shared_ptr<Transport> t;
    EXPECT_EQ(Transport::New(accept_all(), cfg, &t).code, transport::kErrInvalidConfig.code) << c.name;
    EXPECT_FALSE(t) << c.name;
  }
  // The edges themselves are fine; so is a 172.31 console.
  TransportConfig edge = good_config();
  // 1500 is the largest MTU accepted, next to the refused 1501 above; 65535 and kMaxLifetimeUs are
  // likewise the last good values before their refused neighbours.
  edge.mtu = 1500;
  edge.keepalive = 65535;
  edge.console = "172.31.255.1";
  edge.lifetime_us = transport::kMaxLifetimeUs;
  Tunnel ok(edge);
  EXPECT_TRUE(ok.t);
  std::shared_ptr<Transport> t;
  // A missing socket binder counts as a configuration error, even when the rest is valid.
  EXPECT_EQ(Transport::New(nullptr, good_config(), &t).code, transport::kErrInvalidConfig.code);
}

TEST(Transport, ConfiguresTheDeviceWithOnePeerAndTheConsoleAsItsOnlyAddress) {
  Tunnel tn;
  ASSERT_TRUE(tn.t);
  // The device text carries keys in hex: 32 bytes of 0x11 become 64 times the digit 1, and 32
  // bytes of 0xA5 become "a5" repeated 32 times.
  const std::string priv(64, '1');
  std::string pub;
  for (int i = 0; i < 32; ++i) pub += "a5";
  // The whole setup has to arrive in a single IpcSet call. The /32 in it narrows the peer to one
  // address, the console.
  ASSERT_EQ(tn.rec.configs.size(), 1u);
  EXPECT_EQ(tn.rec.configs[0], "private_key=" + priv + "\nreplace_peers=true\npublic_key=" + pub +
                                   "\nendpoint=192.0.2.7:51820\nallowed_ip=10.88.0.3/32\n"
                                   "persistent_keepalive_interval=25\n");
  ASSERT_TRUE(tn.t->Refresh(endpoint("[2001:db8::9]:4500"), 60 * kSecond).ok());
  ASSERT_EQ(tn.rec.configs.size(), 2u);
  // A refresh names the existing peer and gives only the new endpoint. Without private_key and
  // replace_peers, the device keeps its identity, the allowed address and the keep-alive. An IPv6
  // endpoint is written in brackets to set its port apart.
  EXPECT_EQ(tn.rec.configs[1], "public_key=" + pub + "\nendpoint=[2001:db8::9]:4500\n");
}

TEST(Transport, ADeviceThatFailsToComeUpFailsNewAndIsClosed) {
  // Round 0 makes IpcSet fail and round 1 makes Up fail; both must surface as the same
  // kErrInitFailed.
  for (int which = 0; which < 2; ++which) {
    WireRecord rec;
    rec.fail_config = which == 0;
    rec.fail_up = which == 1;
    std::shared_ptr<Transport> t;
    Status st = Transport::New(accept_all(), good_config(), &t, [&](transport::TunDevice *tun, transport::Bind *bind) {
      return std::make_unique<WireDevice>(tun, bind, &rec);
    });
    EXPECT_EQ(st.code, transport::kErrInitFailed.code) << which;
    EXPECT_FALSE(t);
    // Only WireDevice::Close sets this flag, so New has to close or destroy the device it gives up
    // on.
    EXPECT_TRUE(rec.closed) << which;
  }
}

TEST(Transport, OpensOnlyTheConsolesThreePorts) {
  Tunnel tn;
  ASSERT_TRUE(tn.t);
  struct Case {
    const char *net;
    const char *addr;
    uint16_t port;
  } refused[] = {
      {"tcp", kConsole, 9296}, {"tcp", kConsole, 9297}, {"udp", kConsole, 9295}, {"tcp", kConsole, 80},
      {"tcp", "10.88.0.4", 9295}, {"udp", kOurs, 9296}, {"tcp", "console.local", 9295},
      {"tcp", "::ffff:10.88.0.3", 9295}, {"sctp", kConsole, 9295}, {"udp4", kConsole, 9296},
  };
  // Network and port are matched as a pair: 9296 is fine for udp but refused for tcp, and 9295 the
  // other way round. The address must be the console itself, so a name, our own address and the
  // IPv4-mapped form are refused, as is "udp4".
  for (const Case &c : refused) {
    Status st;
    EXPECT_FALSE(open(*tn.t, c.net, c.port, &st, c.addr)) << c.net << " " << c.addr << ":" << c.port;
    EXPECT_EQ(st.code, transport::kErrDestination.code) << c.net << " " << c.addr << ":" << c.port;
  }
  // Nothing may have reached the console's UDP echo while the refusals ran.
  EXPECT_EQ(tn.udp->received.load(), 0);
  Status st;
  auto tcp = open(*tn.t, "tcp", 9295, &st);
  ASSERT_TRUE(tcp) << st.error;
  EXPECT_EQ(echo(*tcp, "session request"), "session request");
  auto udp = open(*tn.t, "udp", 9296, &st);
  ASSERT_TRUE(udp) << st.error;
  EXPECT_EQ(echo(*udp, "stream"), "stream");
  auto test = open(*tn.t, "udp", 9297, &st);
  EXPECT_TRUE(test) << st.error;  // nobody answers there, but a datagram endpoint needs no answer
}

TEST(Transport, SixteenFlowsAtMostDialsIncluded) {
  Tunnel tn;
  ASSERT_TRUE(tn.t);
  std::vector<std::unique_ptr<transport::flowio::Conn>> flows;
  Status st;
  for (int i = 0; i < 15; ++i) {
    flows.push_back(open(*tn.t, "udp", 9296, &st));
    ASSERT_TRUE(flows.back()) << i << ": " << st.error;
  }
  // The 16th is a dial that hangs: it counts while it runs.
  tn.rec.outbound->drop = true;
  // Drop is already on, so the dial's packets are lost and it stays pending on its own thread,
  // holding the 16th place next to the 15 open flows.
  auto pending = std::async(std::launch::async, [&] {
    Status s;
    return open(*tn.t, "tcp", 9295, &s) != nullptr;
  });
  // The dial needs a moment to start, so this polls for up to 100 x 10 ms, about one second and
  // inside the dial's two. An open that succeeds too early is destroyed at once, because its
  // result is not kept.
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    refused = !open(*tn.t, "udp", 9296, &st) && st.Is(transport::kErrClosed);
  }
  EXPECT_TRUE(refused);
  // get() also waits for the dial to end, so its place is free before the next open.
  EXPECT_FALSE(pending.get());  // gave up after 2 s
  tn.rec.outbound->drop = false;
  // 15 flows plus this one make 16, so the open after it must be refused. The limit is reported
  // with kErrClosed, the same code a dead transport gives.
  flows.push_back(open(*tn.t, "udp", 9296, &st));
  ASSERT_TRUE(flows.back()) << st.error;
  EXPECT_FALSE(open(*tn.t, "udp", 9296, &st));
  EXPECT_EQ(st.code, transport::kErrClosed.code);
  // Closing one flow makes room again.
  flows.front()->Close();
  // The closed flow's object is still in the vector, so it is Close, not destruction, that gave
  // the place back.
  auto next = open(*tn.t, "tcp", 9295, &st);
  ASSERT_TRUE(next) << st.error;
  EXPECT_EQ(echo(*next, "room"), "room");
}

TEST(Transport, ADialGivesUpAfterTwoSecondsOrWhenTheTransportCloses) {
  Tunnel tn;
  ASSERT_TRUE(tn.t);
  tn.rec.outbound->drop = true;
  // With the clock standing still, the dial cannot time out until the test moves it.
  platform::clock_set_manual(true);
  auto timed = std::async(std::launch::async, [&] {
    Status s;
    open(*tn.t, "tcp", 9295, &s);
    return s;
  });
  // These 50 ms of real time show that the dial is still waiting, and let it read its start time
  // before the clock jumps.
  EXPECT_EQ(timed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  platform::clock_advance_us(2 * kSecond);
  ASSERT_EQ(timed.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(timed.get().code, transport::kErrTimeout.code);
  auto closed = std::async(std::launch::async, [&] {
    Status s;
    open(*tn.t, "tcp", 9295, &s);
    return s;
  });
  // Gives the second dial time to get under way. The clock no longer moves, so only Close can end
  // it.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  tn.t->Close();
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  platform::clock_set_manual(false);
  // Any failure will do here, as a dial cut off by Close has no code fixed by this test.
  EXPECT_FALSE(closed.get().ok());
}

TEST(Transport, RefreshChecksItsArgumentsAndMovesTheDeadline) {
  // Set before the tunnel is built, so that the first deadline is taken from the stopped clock and
  // the sums below are exact.
  platform::clock_set_manual(true);
  TransportConfig cfg = good_config();
  cfg.lifetime_us = 60 * kSecond;
  Tunnel tn(cfg);
  ASSERT_TRUE(tn.t);
  const uint64_t deadline = tn.t->Deadline();
  // A lifetime over the maximum, an empty endpoint and a zero lifetime are all refused with
  // kErrDestination. None of them may move the deadline or reach the device, which the two checks
  // after them confirm.
  EXPECT_EQ(tn.t->Refresh(endpoint("192.0.2.8:51820"), transport::kMaxLifetimeUs + kSecond).code,
            transport::kErrDestination.code);
  EXPECT_EQ(tn.t->Refresh(transport::Endpoint{}, kSecond).code, transport::kErrDestination.code);
  EXPECT_EQ(tn.t->Refresh(endpoint("192.0.2.8:51820"), 0).code, transport::kErrDestination.code);
  EXPECT_EQ(tn.t->Deadline(), deadline);
  EXPECT_EQ(tn.rec.configs.size(), 1u);
  // A refresh at 30 s for 120 s: alive past the first deadline, dead after the new one.
  platform::clock_advance_us(30 * kSecond);
  ASSERT_TRUE(tn.t->Refresh(endpoint("192.0.2.8:51821"), 120 * kSecond).ok());
  // The first deadline was at 60 s. A refresh at 30 s for 120 s ends at 150 s, which is 90 s
  // later.
  EXPECT_EQ(tn.t->Deadline(), deadline + 90 * kSecond);
  // Now at 70 s: 10 s past the old deadline and 80 s before the new one.
  platform::clock_advance_us(40 * kSecond);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // room for a wrong expiry
  EXPECT_TRUE(tn.t->Alive());
  Status st;
  auto c = open(*tn.t, "tcp", 9295, &st);
  ASSERT_TRUE(c) << st.error;
  // A device that refuses the new endpoint: the refresh reports the transport unavailable.
  tn.rec.fail_config = true;
  EXPECT_EQ(tn.t->Refresh(endpoint("192.0.2.8:51822"), 120 * kSecond).code, transport::kErrClosed.code);
  platform::clock_set_manual(false);
}

TEST(Transport, AtTheDeadlineItIsDeadAtOnceAndThenClosed) {
  platform::clock_set_manual(true);
  TransportConfig cfg = good_config();
  cfg.lifetime_us = 600 * kSecond;
  Tunnel tn(cfg);
  ASSERT_TRUE(tn.t);
  Status st;
  auto c = open(*tn.t, "tcp", 9295, &st);
  ASSERT_TRUE(c) << st.error;
  EXPECT_TRUE(tn.t->Alive());
  // One microsecond before the end it still lives, and at exactly 600 s it is dead, so the
  // deadline itself no longer belongs to the lifetime.
  platform::clock_advance_us(600 * kSecond - 1);
  EXPECT_TRUE(tn.t->Alive());
  platform::clock_advance_us(1);
  EXPECT_FALSE(tn.t->Alive());
  // The arguments are valid, so kErrClosed can only come from the deadline. These checks must not
  // depend on the expiry thread having run yet.
  EXPECT_EQ(tn.t->Refresh(endpoint("192.0.2.8:51820"), kSecond).code, transport::kErrClosed.code);
  EXPECT_FALSE(open(*tn.t, "udp", 9296, &st));
  EXPECT_EQ(st.code, transport::kErrClosed.code);
  // The expiry thread closes it: the connection fails and the device is closed.
  bool closed = false;
  // Waits up to 200 x 10 ms of real time for the other thread, taking the lock each round because
  // Close writes the flag under it.
  for (int i = 0; i < 200 && !closed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard<std::mutex> lk(tn.rec.mu);
    closed = tn.rec.closed;
  }
  platform::clock_set_manual(false);
  EXPECT_TRUE(closed);
  uint8_t buf[4];
  EXPECT_FALSE(c->Read(buf, sizeof buf).error.ok());
}

TEST(Transport, CloseFailsEveryConnectionHandedOut) {
  Tunnel tn;
  ASSERT_TRUE(tn.t);
  Status st;
  auto tcp = open(*tn.t, "tcp", 9295, &st);
  ASSERT_TRUE(tcp) << st.error;
  auto udp = open(*tn.t, "udp", 9296, &st);
  ASSERT_TRUE(udp) << st.error;
  // The echo server has received nothing, so this Read blocks and only Close can end it. The short
  // sleep lets it get that far.
  auto reader = std::async(std::launch::async, [&] {
    uint8_t buf[16];
    return tcp->Read(buf, sizeof buf);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  tn.t->Close();
  // A second Close must do no harm.
  tn.t->Close();
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  // Connections already handed out fail with kErrNetClosed, while a new open on the closed
  // transport gets kErrClosed.
  EXPECT_EQ(reader.get().error.code, transport::kErrNetClosed.code);
  uint8_t d = 1;
  EXPECT_EQ(udp->Write(&d, 1, platform::clock_now_us() + kSecond).error.code, transport::kErrNetClosed.code);
  EXPECT_FALSE(tn.t->Alive());
  EXPECT_FALSE(open(*tn.t, "tcp", 9295, &st));
  EXPECT_EQ(st.code, transport::kErrClosed.code);
  // A connection closed after its transport is gone is harmless.
  std::weak_ptr<Transport> weak = tn.t;
  tn.t.reset();
  // Two connections are still held here, so this proves that they do not keep the transport alive.
  EXPECT_TRUE(weak.expired());
  tcp->Close();
  udp.reset();
}
