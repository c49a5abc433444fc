// The portal controller on the real web engine, against a fake HTTPS portal page whose
// certificate the engine trusts through an NSS database in the test's HOME.
#include "productportalcontroller.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QStandardPaths>

#include <csignal>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "gui/product/portal_fixture.h"
#include "gui/product/portal_engine_fixture.h"

namespace {

using product_test::near;
using product_test::PortalBench;
using product_test::PortalLog;
using product_test::spinFor;
using product_test::spinUntil;
using product_test::trustCertificate;

// Has to match the rgb(32,192,64) in the page below; the screenshot checks compare against it.
const QColor kPageColor(32, 192, 64);

// The body fills the window with one plain colour, so single pixels of a screenshot show whether
// the page is really displayed.
const char kPortalPage[] =
    "<!doctype html><html><head><title>Portal</title></head>"
    "<body style=\"margin:0;background:rgb(32,192,64);height:100vh\">"
    "<div class=\"vantro-header\"><span class=\"vantro-clock\">12:00</span></div></body></html>";

fakewebapi::Response page(const char *html = kPortalPage) {
  fakewebapi::Response r;
  r.body = html;
  r.content_type = "text/html; charset=utf-8";
  return r;
}

// The renderer processes of the web engine started by this process. Renderers are forked
// from the engine's zygote without a new command line: zygote processes whose parent is a zygote
// too and that have no children of their own.
QList<pid_t> rendererPids() {
  // The defaults also stand for a pid that is not in the map: it is no zygote and its parent is 0,
  // which ends the walk up the tree.
  struct Proc {
    pid_t parent = 0;
    bool zygote = false;
  };
  QMap<pid_t, Proc> procs;
  QDirIterator it("/proc", QDir::Dirs | QDir::NoDotAndDotDot);
  while (it.hasNext()) {
    const QString dir = it.next();
    bool ok = false;
    const pid_t pid = QFileInfo(dir).fileName().toInt(&ok);
    if (!ok) continue;
    QFile stat(dir + "/stat");
    QFile cmd(dir + "/cmdline");
    // A process can exit between the listing and the reading, so entries that cannot be opened are
    // passed over.
    if (!stat.open(QIODevice::ReadOnly) || !cmd.open(QIODevice::ReadOnly)) continue;
    const QByteArray text = stat.readAll();
    // The command name stands in parentheses and may contain blanks itself, so the split starts
    // behind the last one. In "12 (a b) S 7 ..." the fields begin with "S" and "7", and fields[1]
    // is the parent pid.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 2) continue;
    procs[pid] = Proc{static_cast<pid_t>(fields[1].toInt()), cmd.readAll().contains("--type=zygote")};
  }
  // Follows the parents upwards until this process is found, which leaves out engines started by
  // other programs. The depth limit ends the walk even if the snapshot, taken while processes come
  // and go, contains a loop.
  auto ours = [&](pid_t pid) {
    for (int depth = 0; pid > 1 && depth < 16; ++depth) {
      pid = procs.value(pid).parent;
      if (pid == getpid()) return true;
    }
    return false;
  };
  QList<pid_t> pids;
  for (auto p = procs.cbegin(); p != procs.cend(); ++p) {
    if (!p->zygote || !procs.value(p->parent).zygote || !ours(p.key())) continue;
    bool hasChildren = false;
    for (const Proc &other : procs) hasChildren |= other.parent == p.key();
    if (!hasChildren) pids << p.key();
  }
  return pids;
}

// Runs the controller on the real engine while the bench's clock stays manual: pages load in real
// time, but the controller's timeouts and its warm-up pass only when a test advances the clock.
// Each test calls initialize() itself, after SetUp has prepared the server, the certificate and
// the address.
class PortalEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bench_ = std::make_unique<PortalBench>(platform::qtWebEngineRuntime());
    fake_ = product_test::startFake();
    ASSERT_NE(fake_, nullptr);
    fake_->set_handler([this](const fakewebapi::Request &request) {
      // silent_ is read for each request, so a test can still set it after SetUp.
      if (request.path == "/vantro") return silent_ ? silentResponse() : page();
      fakewebapi::Response missing;
      missing.status = 404;
      return missing;
    });
    ASSERT_TRUE(trustCertificate(fake_->ca_file()));
    bench_->backend.portalUrl = QUrl(QString::fromStdString(fake_->base_url()) + "/vantro");
  }
  void TearDown() override {
    // The bench goes first, so the engine is gone before the server it talks to. A test may
    // already have dropped it; resetting an empty pointer does nothing.
    bench_.reset();
    fake_.reset();
  }
  static fakewebapi::Response silentResponse() {
    fakewebapi::Response r;
    r.never_answer = true;
    return r;
  }
  size_t loads() { return fake_->request_count("GET", "/vantro"); }
  // Waits (bounded) for the page to complete and lets each warm-up that starts pass its 200 ms,
  // until the portal is ready: a load that a later retry replaced may have warmed up first.
  bool becomesReady(PortalLog &log, int warmups = 1) {
    // Warm-ups are counted over the whole log. With warmups = 2 the count starts from 1, so the
    // earlier warm-up is not advanced again; the second line raises started to 2, the clock moves
    // 200 ms, and only then does READY count. A READY left from before the retry is not enough.
    int passed = warmups - 1;
    return spinUntil(
        [&] {
          const int started = log.count("[VantroPortal] stage=presentation_warmup");
          if (started > passed) {
            passed = started;
            bench_->time.advance(200);
          }
          return started >= warmups && bench_->backend.portalState == "READY";
        },
        60000);
  }
  bool failsWith(const QString &code, int ms = 30000) {
    // The wait is in real time and leaves the bench's clock alone, so the controller's own
    // timeouts cannot interfere.
    return spinUntil([&] { return bench_->backend.portalErrorCode == code; }, ms);
  }
  QRgb pixelAtCentre() {
    const QImage shot = product_test::screenshot();
    // A missing screenshot gives 0, which does not match the page colour, so the callers simply
    // keep waiting.
    return shot.isNull() ? 0 : shot.pixel(bench_->window.geometry().center());
  }

  std::unique_ptr<PortalBench> bench_;
  std::unique_ptr<fakewebapi::FakeWebApi> fake_;
  bool silent_ = false;
};

