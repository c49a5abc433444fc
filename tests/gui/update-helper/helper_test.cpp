// The update helper's command line, locks, catalog loading and baseline mode, as a process.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QLockFile>
#include <QProcess>
#include <unistd.h>

#include "helper_fixture.h"
#include "platform/processwait.h"
#include "platform/start_open_file.h"
#include "platform/updatefiles.h"

namespace {

// Lists paths only, sorted because QDirIterator promises no order. Comparing two results shows
// files that appeared or vanished, not files whose contents changed.
QStringList Tree(const QString &root) {
  QStringList all;
  QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
  while (it.hasNext()) all << it.next();
  all.sort();
  return all;
}

class Helper : public ::testing::Test {
 protected:
  // A cache root as the client leaves it: catalog, state and the artifacts' files.
  void Prepare(const QString &appVersion = "0.6.17", const QDateTime &now = QDateTime::currentDateTimeUtc()) {
    // The same bytes go into the catalog entry here and into the stored file below.
    // CatalogLoading's last row breaks exactly that pairing.
    app_ = env_.Artifact("app", appVersion, "installer " + appVersion.toUtf8());
    envelope_ = env_.Catalog(9, {app_}, now);
    env_.StoreCatalog(envelope_);
    env_.StoreArtifact(app_, "installer " + appVersion.toUtf8());
  }
  // Also requires both lock files to be gone after the run, so it can't be used while a test holds
  // a lock itself; LocksAndUnsafeRoot checks the error stream alone for that reason.
  void ExpectQuiet(const vtest::HelperResult &r) {
    EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
    EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(env_.root() + "/activation.lock"));
    EXPECT_FALSE(QFileInfo::exists(env_.root() + "/component-activation.lock"));
  }
  vtest::HelperEnv env_;
  QJsonObject app_;
  // What the last Prepare() stored. Rows that store another catalog leave it alone, so it stays
  // the reference for the damage and for the recovery copy.
  QByteArray envelope_;
};

TEST_F(Helper, CommandLineTable) {
  // Each row misses the accepted form, a mode, a process id and "confirmed", in one way: count,
  // letter case, dashes, or an id that is not a number.
  const QStringList rows[] = {
      {},
      {"--install", "123", "confirmed", "extra"},
      {"--Install", "123", "confirmed"},
      {"install", "123", "confirmed"},
      {"--install", "123", "Confirmed"},
      {"--install", "manual", "confirmed"},
      {"--baseline", "manual", "confirmed"},
      {"--install", "12x", "confirmed"},
  };
  for (const QStringList &args : rows) {
    SCOPED_TRACE(args.join(' ').toStdString());
    const vtest::HelperResult r = env_.Run(args);
    EXPECT_EQ(r.code, 2);
    ExpectQuiet(r);
    // No Prepare() here: a rejected command line must end before the helper creates even its cache
    // root.
    EXPECT_FALSE(QFileInfo::exists(env_.root()));
  }
  // "manual" is the recover mode's: the command line passes (no record then: 4).
  ASSERT_TRUE(QDir().mkpath(env_.root()));
  const vtest::HelperResult r = env_.Run({"--recover", "manual", "confirmed"});
  EXPECT_EQ(r.code, 4);
  ExpectQuiet(r);
  EXPECT_EQ(Tree(env_.root()), QStringList());
}

TEST_F(Helper, LocksAndUnsafeRoot) {
  Prepare();
  {
    // The inner scope matters: the lock is released before the directory is renamed below.
    // Otherwise the last run's 3 could come from the held lock instead of the symbolic link.
    QLockFile held(env_.root() + "/activation.lock");
    ASSERT_TRUE(held.tryLock(0));
    for (const char *mode : {"--install", "--recover", "--baseline"}) {
      SCOPED_TRACE(mode);
      const vtest::HelperResult r = env_.Run({mode, "123", "confirmed"});
      EXPECT_EQ(r.code, 3);
      EXPECT_TRUE(r.err.isEmpty());
    }
    // The component mode has its own lock: it runs (and finds no component artifact).
    EXPECT_EQ(env_.Run({"--component", "123", "confirmed"}).code, 4);
  }
  const QString real = env_.xdg().path() + "/real-cache";
  // The cache is only moved and stays reachable through the link, so what the helper refuses is
  // the link in its path, not missing files.
  ASSERT_TRUE(QDir().rename(env_.xdg().cache(), real));
  ASSERT_EQ(::symlink(QFile::encodeName(real).constData(), QFile::encodeName(env_.xdg().cache()).constData()), 0);
  const vtest::HelperResult r = env_.Run({"--baseline", "123", "confirmed"});
  EXPECT_EQ(r.code, 3);
  EXPECT_TRUE(r.err.isEmpty());
}

