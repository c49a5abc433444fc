// The remote connection to an account console: the set-up's result table with the main window's
// return from the stream and discovery switched back on, and the token retries after a wake in
// real time (5 s ticks) against a token endpoint that refuses connections.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <optional>
#include <pthread.h>

#include "backend_access.h"
#include "backend_doubles.h"
#include "real_window.h"
#include "settings.h"
#include "consolenetauth.h"
#include "fakewebapi.h"
#include "platform/clock.h"
#include "qmlbackend.h"
#include "stream_fixture.h"
#include "streamsession.h"

namespace {

using A = QmlBackendTestAccess;
using State = QmlBackend::ConsoleNetConnectState;

bool spin_until(const std::function<bool()> &done, int timeout_ms) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

struct Remote : ::testing::Test {
  backendtest::TestSettings store;
  Settings &settings = store.settings;
  QmlMainWindow *window = nullptr;
  QmlBackend *backend = nullptr;
  int normal_times = 0;  // the window's normalTime calls
  ConsoleNetAuth::Config auth_before = ConsoleNetAuth::config();

  void SetUp() override {
    backend = backendtest::window_backend(window, settings);
    window->setGeometry(QRect(0, 0, 300, 200));
    auto to_window = A::windowHooks(*backend).normalTime;
    ASSERT_TRUE(to_window);
    A::windowHooks(*backend).normalTime = [this, to_window] {
      normal_times++;
      to_window();
    };
    backend->setDiscoveryEnabled(false);
    backendtest::previous_handler().clear();
  }
  void TearDown() override {
    delete window;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ConsoleNetAuth::setConfig(auth_before);
  }
  void point_token_endpoint(const QString &origin) {
    ConsoleNetAuth::Config c = ConsoleNetAuth::config();
    c.client_id = "id";
    c.client_secret = "secret";
    c.auth_origin = origin;
    ConsoleNetAuth::setConfig(c);
  }
};

TEST_F(Remote, SetUpResultTable) {
  settings.SetGeometry(QRect(40, 50, 640, 360));
  struct Case {
    VexlinErrorCode err;
    State state;
    bool geometry_restored;
  } cases[] = {
      {VEXLIN_ERR_HOST_DOWN, State::ConnectFailedStart, false},
      {VEXLIN_ERR_HOST_UNREACH, State::ConnectFailedConsoleUnreachable, false},
      {VEXLIN_ERR_UNKNOWN, State::ConnectFailed, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(int(c.err));
    window->setGeometry(QRect(0, 0, 300, 200));
    normal_times = 0;
    backend->setDiscoveryEnabled(false);
    QSignalSpy state(backend, &QmlBackend::connectStateChanged);
    QSignalSpy discovery(backend, &QmlBackend::discoveryEnabledChanged);
    A::checkConsoleNetConnection(*backend, c.err);
    EXPECT_EQ(backend->connectState(), c.state);
    EXPECT_EQ(state.count(), 1);
    EXPECT_EQ(discovery.count(), 1);
    EXPECT_TRUE(backend->discoveryEnabled());
    EXPECT_EQ(backend->qmlSession(), nullptr);
    EXPECT_EQ(A::handoff(*backend), nullptr);
    EXPECT_EQ(normal_times, c.geometry_restored ? 1 : 0);
    EXPECT_EQ(window->geometry() == QRect(40, 50, 640, 360), c.geometry_restored);
  }
  // Success: linking, and nothing switched back on.
  backend->setDiscoveryEnabled(false);
  QSignalSpy discovery(backend, &QmlBackend::discoveryEnabledChanged);
  A::checkConsoleNetConnection(*backend, VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(backend->connectState(), State::LinkingConsole);
  EXPECT_EQ(discovery.count(), 0);
  EXPECT_FALSE(backend->discoveryEnabled());
}

TEST_F(Remote, ConnectStateIsAnnouncedEveryTime) {
  QSignalSpy state(backend, &QmlBackend::connectStateChanged);
  backend->setConnectState(State::DataConnectionStart);
  backend->setConnectState(State::DataConnectionStart);
  EXPECT_EQ(state.count(), 2);
}

TEST_F(Remote, NoRefreshTokenFailsAtTheFirstTick) {
  A::setResumePending(*backend, true);
  QSignalSpy state(backend, &QmlBackend::connectStateChanged);
  A::retryTimer(*backend)->start(5000);
  ASSERT_TRUE(spin_until([&] { return state.count() > 0; }, 8000));
  EXPECT_EQ(backend->connectState(), State::ConnectFailed);
  EXPECT_FALSE(A::retryTimer(*backend)->isActive());
  EXPECT_FALSE(A::resumePending(*backend));
  EXPECT_EQ(backendtest::previous_handler().count(
                "No refresh token found, can't refresh ConsoleNet token to use ConsoleNet remote connection"),
            1u);
}

TEST_F(Remote, RefusedTokenEndpointGivesUpAtTheSixthFailure) {
  settings.SetConsoleNetRefreshToken("ref");
  point_token_endpoint("https://127.0.0.1:1");  // nothing listens: every refresh fails at once
  A::setResumePending(*backend, true);
  QSignalSpy state(backend, &QmlBackend::connectStateChanged);
  QElapsedTimer t;
  t.start();
  A::retryTimer(*backend)->start(5000);
  ASSERT_TRUE(spin_until([&] { return state.count() > 0; }, 40000));
  EXPECT_GE(t.elapsed(), 29000);  // six ticks of 5 s
  EXPECT_EQ(backend->connectState(), State::ConnectFailed);
  EXPECT_FALSE(A::retryTimer(*backend)->isActive());
  EXPECT_EQ(A::retryCount(*backend), 0);
  EXPECT_FALSE(A::resumePending(*backend));
  size_t down = 0;
  for (const auto &m : backendtest::previous_handler().snapshot())
    down += m.second.startsWith("Internet is currently down...waiting 5 seconds");
  EXPECT_EQ(down, 6u);
}

// The refresh that succeeds resumes with the connect info saved for the resume: one stream
// session to the test console, the retries over.
TEST_F(Remote, RefreshedTokenStartsOneStreamWithTheSavedInfo) {
  streamtest::Tunnel tunnel;
  STREAMTEST_REQUIRE_TUNNEL(tunnel);
  fakewebapi::FakeWebApi web;
  web.set_handler([](const fakewebapi::Request &r) {
    fakewebapi::Response a;
    a.content_type = "application/json";
    a.status = r.method == "POST" && r.path == "/2.0/oauth/token" ? 200 : 404;
    a.body = a.status == 200 ? R"({"access_token":"acc-2","refresh_token":"ref-2","expires_in":3600})" : "{}";
    return a;
  });
  ASSERT_TRUE(web.start());
  const QSslConfiguration tls_before = QSslConfiguration::defaultConfiguration();
  QSslConfiguration tls = tls_before;
  tls.addCaCertificates(QSslCertificate::fromPath(QString::fromStdString(web.ca_file())));
  QSslConfiguration::setDefaultConfiguration(tls);
  point_token_endpoint(QString::fromStdString(web.base_url()));
  platform::clock_set_manual(true);

  QTemporaryDir dir;
  const StreamSessionConnectInfo info = streamtest::MakeInfo(dir, "resumed.log");
  A::setLastConnectInfo(*backend, info);
  settings.SetConsoleNetRefreshToken("ref-1");
  A::setResumePending(*backend, true);
  QSignalSpy announced(backend, &QmlBackend::sessionChanged);
  // Ticks far quicker than the wake's 5 s: several refreshes are under way when the first
  // answer arrives, as when a slow network holds a refresh beyond the next tick.
  A::retryTimer(*backend)->start(1);
  EXPECT_TRUE(spin_until([&] { return announced.count() > 0; }, 10000));
  spin_until([] { return false; }, 1000);  // the late answers arrive

  EXPECT_EQ(announced.count(), 1);
  QPointer<StreamSession> stream = backend->qmlSession();
  EXPECT_NE(stream, nullptr);
  EXPECT_FALSE(A::retryTimer(*backend)->isActive());
  EXPECT_EQ(A::retryCount(*backend), 0);
  EXPECT_FALSE(A::resumePending(*backend));
  EXPECT_EQ(A::lastConnectInfo(*backend).host, info.host);
  // Lines go to the stream's log once it exists, before that to the handler underneath.
  const QString stream_log = streamtest::ReadFile(info.log_file);
  const QString refreshed = "ConsoleNet Remote Connection Tokens Refreshed. Internet is back up";
  EXPECT_EQ(backendtest::previous_handler().count(refreshed) + size_t(stream_log.count(refreshed)), 1u);
  EXPECT_EQ(stream_log.count("Another session is already active"), 0);

  if (stream) A::quit(*backend, stream, VEXLIN_QUIT_REASON_STOPPED, QString());
  backendtest::spin();
  A::attachLog(nullptr);
  platform::clock_set_manual(false);
  QSslConfiguration::setDefaultConfiguration(tls_before);
}


// No thread can be created while it lives: the default stack of a new thread is larger than the
// address space, as when the system has no room left for another thread.
class NoRoomForThreads {
 public:
  NoRoomForThreads() {
    pthread_getattr_default_np(&before_);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, size_t{1} << 50);
    pthread_setattr_default_np(&huge);
    pthread_attr_destroy(&huge);
  }
  ~NoRoomForThreads() {
    pthread_setattr_default_np(&before_);
    pthread_attr_destroy(&before_);
  }

 private:
  pthread_attr_t before_;
};

// The set-up's result for a stream that waits for it (over the in-process tunnel to our console):
// success starts that stream; a failure drops it and switches discovery back on.
TEST_F(Remote, SetUpResultsForTheWaitingStream) {
  streamtest::Tunnel tunnel;
  STREAMTEST_REQUIRE_TUNNEL(tunnel);
  settings.SetGeometry(QRect(40, 50, 640, 360));
  QTemporaryDir dir;
  struct Case {
    VexlinErrorCode err;
    bool threads;  // false: the stream's thread cannot be created
    State state;
    bool kept;
  } cases[] = {
      {VEXLIN_ERR_SUCCESS, true, State::LinkingConsole, true},
      {VEXLIN_ERR_SUCCESS, false, State::LinkingConsole, false},
      {VEXLIN_ERR_HOST_DOWN, true, State::ConnectFailedStart, false},
      {VEXLIN_ERR_HOST_UNREACH, true, State::ConnectFailedConsoleUnreachable, false},
      {VEXLIN_ERR_NETWORK, true, State::ConnectFailed, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.err) << (c.threads ? "" : " without threads"));
    window->setGeometry(QRect(0, 0, 300, 200));
    normal_times = 0;
    backend->setDiscoveryEnabled(false);
    QPointer<StreamSession> stream = new StreamSession(streamtest::MakeInfo(dir), backend);
    A::placeLinkingStream(*backend, stream);
    QSignalSpy errors(backend, &QmlBackend::error);
    QSignalSpy discovery(backend, &QmlBackend::discoveryEnabledChanged);
    {
      std::optional<NoRoomForThreads> no_threads;
      if (!c.threads) no_threads.emplace();
      A::checkConsoleNetConnection(*backend, c.err);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(backend->connectState(), c.state);
    EXPECT_EQ(!stream.isNull(), c.kept);
    EXPECT_EQ(backend->qmlSession() != nullptr, c.kept);
    EXPECT_EQ(A::handoff(*backend) != nullptr, c.kept);
    const bool failed = c.err != VEXLIN_ERR_SUCCESS;
    EXPECT_EQ(discovery.count(), failed ? 1 : 0);
    EXPECT_EQ(backend->discoveryEnabled(), failed);
    EXPECT_EQ(normal_times, c.err == VEXLIN_ERR_NETWORK ? 1 : 0);
    if (!c.threads) {
      ASSERT_EQ(errors.count(), 1);
      EXPECT_EQ(errors[0][0].toString(), "Stream failed");
      EXPECT_EQ(errors[0][1].toString(), "Failed to start Stream Session: Streaming session start failed");
    } else {
      EXPECT_EQ(errors.count(), 0);
    }
    A::dropSession(*backend);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

}  // namespace
