// Console registration from the registration page against the tests' registering console on a
// loopback address of its own, and the automatic registration's record and nickname checks.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QJSEngine>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "backend_access.h"
#include "harness/netns_harness.h"
#include "backend_doubles.h"
#include "real_window.h"
#include "settings.h"
#include "qmlregist.h"
#include "registconsole.h"
#include "stream_fixture.h"
#include "streamsession.h"

namespace {

using A = QmlBackendTestAccess;

// Twelve base64 characters hold 9 bytes and the single '=' takes one away, which gives the exact
// length registerHost demands for every target used here but VEXLIN_TARGET_GEN4_8.
const char *const kAccountId = "AQAAAAAAAAA=";  // 8 bytes

// Runs the test thread's event loop by hand, since results reach the script callback only while
// events are processed. The condition is tested before the clock, so one that already holds
// returns true without processing events. When nothing is pending, processEvents returns at once
// and the loop simply polls again.
bool spin_until(const std::function<bool()> &done, int timeout_ms = 10000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// Member order matters, as destruction runs in reverse: settings refers into store, and calls and
// callback are values of engine, so they must be gone before it is. The window is a plain pointer
// that TearDown deletes while all of these still exist.
struct Regist : ::testing::Test {
  backendtest::TestSettings store;
  Settings &settings = store.settings;
  QmlMainWindow *window = nullptr;
  // Owned by the window and replaced together with it, so an older copy of this pointer is dead
  // after another make().
  QmlBackend *backend = nullptr;
  registconsole::Console console;
  QJSEngine engine;
  // One entry per callback call, each an array of message, ok and done, read back by index as
  // property(0), property(1) and property(2).
  QJSValue calls;
  QJSValue callback;

  void SetUp() override {
    ASSERT_EQ(vexlin_lib_init(), VEXLIN_ERR_SUCCESS);
    registconsole::Config config;
    ASSERT_TRUE(console.start(config));
    calls = engine.newArray();
    engine.globalObject().setProperty("calls", calls);
    // The function looks up the global name "calls" each time it runs, so setting that property to
    // a new array redirects later results without making a new callback.
    callback = engine.evaluate("(function(m, ok, done) { calls.push([m, ok, done]); })");
  }
  // The window goes first and takes the backend along, and the console stops last. A test may
  // return with a registration just started, so the console has to stay up until the backend is
  // gone.
  void TearDown() override {
    delete window;
    // No event loop takes over after the test body, so objects handed to deleteLater are destroyed
    // only by this explicit delivery.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    console.stop();
  }
  // Kept out of SetUp so that a test can store hosts in the settings before the backend is created
  // from them.
  void make() { backend = backendtest::window_backend(window, settings); }
  int call_count() { return calls.property("length").toInt(); }
  QJSValue call(int i) { return calls.property(i); }
  // Looks only at the newest entry, whose done flag marks the end of a run. The count is tested
  // first because an empty list has no entry to read. A finished entry from an earlier run would
  // satisfy this at once, so a test that registers repeatedly needs a fresh list for each run.
  bool wait_done() {
    return spin_until([&] { return call_count() > 0 && call(call_count() - 1).property(2).toBool(); });
  }
};

TEST_F(Regist, ManualRowBecomesRegisteredWithTheNewMac) {
  // Stored before make(), so the row exists when the backend starts. The false flag and the empty
  // MAC are what registration must replace in this same row, which is why the list is still
  // expected to hold one entry afterwards.
  settings.SetManualHost(ManualHost(-1, QString::fromStdString(console.host()), false, HostMAC()));
  make();
  backend->connectToHost(0, "");  // unregistered: the registration target
  ASSERT_TRUE(backend->registerHost(QString::fromStdString(console.host()), kAccountId, "24681357", "1234", false,
                                    VEXLIN_TARGET_GEN5_1, callback));
  ASSERT_TRUE(wait_done());
  const int n = call_count();
  ASSERT_GE(n, 2);
  // All entries but the last are log lines with ok set and done clear. With n = 3, entries 0 and 1
  // are log lines and entry 2 is the result, which has an empty message.
  for (int i = 0; i < n - 1; i++) {
    const QString m = call(i).property(0).toString();
    EXPECT_TRUE(QRegularExpression("^\\[[EWIVD]\\] ").match(m).hasMatch()) << m.toStdString();
    EXPECT_TRUE(call(i).property(1).toBool());
    EXPECT_FALSE(call(i).property(2).toBool());
  }
  EXPECT_EQ(call(n - 1).property(0).toString(), "");
  EXPECT_TRUE(call(n - 1).property(1).toBool());
  ASSERT_EQ(settings.GetRegisteredHostList().size(), 1);
  const RegisteredHost reg = settings.GetRegisteredHostList().first();
  EXPECT_EQ(reg.GetConsolePin(), "1234");
  ASSERT_EQ(settings.GetManualHostList().size(), 1);
  const ManualHost manual = settings.GetManualHostList().first();
  EXPECT_TRUE(manual.GetRegistered());
  EXPECT_EQ(manual.GetMAC(), reg.GetServerMAC());
  EXPECT_EQ(manual.GetHost(), QString::fromStdString(console.host()));
  EXPECT_TRUE(console.record().pin_ok);
  EXPECT_TRUE(spin_until([&] {  // gone after its result
    // Processing events alone does not carry out a deleteLater requested at this same loop level,
    // so each pass delivers those deletions itself.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return backend->findChildren<QmlRegist *>().isEmpty();
  }));
}

TEST_F(Regist, DiscoveredRowStoresOnlyTheRecord) {
  make();
  DiscoveryHost found;
  found.host_name = "Guest";
  found.host_id = "0000000000f1";
  found.host_addr = QString::fromStdString(console.host());
  found.gen5 = true;
  // The reported list has this one host and no manual host is stored, so row 0 below is the
  // discovered console.
  A::report(*backend, {found});
  QSignalSpy regist(backend, &QmlBackend::registDialogRequested);
  backend->connectToHost(0, "");
  ASSERT_EQ(regist.count(), 1);
  ASSERT_TRUE(backend->registerHost(found.host_addr, kAccountId, "24681357", "", false, VEXLIN_TARGET_GEN5_1, callback));
  ASSERT_TRUE(wait_done());
  EXPECT_TRUE(call(call_count() - 1).property(1).toBool());
  EXPECT_EQ(settings.GetRegisteredHostList().size(), 1);
  // The address registered is that of the discovered row, so no manual entry is added for it,
  // unlike an address typed without a row.
  EXPECT_TRUE(settings.GetManualHostList().isEmpty());
}

// Typed in the page without a row (as the broadcast address is): a manual console bound to the
// new MAC is created with the typed address.
TEST_F(Regist, TypedAddressBecomesAManualConsole) {
  make();
  // No connectToHost comes before this call, so no row is the registration's target and the typed
  // address alone decides what is stored.
  ASSERT_TRUE(backend->registerHost(QString::fromStdString(console.host()), kAccountId, "24681357", "", false,
                                    VEXLIN_TARGET_GEN5_1, callback));
  ASSERT_TRUE(wait_done());
  ASSERT_EQ(settings.GetManualHostList().size(), 1);
  const ManualHost manual = settings.GetManualHostList().first();
  EXPECT_EQ(manual.GetHost(), QString::fromStdString(console.host()));
  EXPECT_TRUE(manual.GetRegistered());
  EXPECT_EQ(manual.GetMAC(), settings.GetRegisteredHostList().first().GetServerMAC());
}

TEST_F(Regist, RefusedPinsAndAccountIds) {
  make();
  QSignalSpy error(backend, &QmlBackend::error);
  // Both texts have twelve characters, that is 9 bytes before padding: two '=' leave 7, none
  // leaves all 9. The target matters too, because VEXLIN_TARGET_GEN4_8 accepts free text at the
  // end of this test.
  for (const char *id : {"AQAAAAAAAA==", "AQAAAAAAAAAA"}) {  // 7 and 9 bytes
    EXPECT_FALSE(backend->registerHost(QString::fromStdString(console.host()), id, "24681357", "", false,
                                       VEXLIN_TARGET_GEN4_9, callback));
  }
  ASSERT_EQ(error.count(), 2);
  EXPECT_EQ(error.at(0).at(0).toString(), "Invalid Account-ID");
  EXPECT_EQ(error.at(0).at(1).toString(), "The ConsoleNet Account-ID must be exactly 8 bytes encoded as base64.");
  // The refusal comes before any network traffic, so the console has seen no connection.
  EXPECT_EQ(console.record().connections, 0);

  // A PIN that is no 32-bit number goes out as 0; the console's refusal arrives as failed.
  for (const char *pin : {"12ab", "99999999999"}) {
    SCOPED_TRACE(pin);
    // A new list for each PIN; otherwise wait_done would see the previous run's final entry and
    // return before this run has ended.
    calls = engine.newArray();
    engine.globalObject().setProperty("calls", calls);
    ASSERT_TRUE(backend->registerHost(QString::fromStdString(console.host()), kAccountId, pin, "", false,
                                      VEXLIN_TARGET_GEN5_1, callback));
    ASSERT_TRUE(wait_done());
    EXPECT_FALSE(call(call_count() - 1).property(1).toBool());
    EXPECT_EQ(call(call_count() - 1).property(0).toString(), "");
  }
  EXPECT_TRUE(settings.GetRegisteredHostList().isEmpty());
  // Target 800 takes any online id text.
  EXPECT_TRUE(backend->registerHost(QString::fromStdString(console.host()), "any text", "1", "", false,
                                    VEXLIN_TARGET_GEN4_8, callback));
}

TEST_F(Regist, StartFailureIsReportedAndLeavesNothing) {
  make();
  backend->setDiscoveryEnabled(false);  // no other thread opens or closes descriptors meanwhile
  {
    // The sanitizers' first look at the type needs descriptors of its own: take it now.
    vexlin_regist_info_t info{};
    info.target = VEXLIN_TARGET_GEN5_1;
    info.host = "127.0.0.1";
    QmlRegist warm(info, 0, nullptr);
  }
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // No descriptor left for the run's stop pipe.
  int highest = 0;
  // Finds the highest descriptor in use. The limit is one more than the largest number allowed, so
  // highest + 1 leaves only the gaps below it, and dup fills those until it fails. With 0, 1, 2
  // and 5 open, the limit becomes 6, dup takes 3 and 4, and the next call fails.
  for (int fd = 0; fd < 4096; fd++)
    if (fcntl(fd, F_GETFD) != -1) highest = fd;
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(highest + 1);
  std::vector<int> fillers;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd; (fd = dup(0)) >= 0;) fillers.push_back(fd);
  // Only stored here and checked after the limit is restored: a failing ASSERT would return from
  // the test with the whole process still short of descriptors.
  const bool started = backend->registerHost(QString::fromStdString(console.host()), kAccountId, "24681357", "", false,
                                             VEXLIN_TARGET_GEN5_1, callback);
  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_FALSE(started);
  // No events were processed since the call, so the report was made inside registerHost itself. It
  // is a single entry carrying the error line, ok false and done true together, where a run that
  // started ends with a separate empty message.
  ASSERT_EQ(call_count(), 1);
  EXPECT_TRUE(call(0).property(0).toString().startsWith("[E] ")) << call(0).property(0).toString().toStdString();
  EXPECT_FALSE(call(0).property(1).toBool());
  EXPECT_TRUE(call(0).property(2).toBool());
  EXPECT_TRUE(backend->findChildren<QmlRegist *>().isEmpty());
}

TEST_F(Regist, AutomaticRegistrationRecord) {
  make();
  vexlin_registered_host_t record;
  memset(&record, 0, sizeof(record));
  record.target = VEXLIN_TARGET_GEN4_10;
  // Makes the MAC 00:00:00:00:00:44, the same as Den's host_id below, so the nickname is what
  // differs between the record and the target.
  record.server_mac[5] = 0x44;
  strcpy(record.server_nickname, "Somebody else");
  // The target is a discovered Gen4 named "Den".
  DiscoveryHost den;
  den.host_name = "Den";
  den.host_id = "000000000044";
  den.host_addr = "10.0.0.4";
  den.gen5 = false;
  A::report(*backend, {den});
  backend->connectToHost(0, "");
  QSignalSpy error(backend, &QmlBackend::error);
  QSignalSpy state(backend, &QmlBackend::connectStateChanged);
  A::finishAutoRegister(*backend, record);
  ASSERT_EQ(error.count(), 1);
  EXPECT_EQ(error.at(0).at(0).toString(), "Gen4 Console Not Main");
  EXPECT_TRUE(settings.GetRegisteredHostList().isEmpty());
  // A Gen5 target is stored whatever its nickname.
  den.gen5 = true;
  A::report(*backend, {den});
  backend->connectToHost(0, "");
  A::finishAutoRegister(*backend, record);
  EXPECT_EQ(settings.GetRegisteredHostList().size(), 1);
  EXPECT_EQ(backend->connectState(), QmlBackend::ConsoleNetConnectState::RegistrationFinished);
  // The spy has watched since before the refused record, so a count of one also shows that the
  // refusal and the second connectToHost announced no state.
  EXPECT_EQ(state.count(), 1);
}

TEST_F(Regist, UnknownNicknameStopsTheStream) {
  streamtest::Tunnel tunnel;
  STREAMTEST_REQUIRE_TUNNEL(tunnel);
  QTemporaryDir dir;
  make();
  QSignalSpy error(backend, &QmlBackend::error);
  A::checkNickname(*backend, "Nobody");  // without a stream: nothing
  EXPECT_EQ(error.count(), 0);
  auto *stream = new StreamSession(streamtest::MakeInfo(dir), backend);
  A::placeWakingStream(*backend, stream, "Den");
  // The name is looked up among the registered consoles, so "Known" passes although the stream was
  // placed with "Den".
  store.add_registered({0, 0, 0, 0, 0, 0x10}, "Known", VEXLIN_TARGET_GEN5_1);
  A::checkNickname(*backend, "Known");
  EXPECT_EQ(error.count(), 0);
  A::checkNickname(*backend, "Nobody");
  ASSERT_EQ(error.count(), 1);
  EXPECT_EQ(error.at(0).at(0).toString(), "Gen4 Console Unregistered");
}

// The page's broadcast registration, in a network namespace of the test's own with a veth pair
// (so that the broadcast stays inside it): the console answers the broadcast search and the
// new registration becomes the "255.255.255.255" manual console.
TEST(RegistBroadcast, BroadcastAddressBecomesAManualConsole) {
  // Holding this descriptor keeps the original namespace reachable for setns. The thread-self path
  // is used because unshare moves only the calling thread.
  const int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(home, 0);
  if (unshare(CLONE_NEWNET) != 0) {
    // The text is built before close, which could overwrite errno.
    const std::string why = std::string("no network namespace: ") + strerror(errno);
    close(home);
    if (const char *ci = getenv("CI"); ci && std::string(ci) == "true") FAIL() << why;
    GTEST_SKIP() << why;
  }
  // Returns the thread to its first namespace on every way out, including a failed ASSERT, so
  // later tests on this thread get their usual network. The descriptor is closed only after setns
  // has used it.
  struct Back {
    int fd;
    ~Back() {
      setns(fd, CLONE_NEWNET);
      close(fd);
    }
  } back{home};
  for (const auto &cmd : std::vector<std::vector<std::string>>{
           {"ip", "link", "set", "lo", "up"},
           {"ip", "link", "add", "vrg0", "type", "veth", "peer", "name", "vrg1"},
           {"ip", "addr", "add", "10.78.0.1/24", "dev", "vrg0"},
           {"ip", "addr", "add", "10.78.0.2/24", "dev", "vrg1"},
           {"ip", "link", "set", "vrg0", "up"},
           {"ip", "link", "set", "vrg1", "up"},
           {"ip", "route", "add", "default", "dev", "vrg0"}}) {
    const auto r = vantro_harness::RunCommand(cmd, 10000);
    ASSERT_EQ(r.status, 0) << cmd[1] << " " << cmd[2] << ": " << r.out;
  }
  ASSERT_EQ(vexlin_lib_init(), VEXLIN_ERR_SUCCESS);
  registconsole::Config config;
  // A socket bound to one unicast address does not receive broadcast datagrams on Linux, so the
  // console listens on the wildcard address.
  config.host = "0.0.0.0";
  registconsole::Console console;
  ASSERT_TRUE(console.start(config));
  backendtest::TestSettings store;
  QmlMainWindow *window = nullptr;
  auto *backend = backendtest::window_backend(window, store.settings);
  backend->setDiscoveryEnabled(false);
  QJSEngine engine;
  QJSValue calls = engine.newArray();
  engine.globalObject().setProperty("calls", calls);
  QJSValue callback = engine.evaluate("(function(m, ok, done) { calls.push([m, ok, done]); })");
  ASSERT_TRUE(backend->registerHost("255.255.255.255", kAccountId, "24681357", "", true, VEXLIN_TARGET_GEN5_1,
                                    callback));
  // Reads the length anew on each call and needs a non-empty list, which the wait below tests
  // first.
  auto last = [&] { return calls.property(calls.property("length").toInt() - 1); };
  ASSERT_TRUE(spin_until([&] { return calls.property("length").toInt() > 0 && last().property(2).toBool(); }));
  EXPECT_TRUE(last().property(1).toBool());
  ASSERT_FALSE(console.record().searches.empty());
  ASSERT_EQ(store.settings.GetManualHostList().size(), 1);
  const ManualHost manual = store.settings.GetManualHostList().first();
  // The row keeps the address as typed, not the one the console answered from; the MAC ties it to
  // the registered record.
  EXPECT_EQ(manual.GetHost(), "255.255.255.255");
  EXPECT_TRUE(manual.GetRegistered());
  ASSERT_EQ(store.settings.GetRegisteredHostList().size(), 1);
  EXPECT_EQ(manual.GetMAC(), store.settings.GetRegisteredHostList().first().GetServerMAC());
  // Deleted by hand before the function ends, because the backend uses store.settings and must go
  // before store does.
  delete window;
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  console.stop();
}

}  // namespace