TEST_F(Helper, CatalogLoading) {
  Prepare();
  const QByteArray digest(64, 'a');
  struct Row {
    const char *name;
    std::function<void()> damage;
    // 4 when the state, the catalog or its app entry can't be used, 5 when the artifact's bytes
    // are wrong. "installer 0.6.1X" is as long as "installer 0.6.17", 16 bytes, so a size
    // comparison alone would miss it.
    int code;
  } rows[] = {
      {"state of 1025 bytes", [&] { env_.StoreState(QByteArray(1025, ' ')); }, 4},
      {"sequence 0", [&] { env_.StoreState("{\"digest\":\"" + digest + "\",\"sequence\":\"0\"}"); }, 4},
      {"63-character digest", [&] { env_.StoreState("{\"digest\":\"" + digest.left(63) + "\",\"sequence\":\"9\"}"); }, 4},
      {"no catalog.json", [&] { QFile::remove(env_.root() + "/catalog.json"); }, 4},
      {"no app artifact", [&] {
         const QJsonObject lavapipe = env_.Artifact("lavapipe", "1.0.0", "zip");
         env_.StoreCatalog(env_.Catalog(9, {lavapipe}));
       }, 4},
      {"expired catalog", [&] { env_.StoreCatalog(env_.Catalog(9, {app_}, QDateTime::currentDateTimeUtc().addDays(-30))); }, 4},
      {"one payload byte changed", [&] {
         QByteArray e = envelope_;
         // The searched text is 12 characters long, so adding 30 lands on index 18 of the payload
         // value. An 'A' there becomes 'B' and anything else becomes 'A', so the byte differs in
         // every case and the length stays the same.
         const int at = e.indexOf("\"payload\": \"") + 30;
         e[at] = e[at] == 'A' ? 'B' : 'A';
         vtest::WriteFile(env_.root() + "/catalog.json", e);
       }, 4},
      {"one artifact byte changed", [&] { env_.StoreArtifact(app_, "installer 0.6.1X"); }, 5},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Prepare();
    row.damage();
    // Taken after the damage, so the comparison covers the helper's run alone: a refused baseline
    // adds and removes nothing.
    const QStringList before = Tree(env_.root());
    const vtest::HelperResult r = env_.Run({"--baseline", "123", "confirmed"});
    EXPECT_EQ(r.code, row.code);
    ExpectQuiet(r);
    EXPECT_EQ(Tree(env_.root()), before);
  }
}

TEST_F(Helper, BaselineMode) {
  // A newer app is refused (8); an older one never passes the catalog's filter for this
  // version, so no app is found (4). The recovery folder stays untouched either way.
  for (auto [version, code] : {std::pair{"0.6.18", 8}, std::pair{"0.6.16", 4}}) {
    SCOPED_TRACE(version);
    Prepare(version);
    const vtest::HelperResult r = env_.Run({"--baseline", "123", "confirmed"});
    EXPECT_EQ(r.code, code);
    ExpectQuiet(r);
    EXPECT_FALSE(QFileInfo::exists(env_.root() + "/recovery"));
  }
  // Must follow the refused versions: this run creates the recovery folder, whose absence the loop
  // checks.
  Prepare("0.6.17");
  const vtest::HelperResult r = env_.Run({"--baseline", "123", "confirmed"});
  EXPECT_EQ(r.code, 0);
  ExpectQuiet(r);
  EXPECT_EQ(vtest::ReadFile(env_.root() + "/recovery/catalog.json"), envelope_);
  EXPECT_EQ(vtest::ReadFile(env_.root() + "/recovery/" + app_["sha256"].toString() + ".exe"), "installer 0.6.17");
}

