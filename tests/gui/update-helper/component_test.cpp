// The helper's component mode end to end: Debian's lavapipe driver packed as the software
// Vulkan component, signed into a test catalog, activated, and loaded by the Vulkan loader.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <unistd.h>

#include "archive_writer.h"
#include "helper_fixture.h"

namespace {

// The tests pack this installed library; SetUp skips them when it is absent.
const char kDriver[] = "/usr/lib/x86_64-linux-gnu/libvulkan_lvp.so";
// The loader resolves library_path from the manifest's own folder: three levels up from
// software-vulkan/share/vulkan/icd.d is software-vulkan, then bin.
const QByteArray kIcd = R"({"ICD":{"api_version":"1.1.230","library_path":"../../../bin/libvulkan_lvp.so"},"file_format_version":"1.0.0"})";

// Relative path -> sha256 of every entry below root (directories as "<dir>").
QMap<QString, QByteArray> Manifest(const QString &root) {
  QMap<QString, QByteArray> m;
  // Hidden entries are included so that a change to a dotfile such as .vantro-catalog.json also
  // shows in the comparison.
  QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
  const QDir base(root);
  while (it.hasNext()) {
    const QString p = it.next();
    m[base.relativeFilePath(p)] = QFileInfo(p).isDir() ? QByteArray("<dir>") : vtest::Sha256Hex(vtest::ReadFile(p));
  }
  return m;
}

// Stage() fills the cache and remembers the artifact and envelope, then Activate() runs the helper
// on them. envelope_ is always that of the latest Stage(), so later checks compare with the newest
// catalog.
class Component : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QFileInfo::exists(kDriver)) GTEST_SKIP() << "mesa-vulkan-drivers is not installed";
  }
  // A zip with the given entries, signed as the lavapipe artifact of catalog sequence.
  QString Stage(qint64 sequence, const QList<vtest::ArchiveEntry> &entries, const QDateTime &now = QDateTime::currentDateTimeUtc()) {
    // The sequence is part of the name, so archives of different sequences lie side by side;
    // staging the same sequence again reuses the path.
    const QString zip = env_.xdg().path() + QString("/component-%1.zip").arg(sequence);
    EXPECT_TRUE(vtest::WriteArchive(zip, "zip", entries));
    const QByteArray bytes = vtest::ReadFile(zip);
    artifact_ = env_.Artifact("lavapipe", "1.0.0", bytes);
    envelope_ = env_.Catalog(sequence, {artifact_}, now);
    env_.StoreCatalog(envelope_);
    env_.StoreArtifact(artifact_, bytes);
    // The root depends on the archive's sha256, not on the sequence: the same bytes staged as 9
    // and 10 share one root, while different entries get another.
    return ProductUpdateComponentRoot(env_.trust(), artifact_["sha256"].toString());
  }
  // The library comes first; FailuresKeepTheOldRoot relies on that when it removes the first
  // entry.
  QList<vtest::ArchiveEntry> Driver() {
    vtest::ArchiveEntry lib, icd;
    lib.path = "software-vulkan/bin/libvulkan_lvp.so";
    lib.data = vtest::ReadFile(kDriver);
    icd.path = "software-vulkan/share/vulkan/icd.d/lvp_icd.x86_64.json";
    icd.data = kIcd;
    return {lib, icd};
  }
  int Activate() { return env_.Run({"--component", "123", "confirmed"}).code; }
  // Searches the folder that holds the component, not the component itself. The Hidden filter is
  // needed for the .staging- names.
  QStringList Leftovers(const QString &component) {
    return QDir(QFileInfo(component).path()).entryList({"*.previous-*", ".staging-*"}, QDir::AllEntries | QDir::Hidden);
  }

  vtest::HelperEnv env_;
  QJsonObject artifact_;
  QByteArray envelope_;
};

TEST_F(Component, ActivatesAndTheLoaderFindsTheDriver) {
  const QString root = Stage(9, Driver());
  ASSERT_EQ(Activate(), 0);
  EXPECT_EQ(vtest::ReadFile(root + "/.vantro-catalog.json"), envelope_);
  EXPECT_EQ(vtest::ReadFile(root + ".accepted-catalog.json"), envelope_);
  EXPECT_EQ(vtest::ReadFile(root + "/software-vulkan/bin/libvulkan_lvp.so"), vtest::ReadFile(kDriver));

  // The XDG search folders all point at an empty directory, so the system's own driver manifests
  // there are not picked up and the driver comes in through VK_ADD_DRIVER_FILES.
  const QString empty = env_.xdg().path() + "/no-drivers";
  ASSERT_TRUE(QDir().mkpath(empty));
  QProcess info;
  QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
  e.insert("XDG_DATA_DIRS", empty);
  e.insert("XDG_CONFIG_DIRS", empty);
  e.insert("XDG_DATA_HOME", empty);
  e.insert("XDG_CONFIG_HOME", empty);
  e.insert("VK_ADD_DRIVER_FILES", root + "/software-vulkan/share/vulkan/icd.d/lvp_icd.x86_64.json");
  info.setProcessEnvironment(e);
  info.start("vulkaninfo", {"--summary"});
  ASSERT_TRUE(info.waitForFinished(60000));
  // Lavapipe reports its device under the name llvmpipe.
  EXPECT_TRUE(info.readAllStandardOutput().contains("llvmpipe"));

  // A second activation replaces the root; nothing temporary stays.
  ASSERT_TRUE(vtest::WriteFile(root + "/stale-file", "from the first activation"));
  // The same driver under a higher sequence: the root stays the same path, but envelope_ is now
  // the second catalog, which the acceptance check below expects.
  Stage(10, Driver());
  ASSERT_EQ(Activate(), 0);
  EXPECT_FALSE(QFileInfo::exists(root + "/stale-file"));
  EXPECT_EQ(vtest::ReadFile(root + ".accepted-catalog.json"), envelope_);
  EXPECT_TRUE(Leftovers(root).isEmpty()) << Leftovers(root).join(", ").toStdString();
}

