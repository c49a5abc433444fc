// The verified software Vulkan driver with a component built from Debian's lavapipe driver.
// Checks that must fail run in this process (a failed check changes nothing); the successes load
// the driver for good, so they run in children (software_vulkan_child).
#include "softwarevulkan.h"

#include "scoped_env.h"
#include "software_vulkan_fixture.h"
#include "window_test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace {

// Each case builds its own valid component, changes one thing about it through a Mutation and
// checks whether it is accepted and what happens to VK_ADD_DRIVER_FILES. A mutation edits the JSON
// objects in memory or the files on disk; asIs() writes the objects back. Cases that run in a
// child read its answers from the key and value lines it prints. The fixture's environment changes
// must come before any configure call, since an explicit driver choice would have it refused for
// another reason.
bool writeFile(const QString &path, const QByteArray &bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// toArray() returns a copy, so the extended array has to be stored back in the manifest.
void appendFile(SoftwareVulkanFixture &f, const QJsonObject &entry) {
  QJsonArray files = f.manifest["files"].toArray();
  files.append(entry);
  f.manifest["files"] = files;
}

// A newly built manifest has exactly one entry, the driver's, so the first entry is the driver
// until a mutation replaces the list.
QJsonObject firstEntry(const SoftwareVulkanFixture &f) { return f.manifest["files"].toArray().at(0).toObject(); }

void replaceFirstEntry(SoftwareVulkanFixture &f, const QJsonObject &entry) {
  QJsonArray files = f.manifest["files"].toArray();
  files[0] = entry;
  f.manifest["files"] = files;
}

// Gives each test its own temporary folder and a known driver environment; when env_ is destroyed,
// the process gets its old variables back.
class SoftwareVulkan : public ::testing::Test {
 protected:
  void SetUp() override {
    testApplication();
    ASSERT_TRUE(dir_.isValid());
    // Either of these two variables counts as an explicit driver choice, and every configure call
    // would then be refused whatever state the component is in.
    env_.unset("VK_DRIVER_FILES");
    env_.unset("VK_ICD_FILENAMES");
    // A marker value: a refused check must leave it exactly as it is.
    env_.set("VK_ADD_DRIVER_FILES", "kept.json");
  }

  // A fresh valid component in its own folder below the test's temporary one.
  SoftwareVulkanFixture component(const QString &name) {
    SoftwareVulkanFixture f;
    // ASSERT needs a function returning void, so a failed build is only recorded here and the
    // caller carries on with the fixture.
    EXPECT_TRUE(SoftwareVulkanFixture::build(dir_.filePath(name), &f));
    return f;
  }

  QTemporaryDir dir_;
  ScopedEnv env_;
};

// One named change to a component. The table of refused components uses the returned root; the
// table of accepted ones ignores it.
struct Mutation {
  const char *name;
  // Changes a valid component; returns the root to configure (empty: the component's own).
  std::function<QString(SoftwareVulkanFixture &)> apply;
};

// Writes both objects to disk, which would overwrite a JSON file that a mutation wrote by hand.
// Mutations that do so return an empty string themselves.
QString asIs(SoftwareVulkanFixture &f) {
  f.writeIcd();
  f.writeManifest();
  return {};
}

TEST_F(SoftwareVulkan, EveryBrokenComponentIsRefusedAndChangesNothing) {
  const Mutation mutations[] = {
      {"ICD file of 16,385 bytes",
       [](SoftwareVulkanFixture &f) {
         QByteArray bytes = QJsonDocument(f.icd).toJson(QJsonDocument::Compact);
         // Trailing spaces leave the JSON valid, so the length alone, one byte over 16 KiB, is
         // what is wrong with the file.
         bytes.append(QByteArray(16385 - bytes.size(), ' '));
         writeFile(f.icdPath(), bytes);
         return QString();
       }},
      {"backslashes in library_path",
       [](SoftwareVulkanFixture &f) {
         QJsonObject body = f.icd["ICD"].toObject();
         body["library_path"] = "..\\..\\..\\bin\\libvulkan_lvp.so";
         f.icd["ICD"] = body;
         return asIs(f);
       }},
      {"ICD is not JSON", [](SoftwareVulkanFixture &f) { writeFile(f.icdPath(), "{\"ICD\":"); return QString(); }},
      {"schema is the text 1", [](SoftwareVulkanFixture &f) { f.manifest["schema"] = "1"; return asIs(f); }},
      {"schema 2", [](SoftwareVulkanFixture &f) { f.manifest["schema"] = 2; return asIs(f); }},
      {"arch X64", [](SoftwareVulkanFixture &f) { f.manifest["arch"] = "X64"; return asIs(f); }},
      {"os windows", [](SoftwareVulkanFixture &f) { f.manifest["os"] = "windows"; return asIs(f); }},
      {"files not an array", [](SoftwareVulkanFixture &f) { f.manifest["files"] = QJsonObject(); return asIs(f); }},
      {"manifest over 4 MiB",
       [](SoftwareVulkanFixture &f) {
         QByteArray bytes = QJsonDocument(f.manifest).toJson(QJsonDocument::Compact);
         // Again valid JSON with padding, one byte over 4 MiB (4 * 1024 * 1024 = 4194304).
         bytes.append(QByteArray(4194305 - bytes.size(), ' '));
         writeFile(f.manifestPath(), bytes);
         return QString();
       }},
      {"hash in upper case",
       [](SoftwareVulkanFixture &f) {
         QJsonObject e = firstEntry(f);
         // The digest is still the right number; only the letter case of its digits differs.
         e["sha256"] = e["sha256"].toString().toUpper();
         replaceFirstEntry(f, e);
         return asIs(f);
       }},
      {"wrong hash",
       [](SoftwareVulkanFixture &f) {
         QJsonObject e = firstEntry(f);
         // The text has the length and the digits of a real digest, so the case is about comparing
         // it with the file and not about its format.
         e["sha256"] = QString(64, QLatin1Char('0'));
         replaceFirstEntry(f, e);
         return asIs(f);
       }},
      {"size off by one",
       [](SoftwareVulkanFixture &f) {
         QJsonObject e = firstEntry(f);
         e["size"] = e["size"].toDouble() + 1;
         replaceFirstEntry(f, e);
         return asIs(f);
       }},
      {"size missing",
       [](SoftwareVulkanFixture &f) {
         QJsonObject e = firstEntry(f);
         e.remove("size");
         replaceFirstEntry(f, e);
         return asIs(f);
       }},
      {"names differing only in case",
       [](SoftwareVulkanFixture &f) {
         QJsonObject e = firstEntry(f);
         e["path"] = "software-vulkan/bin/LIBVULKAN_LVP.so";
         appendFile(f, e);
         return asIs(f);
       }},
      {"library in a sub-directory of bin",
       [](SoftwareVulkanFixture &f) {
         QDir().mkpath(f.binDir() + "/sub");
         QFile::copy(f.driverPath(), f.binDir() + "/sub/libextra.so");
         // The entry is correct in path, digest and size, which leaves the sub-directory as the
         // only thing wrong.
         appendFile(f, f.entryFor("software-vulkan/bin/sub/libextra.so"));
         return asIs(f);
       }},
      {"unlisted library in bin",
       [](SoftwareVulkanFixture &f) {
         writeFile(f.binDir() + "/libextra.so", "not listed");
         return asIs(f);
       }},
      {"unlisted versioned library in bin",
       [](SoftwareVulkanFixture &f) {
         QFile::copy(f.driverPath(), f.binDir() + "/libextra.so.1");
         return asIs(f);
       }},
      {"unlisted file of another name in bin",
       [](SoftwareVulkanFixture &f) {
         writeFile(f.binDir() + "/notes", "not listed");
         return asIs(f);
       }},
      {"text file in bin listed with another digest",
       [](SoftwareVulkanFixture &f) {
         writeFile(f.binDir() + "/README.txt", "notes");
         QJsonObject e = f.entryFor("software-vulkan/bin/README.txt");
         // The entry was made from "notes". The new text has the same five bytes of length, so the
         // size still matches and only the digest can give the change away.
         writeFile(f.binDir() + "/README.txt", "NOTES");
         appendFile(f, e);
         return asIs(f);
       }},
      {"manifest without the driver",
       [](SoftwareVulkanFixture &f) {
         writeFile(f.binDir() + "/libhelper.so", "helper");
         // The helper's own entry is correct. The driver stays in bin but is no longer listed.
         f.manifest["files"] = QJsonArray{f.entryFor("software-vulkan/bin/libhelper.so")};
         return asIs(f);
       }},
      {"library in bin is a symbolic link",
       [](SoftwareVulkanFixture &f) {
         writeFile(f.root + "/libhelper.so", "helper");
         QFile::link(f.root + "/libhelper.so", f.binDir() + "/libhelper.so");
         // Hashing and measuring follow the link, so the entry matches the target's content and
         // the link itself is the only fault.
         appendFile(f, f.entryFor("software-vulkan/bin/libhelper.so"));
         return asIs(f);
       }},
      {"driver is a symbolic link",
       [](SoftwareVulkanFixture &f) {
         QFile::rename(f.driverPath(), f.root + "/real.so");
         // The driver's path still leads to the same bytes, so its digest and size in the manifest
         // remain right.
         QFile::link(f.root + "/real.so", f.driverPath());
         return asIs(f);
       }},
      {"bin is a symbolic link",
       [](SoftwareVulkanFixture &f) {
         QDir().rename(f.binDir(), f.root + "/realbin");
         QFile::link(f.root + "/realbin", f.binDir());
         // Only the ICD and manifest files are written again; the listed driver is still reachable
         // through the link with unchanged content.
         return asIs(f);
       }},
      {"icd.d is a symbolic link",
       [](SoftwareVulkanFixture &f) {
         QDir().rename(f.icdDir(), f.root + "/realicd");
         QFile::link(f.root + "/realicd", f.icdDir());
         // The ICD file is written through the link into the moved folder, so it is present and
         // valid.
         return asIs(f);
       }},
      {"ICD file is a symbolic link",
       [](SoftwareVulkanFixture &f) {
         QFile::rename(f.icdPath(), f.root + "/icd.json");
         QFile::link(f.root + "/icd.json", f.icdPath());
         return QString();
       }},
      {"ICD file missing", [](SoftwareVulkanFixture &f) { QFile::remove(f.icdPath()); return QString(); }},
      {"root is a symbolic link",
       [](SoftwareVulkanFixture &f) {
         // The link is placed beside the root and returned as the root to configure; the component
         // behind it stays valid.
         QFile::link(f.root, f.root + "-link");
         return f.root + "-link";
       }},
      {"relative root", [](SoftwareVulkanFixture &f) { return QDir::current().relativeFilePath(f.root); }},
      {"root is a file", [](SoftwareVulkanFixture &f) { return f.manifestPath(); }},
      {"root with a path-list separator",
       [](SoftwareVulkanFixture &f) {
         // A colon separates the entries of VK_ADD_DRIVER_FILES on Linux, so a path containing one
         // would be read as two. After the rename f.root no longer exists, which is why the new
         // name is returned.
         QDir().rename(f.root, f.root + ":x");
         return f.root + ":x";
       }},
      {"root with a line feed",
       [](SoftwareVulkanFixture &f) {
         QDir().rename(f.root, f.root + "\nx");
         return f.root + "\nx";
       }},
  };
  int index = 0;
  for (const Mutation &mutation : mutations) {
    SCOPED_TRACE(mutation.name);
    // The counter gives each mutation a folder of its own (m0, m1 and so on), so the damage done
    // by one cannot reach the next.
    SoftwareVulkanFixture f = component(QStringLiteral("m%1").arg(index++));
    const QString root = mutation.apply(f);
    // An empty result from the mutation stands for the component's own root.
    EXPECT_FALSE(ConfigureVerifiedSoftwareVulkan(root.isEmpty() ? f.root : root));
    EXPECT_EQ(qgetenv("VK_ADD_DRIVER_FILES"), "kept.json");
  }
}

TEST_F(SoftwareVulkan, ExplicitDriverChoiceIsAnOverride) {
  SoftwareVulkanFixture f = component("override");
  EXPECT_FALSE(HasExplicitVulkanDriverOverride());
  for (const char *variable : {"VK_DRIVER_FILES", "VK_ICD_FILENAMES"}) {
    SCOPED_TRACE(variable);
    // This inner scope ends with each turn of the loop, so the second variable is tested without
    // the first one still being set.
    ScopedEnv env;
    env.set(variable, "");
    EXPECT_TRUE(HasExplicitVulkanDriverOverride());
    // The component is valid and unchanged, so the explicit choice is the only ground for refusing
    // it.
    EXPECT_FALSE(ConfigureVerifiedSoftwareVulkan(f.root));
    EXPECT_FALSE(ConfigureSoftwareVulkanComponent(f.root));
    EXPECT_EQ(qgetenv("VK_ADD_DRIVER_FILES"), "kept.json");
  }
}

// --- children ---

QProcessEnvironment childEnvironment(const QString &emptyDir) {
  // This copies the present environment, including the marker that SetUp put into
  // VK_ADD_DRIVER_FILES, so the driver variables have to be removed for the child to start without
  // them.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const char *name : {"VK_DRIVER_FILES", "VK_ICD_FILENAMES", "VK_ADD_DRIVER_FILES"}) env.remove(name);
  // The loader's search folders point at an empty one: the system's ICD files are hidden.
  for (const char *name : {"XDG_CONFIG_DIRS", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "HOME"})
    env.insert(name, emptyDir);
  return env;
}

QMap<QString, QString> runChild(const QString &program, const QStringList &args, const QString &emptyDir) {
  int exitCode = -1;
  // Both start values mean failure, so a run that never fills them in does not pass as a success.
  QProcess::ExitStatus status = QProcess::CrashExit;
  const QString output = runToEnd(program, args, childEnvironment(emptyDir), &exitCode, &status);
  EXPECT_EQ(status, QProcess::NormalExit);
  EXPECT_EQ(exitCode, 0) << output.toStdString();
  // A key the child did not print reads as an empty string later and fails the comparison with the
  // expected text.
  return keyValues(output);
}

const QString kChild = QStringLiteral(VANTRO_SOFTWARE_VULKAN_CHILD);

TEST_F(SoftwareVulkan, DriverMakesTheProbeSucceedOncePerProcess) {
  QDir().mkpath(dir_.filePath("empty"));
  QDir().mkpath(dir_.filePath("real"));
  // The root is reached through a symbolic link above it; the canonical ICD path is registered.
  ASSERT_TRUE(QFile::link(dir_.filePath("real"), dir_.filePath("link")));
  SoftwareVulkanFixture f = component("real/root");
  SoftwareVulkanFixture other = component("other");
  // Here the link lies above the root and is accepted, while a root that is itself a link is
  // refused in the table of broken components.
  const QString linkedRoot = dir_.filePath("link/root");
  const QString icd = QFileInfo(f.icdPath()).canonicalFilePath();
  // The same file spelled with a double slash, to show that entries are compared as paths and not
  // as plain text.
  QString doubled = icd;
  doubled.replace("/software-vulkan/", "//software-vulkan/");

  struct Row {
    QString before;
    QString after;
  };
  // Each row gives the variable before and after configuring. Empty elements are dropped, existing
  // entries keep their order and spelling, and the ICD path goes to the end unless an entry
  // already names that file: the doubled spelling stays as it is and nothing is added.
  const Row rows[] = {
      {"", icd},
      {"a.json", "a.json:" + icd},
      {doubled + "::", doubled},
      {"/x/b.json::c.json", "/x/b.json:c.json:" + icd},
      // Letter case counts here: another case names another file.
      {icd.toUpper(), icd.toUpper() + ":" + icd},
  };
  // The child gets the root, a second valid root and then the starting values in table order, so
  // its answer row0 belongs to rows[0].
  QStringList args{"sequence", linkedRoot, other.root};
  for (const Row &row : rows) args << row.before;

  const QMap<QString, QString> out = runChild(kChild, args, dir_.filePath("empty"));
  // The probe gives 1 before the driver is configured and 0 after it.
  EXPECT_EQ(out.value("probe1"), "1");
  EXPECT_EQ(out.value("configure1"), "true");
  EXPECT_EQ(out.value("files1"), icd);
  EXPECT_EQ(out.value("probe2"), "0");
  // Configuring the same root again succeeds, and files2 shows that the path is not added a second
  // time.
  EXPECT_EQ(out.value("configure2"), "true");
  EXPECT_EQ(out.value("files2"), icd);
  EXPECT_EQ(out.value("modulesUnchanged"), "true");
  // The second component is valid too; it is refused because this process has already been
  // configured with another root.
  EXPECT_EQ(out.value("configureOther"), "false");
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].before.toStdString());
    EXPECT_EQ(out.value(QStringLiteral("row%1").arg(i)), rows[i].after);
  }
}

