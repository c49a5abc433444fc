// Helper staging, run by the stand-in client installed under the per-user installation folder
// (staging looks at the real executable's folder, so it must run from there).
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <atomic>
#include <cstring>
#include <functional>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "productupdatelocations.h"
#include "update_env.h"

namespace {

class Staging : public ::testing::Test {
 protected:
  void SetUp() override {
    qputenv("ASAN_OPTIONS", "detect_leaks=0");
    install_ = ProductUpdateWindowsInstallRoot();
    cache_ = ProductUpdateCacheRoot(ConfiguredProductUpdateTrust());
    ASSERT_TRUE(Install(install_));
  }
  // The real programs under the installation's names, plus a hidden file and a sub-folder.
  bool Install(const QString &dir, bool withHelper = true) {
    return QDir().mkpath(dir + "/lib/.cache") && QFile::copy(VANTRO_UPDATE_FAKE_CLIENT, dir + "/Vantro.exe") &&
           (!withHelper || QFile::copy(VANTRO_UPDATE_FAKE_CLIENT, dir + "/vantro-update-helper.exe")) &&
           vtest::WriteFile(dir + "/.hidden", "hidden") && vtest::WriteFile(dir + "/lib/data.bin", QByteArray(300000, 'd'));
  }
  // Stages from the client at dir; its printed result and message.
  QString Stage(const QString &dir, QString *message = nullptr) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VANTRO_FAKE_CLIENT_MODE", "stage");
    p.setProcessEnvironment(env);
    p.start(dir + "/Vantro.exe", {});
    EXPECT_TRUE(p.waitForFinished(600000));
    const QStringList lines = QString::fromUtf8(p.readAllStandardOutput()).split('\n');
    if (message) *message = lines.value(1);
    return lines.value(0);
  }
  QStringList Runtimes() const {
    return QDir(cache_).entryList({"runtime-*"}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
  }
  static QMap<QString, QByteArray> Tree(const QString &root) {
    QMap<QString, QByteArray> tree;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    const QDir base(root);
    while (it.hasNext()) {
      const QString path = it.next();
      tree[base.relativeFilePath(path)] = QFileInfo(path).isDir() ? QByteArray("<dir>") : vtest::ReadFile(path);
    }
    return tree;
  }

  vtest::TempXdg xdg_;
  QString install_;
  QString cache_;
};

TEST_F(Staging, CopiesTheInstallation) {
  QString message;
  const QString helper = Stage(install_, &message);
  ASSERT_TRUE(QRegularExpression(QRegularExpression::anchoredPattern(
                  QRegularExpression::escape(cache_) + "/runtime-[0-9a-f]{32}/vantro-update-helper\\.exe"))
                  .match(helper)
                  .hasMatch())
      << helper.toStdString();
  EXPECT_EQ(message, "untouched");
  const QString staged = QFileInfo(helper).path();
  EXPECT_EQ(Tree(staged), Tree(install_));
  EXPECT_TRUE(Tree(staged).contains(".hidden"));
  EXPECT_TRUE(QFileInfo(helper).isExecutable());
  EXPECT_TRUE(QFileInfo(staged + "/Vantro.exe").isExecutable());
  const QString second = Stage(install_);
  EXPECT_NE(QFileInfo(second).path(), staged);
  EXPECT_EQ(Runtimes().size(), 2);
}

TEST_F(Staging, OnlyFromTheInstallationFolder) {
  const QString other = xdg_.data() + "/Elsewhere/Vantro";
  const QString cased = xdg_.data() + "/Programs/vantro";
  ASSERT_TRUE(Install(other));
  ASSERT_TRUE(Install(cased));
  EXPECT_EQ(Stage(other), "");
  EXPECT_EQ(Stage(cased), "");
  EXPECT_TRUE(Runtimes().isEmpty());
}

TEST_F(Staging, WithoutTheHelperNothingIsLeft) {
  ASSERT_TRUE(QFile::remove(install_ + "/vantro-update-helper.exe"));
  EXPECT_EQ(Stage(install_), "");
  EXPECT_TRUE(Runtimes().isEmpty());
}

TEST_F(Staging, RefusesEntriesThatAreNotFilesOrFolders) {
  const QString lib = install_ + "/lib";
  struct Row {
    const char *name;
    std::function<bool()> plant;
    QString path;
  } rows[] = {
      {"symbolic link", [&] { return ::symlink("data.bin", QFile::encodeName(lib + "/link").constData()) == 0; }, lib + "/link"},
      {"FIFO", [&] { return ::mkfifo(QFile::encodeName(lib + "/fifo").constData(), 0600) == 0; }, lib + "/fifo"},
      {"socket",
       [&] {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         const QByteArray name = QFile::encodeName(lib + "/socket");
         if (fd < 0 || name.size() >= static_cast<int>(sizeof addr.sun_path)) return false;
         std::memcpy(addr.sun_path, name.constData(), name.size());
         const bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
         ::close(fd);  // the socket file stays
         return ok;
       },
       lib + "/socket"},
  };
  for (Row &row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(row.plant());
    EXPECT_EQ(Stage(install_), "");
    EXPECT_TRUE(Runtimes().isEmpty());
    ::unlink(QFile::encodeName(row.path).constData());
  }
}

TEST_F(Staging, OversizedTreeFailsBeforeCopying) {
  ASSERT_EQ(vtest::Run("truncate", {"-s", "8589934593", install_ + "/lib/huge.bin"}), 0);
  QElapsedTimer t;
  t.start();
  EXPECT_EQ(Stage(install_), "");
  EXPECT_LT(t.elapsed(), 20000);
  EXPECT_TRUE(Runtimes().isEmpty());
}

TEST_F(Staging, GrowingFileFailsTheDigestComparison) {
  const QString growing = install_ + "/lib/growing.log";
  ASSERT_TRUE(vtest::WriteFile(growing, QByteArray(8 << 20, 'g')));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    QFile f(growing);
    if (!f.open(QIODevice::Append)) return;
    const QByteArray chunk(4096, 'w');
    while (!stop) {
      f.write(chunk);
      f.flush();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const QString result = Stage(install_);
  stop = true;
  writer.join();
  EXPECT_EQ(result, "");
  EXPECT_TRUE(Runtimes().isEmpty());
}

TEST_F(Staging, FreeSpaceRuleOnASmallVolume) {
  if (geteuid() != 0) {
    if (qgetenv("CI") == "true") FAIL() << "needs root in CI";
    GTEST_SKIP() << "mounting a tmpfs needs root";
  }
  ASSERT_TRUE(QDir().mkpath(cache_));
  ASSERT_EQ(::mount("tmpfs", QFile::encodeName(cache_).constData(), "tmpfs", 0, "size=100m"), 0);
  struct Unmount {
    QByteArray at;
    ~Unmount() { ::umount2(at.constData(), MNT_DETACH); }
  } unmount{QFile::encodeName(cache_)};
  ASSERT_TRUE(vtest::WriteFile(install_ + "/lib/big.bin", QByteArray(40 << 20, 'b')));
  EXPECT_EQ(Stage(install_), "");
  EXPECT_TRUE(Runtimes().isEmpty());
  ASSERT_TRUE(QFile::remove(install_ + "/lib/big.bin"));
  EXPECT_NE(Stage(install_), "");  // the small files fit
}

// 50,000 entries stage, one more fails and leaves nothing: two minutes under the sanitizers,
// so it runs only on request (VANTRO_SLOW_TESTS=1).
TEST_F(Staging, SlowEntryLimit) {
  if (qgetenv("VANTRO_SLOW_TESTS") != "1") GTEST_SKIP() << "slow; set VANTRO_SLOW_TESTS=1";
  const int existing = static_cast<int>(Tree(install_).size());
  const QString many = install_ + "/many";
  ASSERT_TRUE(QDir().mkpath(many));
  for (int i = 0; i < 50000 - existing - 1; ++i) {
    ASSERT_TRUE(vtest::WriteFile(many + "/" + QString::number(i), QByteArray()));
  }
  ASSERT_EQ(Tree(install_).size(), 50000);
  const QString staged = Stage(install_);
  ASSERT_NE(staged, "");
  QDir(QFileInfo(staged).path()).removeRecursively();
  ASSERT_TRUE(vtest::WriteFile(many + "/one-more", QByteArray()));
  EXPECT_EQ(Stage(install_), "");
  EXPECT_TRUE(Runtimes().isEmpty());
}

}  // namespace
