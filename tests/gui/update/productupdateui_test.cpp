// The update interface with the fake service, test catalogs, a manual clock, a message sink
// and a recorder in place of the update helper (offscreen widgets).
#include <gtest/gtest.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QLockFile>
#include <QProgressDialog>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include "productupdatelocations.h"
#include "productupdateprogress.h"
#include "productupdaterecovery.h"
#include "productupdateui.h"
#include "updater_fixture.h"

namespace {

// A recorder of its arguments into log (a script started from its open file has no name to
// derive the log's from).
QByteArray Recorder(const QString &log) {
  // Each run appends one line: the parent's pid, then the arguments joined by spaces. Started
  // directly by process 42 with "--baseline 42 confirmed", it logs "42 --baseline 42 confirmed".
  // The path stands in single quotes, so it must not contain one itself.
  return "#!/bin/sh\nprintf '%s %s\\n' \"$PPID\" \"$*\" >> '" + log.toUtf8() + "'\n";
}

class UpdateUi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.started());
    trust_ = service_.trust();
    root_ = ProductUpdateCacheRoot(trust_);
    recorder_ = xdg_.path() + "/recorder";
    ASSERT_TRUE(vtest::WriteFile(recorder_, Recorder(recorder_ + ".log")));
    ASSERT_TRUE(QFile::setPermissions(recorder_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    seams_.time = &time_;
    seams_.message = [this](const QString &t) { boxes_ << t; };
    // The digest is taken from the recorder's bytes at the moment of the call, so a test may
    // rewrite the script in between and the pair of path and digest still matches.
    seams_.stage = [this](const ProductUpdateTrust &, QString *sha256) {
      *sha256 = QString::fromLatin1(QCryptographicHash::hash(vtest::ReadFile(recorder_), QCryptographicHash::Sha256).toHex());
      return recorder_;
    };
    seams_.baselineHelper = recorder_;
    seams_.quit = [this] { ++quits_; };
  }
  // action_ was built around the updater's raw pointer, so it is dropped first. The spin then
  // delivers pending deletions; a dialog left over would be found by Dialog() in the next test.
  void TearDown() override {
    action_ = nullptr;
    updater_.reset();
    Spin(50);  // the dialog goes with its updater
  }
  // Kept out of SetUp() so that a test can still change trust_, the cache or the recorder. The
  // lambdas capture the fixture, so later changes to busy_ are seen by the running updater.
  void Make() {
    updater_ = std::make_unique<ProductUpdater>(trust_, root_, [this] { return busy_; });
    action_ = InstallProductUpdateUi(updater_.get(), [this](bool v) { available_ << v; }, seams_);
  }
  // Offers app artifacts of these versions (each served) in catalog `sequence`.
  void Offer(const QString &version, qint64 sequence) {
    // The bytes depend on the version alone, so Offer() and Retain() of the same version describe
    // the same installer with the same digest.
    const QByteArray content = "installer " + version.toUtf8();
    app_ = service_.artifactJson("app", version, content);
    service_.serveArtifact(app_, content);
    service_.setCatalog(service_.catalog(sequence, {app_}));
  }
  // Makes the version the recovery baseline: a catalog of its own with sequence 1 is built and
  // verified, and the verified artifact is handed over with its file. A failed ASSERT here leaves
  // this helper but not the calling test.
  void Retain(const QString &version) {
    const QByteArray content = "installer " + version.toUtf8();
    const QJsonObject a = service_.artifactJson("app", version, content);
    const QByteArray envelope = service_.catalog(1, {a});
    ProductUpdateTrust t = trust_;
    // Set on a copy, so the updater under test keeps the ordinary trust_.
    t.recoveryMode = true;
    ProductUpdateCatalog c;
    ASSERT_TRUE(VerifyProductUpdateCatalog(envelope, t, 0, {}, QDateTime::currentDateTimeUtc(), &c));
    ASSERT_TRUE(vtest::WriteFile(xdg_.path() + "/base", content));
    ASSERT_TRUE(RetainProductRecovery(root_, envelope, c.artifacts.value(0), xdg_.path() + "/base"));
  }
  // Lets the event loop and the pool run for ms (real time).
  void Spin(int ms = 300) {
    // Measures real time; the manual clock stands still meanwhile, so no timer on time_ comes due
    // by spinning.
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      // processEvents() does not deliver deleteLater() requests while no exec() loop runs, so they
      // are sent explicitly.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }
  // Advances second by second with a spin after each, so work begun on one tick can answer before
  // the next. Ticks(3, 400) moves the manual clock by 3 s and takes at least 1.2 s of real time.
  void Ticks(int n, int spinMs = 150) {
    for (int i = 0; i < n; ++i) {
      time_.advance(1000);
      Spin(spinMs);
    }
  }
  // The first check (10 s) and its catalog.
  void FirstCheck() {
    time_.advance(10000);
    Spin(600);
  }
  QStringList RecorderLog() const {
    // Skipping empty parts drops the piece after the final newline: "a\nb\n" counts as two runs,
    // not three.
    return QString::fromUtf8(vtest::ReadFile(recorder_ + ".log")).split('\n', Qt::SkipEmptyParts);
  }
  // Searches hidden windows too and returns the first match, so tests can find the dialog before
  // it shows and after it hides. It relies on no other progress dialog being alive.
  QProgressDialog *Dialog() const {
    for (QWidget *w : QApplication::topLevelWidgets()) {
      if (auto *d = qobject_cast<QProgressDialog *>(w)) return d;
    }
    return nullptr;
  }

  // Declared first, so it is constructed before the other members and destroyed after them; the
  // recorder and its log lie in its folder.
  vtest::TempXdg xdg_;
  vtest::UpdateService service_;
  ProductUpdateTrust trust_;
  QString root_, recorder_;
  // seams_ carries a pointer to this clock, so it has to outlive updater_; the declaration order
  // sees to that.
  vtest::ManualTime time_;
  ProductUpdateUiSeams seams_;
  std::unique_ptr<ProductUpdater> updater_;
  std::function<void()> action_;
  // Each value reported to the availability callback in order, repeats included, so its size also
  // tells how often it was called.
  QList<bool> available_;
  QStringList boxes_;
  QJsonObject app_;
  bool busy_ = false;
  int quits_ = 0;
};

TEST_F(UpdateUi, UnconfiguredDoesNothing) {
  trust_.trustedKeys.clear();
  Make();
  action_();
  // Without trusted keys no timer is even registered on the clock, and the returned action must
  // still be callable.
  EXPECT_EQ(time_.pending(), 0);
  EXPECT_TRUE(available_.isEmpty());
  EXPECT_EQ(Dialog(), nullptr);
}

TEST_F(UpdateUi, AvailabilityAndChecks) {
  Offer("0.6.18", 7);  // without a baseline nothing is downloaded, so no check meets a download
  Make();
  // One "false" is reported on installation, before any catalog is known.
  ASSERT_EQ(available_, QList<bool>{false});
  action_();  // no newer version known yet: nothing
  // 9999 ms is one short of the first check; the single millisecond added below makes it due,
  // which pins the delay to exactly 10 s.
  time_.advance(9999);
  Spin(200);
  EXPECT_EQ(service_.count(service_.catalogPath()), 0u);
  time_.advance(1);
  Spin(600);
  EXPECT_EQ(service_.count(service_.catalogPath()), 1u);
  EXPECT_TRUE(available_.contains(true));
  const int before = available_.size();
  time_.advance(1000);
  Spin(100);
  EXPECT_GT(available_.size(), before);  // every tick
  // The clock has moved 9999 + 1 + 1000 = 11000 ms so far, so this brings it to exactly 4 h after
  // the start, not 4 h after the first check.
  time_.advance(4LL * 3600 * 1000 - 11000);
  Spin(600);
  EXPECT_EQ(service_.count(service_.catalogPath()), 2u);
  // The pool's answers need the event loop: let it run just before the next check is due.
  time_.advance(4LL * 3600 * 1000 - 1000);
  Spin(300);
  // The clock goes from 8 h less 1 s to 8 h, where the third check is due.
  time_.advance(1000);
  Spin(600);
  EXPECT_EQ(service_.count(service_.catalogPath()), 3u);
}

// With a baseline, a newer version is downloaded and the running one is not. Without one it is the
// reverse: the running version is fetched so that the helper can retain it, and a newer one has to
// wait.
TEST_F(UpdateUi, BaselineTable) {
  struct Row {
    const char *name;
    bool baseline;
    QString offered;
    bool downloads;
    bool baselineRun;
  } rows[] = {
      {"present + newer", true, "0.6.18", true, false},
      {"present + running", true, "0.6.17", false, false},
      {"absent + running", false, "0.6.17", true, true},
      {"absent + newer", false, "0.6.18", false, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one fixture, so cache and log are cleared to keep an earlier row's baseline
    // or helper run from deciding this one.
    QDir(root_).removeRecursively();
    QFile::remove(recorder_ + ".log");
    Offer(row.offered, 7);
    if (row.baseline) Retain("0.6.17");
    Make();
    // The service counts over its whole life and versions recur between rows, so only the
    // difference from here on belongs to this row.
    const size_t before = service_.count(QUrl(app_["url"].toString()).path());
    FirstCheck();
    Ticks(3, 400);
    EXPECT_EQ(service_.count(QUrl(app_["url"].toString()).path()) - before, row.downloads ? 1u : 0u);
    const QStringList log = RecorderLog();
    EXPECT_EQ(!log.isEmpty(), row.baselineRun) << log.join('|').toStdString();
    if (row.baselineRun) {
      ASSERT_EQ(log.size(), 1);
      // arg() replaces both %1 with the pid. The first is the parent seen by the script, which
      // proves the helper ran as a direct child; the second is the argument it was given.
      EXPECT_EQ(log[0], QString("%1 --baseline %1 confirmed").arg(QCoreApplication::applicationPid()));
    }
    EXPECT_TRUE(boxes_.isEmpty());
    EXPECT_EQ(quits_, 0);
    // The same order as in TearDown(), done per row so that no old updater or dialog is left on
    // the clock when the next row calls Make().
    action_ = nullptr;
    updater_.reset();
    Spin(50);
  }
}

// A baseline run that did not retain the installer (whatever its exit code) leaves no trace but
// the missing baseline: the next catalog evaluates again and runs the helper once more.
TEST_F(UpdateUi, FailedBaselineRunRepeatsAfterTheNextCatalog) {
  // The exit comes after the printf, so a failing run still leaves its line in the log.
  ASSERT_TRUE(vtest::WriteFile(recorder_, Recorder(recorder_ + ".log") + "exit 8\n"));
  Offer("0.6.17", 7);
  Make();
  FirstCheck();
  Ticks(3, 400);
  EXPECT_EQ(RecorderLog().size(), 1);
  // 10 s for the first check and 3 s of ticks have passed; adding 4 h less 13 s reaches 4 h, when
  // the next catalog is fetched.
  time_.advance(4LL * 3600 * 1000 - 13000);
  Spin(600);
  Ticks(3, 400);
  const QStringList log = RecorderLog();
  ASSERT_EQ(log.size(), 2);
  EXPECT_EQ(log[1], QString("%1 --baseline %1 confirmed").arg(QCoreApplication::applicationPid()));
  EXPECT_TRUE(boxes_.isEmpty());
}

TEST_F(UpdateUi, DownloadThenRequestInstalls) {
  Offer("0.6.18", 7);
  Retain("0.6.17");
  Make();
  FirstCheck();
  Ticks(3, 400);
  ASSERT_NE(Dialog(), nullptr);
  EXPECT_FALSE(Dialog()->isVisible());  // hidden again on ready
  EXPECT_EQ(quits_, 0);
  EXPECT_FALSE(updater_->verifiedCache("app").isEmpty());

  action_();
  action_();  // a second request before the first is handled: no effect
  Ticks(3, 400);
  EXPECT_EQ(quits_, 1);
  // The quit does not wait for the detached script, which needs a moment to write its line.
  Spin(300);
  const QStringList log = RecorderLog();
  // A single line shows both that the doubled request started one helper and that no baseline run
  // took place.
  ASSERT_EQ(log.size(), 1);
  EXPECT_TRUE(log[0].endsWith(QString("--install %1 confirmed").arg(QCoreApplication::applicationPid())));
  // The trailing space keeps pid 42 from matching a parent pid such as 421.
  EXPECT_FALSE(log[0].startsWith(QString::number(QCoreApplication::applicationPid()) + " "));  // detached
  EXPECT_TRUE(boxes_.isEmpty());
}

TEST_F(UpdateUi, InstallRefusedWhileLockedOrPending) {
  Offer("0.6.18", 7);
  Retain("0.6.17");
  Make();
  FirstCheck();
  Ticks(3, 400);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Lives for one round: its destructor releases the lock, so in the second round the pending
    // file alone must cause the refusal.
    QLockFile held(root_ + "/activation.lock");
    if (round == 0) {
      ASSERT_TRUE(held.tryLock(0));
    } else {
      ASSERT_TRUE(vtest::WriteFile(root_ + "/pending-windows-update.json", "{}"));
    }
    boxes_.clear();
    action_();
    Ticks(3, 400);
    EXPECT_EQ(boxes_, QStringList{"Não foi possível iniciar a atualização. Tente novamente."});
    EXPECT_EQ(quits_, 0);
  }
  EXPECT_TRUE(RecorderLog().isEmpty());
}

TEST_F(UpdateUi, NoBaselineForANewerVersion) {
  Offer("0.6.18", 7);
  Make();
  FirstCheck();
  Ticks(2, 300);
  action_();
  Ticks(3, 300);
  EXPECT_EQ(boxes_, QStringList{"A base de recuperação assinada ainda não está disponível."});
  // Further ticks must not repeat the message: the request is used up once it has been answered.
  boxes_.clear();
  Ticks(3, 200);
  EXPECT_TRUE(boxes_.isEmpty());
}

TEST_F(UpdateUi, SessionBusyBlocksRequestsAndClosingCancels) {
  Offer("0.6.18", 7);
  Retain("0.6.17");
  // Answers with the same bytes that Offer() described, but 1.5 s late. The dialog steps below
  // spin for about 0.7 s in all, so they happen while the download is still under way.
  fakewebapi::Response slow;
  slow.body = std::string("installer 0.6.18");
  slow.delay_ms = 1500;
  service_.set(QUrl(app_["url"].toString()).path(), slow);
  Make();
  FirstCheck();
  // The catalog has arrived but the download has not begun; a busy session must hold back both the
  // request and the timed cycle.
  busy_ = true;
  action_();  // a session is busy: nothing
  Ticks(2, 200);
  EXPECT_EQ(service_.count(QUrl(app_["url"].toString()).path()), 0u);
  busy_ = false;
  Ticks(2, 300);  // the timed cycle starts the download
  ASSERT_NE(Dialog(), nullptr);
  EXPECT_TRUE(Dialog()->isVisible());
  EXPECT_EQ(Dialog()->labelText(), "Baixando atualização...");
  // A session only hides the dialog. The download goes on behind it, so the dialog is back one
  // tick after the session ends.
  busy_ = true;
  Ticks(1, 50);
  EXPECT_FALSE(Dialog()->isVisible());
  busy_ = false;
  Ticks(1, 50);
  EXPECT_TRUE(Dialog()->isVisible());
  emit Dialog()->canceled();  // the user closes it
  Spin(100);
  EXPECT_FALSE(Dialog()->isVisible());
  EXPECT_FALSE(updater_->busy());
  const size_t checks = service_.count(service_.catalogPath());
  time_.advance(4LL * 3600 * 1000);
  Spin(300);
  EXPECT_EQ(service_.count(service_.catalogPath()), checks);  // no timed checks while canceled
}

TEST_F(UpdateUi, FailureShownOnceAfterARequest) {
  Offer("0.6.18", 7);
  Retain("0.6.17");
  fakewebapi::Response missing;
  missing.status = 404;
  missing.body = "gone";
  service_.set(QUrl(app_["url"].toString()).path(), missing);
  Make();
  QStringList log;
  // A Qt message handler is a plain function pointer, so the lambda cannot capture log and reaches
  // it through this static pointer.
  static QStringList *sink = nullptr;
  sink = &log;
  QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &m) {
    if (sink) sink->append(m);
  });
  FirstCheck();
  Ticks(3, 400);  // a timed download fails: only logged
  EXPECT_TRUE(boxes_.isEmpty());
  EXPECT_TRUE(log.contains("Vantro update deferred: Servidor recusou o download seguro.")) << log.join('|').toStdString();
  action_();
  Ticks(3, 400);
  EXPECT_EQ(boxes_, QStringList{"Servidor recusou o download seguro."});
  // The next timed failure is only logged again.
  time_.advance(4LL * 3600 * 1000 - 7000);
  // The clock now stands at 10 + 3 + 3 s plus 4 h less 7 s, which is 4 h and 9 s, past the next
  // timed check.
  Spin(600);
  Ticks(3, 400);
  EXPECT_EQ(boxes_.size(), 1);
  // TearDown() still runs the event loop after log is gone, so the handler and the pointer to it
  // must be undone here.
  qInstallMessageHandler(previous);
  sink = nullptr;
}

