// The helper's install and recover modes end to end: a fake setup program signed into the
// test catalog installs the stand-in client, which answers (or fails) the health check.
#include <gtest/gtest.h>

#include <QDir>
#include <QLockFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QElapsedTimer>
#include <QThread>
#include <csignal>
#include <sys/inotify.h>

#include "helper_fixture.h"
#include "last_moment_swap.h"
#include "productupdaterecovery.h"

namespace {

struct FakeSetup {
  QString version;
  QString scenario = "ok";  // ok | fail | crash | noexec
  QString mode = "ack";      // the installed client's behaviour
  int stayMs = 300;
  bool probeLock = true;  // the client tries the activation lock after answering
};

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = env_.xdg().path() + "/setup.log";
    marker_ = env_.xdg().path() + "/marker";
    probe_ = env_.xdg().path() + "/probe";
    recordCopy_ = env_.xdg().path() + "/record-during-setup";
    // The running version as the setup program installed it, and its baseline.
    RetainBaseline({"0.6.17"});
    const QString installer = env_.xdg().path() + "/baseline-setup";
    ASSERT_TRUE(QFile::setPermissions(installer, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    ASSERT_EQ(vtest::Run(installer, {"/CURRENTUSER", "/NORESTART", "/SILENT"}), 0);
    QFile::remove(log_);
    QFile::remove(marker_);
    // The staged copy the client would start the helper from.
    staged_ = env_.root() + "/runtime-" + QString(32, 'a') + "/vantro-update-helper.exe";
    ASSERT_TRUE(QDir().mkpath(QFileInfo(staged_).path()));
    ASSERT_TRUE(QFile::copy(VANTRO_UPDATE_HELPER_TEST, staged_));
  }
  QByteArray Script(const FakeSetup &s) {
    QByteArray text = vtest::ReadFile(VANTRO_FAKE_SETUP_SCRIPT);
    const QMap<QByteArray, QString> values = {
        {"@LOG@", log_}, {"@RECORD@", env_.root() + "/pending-windows-update.json"}, {"@RECORD_COPY@", recordCopy_},
        {"@SCENARIO@", s.scenario}, {"@CLIENT@", VANTRO_UPDATE_FAKE_CLIENT}, {"@HELPER@", VANTRO_UPDATE_HELPER_TEST},
        {"@VERSION@", s.version}, {"@MODE@", s.mode}, {"@MARKER@", marker_}, {"@STAY_MS@", QString::number(s.stayMs)},
        {"@PROBE_LOCK@", s.probeLock ? env_.root() + "/activation.lock" : QString()}, {"@PROBE_OUT@", probe_}};
    for (auto it = values.begin(); it != values.end(); ++it) text.replace(it.key(), it.value().toUtf8());
    return text;
  }
  // The catalog offering the setup program of s as the app artifact.
  void Offer(const FakeSetup &s, qint64 sequence = 9) {
    const QByteArray script = Script(s);
    candidate_ = env_.Artifact("app", s.version, script);
    envelope_ = env_.Catalog(sequence, {candidate_});
    env_.StoreCatalog(envelope_);
    env_.StoreArtifact(candidate_, script);
  }
  // Replaces the recovery baseline by the setup program of s (signed for version 0.6.17).
  void RetainBaseline(const FakeSetup &s) {
    QDir(env_.root() + "/recovery").removeRecursively();
    const QByteArray script = Script(s);
    const QByteArray envelope = env_.Catalog(5, {env_.Artifact("app", s.version, script)});
    ProductUpdateTrust recovery = env_.trust();
    recovery.recoveryMode = true;
    ProductUpdateCatalog c;
    ASSERT_TRUE(VerifyProductUpdateCatalog(envelope, recovery, 0, {}, QDateTime::currentDateTimeUtc(), &c));
    const QString file = env_.xdg().path() + "/baseline-setup";
    ASSERT_TRUE(vtest::WriteFile(file, script));
    ASSERT_TRUE(RetainProductRecovery(env_.root(), envelope, c.artifacts.value(0), file));
  }
  // A stand-in for the old client: a process that ends after ms.
  qint64 OldClient(int ms = 300) {
    if (old_.state() != QProcess::NotRunning) {
      old_.kill();
      old_.waitForFinished(10000);
    }
    old_.start("sleep", {QString::number(ms / 1000.0)});
    return old_.waitForStarted(10000) ? old_.processId() : -1;
  }
  // An unsigned program that only leaves a trace when it runs.
  QString Unsigned() {
    const QString path = env_.xdg().path() + "/unsigned-setup";
    EXPECT_TRUE(vtest::WriteFile(path, "#!/bin/sh\necho ran >> '" + unsignedRan().toUtf8() + "'\nexit 0\n"));
    EXPECT_TRUE(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    return path;
  }
  QString unsignedRan() const { return env_.xdg().path() + "/unsigned-ran"; }
  vtest::HelperResult RunInstall(qint64 pid) { return env_.Run({"--install", QString::number(pid), "confirmed"}, staged_); }
  QString Record() const { return env_.root() + "/pending-windows-update.json"; }
  QString Rejected() const { return env_.root() + "/pending-windows-update.rejected.json"; }
  QStringList Markers() const { return QString::fromUtf8(vtest::ReadFile(marker_)).split('\n', Qt::SkipEmptyParts); }
  QStringList HealthFiles() const {
    return QDir(ProductUpdateInstallRoot()).entryList({"health-*"}, QDir::Files | QDir::Hidden);
  }

  vtest::HelperEnv env_;
  QString log_, marker_, probe_, recordCopy_, staged_;
  QJsonObject candidate_;
  QByteArray envelope_;
  QProcess old_;
};

TEST_F(Install, Healthy) {
  Offer({"0.6.18"});
  const qint64 pid = OldClient(300);
  QElapsedTimer t;
  t.start();
  const vtest::HelperResult r = RunInstall(pid);
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_GE(t.elapsed(), 300);  // waited for the old client, then for the new one
  EXPECT_TRUE(r.out.isEmpty());
  EXPECT_TRUE(r.err.isEmpty());
  EXPECT_FALSE(QFileInfo::exists(Record()));
  EXPECT_EQ(vtest::ReadFile(env_.root() + "/recovery/catalog.json"), envelope_);
  EXPECT_TRUE(QFileInfo::exists(env_.root() + "/recovery/" + candidate_["sha256"].toString() + ".exe"));
  EXPECT_TRUE(HealthFiles().isEmpty());
  EXPECT_EQ(vtest::ReadFile(probe_), "free");  // the lock was free while the new client ran
  EXPECT_EQ(Markers().size(), 1);
  EXPECT_TRUE(Markers().value(0).startsWith("0.6.18 "));
  EXPECT_EQ(vtest::ReadFile(log_), "/CURRENTUSER /NORESTART /SILENT\n");
  EXPECT_TRUE(QRegularExpression(R"(^\{"candidate":"0\.6\.18","health":"[0-9a-f]{32}","previous":"0\.6\.17"\}$)")
                  .match(QString::fromLatin1(vtest::ReadFile(recordCopy_)))
                  .hasMatch())
      << vtest::ReadFile(recordCopy_).toStdString();
}

// The setup program renamed or linked over after its last check (the helper reads it when it
// loads the catalog and again once the old client has ended): the signed bytes run, or nothing.
TEST_F(Install, SetupProgramSwappedAfterItsCheck) {
  for (const auto how : {vtest::LastMomentSwap::How::rename, vtest::LastMomentSwap::How::symlink}) {
    SCOPED_TRACE(how == vtest::LastMomentSwap::How::rename ? "renamed over" : "linked over");
    RetainBaseline({"0.6.17"});
    QFile::remove(marker_);
    QFile::remove(unsignedRan());
    QFile::remove(Record());
    Offer({"0.6.18"});
    const QString setup = env_.root() + "/" + candidate_["sha256"].toString() + ".exe";
    vtest::HelperResult r;
    {
      vtest::LastMomentSwap swap({setup, {}, IN_CLOSE_NOWRITE, 2}, [setup] { return setup; }, Unsigned(), how);
      r = RunInstall(OldClient(0));
      EXPECT_TRUE(swap.swapped());
    }
    EXPECT_FALSE(QFileInfo::exists(unsignedRan()));
    if (r.code == 0) {
      EXPECT_TRUE(Markers().value(0).startsWith("0.6.18 ")) << Markers().join('|').toStdString();
    } else {  // refused before the start: the baseline is back
      EXPECT_EQ(r.code, 8);
      EXPECT_TRUE(Markers().value(Markers().size() - 1).startsWith("0.6.17 ")) << Markers().join('|').toStdString();
    }
  }
}

TEST_F(Install, TamperedOrRolledBackCatalogInstallsNothing) {
  Offer({"0.6.18"});
  QByteArray script = Script({"0.6.18"});
  script[script.size() - 2] = '#';
  env_.StoreArtifact(candidate_, script);
  EXPECT_EQ(RunInstall(OldClient(0)).code, 5);
  EXPECT_FALSE(QFileInfo::exists(log_));

  Offer({"0.6.18"}, 9);
  env_.StoreState("{\"digest\":\"" + QByteArray(64, 'c') + "\",\"sequence\":\"10\"}");
  EXPECT_EQ(RunInstall(OldClient(0)).code, 4);
  EXPECT_FALSE(QFileInfo::exists(log_));
}

TEST_F(Install, UnhealthyClientsAreRolledBack) {
  struct Row {
    const char *name;
    FakeSetup setup;
    int code;
  } rows[] = {
      {"wrong version", {"0.6.18", "ok", "line"}, 12},
      {"exits before acknowledging", {"0.6.18", "ok", "early-exit"}, 12},
      {"not executable", {"0.6.18", "noexec"}, 12},
      {"setup exit 1", {"0.6.18", "fail"}, 8},
      {"setup crash", {"0.6.18", "crash"}, 8},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    QFile::remove(marker_);
    Offer(row.setup);
    const vtest::HelperResult r = RunInstall(OldClient(0));
    EXPECT_EQ(r.code, row.code);
    // The baseline is back: its client ran again and reported the old version.
    EXPECT_TRUE(Markers().value(Markers().size() - 1).startsWith("0.6.17 ")) << Markers().join('|').toStdString();
    EXPECT_FALSE(QFileInfo::exists(Record()));
    EXPECT_TRUE(HealthFiles().isEmpty());
  }
}

TEST_F(Install, RefusalsBeforeAnythingIsTouched) {
  Offer({"0.6.17"});
  EXPECT_EQ(RunInstall(OldClient(0)).code, 8);
  Offer({"0.6.16"});
  EXPECT_EQ(RunInstall(OldClient(0)).code, 4);  // an older app never passes the catalog's filter
  Offer({"0.6.18"});
  ASSERT_TRUE(vtest::WriteFile(Record(), "left as it was"));
  EXPECT_EQ(RunInstall(OldClient(0)).code, 8);
  EXPECT_EQ(vtest::ReadFile(Record()), "left as it was");
  QFile::remove(Record());
  const QString installed = ProductUpdateWindowsInstallRoot() + "/vantro-update-helper.exe";
  EXPECT_EQ(env_.Run({"--install", QString::number(OldClient(0)), "confirmed"}, installed).code, 8);
  EXPECT_EQ(RunInstall(OldClient(60000)).code, 7);  // the test build waits 3 s
  old_.kill();
  old_.waitForFinished();
  QDir(env_.root() + "/recovery").removeRecursively();
  EXPECT_EQ(RunInstall(OldClient(0)).code, 8);
  EXPECT_FALSE(QFileInfo::exists(log_));
}

TEST_F(Install, SetupAndBaselineBothFailing) {
  // The baseline's own setup fails too: 8 and the record stays for the recover mode.
  RetainBaseline({"0.6.17", "fail"});
  Offer({"0.6.18", "fail"});
  EXPECT_EQ(RunInstall(OldClient(0)).code, 8);
  EXPECT_TRUE(QFileInfo::exists(Record()));
}

TEST_F(Install, RetentionFailureKeepsTheRecord) {
  Offer({"0.6.18"});
  ASSERT_TRUE(QDir().mkpath(env_.root() + "/recovery/" + candidate_["sha256"].toString() + ".exe"));
  EXPECT_EQ(RunInstall(OldClient(0)).code, 0);
  EXPECT_TRUE(QFileInfo::exists(Record()));
}

class Recover : public Install {
 protected:
  void WriteRecord(const QByteArray &bytes) { ASSERT_TRUE(vtest::WriteFile(Record(), bytes)); }
  vtest::HelperResult RunRecover(const QString &pid = "manual") { return env_.Run({"--recover", pid, "confirmed"}, staged_); }
};

TEST_F(Recover, AfterAKilledInstall) {
  // A client that never answers keeps the helper waiting; it outlives the helper, so it must
  // not take the lock the killed helper leaves behind.
  Offer({"0.6.18", "ok", "line", 60000, false});
  QProcess helper;
  helper.setProcessEnvironment(env_.env);
  helper.start(staged_, {"--install", QString::number(OldClient(0)), "confirmed"});
  ASSERT_TRUE(helper.waitForStarted(10000));
  for (int i = 0; i < 300 && Markers().isEmpty(); ++i) QThread::msleep(50);  // the new client runs
  ASSERT_FALSE(Markers().isEmpty());
  const pid_t candidate = static_cast<pid_t>(Markers()[0].section(' ', 1).toLongLong());
  ::kill(static_cast<pid_t>(helper.processId()), SIGKILL);
  helper.waitForFinished(10000);
  struct StopCandidate {
    pid_t pid;
    ~StopCandidate() {
      if (pid > 1) ::kill(pid, SIGKILL);
    }
  } stopCandidate{candidate};
  ASSERT_TRUE(QFileInfo::exists(Record()));
  QFile::remove(marker_);
  QElapsedTimer t;
  t.start();
  const vtest::HelperResult r = RunRecover("manual");
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_FALSE(QFileInfo::exists(Record()));
  EXPECT_TRUE(Markers().value(0).startsWith("0.6.17 "));
}

TEST_F(Recover, RefusalsKeepTheRecord) {
  const QByteArray good = "{\"candidate\":\"0.6.18\",\"health\":\"" + QByteArray(32, 'a') + "\",\"previous\":\"0.6.17\"}";
  struct Row {
    const char *name;
    QByteArray record;
    int code;
  } rows[] = {
      {"over 4096 bytes", good + QByteArray(4096, ' '), 4},
      {"candidate not newer", "{\"candidate\":\"0.6.17\",\"previous\":\"0.6.17\"}", 4},
      {"running version neither", "{\"candidate\":\"0.6.19\",\"previous\":\"0.6.18\"}", 4},
      {"not JSON", "garbage", 4},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    WriteRecord(row.record);
    const vtest::HelperResult r = RunRecover();
    EXPECT_EQ(r.code, row.code);
    EXPECT_EQ(vtest::ReadFile(Record()), row.record);
    EXPECT_FALSE(QFileInfo::exists(Rejected()));
    EXPECT_TRUE(r.err.isEmpty());
  }
  QFile::remove(Record());
  EXPECT_EQ(RunRecover().code, 4);  // no record: nothing written
  EXPECT_FALSE(QFileInfo::exists(Rejected()));

  // A client that has not ended in time: 5, the record kept, nothing shown.
  WriteRecord(good);
  const vtest::HelperResult late = RunRecover(QString::number(OldClient(60000)));
  EXPECT_EQ(late.code, 5);
  EXPECT_EQ(vtest::ReadFile(Record()), good);
  EXPECT_TRUE(late.err.isEmpty()) << late.err.toStdString();
  old_.kill();
  old_.waitForFinished();
  EXPECT_FALSE(QFileInfo::exists(log_));
}

// What an installation leaves behind when it stops at each of its steps while the baseline it
// would go back to is damaged: the record stays for the next start, so no session opens on a
// version that never proved healthy. Only once the candidate runs and is itself the retained
// baseline has the installation in fact finished, and the record is set aside.
TEST_F(Recover, InterruptedInstallationsWithADamagedBaseline) {
  auto record = [](const char *candidate, const char *previous) {
    return QByteArray("{\"candidate\":\"") + candidate + "\",\"health\":\"" + QByteArray(32, 'b') +
           "\",\"previous\":\"" + previous + "\"}";
  };
  // The running (installed) version is 0.6.17 throughout.
  struct Row {
    const char *stoppedAt;
    QByteArray record;
    const char *baseline;  // the retained baseline's version
    bool damaged;
    bool setAside;
  } rows[] = {
      {"record written, setup not yet run", record("0.6.18", "0.6.17"), "0.6.17", true, false},
      {"setup run, health check waiting", record("0.6.17", "0.6.16"), "0.6.16", true, false},
      {"healthy, new baseline half written", record("0.6.17", "0.6.16"), "0.6.17", true, false},
      {"new baseline retained, record not yet removed", record("0.6.17", "0.6.16"), "0.6.17", false, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.stoppedAt);
    QFile::remove(Rejected());
    ASSERT_NO_FATAL_FAILURE(RetainBaseline({row.baseline}));
    if (row.damaged) {
      const QDir recovery(env_.root() + "/recovery");
      for (const QString &name : recovery.entryList({"*.exe"}, QDir::Files)) {
        QFile f(recovery.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write("#");
      }
    }
    WriteRecord(row.record);
    const vtest::HelperResult r = RunRecover();
    EXPECT_EQ(r.code, 5);
    EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    if (row.setAside) {
      EXPECT_FALSE(QFileInfo::exists(Record()));
      EXPECT_EQ(vtest::ReadFile(Rejected()), row.record);
    } else {
      EXPECT_EQ(vtest::ReadFile(Record()), row.record);
      EXPECT_FALSE(QFileInfo::exists(Rejected()));
      // The next start finds the record again and gets no further.
      EXPECT_EQ(RunRecover().code, 5);
      EXPECT_EQ(vtest::ReadFile(Record()), row.record);
    }
  }
  EXPECT_FALSE(QFileInfo::exists(log_));  // no setup program ran
}

TEST_F(Recover, SetupFailureShowsTheMessage) {
  RetainBaseline({"0.6.17", "fail"});
  const QByteArray good = "{\"candidate\":\"0.6.18\",\"health\":\"" + QByteArray(32, 'a') + "\",\"previous\":\"0.6.17\"}";
  WriteRecord(good);
  const vtest::HelperResult r = RunRecover();
  EXPECT_EQ(r.code, 8);
  EXPECT_EQ(r.err, "Recuperacao Vantro: Nao foi possivel recuperar o Vantro. A base assinada foi preservada para uma nova "
                   "tentativa manual.\n");
  EXPECT_EQ(vtest::ReadFile(Record()), good);
}

// The baseline installer renamed or linked over after the recover mode's last check of it
// (it reads the file when it loads the baseline and again right before the run).
TEST_F(Recover, BaselineInstallerSwappedAfterItsCheck) {
  const QByteArray good = "{\"candidate\":\"0.6.18\",\"health\":\"" + QByteArray(32, 'a') + "\",\"previous\":\"0.6.17\"}";
  const QStringList installers = QDir(env_.root() + "/recovery").entryList({"*.exe"}, QDir::Files);
  ASSERT_EQ(installers.size(), 1);
  const QString installer = env_.root() + "/recovery/" + installers[0];
  for (const auto how : {vtest::LastMomentSwap::How::rename, vtest::LastMomentSwap::How::symlink}) {
    SCOPED_TRACE(how == vtest::LastMomentSwap::How::rename ? "renamed over" : "linked over");
    RetainBaseline({"0.6.17"});
    QFile::remove(marker_);
    QFile::remove(unsignedRan());
    WriteRecord(good);
    vtest::HelperResult r;
    {
      vtest::LastMomentSwap swap({installer, {}, IN_CLOSE_NOWRITE, 2}, [installer] { return installer; }, Unsigned(),
                                 how);
      r = RunRecover();
      EXPECT_TRUE(swap.swapped());
    }
    EXPECT_FALSE(QFileInfo::exists(unsignedRan()));
    if (r.code == 0) {
      EXPECT_TRUE(Markers().value(0).startsWith("0.6.17 "));
    } else {
      EXPECT_EQ(r.code, 8);
      EXPECT_TRUE(Markers().isEmpty());
    }
  }
}

// A user who started the client from a desktop launcher sees no standard error: on a display
// the message is a window of its own, and the helper ends only once the user has closed it.
TEST_F(Recover, OnADisplayTheMessageIsAWindowTheUserCloses) {
  for (const char *tool : {"Xvfb", "xdotool", "import", "convert"}) {
    if (QStandardPaths::findExecutable(tool).isEmpty()) {
      if (qgetenv("CI") == "true") FAIL() << tool << " missing";
      GTEST_SKIP() << tool << " is not installed";
    }
  }
  vtest::PrivateDisplay x;
  ASSERT_TRUE(x.ready());
  const QString name = x.name();

  RetainBaseline({"0.6.17", "fail"});
  WriteRecord("{\"candidate\":\"0.6.18\",\"health\":\"" + QByteArray(32, 'a') + "\",\"previous\":\"0.6.17\"}");
  QProcessEnvironment env = env_.env;
  env.insert("DISPLAY", name);
  QProcess helper;
  helper.setProcessEnvironment(env);
  helper.start(staged_, {"--recover", "manual", "confirmed"});
  ASSERT_TRUE(helper.waitForStarted(10000));
  vtest::StopOnExit stopHelper(helper);
  auto tool = [&](const QString &program, const QStringList &args) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    p.waitForFinished(15000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
  };
  QString id;
  for (int i = 0; i < 600 && id.isEmpty() && helper.state() == QProcess::Running; ++i) {
    id = tool("xdotool", {"search", "--onlyvisible", "--name", "^Recuperacao Vantro$"}).section('\n', 0, 0);
    if (id.isEmpty()) helper.waitForFinished(100);
  }
  ASSERT_FALSE(id.isEmpty()) << "no message window; helper " << helper.state() << " "
                             << helper.readAllStandardError().toStdString();

  // The window shows its text: dark glyphs on its light background, not a blank area.
  const QString shot = env_.xdg().path() + "/message.png";
  QMap<QString, int> g;
  for (const QString &line : tool("xdotool", {"getwindowgeometry", "--shell", id}).split('\n'))
    g[line.section('=', 0, 0)] = line.section('=', 1).toInt();
  ASSERT_GT(g["WIDTH"] * g["HEIGHT"], 10000);
  ASSERT_FALSE(tool("import", {"-display", name, "-window", "root", "-crop",
                               QString("%1x%2+%3+%4").arg(g["WIDTH"]).arg(g["HEIGHT"]).arg(g["X"]).arg(g["Y"]), shot})
                   .contains("error"));
  const double dark = tool("convert", {shot, "-colorspace", "Gray", "-threshold", "50%", "-negate", "-format",
                                       "%[fx:mean]", "info:"})
                          .toDouble();
  EXPECT_GT(dark, 0.01) << "no text in the window";
  EXPECT_LT(dark, 0.5) << "not a light window with text";

  // The helper waits for the user; Return closes the window and the run ends with 8.
  EXPECT_FALSE(helper.waitForFinished(300));
  tool("xdotool", {"mousemove", QString::number(g["X"] + g["WIDTH"] / 2), QString::number(g["Y"] + g["HEIGHT"] / 2)});
  tool("xdotool", {"key", "Return"});
  ASSERT_TRUE(helper.waitForFinished(20000));
  EXPECT_EQ(helper.exitCode(), 8);
  EXPECT_TRUE(helper.readAllStandardError().startsWith("Recuperacao Vantro: Nao foi possivel recuperar o Vantro."));
  EXPECT_TRUE(QFileInfo::exists(Record()));
}

TEST_F(Recover, SilentReinstalledClient) {
  // A baseline whose client never answers: reinstalled, record gone, 8.
  RetainBaseline({"0.6.17", "ok", "early-exit"});
  WriteRecord("{\"candidate\":\"0.6.18\",\"health\":\"" + QByteArray(32, 'a') + "\",\"previous\":\"0.6.17\"}");
  EXPECT_EQ(RunRecover(QString::number(OldClient(100))).code, 8);
  EXPECT_FALSE(QFileInfo::exists(Record()));
}

}  // namespace
