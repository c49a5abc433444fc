// The discovery manager against the tests' discovery console, in a network namespace of the
// test's own with a veth pair, so that broadcasts stay inside it.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "backend_doubles.h"
#include "real_window.h"
#include "settings.h"
#include "core/discovery_fixture.h"
#include "discovery_console.h"
#include "backend_access.h"
#include "discoverymanager.h"
#include "exception.h"
#include "harness/netns_harness.h"
#include "qmlbackend.h"


namespace {

using A = DiscoveryManagerTestAccess;

// The condition is tested before the first pass over the events, so one that already holds returns
// at once. Events queued for this thread are delivered only while it spins here, so a result that
// arrives through the event loop needs this wait and not a sleep.
bool spin_until(const std::function<bool()> &done, int timeout_ms = 5000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

DiscoveryHost host_at(const QString &addr, const QString &id) {
  DiscoveryHost h;
  h.host_addr = addr;
  h.host_id = id;
  return h;
}

// The pointer goes into the caller's list. With a temporary list, such as the result of
// GetHosts(), it is good only for a comparison with null in the same expression.
const DiscoveryHost *find(const QList<DiscoveryHost> &hosts, const QString &addr) {
  for (const auto &h : hosts)
    if (h.host_addr == addr) return &h;
  return nullptr;
}

// An empty string means success; a command that fails without printing anything still gives
// "failed", so the caller can compare with "" alone.
std::string run(const std::vector<std::string> &argv) {
  auto r = vantro_harness::RunCommand(argv, 10000);
  return r.status == 0 ? std::string() : r.out.empty() ? "failed" : r.out;
}

// The test's thread (the GUI thread) in a network namespace of its own with loopback and a veth
// pair "vbk0"/"vbk1" up: vbk0 holds 10.77.0.1/24 and 10.77.0.5/24 (one subnet), vbk1 10.77.1.1/24.
class DiscoveryNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept open so that TearDown can bring the thread back to the namespace it started in.
    home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home, 0);
    // This moves only the calling thread; threads it creates later inherit the new namespace. It
    // therefore has to come before the library, the console and the manager are started.
    if (unshare(CLONE_NEWNET) != 0) {
      const std::string why = std::string("no network namespace: ") + strerror(errno);
      // With CI set to "true" a missing namespace is a failure, so that these tests cannot drop
      // out there unnoticed; elsewhere they are skipped.
      if (const char *ci = getenv("CI"); ci && std::string(ci) == "true") FAIL() << why;
      GTEST_SKIP() << why;
    }
    in_ns = true;
    for (const auto &cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "link", "add", "vbk0", "type", "veth", "peer", "name", "vbk1"},
             {"ip", "addr", "add", "10.77.0.1/24", "dev", "vbk0"},
             {"ip", "addr", "add", "10.77.0.5/24", "dev", "vbk0"},
             {"ip", "addr", "add", "10.77.1.1/24", "dev", "vbk1"},
             {"ip", "link", "set", "vbk0", "up"},
             {"ip", "link", "set", "vbk1", "up"}}) {
      const std::string err = run(cmd);
      ASSERT_EQ(err, "") << cmd[1] << " " << cmd[2];
    }
    ASSERT_EQ(vexlin_lib_init(), VEXLIN_ERR_SUCCESS);
    ASSERT_TRUE(console.start("0.0.0.0", 0, 0));
    ASSERT_NE(discovery_test::use_free_range(console.gen4_port(), console.gen5_port()), 0);
    peers::DiscoveryConsole::Identity id;
    id.host_id = "00112233445F";
    id.host_type = "Gen5";
    id.protocol_version = "00030010";
    console.set_identity(id);
    console.set_standby(true);
    // The credential is the number behind the hex text "0123abcd" that the wake-up test sends.
    console.set_wake_credential(0x0123abcd);
  }
  // Also runs after a skip or a failed assertion in SetUp, hence the checks on in_ns and home. The
  // manager goes first, while the console and the namespace it works in still exist; the thread
  // returns home last.
  void TearDown() override {
    manager.reset();
    console.stop();
    vexlin_discovery_ports_set(nullptr);
    if (in_ns) setns(home, CLONE_NEWNET);
    if (home >= 0) close(home);
  }
  void make(Settings *settings = nullptr) {
    manager = std::make_unique<DiscoveryManager>();
    if (settings) manager->SetSettings(settings);
  }
  // On a timeout the last list read is returned, whatever it holds, so callers check the result
  // themselves.
  QList<DiscoveryHost> wait_console(VexlinDiscoveryHostState state) {
    QList<DiscoveryHost> hosts;
    spin_until([&] {
      hosts = manager->GetHosts();
      for (const auto &h : hosts)
        if (h.host_id == "00112233445F" && h.state == state) return true;
      return false;
    });
    return hosts;
  }

  int home = -1;
  bool in_ns = false;
  peers::DiscoveryConsole console;
  std::unique_ptr<DiscoveryManager> manager;
};