TEST_F(SoftwareVulkan, ListedFilesAndIgnoredElementsStillConfigure) {
  QDir().mkpath(dir_.filePath("empty"));
  const Mutation accepted[] = {
      {"unchanged", asIs},
      {"element for the ICD file",
       [](SoftwareVulkanFixture &f) {
         // asIs() writes the unchanged ICD object again and so produces the same bytes, which
         // keeps the digest taken here correct.
         appendFile(f, f.entryFor("software-vulkan/share/vulkan/icd.d/lvp_icd.x86_64.json"));
         return asIs(f);
       }},
      {"text file in bin",
       [](SoftwareVulkanFixture &f) {
         writeFile(f.binDir() + "/README.txt", "notes");
         appendFile(f, f.entryFor("software-vulkan/bin/README.txt"));
         return asIs(f);
       }},
      {"versioned library in bin, listed",
       [](SoftwareVulkanFixture &f) {
         // The counterpart of the refused libextra.so.1: with a matching entry it is accepted,
         // although its content is no real library.
         writeFile(f.binDir() + "/libextra.so.1", "extra");
         appendFile(f, f.entryFor("software-vulkan/bin/libextra.so.1"));
         return asIs(f);
       }},
  };
  int index = 0;
  for (const Mutation &mutation : accepted) {
    SCOPED_TRACE(mutation.name);
    SoftwareVulkanFixture f = component(QStringLiteral("ok%1").arg(index++));
    mutation.apply(f);
    // A successful check loads the driver for good, so each accepted component gets a new process.
    const QMap<QString, QString> out = runChild(kChild, {"configure", f.root}, dir_.filePath("empty"));
    EXPECT_EQ(out.value("configure"), "true");
    EXPECT_EQ(out.value("files"), f.icdPath());
  }
}