// True means the process has ended. The test's own process, process 1 and the id 0 must all give
// false rather than count as ended.
TEST(ProcessWait, EndedMissingOwnAndFirst) {
  EXPECT_FALSE(platform::wait_for_process_exit(getpid(), 200));
  EXPECT_FALSE(platform::wait_for_process_exit(1, 200));
  EXPECT_FALSE(platform::wait_for_process_exit(0, 200));
  QProcess sleeper;
  sleeper.start("sleep", {"0.5"});
  ASSERT_TRUE(sleeper.waitForStarted(10000));
  const qint64 pid = sleeper.processId();
  EXPECT_FALSE(platform::wait_for_process_exit(pid, 50));
  EXPECT_TRUE(platform::wait_for_process_exit(pid, 10000) || sleeper.state() == QProcess::NotRunning);
  // An ended child keeps its process id until its parent collects it; this makes QProcess do so
  // before the last check.
  sleeper.waitForFinished(10000);
  EXPECT_TRUE(platform::wait_for_process_exit(pid, 50));  // reaped now: ended at once
}

}  // namespace

namespace {

// A program and a script started from their open file after another file was renamed over the
// name: the opened one runs; a file without execute permission does not start at all.
TEST(StartOpenFile, RunsTheOpenedFileWhateverItsNameNamesNow) {
  QTemporaryDir dir;
  const QString marker = dir.filePath("ran");
  const QString other = dir.filePath("other");
  // Every file writes its own word into the marker, so the marker's content tells which one ran;
  // "other" would mean the name was followed.
  ASSERT_TRUE(vtest::WriteFile(other, "#!/bin/sh\necho other > '" + marker.toUtf8() + "'\n"));
  ASSERT_TRUE(QFile::setPermissions(other, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
  const struct {
    const char *name;
    QByteArray script;  // empty: a copy of the system's shell program
    QFileDevice::Permissions permissions;
    int startError;
    QByteArray ran;
  } rows[] = {
      {"program", {}, QFile::ReadOwner | QFile::ExeOwner, 0, "program\n"},
      {"script", "#!/bin/sh\necho script > \"$1\"\n", QFile::ReadOwner | QFile::ExeOwner, 0, "script\n"},
      {"not executable", "#!/bin/sh\necho script > \"$1\"\n", QFile::ReadOwner, EACCES, ""},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    // Without this the row that can't start would read the "script" left by the row before it.
    QFile::remove(marker);
    const QString path = dir.filePath(row.name);
    ASSERT_TRUE(row.script.isEmpty() ? QFile::copy("/bin/sh", path) : vtest::WriteFile(path, row.script));
    ASSERT_TRUE(QFile::setPermissions(path, row.permissions));
    // Opened before the rename: the descriptor keeps referring to this file, whatever the path
    // names later.
    const int fd = platform::open_update_file(QFile::encodeName(path).toStdString(), platform::update_open_read);
    ASSERT_GE(fd, 0);
    // QFile::copy doesn't overwrite an existing target.
    QFile::remove(path + ".swap");
    ASSERT_TRUE(QFile::copy(other, path + ".swap"));
    // The replacement is executable in every row, so EACCES in the last one can only come from the
    // opened file's own permissions.
    ASSERT_TRUE(QFile::setPermissions(path + ".swap", QFile::ReadOwner | QFile::ExeOwner));
    // The system call replaces an existing target in one step, whereas QFile::rename would refuse.
    ASSERT_EQ(::rename(QFile::encodeName(path + ".swap").constData(), QFile::encodeName(path).constData()), 0);
    const std::string out = QFile::encodeName(marker).toStdString();
    // After -c and its command, sh takes the next argument as $0, so the marker's path arrives
    // there; a script receives it as $1.
    const std::vector<std::string> args =
        row.script.isEmpty() ? std::vector<std::string>{"sh", "-c", "echo program > \"$0\"", out}
                             : std::vector<std::string>{"script", out};
    int64_t pid = 0;
    EXPECT_EQ(platform::start_open_file(fd, args, platform::start_null_stdio, &pid), row.startError);
    ::close(fd);
    int code = -1;
    // Only a started child can be waited for, and the wait must come before the marker is read, or
    // the child might not have written it yet.
    if (row.startError == 0) {
      EXPECT_TRUE(platform::wait_started_child(pid, &code));
      EXPECT_EQ(code, 0);
    }
    EXPECT_EQ(vtest::ReadFile(marker), row.ran);
  }
}

}  // namespace