TEST_F(DiscoveryNetns, ConsoleComesUpAfterTheWakeup) {
  make();
  QStringList broadcasts = DiscoveryManager::BroadcastAddresses(nullptr);
  // The order of the interfaces is not part of the check. Comparing the whole list also shows that
  // loopback adds no entry.
  broadcasts.sort();
  EXPECT_EQ(broadcasts, (QStringList{"10.77.0.255", "10.77.1.255"}));  // two addresses, one subnet: once
  manager->SetActive(true);
  QList<DiscoveryHost> hosts = wait_console(VEXLIN_DISCOVERY_HOST_STATE_STANDBY);
  ASSERT_FALSE(hosts.isEmpty());
  const DiscoveryHost standby = hosts.first();
  EXPECT_TRUE(standby.gen5);
  EXPECT_EQ(standby.GetHostMAC().ToString(), "00112233445f");

  // The key is the credential as eight hex digits, filled up with zero bytes to sixteen; the
  // console has to read 0x0123abcd from it.
  manager->SendWakeup(standby.host_addr, QByteArray("0123abcd") + QByteArray(8, '\0'), true);
  ASSERT_TRUE(console.wait_wakeups(1));
  EXPECT_EQ(console.wakeups(), (std::vector<uint64_t>{0x0123abcd}));
  bool on_gen5 = false;
  // A rfind from position 0 that gives 0 means "starts with". One wake-up seen on the Gen5 port is
  // enough.
  for (const auto &d : console.received()) on_gen5 |= d.text.rfind("WAKEUP", 0) == 0 && d.on_gen5_port;
  EXPECT_TRUE(on_gen5);
  hosts = wait_console(VEXLIN_DISCOVERY_HOST_STATE_READY);
  // Still one row: the ready report has replaced the standby one, although the manager broadcasts
  // to two subnets.
  ASSERT_EQ(hosts.size(), 1);
  EXPECT_EQ(hosts[0].host_id, "00112233445F");
  EXPECT_EQ(hosts[0].state, VEXLIN_DISCOVERY_HOST_STATE_READY);
}

TEST_F(DiscoveryNetns, SwitchingOffEmptiesTheListOnceAndForGood) {
  make();
  QSignalSpy updated(manager.get(), &DiscoveryManager::HostsUpdated);
  manager->SetActive(true);
  // Reports carry the generation they were made in. A repeated SetActive(true) must leave it
  // alone, or reports from the running services would no longer match.
  const quint64 gen = A::generation(*manager);
  manager->SetActive(true);  // nothing new
  EXPECT_EQ(A::generation(*manager), gen);
  ASSERT_FALSE(wait_console(VEXLIN_DISCOVERY_HOST_STATE_STANDBY).isEmpty());

  // A report made while on, still queued when the services stop.
  QMetaObject::invokeMethod(
      manager.get(),
      [m = manager.get(), gen] { m->DiscoveryServiceHosts({host_at("10.77.0.9", "AABBCCDDEEFF")}, AF_INET, gen); },
      Qt::QueuedConnection);
  // Drops the signals of the live discovery, so that the counts below start at the switch-off.
  updated.clear();
  manager->SetActive(false);
  EXPECT_TRUE(manager->GetHosts().isEmpty());
  // No events have run since SetActive(false), so the list was emptied and the signal sent within
  // the call itself.
  EXPECT_EQ(updated.count(), 1);
  QCoreApplication::processEvents();
  EXPECT_TRUE(manager->GetHosts().isEmpty());
  EXPECT_FALSE(manager->IsActive());
  manager->SetActive(false);
  EXPECT_EQ(updated.count(), 1);
}

TEST_F(DiscoveryNetns, EachServiceKeepsItsOwnList) {
  make();
  manager->SetActive(true);
  ASSERT_FALSE(wait_console(VEXLIN_DISCOVERY_HOST_STATE_STANDBY).isEmpty());
  const QString v4 = manager->GetHosts().first().host_addr;
  const quint64 gen = A::generation(*manager);
  // An IPv6-only console appears: the IPv4 console stays, the IPv6 one comes after it; an
  // IPv6 report of an address already listed adds nothing.
  manager->DiscoveryServiceHosts({host_at("fd00::7", "A1A2A3A4A5A6"), host_at(v4, "00112233445F")}, AF_INET6, gen);
  QList<DiscoveryHost> hosts = manager->GetHosts();
  // One IPv4 row and two IPv6 reports, one of them with the IPv4 row's address: 1 + 2 - 1 = 2.
  ASSERT_EQ(hosts.size(), 2);
  EXPECT_EQ(hosts[0].host_addr, v4);
  EXPECT_EQ(hosts[1].host_addr, "fd00::7");
}

