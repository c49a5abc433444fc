// The connect road from a console-list row: registration request, wake start, the account
// token check, the window flags, auto-connect and the PINs. Discovery reports are scripted
// through the discovery manager's slot; wake-ups reach the tests' discovery console on loopback.
#include <gtest/gtest.h>

#include <QMoveEvent>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "backend_access.h"
#include "backend_doubles.h"
#include "real_window.h"
#include "settings.h"
#include "consolenetauth.h"
#include "consolenettoken.h"
#include "core/discovery_fixture.h"
#include "discovery_console.h"
#include "stream_fixture.h"
#include "streamsession.h"

namespace {

using A = QmlBackendTestAccess;

const std::array<uint8_t, 6> kDen{0, 0, 0, 0, 0, 0xd1}, kHall{0, 0, 0, 0, 0, 0xd2};

DiscoveryHost console_at(const QString &name, const std::array<uint8_t, 6> &mac, const QString &addr,
                         VexlinDiscoveryHostState state) {
  DiscoveryHost h;
  h.host_name = name;
  h.host_id = HostMAC(mac.data()).ToString();
  h.host_addr = addr;
  h.gen5 = true;
  h.state = state;
  return h;
}

struct Connect : ::testing::Test {
  backendtest::TestSettings store;
  Settings &settings = store.settings;
  QmlMainWindow *window = nullptr;
  QmlBackend *backend = nullptr;
  peers::DiscoveryConsole console;

