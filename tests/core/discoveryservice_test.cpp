// The discovery service against the console's side on loopback, its cycles driven by the test
// clock: searches of each cycle, the host table and its reports, silent hosts leaving it, a full
// table, name resolution, the extra broadcasts, and a wake-up through the service's socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "discovery_console.h"
#include "discovery_fixture.h"
#include "platform/clock.h"
#include "vexlin/discoveryservice.h"

using namespace discovery_test;

namespace {

constexpr uint64_t kPingMs = 1000;

// What one report said about one host.
struct HostCopy {
  std::string id, name, addr, version, app;
  VexlinDiscoveryHostState state;
  uint16_t request_port;
  bool operator==(const HostCopy &o) const {
    return id == o.id && name == o.name && addr == o.addr && version == o.version && app == o.app &&
           state == o.state && request_port == o.request_port;
  }
};

// Every report of the service, each a copy of the whole table.
struct Reports {
  std::mutex mutex;
  std::vector<std::vector<HostCopy>> calls;

  static void on_hosts(vexlin_discovery_host_t *hosts, size_t count, void *user) {
    auto *self = static_cast<Reports *>(user);
    std::vector<HostCopy> table;
    auto text = [](const char *t) { return std::string(t ? t : "(null)"); };
    for (size_t i = 0; i < count; i++)
      table.push_back({text(hosts[i].host_id), text(hosts[i].host_name), text(hosts[i].host_addr),
                       text(hosts[i].system_version), text(hosts[i].running_app_name), hosts[i].state,
                       hosts[i].host_request_port});
    std::lock_guard<std::mutex> lock(self->mutex);
    self->calls.push_back(std::move(table));
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls.size();
  }
  std::vector<HostCopy> last() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls.empty() ? std::vector<HostCopy>{} : calls.back();
  }
  std::vector<std::string> last_ids() {
    std::vector<std::string> ids;
    for (const auto &h : last()) ids.push_back(h.id);
    return ids;
  }
};

// Bounded wait in real time for something another thread does.
bool eventually(const std::function<bool()> &done) {
  for (int i = 0; i < 500; i++) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class DiscoveryService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vexlin_lib_init(), VEXLIN_ERR_SUCCESS);
    ASSERT_TRUE(console.start("127.0.0.1", 0, 0));
    first = use_free_range(console.gen4_port(), console.gen5_port());
    ASSERT_NE(first, 0);
    platform::clock_set_manual(true);
    dest = loopback4(4242);  // the port is the service's to set
    options.hosts_max = 4;
    options.host_drop_pings = 3;
    options.ping_ms = kPingMs;
    options.ping_initial_ms = 0;
    options.send_addr = reinterpret_cast<sockaddr *>(&dest);
    options.send_addr_size = sizeof dest;
    options.cb = &Reports::on_hosts;
    options.cb_user = &reports;
  }
  void TearDown() override {
    stop();
    platform::clock_set_manual(false);
    console.stop();
    vexlin_discovery_ports_set(nullptr);
  }

  // Starts the service; with no initial wait, returns once the first cycle is over.
  void start() {
    ASSERT_EQ(vexlin_discovery_service_init(&service, &options, &log.log), VEXLIN_ERR_SUCCESS);
    running = true;
    if (options.ping_initial_ms == 0) {
      ASSERT_TRUE(eventually([this] { return ping_index() >= 1; }));
      wait_until_idle();
    }
  }
  void stop() {
    if (running) vexlin_discovery_service_fini(&service);
    running = false;
  }

  uint64_t ping_index() {
    vexlin_mutex_lock(&service.state_mutex);
    uint64_t index = service.ping_index;
    vexlin_mutex_unlock(&service.state_mutex);
    return index;
  }
  // The service thread holds its stop condition's mutex except inside its wait: once we hold
  // it, the thread waits (and has read the clock its wait started at).
  void wait_until_idle() {
    vexlin_mutex_lock(&service.stop_cond.mutex);
    vexlin_mutex_unlock(&service.stop_cond.mutex);
  }
  // Moves the test clock by ms while the service thread waits; returns when the cycle (or the
  // cycles) it starts are over.
  void advance(uint64_t ms) {
    vexlin_mutex_lock(&service.stop_cond.mutex);
    platform::clock_advance_us(ms * 1000);
    vexlin_mutex_unlock(&service.stop_cond.mutex);
  }
  void next_cycle() {
    const uint64_t before = ping_index();
    advance(kPingMs);
    ASSERT_TRUE(eventually([&] { return ping_index() > before; }));
    wait_until_idle();
  }
  // Waits until the host with this id answered in the current cycle.
  bool seen_this_cycle(const std::string &id) {
    return eventually([&] {
      vexlin_mutex_lock(&service.state_mutex);
      bool seen = false;
      for (size_t i = 0; i < service.hosts_count; i++)
        if (id == service.hosts[i].host_id) seen = service.host_ping_index[i] == service.ping_index;
      vexlin_mutex_unlock(&service.state_mutex);
      return seen;
    });
  }
  size_t hosts_count() {
    vexlin_mutex_lock(&service.state_mutex);
    size_t n = service.hosts_count;
    vexlin_mutex_unlock(&service.state_mutex);
    return n;
  }
  // A cycle in which the console is known to answer.
  void answered_cycle() {
    next_cycle();
    ASSERT_TRUE(seen_this_cycle(kConsoleId));
  }

  static constexpr const char *kConsoleId = "0123456789AB";
  peers::DiscoveryConsole console;
  LogLines log;
  Reports reports;
  uint16_t first = 0;
  sockaddr_in dest{};
  vexlin_discovery_service_options_t options{};
  vexlin_discovery_service_t service{};
  bool running = false;
};