TEST_F(UpdateUi, ReadyDuringASessionEvaluatesAgain) {
  Offer("0.6.18", 7);
  Retain("0.6.17");
  Make();
  FirstCheck();
  Ticks(3, 400);  // downloaded and cached
  const QString path = QUrl(app_["url"].toString()).path();
  const size_t downloads = service_.count(path);
  action_();
  // With 0 ms Spin() returns without processing an event, so whatever the evaluation posts back
  // cannot be delivered before busy_ is set.
  Ticks(1, 0);  // the evaluation starts
  busy_ = true;  // a session begins before ready
  Spin(600);
  Ticks(2, 300);
  EXPECT_EQ(quits_, 0);
  busy_ = false;
  Ticks(3, 400);  // evaluated again: the cached file verified once more, then the install flow
  EXPECT_EQ(quits_, 1);
  // The count is unchanged, so the second evaluation used the cached installer instead of fetching
  // it again.
  EXPECT_EQ(service_.count(path), downloads);
}

TEST_F(UpdateUi, ProgressValues) {
  Offer("0.6.18", 7);
  Make();
  QProgressDialog *d = Dialog();
  ASSERT_NE(d, nullptr);
  // 5 serves as a marker: a progress report with a total of 0 has no ratio to show and must leave
  // the bar where it was.
  d->setValue(5);
  emit updater_->progress(10, 0);
  EXPECT_EQ(d->value(), 5);
  emit updater_->progress(500, 1000);
  EXPECT_EQ(d->value(), 500);
  emit updater_->progress(1000, 1000);
  EXPECT_EQ(d->value(), 1000);
  // Neither another component nor "App" in different case is the application's "app", so no
  // install may follow.
  emit updater_->ready("lavapipe", "/x");
  emit updater_->ready("App", "/x");
  EXPECT_FALSE(d->isVisible());
  EXPECT_EQ(quits_, 0);
}

