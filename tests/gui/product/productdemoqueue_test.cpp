// The demo queue against the fake session service over real TLS, with the poll timer and the
// UTC clock on a manual time source and the application state pinned by the test.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <memory>

#include "fakedemoqueue.h"
#include "platform/foreground.h"
#include "platform/machine_id.h"
#include "productconstants.h"
#include "productdemoqueue.h"
#include "session_fixture.h"

using namespace product_test;
using fakewebapi::FakeDemoQueue;
using fakewebapi::Response;

namespace {

// 43 characters is the length the queue takes; the tests below show 42 and 44 being ignored.
const QString kDemoToken = QString(43, QLatin1Char('d'));
const std::string kLaunch = "launch-token-abcdefghijklmnop";
// What the tests write into the machine id file, and the identifier expected from it: the same 32
// digits in lower case, split by dashes into groups of 8, 4, 4, 4 and 12.
constexpr char kMachineDigits[] = "0123456789ABCDEF0123456789abcdef";
constexpr char kMachineId[] = "01234567-89ab-cdef-0123-456789abcdef";

// Joins a queue under test to the fake service, the manual clock and a temporary machine id file.
// The foreground state and the machine id path are settings of the whole process, so SetUp pins
// them before the queue exists and TearDown clears them after it is gone.
class DemoQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sessionApp();
    ASSERT_TRUE(machineDir.isValid());
    writeMachineId(QString::fromLatin1(kMachineDigits) + "\n");
    platform::set_foreground_for_tests(true);
    fake = startFake();
    ASSERT_TRUE(fake);
    service = std::make_unique<FakeDemoQueue>(*fake);
    // The path, query and fragment are there on purpose: the requests must still arrive under
    // /api/demo, so the tests using this queue also show that just the origin of the base counts.
    makeQueue(QUrl(QString::fromStdString(fake->base_url()) + "/ignored/path?x=1#frag"));
  }
  void TearDown() override {
    queue.reset();
    platform::set_foreground_for_tests(std::nullopt);
    platform::set_machine_id_path("");
  }

  void writeMachineId(const QString &text) {
    const QString path = machineDir.filePath("machine-id");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text.toUtf8());
    file.close();
    platform::set_machine_id_path(path.toStdString());
  }

  // Replaces the queue and its spies together. Counts therefore start again from zero after each
  // call, and a spy never mixes signals of two queues.
  void makeQueue(const QUrl &base) {
    queue = std::make_unique<ProductDemoQueue>(base, nullptr, &time);
    calledSpy = std::make_unique<QSignalSpy>(queue.get(), &ProductDemoQueue::called);
    failedSpy = std::make_unique<QSignalSpy>(queue.get(), &ProductDemoQueue::failed);
    interruptedSpy = std::make_unique<QSignalSpy>(queue.get(), &ProductDemoQueue::interrupted);
  }

  size_t watches() { return fake->request_count("GET", "/api/demo/native-watch"); }

  // One more poll: the 2000 ms timer fires and its reply arrives.
  void nextPoll() {
    // The count is read before the clock moves, so the wait is for one request more than were
    // there already. The short spin afterwards lets the queue handle the answer, as a request seen
    // by the service is not yet a reply processed by the client.
    const size_t before = watches();
    time.advance(2000);
    ASSERT_TRUE(waitForRequest(*fake, "GET", "/api/demo/native-watch", before + 1));
    spinFor(50);
  }

  // Binds and waits for the first watch (polled at once after the bind) to be answered.
  void bindAndWatch() {
    queue->bind(kDemoToken);
    ASSERT_TRUE(waitForRequest(*fake, "GET", "/api/demo/native-watch", 1));
    spinFor(50);
  }

  // The time is reckoned from the manual clock, the one the queue is given, so advancing that
  // clock is what makes a call expire. Real time spent waiting in a test does not count.
  QString connectByIn(qint64 ms) { return time.utcNow().addMSecs(ms).toString(Qt::ISODateWithMs); }

  // The pinned state must change before the signal goes out, because slots that run during the
  // emit may ask for it.
  void becomeActive(bool active) {
    platform::set_foreground_for_tests(active);
    emit qApp->applicationStateChanged(active ? Qt::ApplicationActive : Qt::ApplicationInactive);
  }

  QTemporaryDir machineDir;
  ManualTimeSource time;
  std::unique_ptr<fakewebapi::FakeWebApi> fake;
  std::unique_ptr<FakeDemoQueue> service;
  std::unique_ptr<ProductDemoQueue> queue;
  std::unique_ptr<QSignalSpy> calledSpy, failedSpy, interruptedSpy;
};

