// The backend object: its meta-object as QML binds it, the Qt message routing into a stream's
// log, its threads, auto-connect, the launch-end check and the emit-on-change setters. The
// backend is the one the real main window makes in its init, on the suite's display.
#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMetaEnum>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QSignalSpy>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/prctl.h>

#include <atomic>
#include <memory>
#include <thread>

#include "backend_doubles.h"
#include "gui/grey_picture.h"
#include "real_window.h"
#include "settings.h"
#include "stream_fixture.h"
#include "streamsession.h"
#include "core/log_lines.h"
#include "backend_access.h"

using backendtest::FakeWindow;


namespace {

using A = QmlBackendTestAccess;

using backendtest::spin;

// The message handler as Qt calls it (read back by installing and restoring it).
QtMessageHandler current_handler() {
  // Qt has no call that only reads the handler, so this installs null, which puts Qt's default in
  // place, and takes the previous one from the return value. The second call must follow at once:
  // a message logged in between, from this or another thread, would go to the default handler.
  QtMessageHandler h = qInstallMessageHandler(nullptr);
  qInstallMessageHandler(h);
  return h;
}

// The kernel keeps one directory per thread of the process under /proc/self/task, and its comm
// file holds the thread's name and a newline, hence the trim. A thread can end between the listing
// and the open, so a file that does not open is skipped.
QStringList thread_names() {
  QStringList names;
  for (const QString &task : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm("/proc/self/task/" + task + "/comm");
    if (comm.open(QIODevice::ReadOnly)) names << QString::fromUtf8(comm.readAll()).trimmed();
  }
  return names;
}

vexlin_ffmpeg_frame_t grey_frame(double pts) { return {guitest::grey_picture(), pts, 1.0 / 30, false}; }

// Fixture that drives the real main window. The window owns the backend, and both use the settings
// in store, so TearDown deletes the window while the members are still alive. A test that deletes
// the window itself must set the pointer to null, or TearDown would delete it again.
struct Backend : ::testing::Test {
  backendtest::TestSettings store;
  Settings &settings = store.settings;
  QmlMainWindow *window = nullptr;
  QmlBackend *backend = nullptr;
  // The main window for these settings; its init makes the backend.
  void make(Settings &with) {
    // The old window, and its backend with it, goes before the new one is built, so two backends
    // never exist side by side here. On the first call the pointer is null and the delete does
    // nothing. Pointers taken from an earlier backend are invalid after this.
    delete window;
    window = new QmlMainWindow(&with, false);
    backend = window->getBackend();
    // A failed ASSERT in a helper returns from the helper only, not from the test. A caller that
    // must not go on with a null backend has to wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_NE(backend, nullptr);
  }
  void make() { make(settings); }
  void SetUp() override { backendtest::previous_handler().clear(); }
  void TearDown() override {
    // The logs that tests attach are locals of the test body and are already destroyed here. A
    // test that ended early on a failed ASSERT may have left one attached, so it is detached
    // before the window's destruction can log anything.
    A::attachLog(nullptr);
    delete window;  // the backend goes with its parent
    spin();
  }
};

// Pins names, order, types and notify signals of what the class adds to its base. The meta-object
// lists signals before the other methods, and a default argument produces a second, shorter entry
// right after the full one, as with wakeUpHost(int,QString) and wakeUpHost(int). Adding a signal
// therefore shifts the index of everything after it, including the fixed numbers 40, 43, 49 and 60
// below.
TEST_F(Backend, MetaObjectOrderAsQmlSeesIt) {
  make();
  const QMetaObject *mo = backend->metaObject();
  const QStringList methods = {
      "sessionChanged(StreamSession*)", "consoleNetConnect(StreamSession*,QString,bool)", "showConsoleNetView()",
      "connectStateChanged()", "controllersChanged()", "currentControllerMappingChanged()",
      "currentControllerTypeChanged()", "controllerMappingInProgressChanged()",
      "controllerMappingDefaultMappingChanged()", "controllerMappingButtonSelected(QString)",
      "controllerMappingAlteredChanged()", "controllerMappingSteamControllerSelected()",
      "enableAnalogStickMappingChanged()", "discoveryEnabledChanged()", "hostsChanged()", "hiddenHostsChanged()",
      "consoleNetTokenChanged()", "consoleNetCredsExpired()", "autoConnectChanged()", "wakeupStartInitiated()",
      "wakeupStartFailed()", "windowTypeUpdated(WindowType)", "productModeChanged()", "productLaunchLoadingChanged()",
      "productLaunchStatusTextChanged()", "productSessionEndingChanged()", "productRemainingSecondsChanged()",
      "productLaunchStarted()", "productPortalRequested()", "productPortalVisibilityRequested(bool)",
      "productSessionPortalRequested(QUrl)", "productPortalRetryRequested()", "productPortalReloadRequested()",
      "productPortalStateChanged()", "productUpdateAvailableChanged()", "productUpdateRequested()",
      "error(QString,QString)", "sessionError(QString,QString)", "sessionPinDialogRequested()",
      "sessionStopDialogRequested()", "registDialogRequested(QString,bool,QString)",
      "consoleNetLoginAccountIdDone(QString)", "consoleNetLoginAccountIdError(QString)",
      // 43: the invokables
      "deleteHost(int)", "wakeUpHost(int,QString)", "wakeUpHost(int)", "addManualHost(int,QString)",
      "hideHost(QString,QString)", "unhideHost(QString)",
      "registerHost(QString,QString,QString,QString,bool,int,QJSValue)", "connectToHost(int,QString)",
      "connectToHost(int)", "stopSession(bool)", "returnToProductPortal()", "handleProductLaunchUrl(QUrl,QUrl)",
      "setProductPortalVisible(bool)", "retryProductPortal()", "openProductPortalExternally()", "sessionGoHome()",
      "enterPin(QString)", "consoleNetLoginUrl()", "checkConsoleNetRedirectURL(QUrl)",
      "handleConsoleNetLoginRedirect(QUrl)", "stopAutoConnect()", "setConsolePin(int,QString)",
      "openConsoleNetLink()", "openPlaceboOptionsLink()", "initConsoleNetAuth(QUrl,QJSValue)",
      "consoleNetCancel(bool)", "refreshConsoleNetToken()", "beginControllerMapping(bool)",
      "creatingControllerMapping(bool)", "updateButton(int,QString,int)", "controllerMappingSelectButton()",
      "controllerMappingReset()", "controllerMappingQuit()", "controllerMappingButtonQuit()",
      "controllerMappingApply()", "autoRegister()"};
  // methodCount includes the inherited methods, so the class's own ones start at methodOffset.
  // This has to be an ASSERT: with a different count the loop below would read past one of the two
  // lists.
  ASSERT_EQ(mo->methodCount() - mo->methodOffset(), methods.size());
  for (int i = 0; i < methods.size(); i++) {
    QMetaMethod m = mo->method(mo->methodOffset() + i);
    EXPECT_EQ(m.methodSignature().toStdString(), methods[i].toStdString()) << "method " << i;
    EXPECT_EQ(m.methodType(), i < 43 ? QMetaMethod::Signal : QMetaMethod::Method) << "method " << i;
  }
  // Entry 40 is registDialogRequested. Its parameter names count as well as its types, because
  // signal handlers in QML can refer to arguments by name.
  EXPECT_EQ(mo->method(mo->methodOffset() + 40).parameterNames(),
            (QList<QByteArray>{"host", "gen5", "duid"}));
  // Entry 49 is registerHost and entry 60 is consoleNetLoginUrl. The signature strings leave out
  // the return type, so it is checked apart for these two.
  EXPECT_EQ(QMetaType(mo->method(mo->methodOffset() + 49).returnType()), QMetaType::fromType<bool>());
  EXPECT_EQ(QMetaType(mo->method(mo->methodOffset() + 60).returnType()), QMetaType::fromType<QUrl>());

  // Expected traits of one property. An empty notify stands for a property without a notify
  // signal, for which Qt returns an invalid method whose name is empty; in the table those are
  // exactly the constant ones.
  struct Prop {
    const char *name;
    bool writable;
    bool constant;
    const char *notify;
  };
  const Prop props[] = {{"window", false, true, ""},
                        {"settings", false, true, ""},
                        {"session", false, false, "sessionChanged"},
                        {"controllers", false, false, "controllersChanged"},
                        {"discoveryEnabled", true, false, "discoveryEnabledChanged"},
                        {"hosts", false, false, "hostsChanged"},
                        {"hiddenHosts", false, false, "hiddenHostsChanged"},
                        {"autoConnect", false, false, "autoConnectChanged"},
                        {"connectState", true, false, "connectStateChanged"},
                        {"currentControllerMapping", false, false, "currentControllerMappingChanged"},
                        {"currentControllerType", false, false, "currentControllerTypeChanged"},
                        {"controllerMappingDefaultMapping", false, false, "controllerMappingDefaultMappingChanged"},
                        {"controllerMappingInProgress", false, false, "controllerMappingInProgressChanged"},
                        {"controllerMappingAltered", false, false, "controllerMappingAlteredChanged"},
                        {"enableAnalogStickMapping", true, false, "enableAnalogStickMappingChanged"},
                        {"productMode", false, false, "productModeChanged"},
                        {"productLaunchLoading", false, false, "productLaunchLoadingChanged"},
                        {"productLaunchStatusText", false, false, "productLaunchStatusTextChanged"},
                        {"productSessionEnding", false, false, "productSessionEndingChanged"},
                        {"productRemainingSeconds", false, false, "productRemainingSecondsChanged"},
                        {"productPortalUrl", false, true, ""},
                        {"productPortalState", false, false, "productPortalStateChanged"},
                        {"productPortalError", false, false, "productPortalStateChanged"},
                        {"productPortalErrorCode", false, false, "productPortalStateChanged"},
                        {"localGatewayLabMode", false, true, ""}};
  ASSERT_EQ(mo->propertyCount() - mo->propertyOffset(), int(std::size(props)));
  for (int i = 0; i < int(std::size(props)); i++) {
    QMetaProperty p = mo->property(mo->propertyOffset() + i);
    EXPECT_STREQ(p.name(), props[i].name) << "property " << i;
    EXPECT_EQ(p.isWritable(), props[i].writable) << props[i].name;
    EXPECT_EQ(p.isConstant(), props[i].constant) << props[i].name;
    EXPECT_EQ(QString::fromLatin1(p.notifySignal().name()), QString::fromLatin1(props[i].notify)) << props[i].name;
  }
  EXPECT_FALSE(backend->property("localGatewayLabMode").toBool());

  QMetaEnum e = QMetaEnum::fromType<QmlBackend::ConsoleNetConnectState>();
  const char *states[] = {"NotStarted",          "WaitingForInternet",     "InitiatingConnection",
                          "LinkingConsole",      "RegisteringConsole",     "RegistrationFinished",
                          "DataConnectionStart", "DataConnectionFinished", "ConnectFailed",
                          "ConnectFailedStart",  "ConnectFailedConsoleUnreachable"};
  ASSERT_EQ(e.keyCount(), int(std::size(states)));
  // Each state's value must equal its position, so a new state put in the middle would renumber
  // all that follow and fail here.
  for (int i = 0; i < e.keyCount(); i++) {
    EXPECT_STREQ(e.key(i), states[i]);
    EXPECT_EQ(e.value(i), i);
  }
}

// Seven messages are sent while the log is attached and four must arrive. The first debug message
// is stopped by the mask, and the message of unknown type 42 yields no line under either mask, so
// it is not simply filtered by level.
TEST_F(Backend, QtMessagesGoToTheAttachedSessionLog) {
  make();
  logtest::LogLines lines;
  vexlin_log_t log;
  vexlin_log_init(&log, VEXLIN_LOG_ERROR | VEXLIN_LOG_WARNING | VEXLIN_LOG_INFO, logtest::LogLines::cb, &lines);
  A::attachLog(&log);

  // The warning comes from a second thread to show that routing does not depend on the thread that
  // logs. Joining at once makes it the first line for certain.
  std::thread([] { qWarning("from a core thread %d", 7); }).join();
  qDebug("debug without 16 in the mask");
  current_handler()(static_cast<QtMsgType>(42), QMessageLogContext(), QStringLiteral("custom type"));
  vexlin_log_set_level(&log, VEXLIN_LOG_ALL);
  current_handler()(static_cast<QtMsgType>(42), QMessageLogContext(), QStringLiteral("custom type"));
  qDebug("debug with 16 in the mask");
  qCritical("critical");
  qInfo("info");

  ASSERT_EQ(lines.lines.size(), 4u) << lines.all();
  // The numbers are the log levels a Qt type turns into: warning gives 2, debug 16, critical 1 and
  // info 4.
  EXPECT_EQ(lines.lines[0], (std::pair<uint32_t, std::string>{2, "from a core thread 7"}));
  EXPECT_EQ(lines.lines[1], (std::pair<uint32_t, std::string>{16, "debug with 16 in the mask"}));
  EXPECT_EQ(lines.lines[2].first, 1u);
  EXPECT_EQ(lines.lines[3].first, 4u);
  // An attached log takes the message over instead of getting a copy, so the handler installed
  // earlier must not have seen it.
  EXPECT_EQ(backendtest::previous_handler().count("from a core thread 7"), 0u);

  // Detached, the same warning reaches the handler installed before the backend, unchanged.
  A::attachLog(nullptr);
  std::thread([] { qWarning("from a core thread %d", 7); }).join();
  EXPECT_EQ(backendtest::previous_handler().count("from a core thread 7"), 1u);
  EXPECT_EQ(lines.lines.size(), 4u);
}

// If a second backend stored the backend's own handler as the one to fall back on, a message with
// no log attached would call itself without end. A count of exactly 1 also rules out a message
// passed on twice.
TEST_F(Backend, SecondBackendDoesNotChainTheHandlerToItself) {
  make();
  make();
  qWarning("after the second backend");
  EXPECT_EQ(backendtest::previous_handler().count("after the second backend"), 1u);
}

// Races the handler against attaching and detaching. Eight threads write 200 lines each, so the
// two sinks together must hold 1600: a lower sum means a lost line, a higher one a line delivered
// twice.
TEST_F(Backend, LoggingThreadsWhileTheLogComesAndGoes) {
  make();
  logtest::LogLines lines;
  vexlin_log_t log;
  // 23 is 16 + 4 + 2 + 1, so it includes the 2 of warnings; without that bit the lines sent to
  // this log would be dropped and the sum would fall short.
  vexlin_log_init(&log, 23, logtest::LogLines::cb, &lines);
  std::atomic<int> running{8};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&running] {
      for (int i = 0; i < 200; i++) qWarning("worker line");
      running--;
    });
  // Even rounds attach the log and odd ones detach it, for as long as a worker still runs. The
  // upper bound on the rounds keeps a stuck worker from turning this into an endless loop.
  for (int i = 0; running > 0 && i < 1000000; i++) A::attachLog(i % 2 ? nullptr : &log);
  // The loop can stop after an attaching round, so the log is detached once more. The counts are
  // read only after the joins, when no thread can add a line.
  A::attachLog(nullptr);
  for (auto &t : threads) t.join();
  // Every line went to exactly one of the two.
  EXPECT_EQ(lines.count("worker line") + backendtest::previous_handler().count("worker line"), 1600u);
}