TEST_F(PortalEngineTest, LoadsShowsAndIdentifiesItself) {
  PortalLog log;
  bench_->initialize();
  ASSERT_TRUE(becomesReady(log)) << bench_->backend.portalErrorCode.toStdString();
  // The full history is compared, so an error that came and went would be noticed.
  EXPECT_EQ(bench_->backend.stateHistory, (QStringList{"LOADING", "READY"}));
  EXPECT_TRUE(spinUntil([&] { return near(pixelAtCentre(), kPageColor); }, 20000)) << "the page does not fill the window";
  const QImage shot = product_test::screenshot();
  const QRect client = bench_->window.geometry();
  EXPECT_TRUE(near(shot.pixel(client.topLeft() + QPoint(4, 60)), kPageColor));  // below the header clock
  EXPECT_TRUE(near(shot.pixel(client.bottomRight() - QPoint(4, 4)), kPageColor));

  const auto requests = fake_->requests();
  ASSERT_FALSE(requests.empty());
  const QString agent = QString::fromStdString(requests.front().header("User-Agent"));
  EXPECT_TRUE(agent.endsWith(" VantroWindows/0.6.17 VantroDemo/1 VantroNativeChat/1 VantroNativeRead/1 "
                             "VantroNativePortalUpdate/1"))
      << agent.toStdString();
  EXPECT_TRUE(agent.startsWith("Mozilla/5.0")) << "the runtime's own agent comes first";

  const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + "/WebView2";
  struct stat st {};
  ASSERT_EQ(stat(QFile::encodeName(folder).constData(), &st), 0) << folder.toStdString();
  // The folder holds the engine's data and must be open to its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(PortalEngineTest, MinimiseAndRestoreShowsItAgainWithoutReload) {
  product_test::WindowManager wm;
  if (!wm.running()) {
    // On a developer's machine a missing window manager skips the test; in CI it has to fail, or
    // the check would silently vanish.
    if (product_test::inCi()) FAIL() << "openbox did not start";
    GTEST_SKIP() << "openbox did not start";
  }
  // The window was created in SetUp, before the window manager ran. Hiding and showing it lets the
  // manager take charge of it.
  bench_->window.hide();
  bench_->window.show();
  ASSERT_TRUE(spinUntil([&] { return bench_->window.isExposed(); }, 20000));
  PortalLog log;
  bench_->initialize();
  ASSERT_TRUE(becomesReady(log));
  ASSERT_TRUE(spinUntil([&] { return near(pixelAtCentre(), kPageColor); }, 20000));
  bench_->window.showMinimized();
  ASSERT_TRUE(spinUntil([&] { return bench_->window.windowState() & Qt::WindowMinimized; }, 20000));
  spinFor(500);
  bench_->window.showNormal();
  // Under load the window manager can drop the restore request: nothing of ours on screen.
  const bool shown = spinUntil(
      [&] {
        const QRgb centre = pixelAtCentre();
        // White at the centre means the bare screen, so the restore is requested again.
        if (near(centre, Qt::white)) bench_->window.showNormal();
        return near(centre, kPageColor);
      },
      20000);
  EXPECT_TRUE(shown) << "not shown after restoring";
  // One request in total proves that the page was shown again and not loaded anew.
  EXPECT_EQ(loads(), 1u);
}