// A usable base keeps its scheme, host and port and has its path replaced. Any host in the table
// will do over https, while http is taken for the loopback hosts alone. User names, other schemes
// and an empty base give an empty URL.
TEST_F(DemoQueueTest, EndpointRule) {
  struct Case {
    const char *base;
    const char *expected;  // "" for refused
  };
  const Case cases[] = {
      {"https://svc.example:8443/a/b?q=1#f", "https://svc.example:8443/api/demo/native-bind"},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080/api/demo/native-bind"},
      {"http://localhost/", "http://localhost/api/demo/native-bind"},
      {"http://[::1]:9000", "http://[::1]:9000/api/demo/native-bind"},
      {"http://10.0.0.1/", ""},
      {"http://example.com/", ""},
      {"ftp://127.0.0.1/", ""},
      {"https://user:pw@svc.example/", ""},
      {"https://user@svc.example/", ""},
      {"", ""},
  };
  for (const Case &c : cases) {
    ProductDemoQueue q{QUrl(QString::fromLatin1(c.base)), nullptr, &time};
    EXPECT_EQ(q.endpoint("/api/demo/native-bind").toString(), QString::fromLatin1(c.expected)) << c.base;
  }
}

// The two causes have different messages and neither sends a request. The second queue has fresh
// spies, so its count of 4 is made up of three bad file contents (empty, 16 digits, and 32
// characters ending in g) and one missing file.
TEST_F(DemoQueueTest, UnusableBaseOrMachineFailsTheBind) {
  makeQueue(QUrl("http://192.0.2.1/"));
  queue->bind(kDemoToken);
  ASSERT_EQ(failedSpy->count(), 1);
  EXPECT_EQ(failedSpy->at(0).at(0).toString(), QString::fromUtf8("O serviço de teste não está configurado."));

  makeQueue(QUrl(QString::fromStdString(fake->base_url())));
  for (const char *content : {"", "0123456789abcdef\n", "0123456789abcdef0123456789abcdeg\n"}) {
    writeMachineId(QString::fromLatin1(content));
    queue->bind(kDemoToken);
  }
  platform::set_machine_id_path(machineDir.filePath("missing").toStdString());
  queue->bind(kDemoToken);
  ASSERT_EQ(failedSpy->count(), 4);
  for (const QList<QVariant> &args : *failedSpy)
    EXPECT_EQ(args.at(0).toString(), QString::fromUtf8("Não foi possível identificar este aparelho para o teste."));
  EXPECT_EQ(fake->requests().size(), 0u);
}

// Ignored means neither a request nor a failure signal. The third token has the right length, 42 +
// 1 = 43, and is refused for its last character.
TEST_F(DemoQueueTest, TokensOfTheWrongLengthAreIgnored) {
  queue->bind(QString(42, QLatin1Char('d')));
  queue->bind(QString(44, QLatin1Char('d')));
  queue->bind(QString(42, QLatin1Char('d')) + "!");
  spinFor(100);
  EXPECT_EQ(fake->requests().size(), 0u);
  EXPECT_EQ(failedSpy->count(), 0);
}

// The expected device signal is worked out here independently: SHA-256 over the identity prefix
// followed by the machine identifier, in lower case hex. A change to the prefix constant moves
// both sides, but a change to the way they are joined or hashed fails the test.
TEST_F(DemoQueueTest, BindBodyCarriesTheDeviceSignalAndTheWatchTheBearer) {
  EXPECT_EQ(platform::machine_identifier(), kMachineId);
  bindAndWatch();
  const std::string text = std::string(kProductDemoIdentityPrefix) + kMachineId;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char *>(text.data()), text.size(), digest);
  std::string hex;
  for (unsigned char b : digest) {
    static const char *digits = "0123456789abcdef";
    // The high half of the byte comes first, so 0xa7 becomes a7.
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  const auto requests = fake->requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/demo/native-bind");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // The body is compared as text, so the order of the keys and the lack of spaces are fixed too.
  EXPECT_EQ(requests[0].body, "{\"token\":\"" + kDemoToken.toStdString() +
                                  "\",\"platform\":\"WINDOWS\",\"deviceSignal\":\"" + hex +
                                  "\",\"inputProtocol\":1,\"visualProtocol\":1}");
  EXPECT_EQ(requests[1].path, "/api/demo/native-watch");
  EXPECT_EQ(requests[1].header("Authorization"), std::string("Bearer ") + FakeDemoQueue::kWatchToken);
  // The watch that follows the bind at once has been answered, and the next one is due in 2000 ms.
  EXPECT_EQ(time.pendingDelays().back(), 2000);
}