TEST_F(Component, ExpiredCatalogOnlyReactivatesWhatItAccepted) {
  // Signed as of 30 days ago, which makes the catalog expired at the time of the run.
  const QString root = Stage(9, Driver(), QDateTime::currentDateTimeUtc().addDays(-30));
  const QString accepted = root + ".accepted-catalog.json";
  EXPECT_EQ(Activate(), 4);  // nothing accepted yet
  EXPECT_FALSE(QFileInfo::exists(root));
  ASSERT_TRUE(QDir().mkpath(QFileInfo(root).path()));
  // One added space leaves the JSON equivalent but changes the bytes, so this shows that the
  // accepted copy has to match exactly.
  ASSERT_TRUE(vtest::WriteFile(accepted, envelope_ + " "));
  EXPECT_EQ(Activate(), 4);
  EXPECT_FALSE(QFileInfo::exists(root));
  ASSERT_TRUE(vtest::WriteFile(accepted, envelope_));
  EXPECT_EQ(Activate(), 0);
  EXPECT_TRUE(QFileInfo(root + "/software-vulkan/bin/libvulkan_lvp.so").isFile());
}

TEST_F(Component, FailuresKeepTheOldRoot) {
  const QString root = Stage(9, Driver());
  ASSERT_EQ(Activate(), 0);
  const auto manifest = Manifest(root);

  // Without the driver: 6, nothing of the installed component changes.
  QList<vtest::ArchiveEntry> noDriver = Driver();
  // Removes the library and leaves only the ICD manifest, which names a file the archive does not
  // hold.
  noDriver.removeFirst();
  const QString other = Stage(10, noDriver);
  EXPECT_EQ(Activate(), 6);
  EXPECT_FALSE(QFileInfo::exists(other));
  EXPECT_EQ(Manifest(root), manifest);
  EXPECT_TRUE(Leftovers(other).isEmpty());

  // Hostile archives, signed as they are: 6.
  for (const QByteArray &path : {QByteArray("../x"), QByteArray("software-vulkan/NUL.txt"), QByteArray("a//b")}) {
    SCOPED_TRACE(path.toStdString());
    // Each archive carries the complete driver plus one bad entry, so the refusal can only come
    // from that path: a parent step, a reserved Windows device name, or an empty segment.
    QList<vtest::ArchiveEntry> hostile = Driver();
    vtest::ArchiveEntry bad;
    bad.path = path;
    bad.data = "x";
    hostile.append(bad);
    const QString target = Stage(11, hostile);
    EXPECT_EQ(Activate(), 6);
    EXPECT_FALSE(QFileInfo::exists(target));
    EXPECT_TRUE(Leftovers(target).isEmpty());
  }
  EXPECT_EQ(Manifest(root), manifest);

  // A directory at the acceptance path: the new component is in place, its predecessor kept.
  Stage(12, Driver());
  const QString accepted = root + ".accepted-catalog.json";
  // Putting a directory where the acceptance file belongs makes that write fail after the new root
  // has been moved in, hence exit code 6 together with the new envelope inside the root.
  ASSERT_TRUE(QFile::remove(accepted));
  ASSERT_TRUE(QDir().mkpath(accepted));
  EXPECT_EQ(Activate(), 6);
  EXPECT_EQ(vtest::ReadFile(root + "/.vantro-catalog.json"), envelope_);
  EXPECT_EQ(QDir(QFileInfo(root).path()).entryList({"*.previous-*"}, QDir::Dirs | QDir::Hidden).size(), 1);
}

TEST_F(Component, LinkedComponentsFolderIsUnusable) {
  const QString root = Stage(9, Driver());
  const QString components = QFileInfo(root).path();
  const QString real = env_.xdg().path() + "/real-components";
  ASSERT_TRUE(QDir().mkpath(real));
  // Only the parent is created, because symlink() fails if the components path already exists.
  ASSERT_TRUE(QDir().mkpath(QFileInfo(components).path()));
  ASSERT_EQ(::symlink(QFile::encodeName(real).constData(), QFile::encodeName(components).constData()), 0);
  EXPECT_EQ(Activate(), 5);
  // Nothing was written through the link into the folder it points to.
  EXPECT_TRUE(QDir(real).isEmpty());
}

}  // namespace
