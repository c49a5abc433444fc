// The recovery baseline on disk and the health handshake with a real client process.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <chrono>
#include <sys/stat.h>
#include <unistd.h>

#include "catalog_signer.h"
#include "productupdatelocations.h"
#include "productupdaterecovery.h"
#include "update_env.h"

namespace {

const QDateTime kNow = QDateTime::currentDateTimeUtc();

class Recovery : public ::testing::Test {
 protected:
  // A signed catalog with the app of version, issued at issued; its installer in the temp folder.
  QByteArray Catalog(const QString &version, const QByteArray &installer, qint64 sequence = 9,
                     const QDateTime &issued = kNow) {
    const QJsonObject payload = vtest::PayloadJson(sequence, {vtest::ArtifactJson("app", version, installer)}, issued);
    return vtest::SignedEnvelope(payload);
  }
  ProductUpdateArtifact ArtifactOf(const QByteArray &envelope) {
    ProductUpdateTrust t = trust_;
    t.recoveryMode = true;
    ProductUpdateCatalog c;
    EXPECT_TRUE(VerifyProductUpdateCatalog(envelope, t, 0, {}, ProductUpdateEnvelopeIssuedAt(envelope), &c));
    return c.artifacts.value(0);
  }
  QString Installer(const QByteArray &content) {
    const QString path = xdg_.path() + "/download-" + QString::fromLatin1(vtest::Sha256Hex(content).left(8));
    EXPECT_TRUE(vtest::WriteFile(path, content));
    return path;
  }
  bool Load(ProductUpdateArtifact *a, QString *path) { return LoadProductRecovery(trust_, root_, "0.6.17", a, path); }

