// The switch to another settings profile: the backend's Settings objects (the start-up one kept,
// its own replaced), the auto-connect timer of the new profile, and the sleep watchers moved to
// new objects over a private system bus with a login manager of our own.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <cstring>

#include "backend_access.h"
#include "backend_doubles.h"
#include "real_window.h"
#include "consolenetauth.h"
#include "logindpeer.h"
#include "qmlsettings.h"
#include "settings.h"
#include "stream_fixture.h"
#include "streamsession.h"
#include "systemdinhibit.h"
#include "windowswakesleep.h"

namespace {

using A = QmlBackendTestAccess;

struct EnvBus {
  QByteArray old = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
  explicit EnvBus(const QString &address) { qputenv("DBUS_SYSTEM_BUS_ADDRESS", address.toUtf8()); }
  ~EnvBus() { qputenv("DBUS_SYSTEM_BUS_ADDRESS", old); }
};

void deferred_deletes() {
  for (int i = 0; i < 3; i++) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

Settings *current_settings(QmlBackend *backend) {
  return backend->property("settings").value<QmlSettings *>()->GetSettings();
}

struct ProfileSwitch : ::testing::Test {
  backendtest::TestSettings store;
  QmlMainWindow *window = nullptr;
  QmlBackend *backend = backendtest::window_backend(window, store.settings);
  void TearDown() override {
    delete window;
    deferred_deletes();
  }
  // Switches as the profile dialog does: through the object the backend uses now.
  void switch_to(const QString &profile) {
    current_settings(backend)->SetCurrentProfile(profile);
    deferred_deletes();
  }
};

TEST_F(ProfileSwitch, StartUpObjectStaysConnectedAndOwnObjectsAreReplaced) {
  QSignalSpy hosts(backend, &QmlBackend::hostsChanged);
  QSignalSpy discovery(backend, &QmlBackend::discoveryEnabledChanged);
  switch_to(backendtest::next_profile());
  QPointer<Settings> first = current_settings(backend);
  ASSERT_FALSE(first.isNull());
  EXPECT_NE(first.data(), &store.settings);
  EXPECT_EQ(first->GetProfileName(), first->GetCurrentProfile());
  EXPECT_TRUE(A::discovery(*backend).IsActive());
  EXPECT_EQ(discovery.count(), 1);

  // The start-up object lives on, and its signals still reach the backend.
  hosts.clear();
  emit store.settings.RegisteredHostsUpdated();
  EXPECT_EQ(hosts.count(), 1);

  // The backend's own object goes at the next switch, and does not come back.
  switch_to(backendtest::next_profile());
  EXPECT_TRUE(first.isNull());
  EXPECT_NE(current_settings(backend), &store.settings);
  hosts.clear();
  emit current_settings(backend)->ManualHostsUpdated();
  EXPECT_EQ(hosts.count(), 1);

  // The last one goes with the backend.
  QPointer<Settings> last = current_settings(backend);
  delete window;
  window = nullptr;
  deferred_deletes();
  EXPECT_TRUE(last.isNull());
}

// A stream made under a profile, two switches (the second deletes that profile's object), then
// the wake: the resume builds its connect info from the profile now current.
TEST_F(ProfileSwitch, ResumeAfterTwoSwitchesReadsTheCurrentProfile) {
  switch_to(backendtest::next_profile());
  QPointer<Settings> made_under = current_settings(backend);
  QTemporaryDir dir;
  StreamSessionConnectInfo info = streamtest::MakeInfo(dir);
  info.host.clear();  // nothing to reach: the resumed stream fails to start
  info.settings = made_under;
  A::setLastConnectInfo(*backend, info);
  switch_to(backendtest::next_profile());
  ASSERT_TRUE(made_under.isNull());
  A::setResumePending(*backend, true);
  QSignalSpy errors(backend, &QmlBackend::error);
  backend->resumeFromSleep();
  deferred_deletes();
  EXPECT_FALSE(A::resumePending(*backend));
  EXPECT_EQ(A::lastConnectInfo(*backend).settings, current_settings(backend));
  if (QPointer<StreamSession> stream = backend->qmlSession()) stream->Stop();
  deferred_deletes();
}

TEST_F(ProfileSwitch, AutoConnectTimerOnlyForAProfileWithAConsole) {
  switch_to(backendtest::next_profile());
  QTimer *plain = A::autoConnectTimer(*backend);
  EXPECT_FALSE(plain->isActive());
  EXPECT_TRUE(plain->isSingleShot());

  const QString with_console = backendtest::next_profile();
  {
    Settings prepared(with_console);
    // Registered in the prepared profile: the helper's store is another one.
    const std::array<uint8_t, 6> mac{0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
    vexlin_registered_host_t raw{};
    raw.target = VEXLIN_TARGET_GEN5_1;
    std::memcpy(raw.server_mac, mac.data(), 6);
    std::strcpy(raw.server_nickname, "Sala");
    prepared.AddRegisteredHost(RegisteredHost(raw));
    prepared.SetAutoConnectHost(QByteArray(reinterpret_cast<const char *>(mac.data()), 6));
  }
  QPointer<QTimer> old = A::autoConnectTimer(*backend);
  switch_to(with_console);
  EXPECT_TRUE(old.isNull());
  QTimer *timer = A::autoConnectTimer(*backend);
  ASSERT_TRUE(timer->isActive());
  EXPECT_EQ(timer->interval(), 5000);
  backendtest::previous_handler().clear();
  QSignalSpy fired(timer, &QTimer::timeout);
  ASSERT_TRUE(fired.wait(7000));
  streamtest::Pump(20);
  // The attempt looked for the account console of that nickname.
  EXPECT_EQ(backendtest::previous_handler().count("Couldn't find ConsoleNet host with the requested nickname: Sala"), 1u);
}

// The retry after a wake: the old timer goes, the new one is idle with the count back at 0 and
// refreshes against the new profile's token (a short interval here: the 5 s belong to the wake;
// long enough that the first failure is seen before the sixth tick would give the round up and
// put the count back to 0).
TEST_F(ProfileSwitch, RetryTimerIsReplacedAndRefreshesForTheNewProfile) {
  const ConsoleNetAuth::Config before = ConsoleNetAuth::config();
  ConsoleNetAuth::Config refused = before;
  refused.client_id = "id";
  refused.client_secret = "secret";
  refused.auth_origin = "https://127.0.0.1:1";  // nothing listens: each refresh fails at once
  ConsoleNetAuth::setConfig(refused);
  auto down_lines = [] {
    size_t n = 0;
    for (const auto &m : backendtest::previous_handler().snapshot())
      n += m.second.startsWith("Internet is currently down...waiting 5 seconds");
    return n;
  };
  backendtest::previous_handler().clear();
  store.settings.SetConsoleNetRefreshToken("ref-old");
  QPointer<QTimer> old = A::retryTimer(*backend);
  old->start(100);
  ASSERT_TRUE(streamtest::PumpUntil([&] { return down_lines() > 0; }, 5000));
  old->stop();
  EXPECT_GE(A::retryCount(*backend), 1);
  store.settings.SetConsoleNetRefreshToken("");  // a tick on the old profile would give up

  const QString next = backendtest::next_profile();
  { Settings(next).SetConsoleNetRefreshToken("ref-new"); }
  switch_to(next);
  EXPECT_TRUE(old.isNull());
  QTimer *timer = A::retryTimer(*backend);
  ASSERT_NE(timer, nullptr);
  EXPECT_FALSE(timer->isActive());
  EXPECT_FALSE(timer->isSingleShot());
  EXPECT_EQ(A::retryCount(*backend), 0);

  const size_t before_switch = down_lines();
  timer->start(100);
  EXPECT_TRUE(streamtest::PumpUntil([&] { return down_lines() > before_switch; }, 5000));
  timer->stop();
  EXPECT_GE(A::retryCount(*backend), 1);
  EXPECT_EQ(backendtest::previous_handler().count(
                "No refresh token found, can't refresh ConsoleNet token to use ConsoleNet remote connection"),
            0u);
  ConsoleNetAuth::setConfig(before);
}

TEST(ProfileSwitchWatchers, OldWatcherGoesAndTheNewOneHearsTheLoginManager) {
  LogindPeer logind;
  if (!logind.start()) {
    if (qEnvironmentVariable("CI") == "true") FAIL() << logind.why().toStdString();
    GTEST_SKIP() << logind.why().toStdString();
  }
  EnvBus env(logind.address());
  backendtest::TestSettings store;
  QmlMainWindow *window = nullptr;
  auto *backend = backendtest::window_backend(window, store.settings);
  QPointer<WindowsWakeSleep> old_watcher = A::wakeWatcher(*backend);
  QPointer<SystemdInhibit> old_inhibitor = backend->findChild<SystemdInhibit *>();
  ASSERT_FALSE(old_watcher.isNull());
  QSignalSpy old_sleeping(old_watcher.data(), &WindowsWakeSleep::sleeping);

  current_settings(backend)->SetCurrentProfile(backendtest::next_profile());
  deferred_deletes();
  EXPECT_TRUE(old_watcher.isNull());
  EXPECT_TRUE(old_inhibitor.isNull());
  EXPECT_EQ(backend->findChildren<WindowsWakeSleep *>().size(), 1);
  EXPECT_EQ(backend->findChildren<SystemdInhibit *>().size(), 1);

  WindowsWakeSleep *watcher = A::wakeWatcher(*backend);
  QSignalSpy sleeping(watcher, &WindowsWakeSleep::sleeping);
  logind.prepareForSleep(true);
  EXPECT_TRUE(streamtest::PumpUntil([&] { return sleeping.count() == 1; }, 5000));
  EXPECT_EQ(old_sleeping.count(), 0);
  logind.prepareForSleep(false);
  streamtest::Pump(50);
  delete window;
  deferred_deletes();
}

}  // namespace
