// The remote connection to an account console: the set-up's result table with the window's
// return from the stream and discovery switched back on, and the token retries after a wake in
// real time (5 s ticks) against a token endpoint that refuses connections.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QWindow>

#include "backend_access.h"
#include "backend_doubles.h"
#include "consolenetauth.h"
#include "qmlbackend.h"

namespace {

using A = QmlBackendTestAccess;
using State = QmlBackend::ConsoleNetConnectState;

// The main window as far as the connect state reaches it: a real window that counts normalTime.
class GeometryWindow : public QWindow {
  Q_OBJECT
  Q_PROPERTY(bool hasVideo READ hasVideo NOTIFY hasVideoChanged)
 public:
  int normal_times = 0;
  bool hasVideo() const { return false; }
 public slots:
  void normalTime() { normal_times++; }
  void updatePlacebo() {}
  void updateVSync() {}
 signals:
  void hasVideoChanged();
};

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
  GeometryWindow *window = new GeometryWindow();
  QmlBackend *backend = nullptr;
  ConsoleNetAuth::Config auth_before = ConsoleNetAuth::config();

  void SetUp() override {
    window->setGeometry(QRect(0, 0, 300, 200));
    backend = new QmlBackend(&settings, window);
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
    window->normal_times = 0;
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
    EXPECT_EQ(window->normal_times, c.geometry_restored ? 1 : 0);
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
  for (const auto &m : backendtest::previous_handler().messages)
    down += m.second.startsWith("Internet is currently down...waiting 5 seconds");
  EXPECT_EQ(down, 6u);
}

}  // namespace

#include "remote_test.moc"