std::string answer_of(const std::string &id, const char *status = "200 OK") {
  return std::string("HTTP/1.1 ") + status + "\nhost-id:" + id + "\nhost-name:" + id + "-name\n";
}

}  // namespace

TEST_F(DiscoveryService, FirstCycleAfterTheInitialWaitSendsBothSearches) {
  options.ping_initial_ms = 5000;
  start();
  // An answer nobody asked for enters the table too; it also shows the threads are up.
  Sender hand("127.0.0.2");
  ASSERT_TRUE(hand.send(first, answer_of("early")));
  ASSERT_TRUE(eventually([&] { return reports.count() == 1; }));
  EXPECT_EQ(reports.last_ids(), std::vector<std::string>{"early"});

  advance(4999);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(console.received().empty());
  EXPECT_EQ(ping_index(), 0u);

  advance(1);
  ASSERT_TRUE(console.wait_searches(2));
  auto got = console.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(ping_index(), 1u);
  // Gen4 search first, then the Gen5 one, each its text and NUL, both from the service's port.
  EXPECT_FALSE(got[0].on_gen5_port);
  EXPECT_EQ(got[0].text, "SRCH * HTTP/1.1\ndevice-discovery-protocol-version:00020020\n");
  EXPECT_EQ(got[0].size, 60u);
  EXPECT_TRUE(got[1].on_gen5_port);
  EXPECT_EQ(got[1].text, "SRCH * HTTP/1.1\ndevice-discovery-protocol-version:00030010\n");
  EXPECT_EQ(got[1].size, 60u);
  EXPECT_EQ(ntohs(got[0].from.sin_port), first);
  EXPECT_EQ(ntohs(got[1].from.sin_port), first);

  // The Gen4 console answered its own search: a second host, behind the first.
  ASSERT_TRUE(eventually([&] { return reports.count() == 2; }));
  auto table = reports.last();
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].id, "early");
  EXPECT_EQ(table[0].addr, "127.0.0.2");
  EXPECT_EQ(table[1], (HostCopy{kConsoleId, "Living Room", "127.0.0.1", "07020001", "(null)",
                                VEXLIN_DISCOVERY_HOST_STATE_READY, 997}));
  EXPECT_EQ(log.count("Discovery Service detected new host with id 0123456789AB"), 1u);

  // One cycle after another, no cycle before its time.
  wait_until_idle();
  advance(kPingMs - 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ping_index(), 1u);
  advance(1);
  ASSERT_TRUE(console.wait_searches(4));
  EXPECT_EQ(ping_index(), 2u);
}