  vtest::TempXdg xdg_;
  ProductUpdateTrust trust_ = ConfiguredProductUpdateTrust();
  QString root_ = ProductUpdateCacheRoot(trust_);
};

TEST_F(Recovery, RetainThenLoad) {
  const QByteArray installer = "installer of 0.6.17";
  const QByteArray envelope = Catalog("0.6.17", installer);
  const ProductUpdateArtifact artifact = ArtifactOf(envelope);
  ASSERT_TRUE(RetainProductRecovery(root_, envelope, artifact, Installer(installer)));
  EXPECT_EQ(vtest::ReadFile(root_ + "/recovery/catalog.json"), envelope);
  ProductUpdateArtifact loaded;
  QString path;
  ASSERT_TRUE(Load(&loaded, &path));
  EXPECT_EQ(loaded, artifact);
  EXPECT_EQ(path, root_ + "/recovery/" + artifact.sha256 + ".exe");
  EXPECT_EQ(vtest::ReadFile(path), installer);
  EXPECT_FALSE(LoadProductRecovery(trust_, root_, "0.6.17", nullptr, &path));
  EXPECT_FALSE(LoadProductRecovery(trust_, root_, "0.6.18", &loaded, &path));
}

TEST_F(Recovery, LongExpiredCatalogStillLoads) {
  const QByteArray installer = "installer of 0.6.17, signed long ago";
  const QByteArray envelope = Catalog("0.6.17", installer, 3, QDateTime::fromString("2020-01-01T00:00:00.000Z", Qt::ISODateWithMs));
  const ProductUpdateArtifact artifact = ArtifactOf(envelope);
  ASSERT_FALSE(artifact.id.isEmpty());
  ASSERT_TRUE(RetainProductRecovery(root_, envelope, artifact, Installer(installer)));
  ProductUpdateArtifact loaded;
  QString path;
  EXPECT_TRUE(Load(&loaded, &path));
}

TEST_F(Recovery, SecondRetainKeepsBothInstallers) {
  const QByteArray first = "first installer", second = "second installer";
  const QByteArray e1 = Catalog("0.6.17", first, 9), e2 = Catalog("0.6.17", second, 10);
  ASSERT_TRUE(RetainProductRecovery(root_, e1, ArtifactOf(e1), Installer(first)));
  ASSERT_TRUE(RetainProductRecovery(root_, e2, ArtifactOf(e2), Installer(second)));
  EXPECT_EQ(vtest::ReadFile(root_ + "/recovery/" + ArtifactOf(e1).sha256 + ".exe"), first);
  EXPECT_EQ(vtest::ReadFile(root_ + "/recovery/" + ArtifactOf(e2).sha256 + ".exe"), second);
  EXPECT_EQ(vtest::ReadFile(root_ + "/recovery/catalog.json"), e2);
  ProductUpdateArtifact loaded;
  QString path;
  ASSERT_TRUE(Load(&loaded, &path));
  EXPECT_EQ(vtest::ReadFile(path), second);
}

TEST_F(Recovery, ChangedBytesMakeTheBaselineMissing) {
  const QByteArray installer = "installer of 0.6.17";
  const QByteArray envelope = Catalog("0.6.17", installer);
  const ProductUpdateArtifact artifact = ArtifactOf(envelope);
  // A wrong installer is never retained, and no envelope names it.
  EXPECT_FALSE(RetainProductRecovery(root_, envelope, artifact, Installer("another installer!!")));
  EXPECT_FALSE(QFile::exists(root_ + "/recovery/catalog.json"));
  ASSERT_TRUE(RetainProductRecovery(root_, envelope, artifact, Installer(installer)));
  const QString copy = root_ + "/recovery/" + artifact.sha256 + ".exe";
  const QString catalog = root_ + "/recovery/catalog.json";
  for (const QString &file : {copy, catalog}) {
    SCOPED_TRACE(file.toStdString());
    const QByteArray good = vtest::ReadFile(file);
    QByteArray bad = good;
    bad[bad.size() / 2] = bad[bad.size() / 2] ^ 0x04;
    ASSERT_TRUE(vtest::WriteFile(file, bad));
    ProductUpdateArtifact loaded;
    QString path;
    EXPECT_FALSE(Load(&loaded, &path));
    EXPECT_TRUE(loaded.id.isEmpty());
    ASSERT_TRUE(vtest::WriteFile(file, good));
    EXPECT_TRUE(Load(&loaded, &path));
  }
}

TEST_F(Recovery, AcknowledgeArguments) {
  const QString root = ProductUpdateInstallRoot();
  const QString nonce = "0123456789abcdef0123456789abcdef";
  struct Row {
    const char *name;
    QStringList args;
    bool result;
  } rows[] = {
      {"no option", {"vantro"}, true},
      {"other case", {"vantro", "--Vantro-Update-Health", nonce}, true},
      {"option last", {"vantro", "--vantro-update-health"}, false},
      {"31 digits", {"vantro", "--vantro-update-health", nonce.left(31)}, false},
      {"capitals", {"vantro", "--vantro-update-health", nonce.toUpper()}, false},
      {"line feed after the nonce", {"vantro", "--vantro-update-health", nonce + "\n"}, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(AcknowledgeProductUpdateHealth(row.args), row.result);
    EXPECT_FALSE(QFileInfo::exists(root));
  }
  ASSERT_TRUE(AcknowledgeProductUpdateHealth({"vantro", "--vantro-update-health", nonce}));
  EXPECT_EQ(vtest::ReadFile(root + "/health-" + nonce), "healthy:0.6.17\n");
  EXPECT_EQ(QDir(root).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

TEST_F(Recovery, AcknowledgeRefusesAnUnsafeInstallRoot) {
  ASSERT_TRUE(QDir().mkpath(xdg_.path() + "/elsewhere"));
  QDir(xdg_.data()).removeRecursively();
  ASSERT_EQ(::symlink(QFile::encodeName(xdg_.path() + "/elsewhere").constData(), QFile::encodeName(xdg_.data()).constData()), 0);
  EXPECT_FALSE(AcknowledgeProductUpdateHealth({"vantro", "--vantro-update-health", QString(32, 'a')}));
  EXPECT_TRUE(QDir(xdg_.path() + "/elsewhere").isEmpty());
}

// The helper's wait with the stand-in client as a real process.
class Handshake : public ::testing::Test {
 protected:
  void SetUp() override {
    qputenv("ASAN_OPTIONS", "detect_leaks=0");
    health_ = xdg_.path() + "/health";
    lockPath_ = xdg_.path() + "/activation.lock";
    ASSERT_TRUE(lock_.tryLock(0));
  }
  void TearDown() override {
    for (const char *k : {"MODE", "VERSION", "HEALTH_LINE", "STAY_MS", "PROBE_LOCK", "PROBE_OUT", "EXIT_STAMP", "MARKER"}) {
      qunsetenv((QByteArray("VANTRO_FAKE_CLIENT_") + k).constData());
    }
  }
  void Set(const char *key, const QString &value) {
    qputenv((QByteArray("VANTRO_FAKE_CLIENT_") + key).constData(), value.toUtf8());
  }
  bool Run(const QString &version = "0.6.17", const QString &program = VANTRO_UPDATE_FAKE_CLIENT) {
    return RunProductRecoveredApplication(program, version, health_, &lock_);
  }
  QStringList HealthFiles() const { return QDir(health_).entryList(QDir::Files | QDir::Hidden); }

  vtest::TempXdg xdg_;
  QString health_;
  QString lockPath_;
  QLockFile lock_{xdg_.path() + "/activation.lock"};
};

TEST_F(Handshake, RightVersionReleasesTheLockWhileTheClientRuns) {
  // The client writes into the install root; the helper watches the same folder.
  health_ = ProductUpdateInstallRoot();
  Set("PROBE_LOCK", lockPath_);
  Set("PROBE_OUT", xdg_.path() + "/probe");
  Set("STAY_MS", "200");
  EXPECT_TRUE(Run());
  EXPECT_TRUE(HealthFiles().isEmpty());
  EXPECT_EQ(vtest::ReadFile(xdg_.path() + "/probe"), "free");
}

TEST_F(Handshake, UnacceptedAnswersWaitForTheEnd) {
  health_ = ProductUpdateInstallRoot();
  struct Row {
    const char *name;
    const char *mode;
    const char *line;
    const char *version;
  } rows[] = {
      {"wrong version", "ack", "", "0.6.16"},
      {"no final line feed", "line", "healthy:0.6.17", "0.6.17"},
      {"carriage return", "line", "healthy:0.6.17%0D%0A", "0.6.17"},
      {"over 128 bytes", "line", "", "0.6.17"},
      {"another version named", "line", "healthy:0.6.18%0A", "0.6.17"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Set("MODE", row.mode);
    Set("VERSION", row.version);
    QString line = row.line;
    if (std::string(row.name) == "over 128 bytes") line = "healthy:0.6.17%0A" + QString(114, ' ');
    Set("HEALTH_LINE", line);
    Set("STAY_MS", "400");
    QElapsedTimer t;
    t.start();
    EXPECT_FALSE(Run());
    EXPECT_GE(t.elapsed(), 400);
    EXPECT_TRUE(HealthFiles().isEmpty());
  }
}

TEST_F(Handshake, EarlyExitEndsTheWaitAtOnce) {
  Set("MODE", "early-exit");
  Set("EXIT_STAMP", xdg_.path() + "/stamp");
  EXPECT_FALSE(Run());
  const qint64 now = std::chrono::steady_clock::now().time_since_epoch().count();
  const qint64 exited = vtest::ReadFile(xdg_.path() + "/stamp").toLongLong();
  ASSERT_GT(exited, 0);
  // 25 ms of polling plus the process's own teardown after its last line.
  EXPECT_LT((now - exited) / 1000000, 250);
}

TEST_F(Handshake, UnsafeClientRootIsUnhealthy) {
  // The client's install root lies below a symbolic link: it cannot answer, so it ends unacknowledged.
  const QString real = xdg_.path() + "/real-data";
  ASSERT_TRUE(QDir().mkpath(real));
  const QString linked = xdg_.path() + "/linked-data";
  ASSERT_EQ(::symlink(QFile::encodeName(real).constData(), QFile::encodeName(linked).constData()), 0);
  qputenv("XDG_DATA_HOME", QFile::encodeName(linked));
  Set("STAY_MS", "100");
  EXPECT_FALSE(Run());
  EXPECT_TRUE(QDir(real).isEmpty());
}

TEST_F(Handshake, NothingStartsForUnusablePrograms) {
  Set("MARKER", xdg_.path() + "/marker");
  const QString copy = xdg_.path() + "/client-copy";
  ASSERT_TRUE(QFile::copy(VANTRO_UPDATE_FAKE_CLIENT, copy));
  ASSERT_TRUE(QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner));
  EXPECT_FALSE(Run("0.6.17", xdg_.path() + "/missing"));
  EXPECT_FALSE(Run("0.6.17", copy));
  health_ = xdg_.path() + "/a/../health";
  EXPECT_FALSE(Run());
  EXPECT_FALSE(QFile::exists(xdg_.path() + "/marker"));
}

long PeakRssKb() {
  QFile status("/proc/self/status");
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray &line : status.readAll().split('\n')) {
    if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').front().toLong();
  }
  return -1;
}

TEST_F(Handshake, FloodingClientLeavesMemoryFlat) {
  health_ = ProductUpdateInstallRoot();
  Set("MODE", "flood");
  QFile clear("/proc/self/clear_refs");
  if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1) GTEST_SKIP() << "cannot reset the peak RSS here";
  clear.close();
  const long before = PeakRssKb();
  EXPECT_TRUE(Run());
  const long after = PeakRssKb();
  ASSERT_GT(before, 0);
  EXPECT_LT(after - before, 50 * 1024) << "peak grew by " << (after - before) << " kB";
}

}  // namespace
