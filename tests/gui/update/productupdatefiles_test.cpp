// Versions, safe paths, exact-file opens and artifact file checks on a real file system.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QTemporaryDir>
#include <chrono>
#include <sys/stat.h>
#include <unistd.h>

#include "productupdatecatalog.h"
#include "productupdatefiles.h"
#include "update_env.h"

namespace {

// Drives the version helpers, the path check, the open helper and the artifact check through
// tables of good and bad input. The version table needs no files. The other tests share a fixture
// with a temporary directory and plant real links, pipes and directories there before their tables
// run, because the answers depend on what the file system holds. Two of them also time their
// table, so that an open which blocks on a pipe shows up as a failure.
TEST(ProductVersions, ValidityAndOrder) {
  struct Row {
    const char *text;
    bool valid;
  } rows[] = {{"0.6.17", true},    {"0.0.0", true},      {"999999999.0.0", true}, {"00.6.17", false},
              {"0.6", false},      {"0.6.17.1", false},  {"v0.6.17", false},      {" 0.6.17", false},
              {"1000000000.0.0", false}, {"", false},    {"0.6.17\n", false}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(IsProductVersion(r.text), r.valid);
    if (r.valid) {
      EXPECT_EQ(CompareProductVersions(r.text, r.text), 0);
    } else {
      // An invalid text on either side gives -2, apart from the usual -1, 0 and 1. Two equal
      // invalid texts also give -2, so a caller can't take them for the same version.
      EXPECT_EQ(CompareProductVersions(r.text, "0.6.17"), -2);
      EXPECT_EQ(CompareProductVersions("0.6.17", r.text), -2);
      EXPECT_EQ(CompareProductVersions(r.text, r.text), -2);
    }
  }
  // Parts compare as numbers: 10 is above 9, although "0.10.0" sorts before "0.9.9" as text.
  EXPECT_EQ(CompareProductVersions("0.10.0", "0.9.9"), 1);
  EXPECT_EQ(CompareProductVersions("0.9.9", "0.10.0"), -1);
  // The first part that differs decides, so 1 beats 0 even with the largest nine-digit values
  // behind it.
  EXPECT_EQ(CompareProductVersions("1.0.0", "0.999999999.999999999"), 1);
  EXPECT_EQ(CompareProductVersions("0.6.16", "0.6.17"), -1);
}

// Gives each test its own empty directory, which goes away with the fixture.
class UpdatePaths : public ::testing::Test {
 protected:
  QString root() const { return dir_.path(); }
  QTemporaryDir dir_;
};

TEST_F(UpdatePaths, SafePathTable) {
  const QString r = root();
  ASSERT_TRUE(QDir().mkpath(r + "/data"));
  ASSERT_TRUE(vtest::WriteFile(r + "/file", "x"));
  ASSERT_TRUE(QDir().mkpath(r + "/real"));
  // The target exists and is a plain directory, so the rows below "link" can only fail because of
  // the link itself.
  ASSERT_EQ(::symlink(QFile::encodeName(r + "/real").constData(), QFile::encodeName(r + "/link").constData()), 0);
  // An existence test follows links and would call this name missing. The row makes sure it isn't
  // taken for a path that may still be created.
  ASSERT_EQ(::symlink("nowhere", QFile::encodeName(r + "/dangling").constData()), 0);
  struct Row {
    QString path;
    bool safe;
  } rows[] = {
      {"", false},
      {"relative/path", false},
      {r + "/data/x/y/z", true},  // only the start exists
      {r + "/data", true},
      {r + "/file", true},  // an existing file as the last component
      {r + "/file/y/z", false},
      {r + "/link/y/z", false},
      {r + "/link", false},
      {r + "/dangling", false},
      {r + "/data/../data/x", false},
      {r + "/data/./x", false},
      {r + "/data//x", false},
      {r + "/data/x/", false},
      {r + "/data\\x", false},
      {"/", true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.path.toStdString());
    EXPECT_EQ(ProductUpdatePathIsSafe(row.path), row.safe);
  }
}

TEST_F(UpdatePaths, OpensRefuseWhatIsNotExactlyTheFile) {
  const QString r = root();
  ASSERT_TRUE(vtest::WriteFile(r + "/existing", "content"));
  ASSERT_TRUE(vtest::WriteFile(r + "/linked", "content"));
  // A hard link gives "linked" a second name. The file still looks regular, and only its link
  // count of 2 tells it from "existing".
  ASSERT_EQ(vtest::Run("ln", {r + "/linked", r + "/second-name"}), 0);
  ASSERT_TRUE(QDir().mkpath(r + "/dir"));
  // Nothing holds the other end of the pipe, so a plain blocking open would wait for ever.
  ASSERT_EQ(::mkfifo(QFile::encodeName(r + "/fifo").constData(), 0600), 0);
  ASSERT_EQ(::symlink(QFile::encodeName(r + "/existing").constData(), QFile::encodeName(r + "/symlink").constData()), 0);
  struct Row {
    QString name;
    QIODevice::OpenMode mode;
  } rows[] = {
      {r + "/missing", QIODevice::ReadOnly},
      {r + "/existing", QIODevice::WriteOnly | QIODevice::NewOnly},
      {r + "/linked", QIODevice::ReadOnly},
      {r + "/linked", QIODevice::WriteOnly},
      {r + "/dir", QIODevice::ReadOnly},
      {r + "/fifo", QIODevice::ReadOnly},
      {r + "/fifo", QIODevice::WriteOnly},
      {r + "/symlink", QIODevice::ReadOnly},
      {"relative", QIODevice::ReadOnly},
  };
  const auto start = std::chrono::steady_clock::now();
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name.toStdString());
    QFile f(row.name);
    EXPECT_FALSE(OpenProductUpdateFile(&f, row.mode));
    EXPECT_FALSE(f.isOpen());
  }
  // Bounds the whole table, since a wait on the pipe is a failure even if the open is refused
  // later.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The refused write left the linked file as it was.
  EXPECT_EQ(vtest::ReadFile(r + "/linked"), "content");
  EXPECT_FALSE(QFile::exists(r + "/missing"));

  QFile created(r + "/new");
  ASSERT_TRUE(OpenProductUpdateFile(&created, QIODevice::WriteOnly | QIODevice::NewOnly));
  EXPECT_EQ(created.write("abc"), 3);
  created.close();
  struct stat st;
  ASSERT_EQ(::stat(QFile::encodeName(r + "/new").constData(), &st), 0);
  // The mask 07777 also covers the setuid, setgid and sticky bits. A file made with the common
  // 0666 and umask 022 would show 0644 here.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The table's NewOnly row was refused on this same file, so its full content also shows that the
  // refusal didn't truncate it.
  QFile reread(r + "/existing");
  ASSERT_TRUE(OpenProductUpdateFile(&reread, QIODevice::ReadOnly));
  EXPECT_EQ(reread.readAll(), "content");
}

