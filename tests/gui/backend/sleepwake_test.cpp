// Sleep and wake through the system bus: a private bus daemon stands for the system bus and a
// login manager of our own emits PrepareForSleep; the backend stops the stream before the
// suspend, takes the notice's echo as such, and resumes the stream after its end.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "backend_access.h"
#include "backend_doubles.h"
#include "real_window.h"
#include "settings.h"
#include "logindpeer.h"
#include "platform/clock.h"
#include "stream_fixture.h"
#include "streamsession.h"
#include "systemdinhibit.h"
#include "windowswakesleep.h"

namespace {

using A = QmlBackendTestAccess;

const QString kRegisterFailed = QStringLiteral("Failed to register for system sleep notifications with error: ");

size_t registration_failures() {
  auto &h = backendtest::previous_handler();
  std::lock_guard<std::mutex> lock(h.m);
  size_t n = 0;
  for (const auto &m : h.messages) n += m.first == QtCriticalMsg && m.second.startsWith(kRegisterFailed);
  return n;
}

struct EnvBus {
  QByteArray old = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
  explicit EnvBus(const QString &address) { qputenv("DBUS_SYSTEM_BUS_ADDRESS", address.toUtf8()); }
  ~EnvBus() { qputenv("DBUS_SYSTEM_BUS_ADDRESS", old); }
};

TEST(WakeSleep, WithoutABusOneCriticalLineAndSilence) {
  backendtest::previous_handler().clear();
  QTemporaryDir dir;
  EnvBus env("unix:path=" + dir.filePath("no-bus"));
  WindowsWakeSleep watcher;
  EXPECT_EQ(registration_failures(), 1u);
  {
    auto &h = backendtest::previous_handler();
    std::lock_guard<std::mutex> lock(h.m);
    for (const auto &m : h.messages) {
      if (m.second.startsWith(kRegisterFailed)) {
        EXPECT_TRUE(m.second.contains("no-bus")) << m.second.toStdString();
      }
    }
  }
  QSignalSpy woke(&watcher, &WindowsWakeSleep::wokeUp);
  QSignalSpy sleeping(&watcher, &WindowsWakeSleep::sleeping);
  streamtest::Pump(50);
  EXPECT_EQ(woke.count() + sleeping.count(), 0);
}

TEST(WakeSleep, CallbackEventsAndTheInhibitor) {
  WindowsWakeSleep watcher;
  QSignalSpy woke(&watcher, &WindowsWakeSleep::wokeUp);
  QSignalSpy sleeping(&watcher, &WindowsWakeSleep::sleeping);
  WindowsWakeSleep::MySleepCallBack(&watcher, 4, nullptr);
  EXPECT_EQ(sleeping.count(), 1);
  EXPECT_EQ(woke.count(), 1);
  EXPECT_EQ(watcher.getWakeState(), WAKE_STATE_SUSPEND_ANNOUNCED);
  watcher.setWakeState(WAKE_STATE_AWAKE);
  WindowsWakeSleep::MySleepCallBack(&watcher, 18, nullptr);
  WindowsWakeSleep::MySleepCallBack(&watcher, 7, nullptr);
  EXPECT_EQ(woke.count(), 3);
  EXPECT_EQ(watcher.getWakeState(), WAKE_STATE_AWAKE);
  WindowsWakeSleep::MySleepCallBack(&watcher, 10, nullptr);  // a power-source change
  EXPECT_EQ(woke.count() + sleeping.count(), 4);

  SystemdInhibit inhibit("app", "Remote Stream session", "sleep", "delay");
  QSignalSpy sleep(&inhibit, &SystemdInhibit::sleep);
  QSignalSpy resume(&inhibit, &SystemdInhibit::resume);
  inhibit.inhibit();
  inhibit.inhibit();
  inhibit.release();
  inhibit.simulateUserActivity();
  EXPECT_EQ(inhibit.inhibitorHandle(), -1);
  inhibit.login1PrepareForSleep(true);
  inhibit.login1PrepareForSleep(false);
  EXPECT_EQ(sleep.count(), 1);
  EXPECT_EQ(resume.count(), 1);
}

TEST(WakeSleep, SuspendStopsTheStreamAndTheWakeResumesIt) {
  streamtest::Tunnel tunnel;
  STREAMTEST_REQUIRE_TUNNEL(tunnel);
  LogindPeer logind;
  if (!logind.start()) {
    if (qEnvironmentVariable("CI") == "true") FAIL() << logind.why().toStdString();
    GTEST_SKIP() << logind.why().toStdString();
  }
  EnvBus env(logind.address());
  backendtest::previous_handler().clear();
  platform::clock_set_manual(true);
  backendtest::TestSettings store;
  store.settings.SetSuspendAction(SuspendAction::Sleep);
  QmlMainWindow *window = nullptr;
  auto *backend = backendtest::window_backend(window, store.settings);
  EXPECT_EQ(registration_failures(), 0u);
  WindowsWakeSleep *watcher = A::wakeWatcher(*backend);
  QSignalSpy sleeping(watcher, &WindowsWakeSleep::sleeping);
  QSignalSpy woke(watcher, &WindowsWakeSleep::wokeUp);
  QTemporaryDir dir;
  backend->createSession(streamtest::MakeInfo(dir));
  QPointer<StreamSession> first = backend->qmlSession();
  ASSERT_FALSE(first.isNull());

  logind.prepareForSleep(true);
  ASSERT_TRUE(streamtest::PumpUntil([&] { return A::resumePending(*backend); }, 5000));
  ASSERT_TRUE(streamtest::PumpUntil([&] { return woke.count() == 1; }, 2000));
  streamtest::Pump(20);
  EXPECT_EQ(sleeping.count(), 1);
  // The echo only reset the state; the stream is stopping, not restarted.
  EXPECT_EQ(watcher->getWakeState(), WAKE_STATE_AWAKE);
  EXPECT_TRUE(A::resumePending(*backend));
  EXPECT_TRUE(streamtest::ReadFile(dir.filePath("session.log")).contains("About to sleep"));

  // The stream's end: the resume follows 2000 ms later on the process clock. The core's waits
  // of the stop run on that clock too, so it moves on in small steps until the quit arrives
  // (the resume's timer starts only then).
  ASSERT_TRUE(streamtest::PumpUntil(
      [&] {
        if (backend->qmlSession() == nullptr) return true;
        platform::clock_advance_us(10 * 1000);
        return false;
      },
      10000));
  streamtest::Pump(20);
  platform::clock_advance_us(1999 * 1000);
  streamtest::Pump(20);
  EXPECT_EQ(backend->qmlSession(), nullptr);
  platform::clock_advance_us(1000);
  ASSERT_TRUE(streamtest::PumpUntil([&] { return backend->qmlSession() != nullptr; }, 3000));
  EXPECT_FALSE(A::resumePending(*backend));
  QPointer<StreamSession> second = backend->qmlSession();

  // The resume notice finds nothing pending: no third stream.
  logind.prepareForSleep(false);
  ASSERT_TRUE(streamtest::PumpUntil([&] { return woke.count() == 2; }, 5000));
  streamtest::Pump(20);
  EXPECT_EQ(backend->qmlSession(), second.data());

  A::attachLog(nullptr);
  delete window;
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  platform::clock_set_manual(false);
}

}  // namespace