TEST_F(SoftwareVulkan, SameNamedLibraryBesideTheProgramMustMatch) {
  QDir().mkpath(dir_.filePath("empty"));
  QDir().mkpath(dir_.filePath("program"));
  // The program is copied to a folder of its own so that the test decides which libraries lie
  // beside it.
  const QString program = dir_.filePath("program/software_vulkan_child");
  ASSERT_TRUE(QFile::copy(kChild, program));
  // The copy has to be executable, or the child cannot be started.
  QFile::setPermissions(program, QFile::permissions(kChild));
  SoftwareVulkanFixture f = component("beside");

  // A library with the driver's name and the same content beside the program does no harm.
  ASSERT_TRUE(QFile::copy(f.driverPath(), dir_.filePath("program/libvulkan_lvp.so")));
  EXPECT_EQ(runChild(program, {"configure", f.root}, dir_.filePath("empty")).value("configure"), "true");

  ASSERT_TRUE(QFile::remove(dir_.filePath("program/libvulkan_lvp.so")));
  // Same name, other content: the component has not changed, yet it must now be refused.
  ASSERT_TRUE(writeFile(dir_.filePath("program/libvulkan_lvp.so"), "another library"));
  EXPECT_EQ(runChild(program, {"configure", f.root}, dir_.filePath("empty")).value("configure"), "false");
}

}  // namespace