TEST_F(Backend, ThreadsLiveWithTheBackendAndAreJoined) {
  make();
  QThread *consolenet = A::consolenetThread(*backend);
  EXPECT_TRUE(consolenet->isRunning());
  // QThread reports the set priority only while the thread runs and InheritPriority otherwise, so
  // this also shows that the gateway thread has started.
  EXPECT_EQ(A::gatewayThread(*backend)->priority(), QThread::LowPriority);
  EXPECT_EQ(backend->parent(), window);
  // The connection thread has no name of its own; the test gives it one from inside.
  for (int i = 0; i < 200 && !consolenet->eventDispatcher(); i++) QThread::msleep(5);
  // The dispatcher appears only once the new thread has begun to run, which isRunning alone does
  // not promise. The wait above allows 200 times 5 ms, about one second.
  ASSERT_NE(consolenet->eventDispatcher(), nullptr);
  // The dispatcher object lives in the connection thread, so a queued call with it as context runs
  // there. That matters because PR_SET_NAME renames the calling thread; a direct call would rename
  // the test's main thread.
  QMetaObject::invokeMethod(
      consolenet->eventDispatcher(), [] { prctl(PR_SET_NAME, "cn-under-test"); }, Qt::QueuedConnection);

  // Each thread names itself once it runs.
  auto wait_names = [](bool present) {
    QStringList names;
    for (int i = 0; i < 400; i++) {
      names = thread_names();
      bool all = names.contains("frame") && names.contains("gateway-frame") && names.contains("cn-under-test");
      // This is not the opposite of all: while threads are starting or ending, some names are
      // there and others not, and both flags are false. The poll then goes on, for at most 400
      // times 5 ms, about two seconds.
      bool none = !names.contains("frame") && !names.contains("gateway-frame") && !names.contains("cn-under-test");
      if (present ? all : none) return true;
      QThread::msleep(5);
    }
    ADD_FAILURE() << names.join(",").toStdString();
    return false;
  };
  EXPECT_TRUE(wait_names(true));
  delete window;
  window = nullptr;
  EXPECT_TRUE(wait_names(false));
}