// A server error, a redirect and an overlong body end in the same message. The redirect's target
// must not be requested, and no watch may start after a failed bind.
TEST_F(DemoQueueTest, BindFailuresAreReportedOnce) {
  Response redirect = json(302, "");
  redirect.headers = {{"Location", fake->base_url() + "/elsewhere"}};
  // The JSON around the filler takes 17 bytes, 15 before it and 2 after, so the last body has
  // 65537 bytes, one more than 64 KiB.
  const Response cases[] = {json(500, "{}"), redirect,
                            json(200, "{\"watchToken\":\"" + std::string(65537 - 17, 'a') + "\"}")};
  for (const Response &answer : cases) {
    // Cleared for each case, so that the count of 1 after the extra spin shows that this one
    // answer was reported a single time.
    failedSpy->clear();
    service->set_bind_answer(answer);
    queue->bind(kDemoToken);
    ASSERT_TRUE(spinUntil([&] { return failedSpy->count() > 0; }, 5000)) << answer.status;
    spinFor(50);
    EXPECT_EQ(failedSpy->count(), 1);
    EXPECT_EQ(failedSpy->at(0).at(0).toString(), QString::fromUtf8("Não foi possível acompanhar a fila de testes."));
  }
  EXPECT_EQ(fake->request_count("GET", "/elsewhere"), 0u);
  EXPECT_EQ(watches(), 0u);
}

// The bound holds the last byte: a bind answer of exactly 64 KiB is read, one more is not
// (above).
TEST_F(DemoQueueTest, BindAnswerOfExactlyTheBoundIsRead) {
  // The filler is 65536 less the head and the 2 closing bytes, which makes the whole body 65536
  // bytes. It sits in a key of its own, so the watch token stays usable.
  const std::string head = std::string("{\"watchToken\":\"") + FakeDemoQueue::kWatchToken + "\",\"p\":\"";
  service->set_bind_answer(json(200, head + std::string(65536 - head.size() - 2, 'a') + "\"}"));
  bindAndWatch();
  EXPECT_EQ(failedSpy->count(), 0);
}

// The first watch gets the 500, the second the oversized body and the third the 403. The first two
// leave the loop running, the last ends it, and none of them is reported to the user.
TEST_F(DemoQueueTest, WatchFailuresRetryAndRefusalsStop) {
  service->clear_watch();
  service->push_watch(json(500, "{}"));
  service->push_watch(json(200, "{\"x\":\"" + std::string(70000, 'a') + "\"}"));
  service->push_watch(json(403, "{}"));
  bindAndWatch();
  nextPoll();  // the 500 was retried
  nextPoll();  // the oversized body was retried; now 403
  // No poll may be armed any more. Advancing by 10000 ms then covers five poll intervals, and the
  // number of watches must stay at 3.
  EXPECT_TRUE(time.pendingDelays().empty() || time.pendingDelays().back() != 2000);
  time.advance(10000);
  spinFor(100);
  EXPECT_EQ(watches(), 3u);
  EXPECT_EQ(failedSpy->count() + calledSpy->count() + interruptedSpy->count(), 0);
}

// A call is remembered by its run: the service names run-1 in both polls, but the launch token is
// handed over for the first one alone.
TEST_F(DemoQueueTest, CallIsHandedOverOnceWhileInFront) {
  service->clear_watch();
  service->push_watch(FakeDemoQueue::called("run-1", kLaunch, connectByIn(60000).toStdString()));
  bindAndWatch();
  ASSERT_EQ(calledSpy->count(), 1);
  EXPECT_EQ(calledSpy->at(0).at(0).toString().toStdString(), kLaunch);
  EXPECT_EQ(calledSpy->at(0).at(1).toString(), "run-1");
  nextPoll();  // the same run again
  EXPECT_EQ(calledSpy->count(), 1);
}