TEST(ProductUpdatePrepare, ThrowingWorkDeletedContextAndHiddenDialog) {
  vtest::App();
  QObject context;
  // Starts non-empty, so the empty result of throwing work can be told from a callback that never
  // came.
  QString got = "unset";
  int calls = 0;
  PrepareProductUpdateAsync(&context, []() -> QString { throw std::runtime_error("boom"); },
                            [&](QString r) { got = r, ++calls; });
  QElapsedTimer t;
  t.start();
  while (calls == 0 && t.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got, "");

  auto *doomed = new QObject;
  bool ran = false;
  // The work outlives its context by about 100 ms, and the 400 ms wait below gives its late result
  // time to arrive. The callback must then be dropped, not run.
  PrepareProductUpdateAsync(doomed, [] { QThread::msleep(100); return QString("late"); }, [&](QString) { ran = true; });
  delete doomed;
  t.restart();
  while (t.elapsed() < 400) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_FALSE(ran);

  std::unique_ptr<QProgressDialog> dialog(CreateProductUpdateProgressDialog());
  EXPECT_EQ(dialog->labelText(), "Baixando atualizacao...");
  EXPECT_EQ(dialog->minimum(), 0);
  EXPECT_EQ(dialog->maximum(), 1000);
  t.restart();
  while (t.elapsed() < 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_FALSE(dialog->isVisible());
}

}  // namespace

