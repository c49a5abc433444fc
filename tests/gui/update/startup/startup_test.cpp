// Recovery of an interrupted update and the automatic installation of a cached newer version,
// run by the driver from the installation folder with a recorder as the installed helper.
#include <gtest/gtest.h>

#include <QDir>
#include <QLockFile>
#include <functional>
#include <sys/inotify.h>
#include <unistd.h>

#include "last_moment_swap.h"
#include "startup_fixture.h"

namespace {

using Helper = vtest::StartupEnv::Helper;

const QString kRecoveryFailed =
    "A atualizacao anterior foi interrompida. Nao foi possivel iniciar a recuperacao assinada; nenhuma sessao foi "
    "aberta.";

// The recorder ran detached (not this driver's child) in the driver's working directory, from
// a staged copy in the cache, with exactly these arguments.
void ExpectDetachedStart(const vtest::StartupEnv &env, const vtest::StepRun &run, const QString &mode) {
  const QStringList log = env.RecorderLog();
  ASSERT_EQ(log.size(), 1) << log.join('\n').toStdString();
  const QStringList f = log[0].split('|');
  ASSERT_EQ(f.size(), 4);
  EXPECT_NE(f[0].toLongLong(), run.pid);
  EXPECT_EQ(f[1], env.work);
  EXPECT_TRUE(f[2].startsWith(env.root + "/runtime-")) << f[2].toStdString();
  EXPECT_TRUE(f[2].endsWith("/vantro-update-helper.exe"));
  EXPECT_EQ(f[3], QString("%1 %2 confirmed").arg(mode).arg(run.pid));
}

TEST(StartupRecovery, RecordLockAndStaging) {
  struct Row {
    const char *name;
    Helper helper;
    bool record;
    bool holdLock;
    bool result;
    QStringList boxes;
    bool started;
  } rows[] = {
      {"no record", Helper::recorder, false, false, false, {}, false},
      {"a running helper holds the lock", Helper::recorder, true, true, false, {}, false},
      {"lock free: the helper recovers", Helper::recorder, true, false, true, {}, true},
      {"staging fails without a helper", Helper::none, true, false, true, {kRecoveryFailed}, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    vtest::StartupEnv env(VANTRO_STARTUP_DRIVER);
    ASSERT_TRUE(env.Install(row.helper));
    QDir().mkpath(env.root);
    if (row.record) {
      ASSERT_TRUE(vtest::WriteFile(env.root + "/pending-windows-update.json", "{}"));
    }
    QLockFile held(env.root + "/activation.lock");
    if (row.holdLock) {
      ASSERT_TRUE(held.tryLock(0));
    }
    const vtest::StepRun run = env.Run("recover");
    ASSERT_EQ(run.code, 0) << run.err.toStdString();
    EXPECT_EQ(run.result, row.result);
    EXPECT_EQ(run.boxes, row.boxes);
    if (row.started) {
      ExpectDetachedStart(env, run, "--recover");
    } else {
      EXPECT_TRUE(env.RecorderLog(1, 300).isEmpty());
    }
  }
}

TEST(StartupRecovery, RecordBelowALinkedFolderIsUnsafe) {
  vtest::StartupEnv env(VANTRO_STARTUP_DRIVER);
  ASSERT_TRUE(env.Install(Helper::recorder));
  const QString real = env.xdg.path() + "/elsewhere";
  ASSERT_TRUE(QDir().mkpath(real));
  ASSERT_TRUE(vtest::WriteFile(real + "/pending-windows-update.json", "{}"));
  ASSERT_TRUE(QDir().mkpath(QFileInfo(env.root).path()));
  ASSERT_EQ(::symlink(QFile::encodeName(real).constData(), QFile::encodeName(env.root).constData()), 0);
  const vtest::StepRun run = env.Run("recover");
  EXPECT_TRUE(run.result);
  EXPECT_EQ(run.boxes, QStringList{"Registro de recuperacao inseguro."});
  EXPECT_TRUE(env.RecorderLog(1, 300).isEmpty());
}

// The staged helper renamed or linked over once staging has compared it with the installed one
// (the installed helper is read twice: copied, then hashed): the staged bytes start, or nothing.
TEST(StartupRecovery, StagedHelperSwappedAfterItsCheck) {
  for (const auto how : {vtest::LastMomentSwap::How::rename, vtest::LastMomentSwap::How::symlink}) {
    SCOPED_TRACE(how == vtest::LastMomentSwap::How::rename ? "renamed over" : "linked over");
    vtest::StartupEnv env(VANTRO_STARTUP_DRIVER);
    ASSERT_TRUE(env.Install(Helper::recorder));
    ASSERT_TRUE(QDir().mkpath(env.root));
    ASSERT_TRUE(vtest::WriteFile(env.root + "/pending-windows-update.json", "{}"));
    // It writes to the recorder's log, so whatever starts leaves the first line there.
    const QString unsignedHelper = env.xdg.path() + "/unsigned-helper";
    ASSERT_TRUE(vtest::WriteFile(unsignedHelper, "#!/bin/sh\necho unsigned >> \"$VANTRO_RECORDER_LOG\"\n"));
    ASSERT_TRUE(QFile::setPermissions(unsignedHelper, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QString root = env.root;
    const auto staged = [root] {
      const QStringList runtimes = QDir(root).entryList({"runtime-*"}, QDir::Dirs);
      return runtimes.size() == 1 ? root + "/" + runtimes[0] + "/vantro-update-helper.exe" : QString();
    };
    vtest::StepRun run;
    {
      vtest::LastMomentSwap swap({env.install + "/vantro-update-helper.exe", {}, IN_CLOSE_NOWRITE, 2}, staged,
                                 unsignedHelper, how);
      run = env.Run("recover");
      EXPECT_TRUE(swap.swapped());
    }
    ASSERT_EQ(run.code, 0) << run.err.toStdString();
    EXPECT_TRUE(run.result);
    if (run.boxes.isEmpty()) {
      // The staged recorder ran, from the file that was checked (its name now names the other).
      const QStringList log = env.RecorderLog();
      ASSERT_EQ(log.size(), 1) << log.join('\n').toStdString();
      const QStringList f = log[0].split('|');
      ASSERT_EQ(f.size(), 4) << log[0].toStdString();
      EXPECT_TRUE(f[2].startsWith(env.root + "/runtime-")) << f[2].toStdString();
      EXPECT_EQ(f[3], QString("--recover %1 confirmed").arg(run.pid));
    } else {
      EXPECT_EQ(run.boxes, QStringList{kRecoveryFailed});
      EXPECT_TRUE(env.RecorderLog(1, 300).isEmpty());
    }
  }
}

// A newer version (0.6.18) downloaded and verified, and a baseline of the running one.
class AutomaticInstall : public ::testing::Test {
 public:  // the case tables reach the fixture through its pointer
  void SetUp() override {
    ASSERT_TRUE(env_.Install(Helper::recorder));
    Offer("0.6.18");
    ASSERT_TRUE(env_.Retain("0.6.17"));
  }
  void Offer(const QString &version, const QString &id = "app") {
    const QByteArray content = "installer " + version.toUtf8();
    const QJsonObject a = vtest::ArtifactJson(id, version, content);
    env_.StoreCatalog(env_.Catalog(7, {a}));
    env_.StoreArtifact(a, content);
    cached_ = env_.root + "/" + a["sha256"].toString() + "." + a["format"].toString();
  }
  vtest::StepRun Run(const QString &link = "none", const QStringList &extra = {}) {
    env_.env.insert("VANTRO_STARTUP_LINK", link);
    return env_.Run("auto", extra);
  }
  QStringList Runtimes() const { return QDir(env_.root).entryList({"runtime-*"}, QDir::Dirs); }

  vtest::StartupEnv env_{VANTRO_STARTUP_DRIVER};
  QString cached_;
};

const QString kBusy = QString("Preparando atualizacao...|%1|0").arg(int(Qt::ApplicationModal));

TEST_F(AutomaticInstall, AllConditionsMetInstallsDetached) {
  const vtest::StepRun run = Run();
  ASSERT_EQ(run.code, 0) << run.err.toStdString();
  EXPECT_TRUE(run.result);
  EXPECT_EQ(run.shown, QStringList{kBusy});
  EXPECT_TRUE(run.boxes.isEmpty());
  ExpectDetachedStart(env_, run, "--install");
}

TEST_F(AutomaticInstall, EachUnmetConditionIsSilent) {
  struct Row {
    const char *name;
    std::function<void(AutomaticInstall *, QString *, QStringList *)> apply;
  } rows[] = {
      {"started for a health check", [](AutomaticInstall *, QString *, QStringList *extra) {
         *extra = {"--vantro-update-health", "0123456789abcdef0123456789abcdef"};
       }},
      {"a launch link is pending", [](AutomaticInstall *, QString *link, QStringList *) { *link = "pending"; }},
      {"no predicate", [](AutomaticInstall *, QString *link, QStringList *) { *link = "absent"; }},
      {"a pending-update record", [](AutomaticInstall *t, QString *, QStringList *) {
         vtest::WriteFile(t->env_.root + "/pending-windows-update.json", "{}");
       }},
      {"no app artifact", [](AutomaticInstall *t, QString *, QStringList *) { t->Offer("1.0.0", "lavapipe"); }},
      {"the running version", [](AutomaticInstall *t, QString *, QStringList *) { t->Offer("0.6.17"); }},
      {"an older version", [](AutomaticInstall *t, QString *, QStringList *) { t->Offer("0.6.16"); }},
      {"not downloaded", [](AutomaticInstall *t, QString *, QStringList *) { QFile::remove(t->cached_); }},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Offer("0.6.18");
    QFile::remove(env_.root + "/pending-windows-update.json");
    QString link = "none";
    QStringList extra;
    row.apply(this, &link, &extra);
    const vtest::StepRun run = Run(link, extra);
    ASSERT_EQ(run.code, 0) << run.err.toStdString();
    EXPECT_FALSE(run.result);
    EXPECT_TRUE(run.shown.isEmpty());
    EXPECT_TRUE(run.boxes.isEmpty());
  }
  QFile::remove(env_.root + "/pending-windows-update.json");
  Offer("0.6.18");
  {
    SCOPED_TRACE("a helper holds the activation lock");
    QLockFile held(env_.root + "/activation.lock");
    ASSERT_TRUE(held.tryLock(0));
    const vtest::StepRun run = Run();
    EXPECT_FALSE(run.result);
    EXPECT_TRUE(run.shown.isEmpty());
  }
  EXPECT_TRUE(env_.RecorderLog(1, 300).isEmpty());
  EXPECT_TRUE(Runtimes().isEmpty());
}

// Refusals after the busy dialog: the preparation runs, nothing starts, nothing is said.
TEST_F(AutomaticInstall, PreparationRefusals) {
  struct Row {
    const char *name;
    std::function<void(AutomaticInstall *)> apply;
    QString link;
  } rows[] = {
      {"the cached file was changed", [](AutomaticInstall *t) { vtest::WriteFile(t->cached_, "installer 0.6.1X"); }, "none"},
      {"no baseline", [](AutomaticInstall *t) { QDir(t->env_.root + "/recovery").removeRecursively(); }, "none"},
      {"a link forwarded meanwhile", [](AutomaticInstall *) {}, "forwarded"},
      {"the staged helper is not executable", [](AutomaticInstall *t) {
         QFile::setPermissions(t->env_.install + "/vantro-update-helper.exe", QFile::ReadOwner | QFile::WriteOwner);
       }, "none"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    QDir(env_.root).removeRecursively();
    QFile::remove(env_.install + "/vantro-update-helper.exe");
    QFile::remove(env_.install + "/Vantro.exe");
    SetUp();
    row.apply(this);
    const vtest::StepRun run = Run(row.link);
    ASSERT_EQ(run.code, 0) << run.err.toStdString();
    EXPECT_FALSE(run.result);
    EXPECT_EQ(run.shown, QStringList{kBusy});
    EXPECT_TRUE(run.boxes.isEmpty());
  }
  EXPECT_TRUE(env_.RecorderLog(1, 300).isEmpty());
}

TEST_F(AutomaticInstall, ClosingTheDialogWaitsForThePreparation) {
  env_.env.insert("VANTRO_STARTUP_CLOSE", "Preparando atualizacao...");
  const vtest::StepRun run = Run();
  ASSERT_EQ(run.code, 0) << run.err.toStdString();
  EXPECT_FALSE(run.result);
  EXPECT_EQ(run.shown, QStringList{kBusy});
  // The staging copy was complete when the step returned.
  const QStringList runtimes = Runtimes();
  ASSERT_EQ(runtimes.size(), 1);
  EXPECT_TRUE(QFileInfo(env_.root + "/" + runtimes[0] + "/vantro-update-helper.exe").isFile());
  EXPECT_TRUE(env_.RecorderLog(1, 300).isEmpty());
}

}  // namespace

namespace {

// The update interface's install flow with the real staging: a user request while the newer
// installer is cached verifies it once more, stages the installation and hands over.
TEST_F(AutomaticInstall, UpdateNowStagesFromTheInstallationAndQuits) {
  const vtest::StepRun run = env_.Run("ui-install");
  ASSERT_EQ(run.code, 0) << run.err.toStdString();
  EXPECT_TRUE(run.result);
  EXPECT_TRUE(run.boxes.isEmpty()) << run.boxes.join('\n').toStdString();
  EXPECT_EQ(run.shown, (QStringList{"Baixando atualização...|0|1000", "Preparando atualização...|0|0"}));
  ExpectDetachedStart(env_, run, "--install");
}

}  // namespace