// One auto-connect setup and its expected result. mac says whether a target is stored at all, and
// an index without a value means that the index is not checked, not that none is expected.
struct AutoConnectCase {
  const char *what;
  bool mac;
  QString nickname;
  QMap<QString, QString> account_consoles;  // by DUID
  std::optional<int> index;
  size_t warnings;
};

TEST_F(Backend, AutoConnectAttempt) {
  // In the last row the map sorts by DUID, giving b, d2, d9 whatever the order written here. The
  // first console called Den is d2 at position 1, and after the three manual hosts its index is 3
  // + 1 = 4. An empty nickname matches nothing, not even a console whose own name is empty, and
  // logs no warning.
  const AutoConnectCase cases[] = {
      {"no target", false, "", {{"d1", "Living room"}}, std::nullopt, 0},
      {"empty nickname", true, "", {{"d1", ""}}, std::nullopt, 0},
      {"no match", true, "Den", {{"d1", "Living room"}}, std::nullopt, 1},
      {"two of one name", true, "Den", {{"b", "Other"}, {"d9", "Den"}, {"d2", "Den"}}, 3 + 1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    backendtest::previous_handler().clear();
    // Each case gets its own settings, so a target or manual host of the case before cannot leak
    // into this one.
    backendtest::TestSettings fresh;
    if (c.mac) fresh.set_auto_connect({0, 0x11, 0x22, 0x33, 0x44, 0x55}, c.nickname);
    for (const char *address : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) fresh.add_manual_host(address);
    ASSERT_NO_FATAL_FAILURE(make(fresh.settings));
    QTimer *timer = A::autoConnectTimer(*backend);
    // A newly made backend has the timer running in every case, even with no target stored;
    // autoConnect is what tells the cases apart.
    EXPECT_TRUE(timer->isActive());
    EXPECT_TRUE(timer->isSingleShot());
    EXPECT_EQ(timer->interval(), 5000);
    EXPECT_EQ(backend->autoConnect(), c.mac);
    A::setAccountConsoles(*backend, c.account_consoles);
    // No console is discovered here: the index is manual consoles + position.
    if (c.index) {
      EXPECT_EQ(A::autoConnectIndex(*backend), c.index);
    }
    // The timeout, as the event loop delivers it.
    timer->start(0);
    spin();
    EXPECT_FALSE(timer->isActive());
    EXPECT_EQ(backendtest::previous_handler().count(
                  "Couldn't find ConsoleNet host with the requested nickname: " + c.nickname),
              c.warnings);
    delete window;  // before its settings
    // Null keeps the next make and TearDown from deleting the same window twice.
    window = nullptr;
  }
}

// The window's first frame of a stream, as its frame queue announces it.
TEST_F(Backend, LaunchEndCheckNeedsTwoTurns) {
  // The end of a launch is checked twice, in two separate turns of the event loop. The first half
  // of the test shows that loading is still set after the first check and cleared by the second;
  // the other half changes the state between them.
  make();
  QSignalSpy loading(backend, &QmlBackend::productLaunchLoadingChanged);
  QSignalSpy text(backend, &QmlBackend::productLaunchStatusTextChanged);
  // Runs right after the backend's own check, in the same turn.
  std::function<void()> first_turn;
  // Qt calls slots in the order they were connected. The backend connected its own while the
  // window was being built, so this one runs after it. The signal only says that hasVideo changed,
  // not in which direction, hence the test.
  QObject::connect(window, &QmlMainWindow::hasVideoChanged, backend, [&] {
    if (window->hasVideo() && first_turn) first_turn();
  });
  bool loading_at_first_turn = false;
  first_turn = [&] { loading_at_first_turn = backend->productLaunchLoading(); };
  // Sets recovering, loading and the text, in that order, without emitting: the spies below count
  // one change each, and that one comes from the end of the launch.
  A::setLaunch(*backend, true, true, "Iniciando");
  window->presentFrame(grey_frame(1.0), 0);
  ASSERT_TRUE(streamtest::PumpUntil([&] { return !backend->productLaunchLoading(); }, 3000));
  EXPECT_TRUE(window->hasVideo());
  EXPECT_TRUE(loading_at_first_turn);
  EXPECT_EQ(backend->productLaunchStatusText(), "");
  EXPECT_FALSE(A::recovering(*backend));
  EXPECT_EQ(loading.count(), 1);
  EXPECT_EQ(text.count(), 1);

  // Loading cleared between the two checks: the second one leaves everything alone.
  window->frameQueue()->clearForNewSession();
  A::setLaunch(*backend, true, true, "Iniciando");
  bool cleared = false;
  first_turn = [&] {
    backend->setProductLaunchLoading(false);
    A::setLaunch(*backend, true, false, "kept");
    cleared = true;
  };
  window->presentFrame(grey_frame(1.0), 0);
  ASSERT_TRUE(streamtest::PumpUntil([&] { return cleared; }, 3000));
  // Gives the second check its turn. Without it the expectations below would hold merely because
  // that check had not run yet.
  spin();
  EXPECT_EQ(backend->productLaunchStatusText(), "kept");
  EXPECT_TRUE(A::recovering(*backend));
}

// Mode starts as false, so only the first true is a change. The text changes twice, since the
// comparison is case-sensitive and A differs from a. Seconds start at -1, so only the 30 counts.
TEST_F(Backend, SettersEmitOnlyOnChange) {
  make();
  QSignalSpy mode(backend, &QmlBackend::productModeChanged);
  QSignalSpy text(backend, &QmlBackend::productLaunchStatusTextChanged);
  QSignalSpy seconds(backend, &QmlBackend::productRemainingSecondsChanged);
  QSignalSpy discovery(backend, &QmlBackend::discoveryEnabledChanged);
  EXPECT_EQ(backend->productRemainingSeconds(), -1);
  backend->setProductMode(false);
  backend->setProductMode(true);
  backend->setProductMode(true);
  backend->setProductLaunchStatusText("a");
  backend->setProductLaunchStatusText("a");
  backend->setProductLaunchStatusText("A");
  backend->setProductRemainingSeconds(-1);
  backend->setProductRemainingSeconds(30);
  EXPECT_EQ(mode.count(), 1);
  EXPECT_EQ(text.count(), 2);
  EXPECT_EQ(seconds.count(), 1);

  EXPECT_TRUE(backend->discoveryEnabled());
  backend->setDiscoveryEnabled(true);
  backend->setDiscoveryEnabled(false);
  backend->setDiscoveryEnabled(false);
  // Discovery differs from the setters above: the three calls contain one real change, yet each of
  // them emits.
  EXPECT_EQ(discovery.count(), 3);
  EXPECT_FALSE(backend->discoveryEnabled());
}

TEST_F(Backend, StreamShortcutMaskAndStreamCalls) {
  make();
  EXPECT_EQ(backend->getStreamShortcut(), 0xF00u);
  settings.SetStreamMenuShortcut2(0);
  settings.SetStreamMenuShortcut4(1);
  // Starting from 0xF00, the mask loses 0x200 and 0x800 and gains 0x001, which leaves 0x501. A
  // shortcut of 0 adds no bit.
  EXPECT_EQ(backend->getStreamShortcut(), 0x101u | 0x400u);
  settings.SetStreamMenuEnabled(false);
  EXPECT_EQ(backend->getStreamShortcut(), 0u);

  // Without a stream: nothing to call, nothing breaks.
  backend->sessionGoHome();
  QmlSettings *facade = backend->qmlSettings();
  ASSERT_NE(facade, nullptr);
  EXPECT_EQ(facade->parent(), backend);
  EXPECT_EQ(facade->GetSettings(), &settings);
  QMetaObject::invokeMethod(facade, "audioVolumeChanged");
  emit facade->placeboChanged();
  QMetaObject::invokeMethod(facade, "vSyncEnabledChanged");
  QSignalSpy update(backend, &QmlBackend::productUpdateRequested);
  // Queued, so the request runs from the event loop and its signal can be counted only after spin.
  QMetaObject::invokeMethod(backend, &QmlBackend::requestProductUpdate, Qt::QueuedConnection);
  spin();
  EXPECT_EQ(update.count(), 1);
}

// Stopping while a stream waits for its console to wake must let go of the stream at once, its log
// included, but delete the object only from the event loop.
TEST_F(Backend, StopAutoConnectDropsTheUnstartedStream) {
  streamtest::Tunnel tunnel;
  STREAMTEST_REQUIRE_TUNNEL(tunnel);
  QTemporaryDir dir;
  store.set_auto_connect({1, 2, 3, 4, 5, 6}, "Den");
  make();
  EXPECT_TRUE(backend->autoConnect());
  QPointer<StreamSession> stream = new StreamSession(streamtest::MakeInfo(dir), backend);
  A::placeWakingStream(*backend, stream, "Den");
  qWarning("while the stream waits");

  QSignalSpy session(backend, &QmlBackend::sessionChanged);
  QSignalSpy auto_connect(backend, &QmlBackend::autoConnectChanged);
  backend->stopAutoConnect();
  EXPECT_FALSE(backend->autoConnect());
  EXPECT_EQ(backend->qmlSession(), nullptr);
  EXPECT_EQ(A::handoff(*backend), nullptr);
  EXPECT_FALSE(A::wakeStartTimer(*backend)->isActive());
  // The stream object still exists at this point, so the absence of this line from its file shows
  // that the log is detached by the stop itself and not by the later deletion.
  qWarning("after the stop");
  EXPECT_FALSE(stream.isNull());  // later, never directly
  spin();
  EXPECT_TRUE(stream.isNull());
  // The stream had not become the visible session yet, so dropping it is no session change.
  EXPECT_EQ(session.count(), 0);
  const QString log = streamtest::ReadFile(dir.filePath("session.log"));
  EXPECT_TRUE(log.contains("while the stream waits")) << log.toStdString();
  EXPECT_FALSE(log.contains("after the stop"));

  backend->stopAutoConnect();
  // The second stop finds nothing to stop and still emits, which makes two signals.
  EXPECT_EQ(auto_connect.count(), 2);
}

// The stream is a child of the backend, and QObject deletes children in its base destructor, after
// the backend's own destructor body. The log must be detached before that, or the warning below
// would be written through a pointer into a deleted stream.
TEST_F(Backend, DestroyingWithAStreamDetachesItsLogFirst) {
  streamtest::Tunnel tunnel;
  STREAMTEST_REQUIRE_TUNNEL(tunnel);
  QTemporaryDir dir;
  make();
  QPointer<StreamSession> stream = new StreamSession(streamtest::MakeInfo(dir), backend);
  A::placeWakingStream(*backend, stream, "Den");
  QSignalSpy session(backend, &QmlBackend::sessionChanged);
  delete window;  // and the backend with it
  window = nullptr;
  backend = nullptr;
  qWarning("after the backend");
  EXPECT_TRUE(stream.isNull());  // went with the backend as its child
  EXPECT_EQ(session.count(), 0);
  EXPECT_FALSE(streamtest::ReadFile(dir.filePath("session.log")).contains("after the backend"));
}

// The real window's render options and swapchain flags are its own (read at its next frame):
// a double records that the facade's changes reach the window's slots.
TEST(BackendWindowSlots, TheWindowFollowsRenderAndVsyncChanges) {
  // Declared before the window, so the settings outlive both the window and the backend that uses
  // them.
  backendtest::TestSettings store;
  auto *window = new FakeWindow();
  auto *backend = new QmlBackend(&store.settings, window);
  QmlSettings *facade = backend->qmlSettings();
  emit facade->placeboChanged();
  QMetaObject::invokeMethod(facade, "vSyncEnabledChanged");
  // Exactly one call each: a count of 2 would mean a signal connected twice.
  EXPECT_EQ(window->placebo_updates, 1);
  EXPECT_EQ(window->vsync_updates, 1);
  delete window;
  spin();
}

}  // namespace