TEST_F(UpdatePaths, VerifyFileTable) {
  const QString r = root();
  const QByteArray content = "the exact artifact bytes";
  ASSERT_TRUE(vtest::WriteFile(r + "/exact", content));
  QByteArray changed = content;
  // The length stays the same, so only the digest can tell this file from the exact one.
  changed.back() = 'X';
  ASSERT_TRUE(vtest::WriteFile(r + "/changed", changed));
  ASSERT_EQ(::mkfifo(QFile::encodeName(r + "/fifo").constData(), 0600), 0);
  ASSERT_EQ(::symlink(QFile::encodeName(r + "/exact").constData(), QFile::encodeName(r + "/symlink").constData()), 0);
  ProductUpdateArtifact a;
  a.id = "app";
  a.size = content.size();
  a.sha256 = QString::fromLatin1(vtest::Sha256Hex(content));
  ProductUpdateArtifact upper = a;
  // The same digest in capitals must fail: hex digits are compared as written.
  upper.sha256 = a.sha256.toUpper();
  ProductUpdateArtifact longer = a;
  // The digest still matches here, so the size alone has to refuse. The content has 24 bytes, and
  // the two variants claim 25 and 23.
  longer.size = a.size + 1;
  ProductUpdateArtifact shorter = a;
  shorter.size = a.size - 1;
  struct Row {
    QString path;
    ProductUpdateArtifact artifact;
    bool ok;
  } rows[] = {
      {r + "/exact", a, true},         {r + "/changed", a, false}, {r + "/exact", upper, false},
      {r + "/exact", longer, false},   {r + "/exact", shorter, false}, {r + "/fifo", a, false},
      {r + "/symlink", a, false},      {r + "/missing", a, false},
  };
  const auto start = std::chrono::steady_clock::now();
  for (const Row &row : rows) {
    SCOPED_TRACE(row.path.toStdString());
    EXPECT_EQ(VerifyProductUpdateFile(row.path, row.artifact), row.ok);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