TEST_F(DiscoveryService, OneRecordPerHostAndOnlyChangesAreReported) {
  // The console answers both searches of a cycle with the same identity.
  console.set_answer_all(true);
  start();
  ASSERT_TRUE(seen_this_cycle(kConsoleId));
  ASSERT_TRUE(console.wait_searches(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(reports.count(), 1u);
  EXPECT_EQ(hosts_count(), 1u);

  // Answers like the stored ones: the host is seen again, nobody is told.
  answered_cycle();
  answered_cycle();
  ASSERT_TRUE(console.wait_searches(6));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(reports.count(), 1u);

  // A game starts: two texts appear, one report for the pair of answers.
  peers::DiscoveryConsole::Identity id;
  id.running_app_titleid = "CUSA00001";
  id.running_app_name = "Game";
  console.set_identity(id);
  answered_cycle();
  ASSERT_TRUE(console.wait_searches(8));
  ASSERT_TRUE(eventually([&] { return reports.count() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(reports.count(), 2u);
  EXPECT_EQ(reports.last()[0].app, "Game");

  // Standby (the console names no game then) and a new request port: the texts go back to null.
  console.set_standby(true);
  id.host_request_port = "998";
  console.set_identity(id);
  answered_cycle();
  ASSERT_TRUE(eventually([&] { return reports.count() == 3; }));
  auto table = reports.last();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].state, VEXLIN_DISCOVERY_HOST_STATE_STANDBY);
  EXPECT_EQ(table[0].app, "(null)");
  EXPECT_EQ(table[0].request_port, 998);
  vexlin_mutex_lock(&service.state_mutex);
  EXPECT_EQ(service.hosts[0].running_app_titleid, nullptr);
  vexlin_mutex_unlock(&service.state_mutex);

  // An answer without id is refused; the longest answer keeps its long value whole.
  Sender hand("127.0.0.2");
  ASSERT_TRUE(hand.send(first, "HTTP/1.1 200 OK\nhost-name:anonymous\n"));
  const std::string head = "HTTP/1.1 200 OK\nhost-id:long\nhost-name:";
  const std::string long_name(VEXLIN_DISCOVERY_TEXT_MAX - head.size() - 1, 'n');
  ASSERT_EQ((head + long_name + "\n").size(), size_t{VEXLIN_DISCOVERY_TEXT_MAX});
  ASSERT_TRUE(hand.send(first, head + long_name + "\n"));
  ASSERT_TRUE(eventually([&] { return reports.count() == 4; }));
  ASSERT_EQ(reports.last().size(), 2u);
  EXPECT_EQ(reports.last()[1].name, long_name);
  EXPECT_EQ(log.count("Discovery Service received host without id"), 1u);
}

TEST_F(DiscoveryService, SilentHostLeavesAfterItsDropPingsAndComesBackAsNew) {
  options.host_drop_pings = 3;
  start();
  ASSERT_TRUE(seen_this_cycle(kConsoleId));
  for (int cycle = 2; cycle <= 5; cycle++) answered_cycle();
  ASSERT_EQ(ping_index(), 5u);
  ASSERT_EQ(reports.count(), 1u);

  console.set_answering(false);
  for (int cycle = 6; cycle <= 8; cycle++) {
    next_cycle();
    EXPECT_EQ(hosts_count(), 1u) << "cycle " << cycle;
  }
  EXPECT_EQ(reports.count(), 1u);
  next_cycle();  // ping_index 9 = 5 + 3 + 1
  EXPECT_EQ(hosts_count(), 0u);
  ASSERT_EQ(reports.count(), 2u);
  EXPECT_TRUE(reports.last().empty());
  EXPECT_EQ(log.count("Discovery Service: Host with id 0123456789AB is no longer available"), 1u);

  console.set_answering(true);
  answered_cycle();
  EXPECT_EQ(reports.count(), 3u);
  EXPECT_EQ(reports.last_ids(), std::vector<std::string>{kConsoleId});
  EXPECT_EQ(log.count("Discovery Service detected new host with id 0123456789AB"), 2u);
}

TEST_F(DiscoveryService, SilentHostsAtTheHeadLeaveInOneCycleAndFreeTheFullTable) {
  options.hosts_max = 3;
  options.host_drop_pings = 2;
  options.ping_initial_ms = kPingMs;
  start();
  // Two hosts answer once before the first cycle, the console every cycle.
  Sender a("127.0.0.2"), b("127.0.0.3"), d("127.0.0.4");
  ASSERT_TRUE(a.send(first, answer_of("A")));
  ASSERT_TRUE(eventually([&] { return reports.count() == 1; }));
  ASSERT_TRUE(b.send(first, answer_of("B", "620 Server Standby")));
  ASSERT_TRUE(eventually([&] { return reports.count() == 2; }));
  answered_cycle();
  EXPECT_EQ(reports.last_ids(), (std::vector<std::string>{"A", "B", kConsoleId}));

  // Full: a fourth console is logged and left out.
  ASSERT_TRUE(d.send(first, answer_of("D")));
  ASSERT_TRUE(eventually([&] { return log.count("received new host, but no space available") == 1; }));
  EXPECT_EQ(hosts_count(), 3u);
  const size_t before = reports.count();

  answered_cycle();  // 2: A and B last answered at 0, still within their two pings
  EXPECT_EQ(hosts_count(), 3u);
  answered_cycle();  // 3: both go, in one report
  ASSERT_EQ(reports.count(), before + 1);
  EXPECT_EQ(reports.last_ids(), std::vector<std::string>{kConsoleId});
  EXPECT_EQ(log.count("is no longer available"), 2u);

  // Room again: the fourth console enters behind the one that stayed.
  ASSERT_TRUE(d.send(first, answer_of("D")));
  ASSERT_TRUE(eventually([&] { return reports.count() == before + 2; }));
  EXPECT_EQ(reports.last_ids(), (std::vector<std::string>{kConsoleId, "D"}));
  EXPECT_EQ(reports.last()[1].addr, "127.0.0.4");
}

TEST_F(DiscoveryService, HostNameIsResolvedBeforeTheSearches) {
  // A name the resolver refuses (without asking a name server): one attempt per cycle, no search.
  char bad[] = "bad name!";
  options.send_host = bad;
  start();
  next_cycle();
  next_cycle();
  EXPECT_EQ(log.count("getaddrinfo failed"), 3u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(console.received().empty());
  stop();

  // A name from the hosts file, over an address that reaches nobody: resolved in the first
  // cycle, then the searches go to it; the name is not asked again.
  char good[] = "localhost";
  options.send_host = good;
  dest = loopback4(0, "0.0.0.0");
  log.lines.clear();
  start();
  ASSERT_TRUE(console.wait_searches(2));
  vexlin_mutex_lock(&service.stop_cond.mutex);
  EXPECT_EQ(service.options.send_host, nullptr);
  vexlin_mutex_unlock(&service.stop_cond.mutex);
  answered_cycle();
  EXPECT_TRUE(console.wait_searches(4));
  EXPECT_EQ(log.count("getaddrinfo failed"), 0u);
}

TEST_F(DiscoveryService, ExtraBroadcastsOnlyBehindTheLimitedBroadcast) {
  // A second console at another address takes the extra broadcast address.
  peers::DiscoveryConsole other;
  ASSERT_TRUE(other.start("127.0.0.3", console.gen4_port(), console.gen5_port()));
  sockaddr_storage extra[1]{};
  *reinterpret_cast<sockaddr_in *>(&extra[0]) = loopback4(0, "127.0.0.3");
  options.broadcast_addrs = extra;
  options.broadcast_num = 1;
  start();
  answered_cycle();
  EXPECT_TRUE(console.wait_searches(4));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(other.received().empty());
  other.stop();
}

// The limited broadcast leaves through every interface: only in a network namespace of the
// test's own, where nothing but loopback is up and the broadcast itself is unreachable.
TEST_F(DiscoveryService, LimitedBroadcastAlsoGoesToEveryExtraAddress) {
  const int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(home, 0);
  if (unshare(CLONE_NEWNET) != 0) {
    close(home);
    const std::string why = std::string("no network namespace: ") + strerror(errno);
    if (const char *ci = getenv("CI"); ci && std::string(ci) == "true") FAIL() << why;
    GTEST_SKIP() << why;
  }
  struct Home {
    int fd;
    ~Home() {
      setns(fd, CLONE_NEWNET);
      close(fd);
    }
  } back_home{home};
  {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq lo{};
    strcpy(lo.ifr_name, "lo");
    ASSERT_EQ(ioctl(s, SIOCGIFFLAGS, &lo), 0);
    lo.ifr_flags |= IFF_UP;
    ASSERT_EQ(ioctl(s, SIOCSIFFLAGS, &lo), 0);
    close(s);
  }
  // Consoles of this namespace, on the ports the service searches.
  peers::DiscoveryConsole near, far;
  ASSERT_TRUE(near.start("127.0.0.1", console.gen4_port(), console.gen5_port()));
  ASSERT_TRUE(far.start("127.0.0.3", console.gen4_port(), console.gen5_port()));
  peers::DiscoveryConsole::Identity other;
  other.host_id = "FAR";
  other.protocol_version = "00030010";
  far.set_identity(other);

  dest = loopback4(0, "255.255.255.255");
  sockaddr_storage extra[2]{};
  *reinterpret_cast<sockaddr_in *>(&extra[0]) = loopback4(0, "127.0.0.1");
  *reinterpret_cast<sockaddr_in *>(&extra[1]) = loopback4(0, "127.0.0.3");
  options.broadcast_addrs = extra;
  options.broadcast_num = 2;
  start();
  // The broadcast itself fails and is logged; the cycle goes on to the extra addresses.
  ASSERT_TRUE(near.wait_searches(2));
  ASSERT_TRUE(far.wait_searches(2));
  ASSERT_TRUE(eventually([&] { return hosts_count() == 2; }));
  EXPECT_EQ(log.count("failed to send extra broadcast ping"), 0u);
  // Where the broadcast can't leave, its failure is logged and the cycle goes on; where it
  // can, the near console hears it too.
  const size_t failed = log.count("Discovery Service failed to send ping for Gen");
  EXPECT_TRUE(failed == 0 || failed == 2) << failed;
  EXPECT_EQ(near.received().size(), failed ? 2u : 4u);
  // The Gen4 search to both, then the Gen5 search to both.
  auto got = far.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0].on_gen5_port);
  EXPECT_TRUE(got[1].on_gen5_port);
  // Two consoles answer in their own time: either order.
  auto ids = reports.last_ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{kConsoleId, "FAR"}));
  stop();
  near.stop();
  far.stop();
}

