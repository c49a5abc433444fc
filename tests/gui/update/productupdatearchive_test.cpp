// Safe extraction of archives written in the test with libarchive's writer.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QTemporaryDir>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive_writer.h"
#include "productupdatearchive.h"
#include "update_env.h"

namespace {

using vtest::ArchiveEntry;

// Refusals are compared with this whole string, so a change to the extractor's wording fails
// HostileEntriesAreRefused and ExistingDestinationIsLeftAlone.
const QString kText = "Pacote de atualizacao inseguro ou incompleto.";

class Archive : public ::testing::Test {
 protected:
  // Raises n_ before naming the file, so each archive gets its own number and Dest() moves with
  // it. The write is checked with EXPECT because ASSERT cannot be used in a function that returns
  // a value.
  QString Make(const QString &format, const QList<ArchiveEntry> &entries, bool encrypt = false) {
    const QString path = dir_.path() + QString("/a%1.%2").arg(++n_).arg(format);
    EXPECT_TRUE(vtest::WriteArchive(path, format, entries, encrypt)) << path.toStdString();
    return path;
  }
  // Belongs to the latest Make(): after a1 it is out1, after a2 out2. Extract an archive before
  // making the next one, or it goes to the wrong directory. Nothing here creates the directory.
  QString Dest() const { return dir_.path() + QString("/out%1").arg(n_); }
  // The default declared size of 1000000 gives the smallest budget, 64 MiB, which is the limit
  // that BudgetInUse then tests.
  bool Extract(const QString &archive, QString *message = nullptr, qint64 declared = 1000000) {
    return ExtractProductUpdateArchive(archive, Dest(), declared, message);
  }
  static ArchiveEntry File(const QByteArray &path, const QByteArray &data = "x") {
    ArchiveEntry e;
    e.path = path;
    e.data = data;
    return e;
  }
  static ArchiveEntry Dir(const QByteArray &path) {
    ArchiveEntry e;
    e.path = path;
    e.kind = ArchiveEntry::directory;
    return e;
  }
  QTemporaryDir dir_;
  int n_ = 0;
};

TEST_F(Archive, BudgetFunction) {
  // The four values fit twenty times the declared size, held between 64 MiB and 8 GiB. 1000000
  // gives only 20 MB and is raised to the floor, 10 MiB gives 200 MiB, and 1 GiB would give 20 GiB
  // and is cut to the ceiling.
  EXPECT_EQ(ProductUpdateArchiveBudget(1000000), 64LL << 20);
  EXPECT_EQ(ProductUpdateArchiveBudget(10LL << 20), 200LL << 20);
  EXPECT_EQ(ProductUpdateArchiveBudget(1LL << 30), 8LL << 30);
  EXPECT_EQ(ProductUpdateArchiveBudget(17179869184LL), 8LL << 30);
}

TEST_F(Archive, HostileEntriesAreRefused) {
  ArchiveEntry link;
  link.path = "link";
  link.kind = ArchiveEntry::symlink;
  link.target = "a";
  ArchiveEntry hard;
  hard.path = "hard";
  hard.kind = ArchiveEntry::hardlink;
  hard.target = "a";
  ArchiveEntry fifo;
  fifo.path = "fifo";
  fifo.kind = ArchiveEntry::fifo;
  ArchiveEntry dev;
  dev.path = "null";
  dev.kind = ArchiveEntry::chardev;
  // A row is written once per listed format. The link rows put a plain "a" first, so the link's
  // target exists in the archive. The long path is 4 * 204 + 205 letters plus 4 slashes = 1025,
  // one more than AcceptedNames allows, with each component still under 255 bytes.
  struct Row {
    const char *name;
    QList<ArchiveEntry> entries;
    QStringList formats;
  } rows[] = {
      {"../x", {File("../x")}, {"zip", "tar", "tar.gz"}},
      {"/abs", {File("/abs")}, {"zip", "tar", "tar.gz"}},
      {"C:x", {File("C:x")}, {"zip", "tar"}},
      {"a\\b", {File("a\\b")}, {"tar"}},
      {"a//b", {File("a//b")}, {"zip", "tar"}},
      {"./a", {File("./a")}, {"zip", "tar"}},
      {"a/./b", {File("a/./b")}, {"tar"}},
      {"dot at the end", {File("dir./a")}, {"zip", "tar"}},
      {"space at the end", {File("dir /a")}, {"zip", "tar"}},
      {"con", {File("con")}, {"zip", "tar"}},
      {"NUL.txt", {File("NUL.txt")}, {"zip", "tar"}},
      {"com1", {File("sub/com1")}, {"zip", "tar"}},
      {"lpt9.x", {File("LpT9.x")}, {"zip", "tar"}},
      {"A/b beside a/B", {File("A/b"), File("a/B")}, {"zip", "tar"}},
      {"a directory twice", {Dir("d"), Dir("d")}, {"zip", "tar"}},
      {"symbolic link", {File("a"), link}, {"zip", "tar", "tar.gz"}},
      {"hard link", {File("a"), hard}, {"tar", "tar.gz"}},
      {"FIFO", {fifo}, {"tar", "tar.gz"}},
      {"character device", {dev}, {"tar", "tar.gz"}},
      {"1025-unit path", {File(QByteArray(204, 'p') + "/" + QByteArray(204, 'p') + "/" + QByteArray(204, 'p') + "/" +
                               QByteArray(204, 'p') + "/" + QByteArray(205, 'p'))}, {"tar"}},
      {"empty archive", {}, {"zip", "tar", "tar.gz"}},
  };
  for (const Row &row : rows) {
    for (const QString &format : row.formats) {
      SCOPED_TRACE(std::string(row.name) + " as " + format.toStdString());
      const QString archive = Make(format, row.entries);
      QString message;
      EXPECT_FALSE(Extract(archive, &message));
      EXPECT_EQ(message, kText);
      // Holds also for rows whose first entry is fine, such as "a" before a link: a refusal part
      // of the way through leaves no directory behind.
      EXPECT_FALSE(QFileInfo::exists(Dest()));
    }
  }
}

TEST_F(Archive, AcceptedNames) {
  // Five components of 204 units: Linux allows 255 bytes per name.
  QByteArray long1024 = QByteArray(204, 'q');
  // 204 + 4 * (1 + 204) = 1024, the longest path accepted.
  for (int i = 0; i < 4; ++i) long1024 += "/" + QByteArray(204, 'r');
  ASSERT_EQ(long1024.size(), 1024);
  // com0, console and lpt0.txt are near misses of the reserved names refused above (com1, con,
  // lpt9.x), so a check by prefix alone would fail here.
  const QString archive = Make("tar", {File("com0"), File("console"), File("lpt0.txt"), File(long1024),
                                       File("ação/é.txt", "utf"), Dir("emptydir/")});
  ASSERT_TRUE(Extract(archive));
  EXPECT_EQ(vtest::ReadFile(Dest() + "/com0"), "x");
  EXPECT_TRUE(QFileInfo(Dest() + "/" + QString::fromUtf8(long1024)).isFile());
  EXPECT_EQ(vtest::ReadFile(Dest() + QString::fromUtf8("/ação/é.txt")), "utf");
  EXPECT_TRUE(QFileInfo(Dest() + "/emptydir").isDir());
  // This second Make() moves Dest() to a new directory; the first one now exists and would itself
  // cause a refusal.
  const QString zip = Make("zip", {File("ação/é.txt", "utf zip")});
  ASSERT_TRUE(Extract(zip));
  EXPECT_EQ(vtest::ReadFile(Dest() + QString::fromUtf8("/ação/é.txt")), "utf zip");
}

TEST_F(Archive, DamagedArchives) {
  const QString encrypted = Make("zip", {File("secret.txt", "hidden content")}, true);
  EXPECT_FALSE(Extract(encrypted));
  EXPECT_FALSE(QFileInfo::exists(Dest()));

  QString path = dir_.path() + "/longer.tar";
  // The entry claims 10 bytes and 700 follow; the next archive claims 2000 and holds 100. The last
  // has 100 of 100 and must pass, which shows that the raw writer's archives are refused for the
  // mismatch alone.
  ASSERT_TRUE(vtest::WriteRawTar(path, "a.txt", 10, QByteArray(700, 'x')));
  EXPECT_FALSE(ExtractProductUpdateArchive(path, dir_.path() + "/longer", 1000));
  EXPECT_FALSE(QFileInfo::exists(dir_.path() + "/longer"));
  path = dir_.path() + "/shorter.tar";
  ASSERT_TRUE(vtest::WriteRawTar(path, "a.txt", 2000, QByteArray(100, 'x')));
  EXPECT_FALSE(ExtractProductUpdateArchive(path, dir_.path() + "/shorter", 1000));
  EXPECT_FALSE(QFileInfo::exists(dir_.path() + "/shorter"));
  path = dir_.path() + "/exact.tar";
  ASSERT_TRUE(vtest::WriteRawTar(path, "a.txt", 100, QByteArray(100, 'x')));
  EXPECT_TRUE(ExtractProductUpdateArchive(path, dir_.path() + "/exact", 1000));

  const QString gz = Make("tar.gz", {File("big.bin", QByteArray(300000, 'z'))});
  QByteArray bytes = vtest::ReadFile(gz);
  // Half of the compressed stream still starts like a good archive, so the damage shows only while
  // reading, and the partial result must be gone afterwards.
  ASSERT_TRUE(vtest::WriteFile(gz, bytes.left(bytes.size() / 2)));
  EXPECT_FALSE(Extract(gz));
  EXPECT_FALSE(QFileInfo::exists(Dest()));
}

TEST_F(Archive, ExistingDestinationIsLeftAlone) {
  const QString archive = Make("zip", {File("a")});
  // The cleanup after a failure must not reach a directory that was there before the call, so the
  // user's file has to survive the refusal.
  ASSERT_TRUE(QDir().mkpath(Dest()));
  ASSERT_TRUE(vtest::WriteFile(Dest() + "/mine", "keep"));
  QString message;
  EXPECT_FALSE(Extract(archive, &message));
  EXPECT_EQ(message, kText);
  EXPECT_EQ(vtest::ReadFile(Dest() + "/mine"), "keep");
}

TEST_F(Archive, ModesAndTimesAreOurs) {
  ArchiveEntry ro = File("readonly.txt", "content");
  // Neither the stored mode 0444 nor the 2001 date may reach the disk: files end up 0600, the
  // directory 0700, and the time is that of the extraction.
  ro.mode = 0444;
  ro.mtime = QDateTime::fromString("2001-05-05T00:00:00Z", Qt::ISODate).toSecsSinceEpoch();
  const QString archive = Make("tar", {ro});
  // Five seconds of slack cover file times coarser than the clock, and still lie far after 2001.
  const QDateTime before = QDateTime::currentDateTime().addSecs(-5);
  ASSERT_TRUE(Extract(archive));
  struct stat st;
  ASSERT_EQ(::stat(QFile::encodeName(Dest()).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(QFile::encodeName(Dest() + "/readonly.txt").constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_GT(QFileInfo(Dest() + "/readonly.txt").lastModified(), before);
}

TEST_F(Archive, BudgetInUse) {
  // The budget for a declared 1000000 bytes. It counts unpacked bytes: exactly 64 MiB passes and
  // one byte more is refused, although the zeros compress to a small file.
  const qint64 limit = 64LL << 20;
  const QString exact = Make("tar.gz", {File("zeros", QByteArray(limit, '\0'))});
  EXPECT_TRUE(Extract(exact, nullptr, 1000000));
  const QString over = Make("tar.gz", {File("zeros", QByteArray(limit + 1, '\0'))});
  EXPECT_FALSE(Extract(over, nullptr, 1000000));
  EXPECT_FALSE(QFileInfo::exists(Dest()));
}

// About six minutes under the sanitizers: only on request (VANTRO_SLOW_TESTS=1).
TEST_F(Archive, SlowEntryLimit) {
  if (qgetenv("VANTRO_SLOW_TESTS") != "1") GTEST_SKIP() << "slow; set VANTRO_SLOW_TESTS=1";
  QList<ArchiveEntry> many;
  // Empty directories add entries but no data, so the count decides: 50000 pass and the one
  // appended below is refused.
  for (int i = 0; i < 50000; ++i) many.append(Dir(QByteArray("d") + QByteArray::number(i)));
  EXPECT_TRUE(Extract(Make("tar", many)));
  many.append(Dir("one-more"));
  EXPECT_FALSE(Extract(Make("tar", many)));
  EXPECT_FALSE(QFileInfo::exists(Dest()));
}

TEST_F(Archive, FreeSpaceOnASmallVolume) {
  if (geteuid() != 0) {
    // A skip in CI would hide that the test did not run, so there it counts as a failure.
    if (qgetenv("CI") == "true") FAIL() << "needs root in CI";
    GTEST_SKIP() << "mounting a tmpfs needs root";
  }
  const QString mountPoint = dir_.path() + "/small";
  ASSERT_TRUE(QDir().mkpath(mountPoint));
  ASSERT_EQ(::mount("tmpfs", QFile::encodeName(mountPoint).constData(), "tmpfs", 0, "size=100m"), 0);
  // Declared only after the mount succeeded. Its destructor runs on each way out of the test,
  // before the fixture removes dir_, which could not delete a directory still mounted on.
  // MNT_DETACH works even if something there is still open.
  struct Unmount {
    QByteArray at;
    ~Unmount() { ::umount2(at.constData(), MNT_DETACH); }
  } unmount{QFile::encodeName(mountPoint)};
  // The 40 MiB file would fit the 100 MiB volume and is far below the budget for 100 MiB declared,
  // so neither a full disk nor the budget explains the refusal.
  const QString archive = Make("tar.gz", {File("small", "ok"), File("big", QByteArray(40 << 20, '\0'))});
  EXPECT_FALSE(ExtractProductUpdateArchive(archive, mountPoint + "/out", 100 << 20));
  EXPECT_FALSE(QFileInfo::exists(mountPoint + "/out"));
}

}  // namespace