// The first call has 5000 ms left and the clock stands still, so coming to the front hands it
// over. The second has 3000 ms: the poll uses up 2000, the next advance of 5000 goes past the
// rest, and the count stays at 1.
TEST_F(DemoQueueTest, CallInTheBackgroundWaitsForTheFrontUnlessItExpired) {
  platform::set_foreground_for_tests(false);
  service->clear_watch();
  service->push_watch(FakeDemoQueue::called("run-1", kLaunch, connectByIn(5000).toStdString()));
  service->push_watch(FakeDemoQueue::state("WAITING"));
  bindAndWatch();
  EXPECT_EQ(calledSpy->count(), 0);
  becomeActive(true);
  EXPECT_EQ(calledSpy->count(), 1);

  // A second run, called while away, whose connect-by passes before the user comes back.
  becomeActive(false);
  service->clear_watch();
  service->push_watch(FakeDemoQueue::called("run-2", kLaunch, connectByIn(3000).toStdString()));
  nextPoll();
  time.advance(5000);
  becomeActive(true);
  EXPECT_EQ(calledSpy->count(), 1);
}

// With an empty connect-by, coming to the front does not hand the call over. After the WAITING
// answer a second return to the front must not do so either.
TEST_F(DemoQueueTest, CallWithoutConnectByStaysUntilAnotherState) {
  platform::set_foreground_for_tests(false);
  service->clear_watch();
  service->push_watch(FakeDemoQueue::called("run-1", kLaunch, ""));
  service->push_watch(FakeDemoQueue::state("WAITING"));
  bindAndWatch();
  becomeActive(true);
  becomeActive(false);
  EXPECT_EQ(calledSpy->count(), 0);
  nextPoll();  // WAITING clears the pending call
  becomeActive(true);
  EXPECT_EQ(calledSpy->count(), 0);
}

// The interruption is told by the reason that comes with the STOPPING state. The second half shows
// that a bind makes the replies of the loop before it worthless, even one already on its way.
TEST_F(DemoQueueTest, PreemptionInterruptsAndASecondBindStopsTheOldLoop) {
  service->clear_watch();
  service->push_watch(FakeDemoQueue::state("STOPPING", "REVIEW_PREEMPTION"));
  bindAndWatch();
  ASSERT_EQ(interruptedSpy->count(), 1);
  EXPECT_TRUE(interruptedSpy->at(0).at(0).toString().startsWith(
      QString::fromUtf8("Um administrador precisou acessar o console para uma verificação.")));

  // The old loop's next poll is due; a new bind starts over and only its own loop polls on.
  service->clear_watch();
  Response slow = FakeDemoQueue::called("run-old", kLaunch, connectByIn(60000).toStdString());
  // The service holds this reply back for 300 ms of real time, long enough for the new bind to be
  // made while it is outstanding. The last spin of 500 ms outlasts it, so a wrongly handled
  // run-old would show up as a call.
  slow.delay_ms = 300;
  service->push_watch(slow);
  time.advance(2000);  // the old loop polls (slowly answered)
  ASSERT_TRUE(waitForRequest(*fake, "GET", "/api/demo/native-watch", 2));
  queue->bind(kDemoToken);  // while the old reply is on its way
  service->clear_watch();
  service->push_watch(FakeDemoQueue::state("WAITING"));
  ASSERT_TRUE(waitForRequest(*fake, "GET", "/api/demo/native-watch", 3));
  spinFor(500);
  EXPECT_EQ(calledSpy->count(), 0);
  EXPECT_EQ(interruptedSpy->count(), 1);
  // Exactly one timer is left, so the old loop has not armed a poll next to the new one.
  EXPECT_EQ(time.pendingDelays(), (std::vector<qint64>{2000}));
}

// The tray host on the test display, while the object lives.
class Trayer {
 public:
  // The display is passed on explicitly, so that the tray host appears on the same screen as the
  // test's windows.
  Trayer() {
    process.setProgram("trayer");
    process.setArguments({"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "64",
                          "--height", "32", "--SetDockType", "false"});
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display());
    process.setProcessEnvironment(env);
    process.start();
    process.waitForStarted(5000);
  }
  // Waits for the process to end, since a later test requires that no tray host is there.
  ~Trayer() {
    process.kill();
    process.waitForFinished(5000);
  }
  QProcess process;
};