TEST_F(DiscoveryService, IPv6ServiceSearchesBothPorts) {
  int gen4 = bind_udp_any(AF_INET6, console.gen4_port());
  int gen5 = bind_udp_any(AF_INET6, console.gen5_port());
  ASSERT_GE(gen4, 0);
  ASSERT_GE(gen5, 0);
  sockaddr_in6 dest6 = loopback6(1);
  options.send_addr = reinterpret_cast<sockaddr *>(&dest6);
  options.send_addr_size = sizeof dest6;
  start();
  EXPECT_EQ(service.discovery.local_addr.ss_family, AF_INET6);
  for (int s : {gen4, gen5}) {
    char buf[128];
    sockaddr_in6 from{};
    socklen_t len = sizeof from;
    pollfd p{s, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
    ASSERT_EQ(n, 60);
    EXPECT_EQ(ntohs(from.sin6_port), first);
    EXPECT_EQ(std::string(buf + 50), s == gen4 ? "00020020\n" : "00030010\n");
    close(s);
  }
  // The IPv4 console heard nothing of it.
  EXPECT_TRUE(console.received().empty());
}

TEST_F(DiscoveryService, InitRefusesAnotherFamilyAndLeavesNothing) {
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  options.send_addr = reinterpret_cast<sockaddr *>(&un);
  options.send_addr_size = sizeof un;
  EXPECT_EQ(vexlin_discovery_service_init(&service, &options, &log.log), VEXLIN_ERR_INVALID_DATA);
  // The range's first port is still free: no socket was left behind.
  int s = bind_udp_any(AF_INET, first);
  EXPECT_GE(s, 0);
  close(s);
}

TEST_F(DiscoveryService, WakeupThroughTheServiceSocketBringsTheConsoleUp) {
  console.set_standby(true);
  console.set_wake_credential(0xfeedULL);
  start();
  ASSERT_TRUE(seen_this_cycle(kConsoleId));
  EXPECT_EQ(reports.last()[0].state, VEXLIN_DISCOVERY_HOST_STATE_STANDBY);

  // A wrong credential leaves it asleep, the right one wakes it; the next cycle shows it.
  ASSERT_EQ(vexlin_discovery_wakeup(&log.log, &service.discovery, "127.0.0.1", 1, false), VEXLIN_ERR_SUCCESS);
  ASSERT_EQ(vexlin_discovery_wakeup(&log.log, &service.discovery, "127.0.0.1", 0xfeedULL, false),
            VEXLIN_ERR_SUCCESS);
  ASSERT_TRUE(console.wait_wakeups(2));
  EXPECT_EQ(console.wakeups(), (std::vector<uint64_t>{1, 0xfeed}));
  for (const auto &d : console.received()) {
    if (d.text.rfind("WAKEUP", 0) == 0) {
      EXPECT_EQ(ntohs(d.from.sin_port), first);
    }
  }
  answered_cycle();
  ASSERT_TRUE(eventually([&] { return reports.count() == 2; }));
  EXPECT_EQ(reports.last()[0].state, VEXLIN_DISCOVERY_HOST_STATE_READY);
}