TEST_F(DiscoveryNetns, UnicastOnlyForRegisteredConsoles) {
  backendtest::TestSettings store;
  const std::array<uint8_t, 6> mac{0x00, 0x11, 0x22, 0x33, 0x44, 0x5f};
  store.settings.SetManualHost(ManualHost(-1, "127.0.0.1", true, HostMAC(mac.data())));
  make(&store.settings);
  manager->SetActive(true);
  EXPECT_EQ(A::manualServices(*manager), 0);  // its MAC is no registered console's
  store.set_auto_connect(mac, "Den");         // registers the console
  // No events run between the registration and this check, so the manager has to react to the
  // settings change directly.
  EXPECT_EQ(A::manualServices(*manager), 1);
  ASSERT_TRUE(spin_until([&] { return find(manager->GetHosts(), "127.0.0.1") != nullptr; }));

  store.settings.RemoveManualHost(store.settings.GetManualHostList().first().GetID());
  EXPECT_EQ(A::manualServices(*manager), 0);
  EXPECT_EQ(find(manager->GetHosts(), "127.0.0.1"), nullptr);
}

TEST_F(DiscoveryNetns, BadWakeKeysSendNothing) {
  make();
  manager->SetActive(true);
  // The second key needs its explicit length, as a plain C string would end at the leading NUL,
  // and its literal is split because "\0" followed by digits would be read as a longer octal
  // escape. The others are empty, nine digits long and not hex.
  const QByteArray bad[] = {QByteArray(), QByteArray("\0" "0123", 5), QByteArray("123456789"), QByteArray("01zz")};
  for (const QByteArray &key : bad) {
    // Shown as hex because one key is empty and one holds a NUL.
    SCOPED_TRACE(key.toHex().toStdString());
    try {
      manager->SendWakeup("10.77.0.1", key, true);
      ADD_FAILURE() << "accepted";
    } catch (const Exception &e) {
      EXPECT_STREQ(e.what(), "Invalid regist key");
    }
  }
  // Nothing left the manager: a valid key afterwards is the only wake-up the console sees.
  manager->SendWakeup("10.77.0.1", QByteArray("00000001"), false);
  ASSERT_TRUE(console.wait_wakeups(1));
  // The whole list is compared, so a wake-up sent for one of the bad keys would show up as an
  // extra entry.
  EXPECT_EQ(console.wakeups(), (std::vector<uint64_t>{1}));
}

// The backend's console list over live discovery: standby, woken from its row, then ready.
TEST_F(DiscoveryNetns, BackendListsTheConsoleAndWakesItFromItsRow) {
  backendtest::TestSettings store;
  store.add_registered({0x00, 0x11, 0x22, 0x33, 0x44, 0x5f}, "Living Room", VEXLIN_TARGET_GEN5_1);
  QmlMainWindow *window = nullptr;
  auto *backend = backendtest::window_backend(window, store.settings);
  // Gives an empty string while the console has no row, so the waits below simply go on.
  auto state_of_console = [backend]() -> QString {
    const QVariantList rows = backend->hosts();
    for (const QVariant &r : rows)
      if (r.toMap()["mac"].toString() == "00112233445f") return r.toMap()["state"].toString();
    return QString();
  };
  EXPECT_TRUE(spin_until([&] { return state_of_console() == "standby"; }));
  EXPECT_TRUE(backend->hosts().first().toMap()["registered"].toBool());
  // Only the row and a name are passed; the credential the console receives has to come from the
  // registered record.
  backend->wakeUpHost(0, "Living Room");
  ASSERT_TRUE(console.wait_wakeups(1));
  EXPECT_EQ(console.wakeups(), (std::vector<uint64_t>{0x0123abcd}));
  EXPECT_TRUE(spin_until([&] { return state_of_console() == "ready"; }));

  QSignalSpy changed(backend, &QmlBackend::hostsChanged);
  backend->setDiscoveryEnabled(false);
  EXPECT_TRUE(backend->hosts().isEmpty());
  EXPECT_EQ(changed.count(), 1);
  // The window belongs to the test and must go before the settings it was built on.
  delete window;
}

TEST(DiscoveryHostMac, OnlySixBytes) {
  struct Case {
    const char *id;
    const char *mac;
  };
  // Eleven and thirteen digits and an empty id give the null MAC. The last id has twelve
  // characters, but only ten are hex digits, which makes five bytes.
  const Case cases[] = {{"00112233445F", "00112233445f"},
                        {"00112233445", "000000000000"},
                        {"00112233445F0", "000000000000"},
                        {"", "000000000000"},
                        {"0011223344zz", "000000000000"}};
  for (const auto &c : cases) {
    DiscoveryHost h;
    h.host_id = c.id;
    EXPECT_EQ(h.GetHostMAC().ToString().toStdString(), c.mac) << c.id;
  }
}

}  // namespace