namespace {

// The dialog mid-download on a real X server: the screen at the dialog's place shows what the
// dialog itself rendered (its label "Baixando atualização..." among it).
TEST(UpdateUiScreenshot, DialogMidDownloadUnderXvfb) {
  // A missing tool fails the test under CI, where it would otherwise go unnoticed, and skips it
  // elsewhere.
  for (const char *tool : {"Xvfb", "import", "convert", "compare"}) {
    if (QStandardPaths::findExecutable(tool).isEmpty()) {
      if (qgetenv("CI") == "true") FAIL() << tool << " missing";
      GTEST_SKIP() << tool << " is not installed";
    }
  }
  QTemporaryDir dir;
  vtest::PrivateDisplay x;
  ASSERT_TRUE(x.ready());
  const QString name = x.name();

  QProcess demo;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", name);
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.insert("ASAN_OPTIONS", "detect_leaks=0");
  demo.setProcessEnvironment(env);
  // Keeps Qt's and the X libraries' messages on standard error out of the line parsed below.
  demo.setProcessChannelMode(QProcess::SeparateChannels);
  const QString grab = dir.path() + "/grab.png";
  demo.start(VANTRO_UPDATE_DIALOG_DEMO, {grab});
  ASSERT_TRUE(demo.waitForStarted(10000));
  // Ends the demo on each way out of the test, failed ASSERTs included: it closes the demo's
  // input, waits 10 s and then kills it. Declared after demo, so it runs while the process object
  // still exists.
  struct Close {
    QProcess &p;
    ~Close() {
      p.closeWriteChannel();
      if (!p.waitForFinished(10000)) p.kill();
      p.waitForFinished(5000);
    }
  } closeDemo{demo};
  QElapsedTimer t;
  t.start();
  while (!demo.canReadLine() && demo.state() == QProcess::Running && t.elapsed() < 60000) demo.waitForReadyRead(500);
  // The line holds x, y, width, height and the label. "100 80 300 120 Baixando atualização..."
  // splits into six fields, as the label has two words, and yields the crop 300x120+100+80.
  const QStringList fields = QString::fromUtf8(demo.readLine()).trimmed().split(' ');
  ASSERT_GE(fields.size(), 6) << "demo exit " << demo.exitCode();
  EXPECT_EQ(fields.mid(4).join(' '), "Baixando atualização...");
  const QString shot = dir.path() + "/shot.png", crop = dir.path() + "/crop.png";
  // Captures the whole root window, so the crop shows what the X server displays there, not what
  // the dialog believes it drew.
  ASSERT_EQ(vtest::Run("import", {"-display", name, "-window", "root", shot}), 0);
  ASSERT_EQ(vtest::Run("convert", {shot, "-crop", QString("%1x%2+%3+%4").arg(fields[2], fields[3], fields[0], fields[1]),
                                   "+repage", crop}),
            0);
  QProcess cmp;
  // AE counts the pixels that differ by more than the 10% fuzz and prints the count on standard
  // error. compare also exits with 1 for images that merely differ, so its exit code is no
  // criterion.
  cmp.start("compare", {"-metric", "AE", "-fuzz", "10%", crop, grab, "null:"});
  ASSERT_TRUE(cmp.waitForFinished(30000));
  const double differing = QString::fromUtf8(cmp.readAllStandardError()).trimmed().toDouble();
  const double pixels = fields[2].toDouble() * fields[3].toDouble();
  // Also catches sizes that did not parse, which become 0, before the division below.
  ASSERT_GT(pixels, 1000);
  EXPECT_LT(differing / pixels, 0.02) << differing << " of " << pixels << " pixels differ";
  // Not a blank area: the dialog's rendering has text and a bar on its background.
  QProcess colors;
  // %k prints the number of distinct colours; two equally blank images would pass the comparison
  // above but not this.
  colors.start("convert", {grab, "-format", "%k", "info:"});
  ASSERT_TRUE(colors.waitForFinished(30000));
  EXPECT_GT(colors.readAllStandardOutput().trimmed().toInt(), 8);
}

}  // namespace