TEST_F(PortalEngineTest, KilledRendererFailsAndTheRetryLoadsAgain) {
  PortalLog log;
  bench_->initialize();
  ASSERT_TRUE(becomesReady(log));
  const QList<pid_t> renderers = rendererPids();
  ASSERT_FALSE(renderers.isEmpty());
  // The list does not tell which renderer shows the page, so all of them are killed.
  for (pid_t pid : renderers) ::kill(pid, SIGKILL);
  ASSERT_TRUE(failsWith("WEBVIEW_PROCESS_FAILED"));
  emit bench_->backend.productPortalRetryRequested();
  // The log still holds the first load's warm-up, so the retry has to produce the second.
  EXPECT_TRUE(becomesReady(log, 2)) << bench_->backend.portalErrorCode.toStdString();
  EXPECT_EQ(loads(), 2u);
}

TEST_F(PortalEngineTest, TwentyRetriesInARowEndReady) {
  PortalLog log;
  bench_->initialize();
  for (int i = 0; i < 20; ++i) {
    emit bench_->backend.productPortalRetryRequested();
    // The pauses run 0, 7, 14 up to 56 ms and then wrap to 3, so the retries hit the start-up at
    // different points.
    spinFor(i * 7 % 60);
  }
  EXPECT_TRUE(becomesReady(log)) << bench_->backend.portalErrorCode.toStdString();
}

TEST_F(PortalEngineTest, StoppedServerIsUnreachable) {
  // Stopped only after SetUp took its address, so the portal address is well formed but nobody
  // answers there.
  fake_->stop();
  bench_->initialize();
  EXPECT_TRUE(failsWith("PORTAL_UNREACHABLE")) << bench_->backend.portalErrorCode.toStdString();
}

TEST_F(PortalEngineTest, UntrustedCertificateIsRefused) {
  // A second server whose certificate authority was never passed to trustCertificate; the page
  // itself would load fine.
  auto untrusted = std::make_unique<fakewebapi::FakeWebApi>();
  ASSERT_TRUE(untrusted->start());
  untrusted->set_handler([](const fakewebapi::Request &) { return page(); });
  bench_->backend.portalUrl = QUrl(QString::fromStdString(untrusted->base_url()) + "/vantro");
  bench_->initialize();
  EXPECT_TRUE(failsWith("CERTIFICATE_INVALID")) << bench_->backend.portalErrorCode.toStdString();
  // The server is local to this test and ends before TearDown runs, so the engine has to be
  // dropped here first.
  bench_.reset();
}

TEST_F(PortalEngineTest, SilentPortalTimesOutOnTheInjectedClock) {
  silent_ = true;
  bench_->initialize();
  // A request at the server proves that the navigation has started, and with it the 20000 ms limit
  // on the manual clock.
  ASSERT_TRUE(spinUntil([&] { return loads() == 1; }, 30000));
  // Real time passes here without counting towards the limit, so 19999 ms still leaves it one
  // short.
  spinFor(300);
  bench_->time.advance(19999);
  EXPECT_EQ(bench_->backend.portalState, "LOADING");
  bench_->time.advance(1);
  EXPECT_EQ(bench_->backend.portalErrorCode, "PORTAL_NAVIGATION_TIMEOUT");
  bench_.reset();
}

}  // namespace