  void SetUp() override {
    ASSERT_EQ(vexlin_lib_init(), VEXLIN_ERR_SUCCESS);
    ASSERT_TRUE(console.start("127.0.0.1", 0, 0));
    ASSERT_NE(discovery_test::use_free_range(console.gen4_port(), console.gen5_port()), 0);
    store.add_registered(kDen, "Den", VEXLIN_TARGET_GEN5_1);
    store.add_registered(kHall, "Hall", VEXLIN_TARGET_GEN5_1);
    ConsoleNetAuth::Config c = ConsoleNetAuth::config();
    c.auth_origin = "https://127.0.0.1:1";  // nothing answers: a refresh fails at once
    ConsoleNetAuth::setConfig(c);
    backendtest::previous_handler().clear();
  }
  void TearDown() override {
    delete window;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    console.stop();
    vexlin_discovery_ports_set(nullptr);
  }
  void make() { backend = backendtest::window_backend(window, settings); }
};

TEST_F(Connect, UnregisteredRowsAskForRegistration) {
  settings.SetManualHost(ManualHost(-1, "10.0.0.8", false, HostMAC()));
  make();
  QSignalSpy regist(backend, &QmlBackend::registDialogRequested);
  backend->connectToHost(0, "");
  ASSERT_EQ(regist.count(), 1);
  EXPECT_EQ(regist.at(0).at(0).toString(), "10.0.0.8");
  EXPECT_TRUE(regist.at(0).at(1).toBool());
  EXPECT_EQ(regist.at(0).at(2).toString(), "");
  backend->connectToHost(5, "");  // past the end: nothing
  EXPECT_EQ(regist.count(), 1);
}

// A connection stops the window from storing its normal geometry: the stream's moves and
// resizes must not become the geometry the window comes back to.
TEST_F(Connect, ConnectingStopsStoringTheNormalGeometry) {
  settings.SetManualHost(ManualHost(-1, "10.0.0.7", true, HostMAC(kDen.data())));
  make();
  window->showProductWindow();
  auto moved = [this] {
    QMoveEvent event(QPoint(7, 9), QPoint(0, 0));
    QCoreApplication::sendEvent(window, &event);
  };
  const QRect unset(1, 2, 3, 4);
  settings.SetGeometry(unset);
  moved();
  ASSERT_NE(settings.GetGeometry(), unset);  // stored while no connection was asked for
  settings.SetGeometry(unset);
  backend->connectToHost(0, "Den");
  ASSERT_EQ(backend->qmlSession(), nullptr);  // refused without the private tunnel
  moved();
  EXPECT_EQ(settings.GetGeometry(), unset);
}

struct FlagCase {
  WindowType type;
  bool fullscreen, zoom, stretch;
};

TEST_F(Connect, LanRowsCarryTheWindowFlagsAndTheStoredConsolePin) {
  settings.SetManualHost(ManualHost(-1, "10.0.0.7", true, HostMAC(kDen.data())));
  settings.SetManualHost(ManualHost(-1, "10.0.0.8", false, HostMAC()));
  make();
  QSignalSpy error(backend, &QmlBackend::error);
  QSignalSpy window_type(backend, &QmlBackend::windowTypeUpdated);
  backend->setConsolePin(0, "4321");
  backend->setConsolePin(1, "9999");  // unregistered: nothing stored
  EXPECT_EQ(settings.FindRegisteredHost(HostMAC(kDen.data())).GetConsolePin(), "4321");
  EXPECT_EQ(settings.GetRegisteredHostList().size(), 2);
  const FlagCase cases[] = {{WindowType::Fullscreen, true, false, false},
                            {WindowType::Zoom, false, true, false},
                            {WindowType::Stretch, false, false, true},
                            {WindowType::AdjustManually, false, false, false},
                            {WindowType::SelectedResolution, false, false, false}};
  for (const auto &c : cases) {
    settings.SetWindowType(c.type);
    backend->connectToHost(0, "Den");
    const StreamSessionConnectInfo &info = A::lastConnectInfo(*backend);
    EXPECT_EQ(info.fullscreen, c.fullscreen);
    EXPECT_EQ(info.zoom, c.zoom);
    EXPECT_EQ(info.stretch, c.stretch);
    EXPECT_EQ(info.host, "10.0.0.7");
    EXPECT_EQ(info.nickname, "Den");
    EXPECT_EQ(info.initial_login_pin, "4321");
    EXPECT_EQ(info.regist_key, QByteArray("0123abcd") + QByteArray(8, '\0'));
    EXPECT_TRUE(info.duid.isEmpty());
  }
  EXPECT_EQ(window_type.count(), int(std::size(cases)));
  // Without the private tunnel the stream session refuses; the connect road ends there.
  ASSERT_EQ(error.count(), int(std::size(cases)));
  EXPECT_EQ(error.at(0).at(0).toString(), "Stream failed");
  EXPECT_TRUE(error.at(0).at(1).toString().startsWith("Failed to initialize Stream Session: ")) <<
      error.at(0).at(1).toString().toStdString();
  EXPECT_EQ(backend->qmlSession(), nullptr);

  backend->enterPin("1234");  // no stream: only the line
  EXPECT_EQ(backendtest::previous_handler().count("Set login pin"), 1u);
  for (const auto &m : backendtest::previous_handler().snapshot()) EXPECT_FALSE(m.second.contains("1234"));
}

TEST_F(Connect, AccountRowsRefreshAnExpiringTokenFirst) {
  settings.SetConsoleNetRefreshToken("ref");
  make();
  // Row 0 must stay the account console: no discovered console may come first.
  backend->setDiscoveryEnabled(false);
  QMap<QString, ConsoleNetHost> by_duid{{"d-den", ConsoleNetHost("d-den", "Den", true)}};
  A::setAccountConsolesByName(*backend, {}, by_duid);
  QSignalSpy error(backend, &QmlBackend::error);
  // Ten seconds either side of the minute: the stored expiry has whole seconds of the wall clock.
  for (int seconds : {70, 50}) {
    SCOPED_TRACE(seconds);
    settings.SetConsoleNetAuthTokenExpiry(
        QDateTime::currentDateTime().addSecs(seconds).toString(settings.GetTimeFormat()));
    const int errors = error.count();
    backend->connectToHost(0, "");
    const bool refreshes = backend->findChildren<ConsoleNetToken *>().size() == 1;
    EXPECT_EQ(refreshes, seconds == 50);
    // Straight to the stream, which refuses a DUID in this system.
    EXPECT_EQ(error.count(), errors + (seconds == 70 ? 1 : 0));
    if (seconds == 70) {
      EXPECT_EQ(A::lastConnectInfo(*backend).duid, "d-den");
    }
  }
  // Without stored tokens: nothing at all.
  settings.SetConsoleNetRefreshToken("");
  const int errors = error.count();
  backend->connectToHost(0, "");
  EXPECT_EQ(error.count(), errors);
}

TEST_F(Connect, StandbyConsoleIsWokenAndStartsWhenReady) {
  streamtest::Tunnel tunnel;
  STREAMTEST_REQUIRE_TUNNEL(tunnel);
  make();
  console.set_wake_credential(0x0123abcd);
  const QString addr = "127.0.0.1";
  A::report(*backend, {console_at("Den", kDen, addr, VEXLIN_DISCOVERY_HOST_STATE_STANDBY)});
  QSignalSpy initiated(backend, &QmlBackend::wakeupStartInitiated);
  QSignalSpy session(backend, &QmlBackend::sessionChanged);
  QSignalSpy failed(backend, &QmlBackend::wakeupStartFailed);
  backend->connectToHost(0, "Den");
  ASSERT_TRUE(console.wait_wakeups(1));
  EXPECT_EQ(console.wakeups().front(), 0x0123abcdu);
  EXPECT_TRUE(A::transitioning(*backend).contains("Den"));
  EXPECT_EQ(initiated.count(), 1);
  EXPECT_TRUE(A::wakeStartPending(*backend));
  ASSERT_NE(backend->qmlSession(), nullptr);
  EXPECT_EQ(session.count(), 0);
  EXPECT_EQ(A::wakeStartTimer(*backend)->interval(), 25000);

  // Ready under another name: no start. Standby under another name: woken again, renamed.
  A::report(*backend, {console_at("Other", kDen, addr, VEXLIN_DISCOVERY_HOST_STATE_READY)});
  EXPECT_EQ(session.count(), 0);
  A::report(*backend, {console_at("Den 2", kDen, addr, VEXLIN_DISCOVERY_HOST_STATE_STANDBY)});
  ASSERT_TRUE(console.wait_wakeups(2));
  EXPECT_EQ(A::wakingConsole(*backend), "Den 2");
  // Ready under the awaited name, address and key: the stream starts.
  A::report(*backend, {console_at("Den 2", kDen, addr, VEXLIN_DISCOVERY_HOST_STATE_READY)});
  ASSERT_EQ(session.count(), 1);
  EXPECT_EQ(session.at(0).at(0).value<StreamSession *>(), backend->qmlSession());
  EXPECT_FALSE(A::wakeStartPending(*backend));
  EXPECT_FALSE(A::wakeStartTimer(*backend)->isActive());
  EXPECT_EQ(failed.count(), 0);
  // The running stream holds off the PC's sleep, as a stream started at once does.
  EXPECT_TRUE(A::sleepInhibitor(*backend)->inhibiting());
}

TEST_F(Connect, WakeStartTimesOut) {
  streamtest::Tunnel tunnel;
  STREAMTEST_REQUIRE_TUNNEL(tunnel);
  make();
  A::report(*backend, {console_at("Den", kDen, "127.0.0.1", VEXLIN_DISCOVERY_HOST_STATE_STANDBY)});
  QSignalSpy failed(backend, &QmlBackend::wakeupStartFailed);
  backend->connectToHost(0, "Den");
  ASSERT_TRUE(A::wakeStartTimer(*backend)->isActive());
  EXPECT_TRUE(A::wakeStartTimer(*backend)->isSingleShot());
  A::wakeStartTimer(*backend)->start(0);  // its 25 s, delivered by the event loop
  ASSERT_TRUE(failed.wait(2000));
  EXPECT_EQ(failed.count(), 1);
}

TEST_F(Connect, WithoutNicknameTheConsoleIsOnlyWoken) {
  make();
  A::report(*backend, {console_at("Den", kDen, "127.0.0.1", VEXLIN_DISCOVERY_HOST_STATE_STANDBY)});
  QSignalSpy initiated(backend, &QmlBackend::wakeupStartInitiated);
  backend->connectToHost(0, "");
  ASSERT_TRUE(console.wait_wakeups(1));
  EXPECT_EQ(initiated.count(), 0);
  EXPECT_EQ(backendtest::previous_handler().count("No nickname given for registered connection, not connecting..."), 1u);

  // Waking an account row fails in the discovery manager: it has no address.
  QMap<QString, ConsoleNetHost> by_duid{{"d-x", ConsoleNetHost("d-x", "Elsewhere", true)}};
  A::setAccountConsolesByName(*backend, {}, by_duid);
  QSignalSpy error(backend, &QmlBackend::error);
  backend->wakeUpHost(1, "Elsewhere");
  ASSERT_EQ(error.count(), 1);
  EXPECT_EQ(error.at(0).at(0).toString(), "Wakeup failed");
  EXPECT_TRUE(A::transitioning(*backend).contains("Elsewhere"));
}

TEST_F(Connect, AutoConnectReachesOnlyTheStoredConsole) {
  settings.SetAutoConnectHost(QByteArray(reinterpret_cast<const char *>(kHall.data()), 6));
  make();
  ASSERT_TRUE(backend->autoConnect());
  QSignalSpy error(backend, &QmlBackend::error);
  A::report(*backend, {console_at("Den", kDen, "127.0.0.2", VEXLIN_DISCOVERY_HOST_STATE_READY),
                       console_at("Hall", kHall, "127.0.0.3", VEXLIN_DISCOVERY_HOST_STATE_READY)});
  EXPECT_EQ(A::lastConnectInfo(*backend).host, "127.0.0.3");
  EXPECT_EQ(A::lastConnectInfo(*backend).nickname, "Hall");
  EXPECT_FALSE(backend->autoConnect());  // one connection: the target is forgotten
  EXPECT_FALSE(A::autoConnectTimer(*backend)->isActive());
  EXPECT_EQ(error.count(), 1);  // the refusal of the stream session without the tunnel
}

}  // namespace
