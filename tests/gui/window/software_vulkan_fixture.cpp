// Builds the software Vulkan component the driver tests check (see software_vulkan_fixture.h).
#include "software_vulkan_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

namespace {

// Copies the system's driver below a chosen root and writes the two JSON files that describe the
// copy. build() must copy the driver before it makes the manifest, because entryFor() hashes and
// measures the file on disk. Both JSON objects stay in the fixture, so a caller can edit them and
// write them out again.
const char kSystemIcd[] = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

bool writeJson(const QString &path, const QJsonObject &object) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  return file.write(QJsonDocument(object).toJson()) > 0;
}

// An unreadable or malformed file gives an empty object, which makes systemDriver() empty and
// build() return false.
QJsonObject systemIcd() {
  QFile file(QString::fromLatin1(kSystemIcd));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll()).object();
}

}  // namespace

QString sha256sumOf(const QString &path) {
  QProcess process;
  process.start(QStringLiteral("sha256sum"), {path});
  if (!process.waitForFinished(30000) || process.exitCode() != 0) return {};
  // The program prints the digest, spaces and the file name, so the part before the first space is
  // the digest.
  return QString::fromLatin1(process.readAllStandardOutput()).section(QLatin1Char(' '), 0, 0);
}

QString SoftwareVulkanFixture::systemDriver() {
  return systemIcd().value("ICD").toObject().value("library_path").toString();
}

QJsonObject SoftwareVulkanFixture::entryFor(const QString &relativePath) const {
  const QString file = root + "/" + relativePath;
  return QJsonObject{{"path", relativePath},
                     {"sha256", sha256sumOf(file)},
                     {"size", static_cast<double>(QFileInfo(file).size())}};
}

bool SoftwareVulkanFixture::writeIcd() const { return writeJson(icdPath(), icd); }
bool SoftwareVulkanFixture::writeManifest() const { return writeJson(manifestPath(), manifest); }

bool SoftwareVulkanFixture::build(const QString &root, SoftwareVulkanFixture *out) {
  out->root = root;
  const QString driver = systemDriver();
  if (driver.isEmpty() || !QDir().mkpath(out->binDir()) || !QDir().mkpath(out->icdDir())) return false;
  // QFile::copy does not overwrite, so a driver left by an earlier build has to go first. Finding
  // nothing to remove is fine.
  QFile::remove(out->driverPath());
  if (!QFile::copy(driver, out->driverPath())) return false;

  out->icd = systemIcd();
  QJsonObject icdBody = out->icd.value("ICD").toObject();
  // The loader resolves this from the ICD file's own folder: three levels up from
  // share/vulkan/icd.d is software-vulkan, and bin lies below it.
  icdBody["library_path"] = "../../../bin/libvulkan_lvp.so";
  out->icd["ICD"] = icdBody;

  out->manifest = QJsonObject{{"schema", 1},
                              {"os", "linux"},
                              {"arch", "x64"},
                              {"files", QJsonArray{out->entryFor("software-vulkan/bin/libvulkan_lvp.so")}}};
  return out->writeIcd() && out->writeManifest();
}