// The icon's window is a private class of Qt, so it can be found just by its class name. Null when
// no tray icon is shown.
QWidget *trayWidget() {
  for (QWidget *w : QApplication::allWidgets())
    if (QByteArray(w->metaObject()->className()) == "QSystemTrayIconSys") return w;
  return nullptr;
}

// The message bubble is a private Qt class too. A hidden one does not count.
QWidget *balloon() {
  for (QWidget *w : QApplication::topLevelWidgets())
    if (QByteArray(w->metaObject()->className()) == "QBalloonTip" && w->isVisible()) return w;
  return nullptr;
}

// Follows a call that arrives in the background: the bubble must appear with its texts, really be
// painted, and lead back to the application by a click on the icon. The call itself stays pending
// meanwhile.
TEST_F(DemoQueueTest, TrayMessageShowsUnderATrayHost) {
  QPixmap icon(32, 32);
  icon.fill(QColor("#00a7ff"));
  QApplication::setWindowIcon(QIcon(icon));
  WindowManager wm;
  Trayer trayer;
  ASSERT_TRUE(spinUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000)) << "trayer did not start";

  platform::set_foreground_for_tests(false);
  service->clear_watch();
  service->push_watch(FakeDemoQueue::called("run-1", kLaunch, connectByIn(60000).toStdString()));
  bindAndWatch();
  ASSERT_TRUE(spinUntil([] { return balloon() != nullptr; }, 5000));
  QWidget *tip = balloon();
  // Gathers the text property of each child that has one, so the check does not depend on which
  // label holds the title and which the message.
  const QString shown = [tip] {
    QString all;
    for (QObject *child : tip->findChildren<QObject *>())
      if (child->property("text").isValid()) all += child->property("text").toString() + "\n";
    return all;
  }();
  EXPECT_TRUE(shown.contains(QString::fromUtf8("Chegou a sua vez na Vantro"))) << shown.toStdString();
  EXPECT_TRUE(shown.contains(QString::fromUtf8("Seu tempo já começou. Abra o aplicativo para conectar ao teste.")));
  spinFor(300);
  const QImage screen = screenshot();
  ASSERT_FALSE(screen.isNull());
  // The bubble's rectangle is moved to screen coordinates and cut to the screenshot, so the pixel
  // loops stay inside the image.
  const QRect area = QRect(tip->mapToGlobal(QPoint(0, 0)), tip->size()).intersected(screen.rect());
  ASSERT_FALSE(area.isEmpty());
  // The balloon is drawn over the bare root window: its text is dark where the root is plain.
  const QRgb root = screen.pixel(0, screen.height() - 1);
  // Counts dark pixels as text and pixels of the bare root colour as not painted. For a bubble of
  // 200 by 80, that is 16000 pixels, fewer than 4000 may still have the root colour.
  int dark = 0, plain = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) {
      dark += qGray(screen.pixel(x, y)) < 100;
      plain += screen.pixel(x, y) == root;
    }
  EXPECT_GT(dark, 300);
  EXPECT_LT(plain, area.width() * area.height() / 4);

  QWidget *iconWidget = trayWidget();
  ASSERT_NE(iconWidget, nullptr);
  QSignalSpy activate(queue.get(), &ProductDemoQueue::activateRequested);
  QTest::mouseClick(iconWidget, Qt::LeftButton);
  EXPECT_TRUE(spinUntil([&] { return activate.count() >= 1; }, 2000));
  const auto icons = queue->findChildren<QSystemTrayIcon *>();
  ASSERT_EQ(icons.size(), 1);
  EXPECT_EQ(icons[0]->toolTip(), "Vantro");

  // The connect-by is 60000 ms ahead on the manual clock, which the real waits above did not move,
  // so the call is still valid and is handed over now.
  becomeActive(true);
  EXPECT_EQ(calledSpy->count(), 1);
}

// Without a host no icon object is made at all. The message is an extra: the call waits for the
// front in the same way as with a tray.
TEST_F(DemoQueueTest, WithoutATrayHostNoMessageButTheCallStillFollows) {
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
  platform::set_foreground_for_tests(false);
  service->clear_watch();
  service->push_watch(FakeDemoQueue::called("run-1", kLaunch, connectByIn(60000).toStdString()));
  bindAndWatch();
  EXPECT_TRUE(queue->findChildren<QSystemTrayIcon *>().isEmpty());
  EXPECT_EQ(balloon(), nullptr);
  becomeActive(true);
  EXPECT_EQ(calledSpy->count(), 1);
}

}  // namespace
