// A software Vulkan component laid out on disk from Debian's lavapipe driver, with its ICD file
// and a dependency manifest whose hashes come from the sha256sum program. Tests change one piece
// at a time and write it back.
#pragma once

#include <QJsonObject>
#include <QString>

struct SoftwareVulkanFixture {
  QString root;
  QJsonObject icd;       // written to icdPath() by writeIcd()
  QJsonObject manifest;  // written to manifestPath() by writeManifest()

  // Lays out a complete, valid component below root (created when missing).
  static bool build(const QString &root, SoftwareVulkanFixture *out);
  // Debian's driver library, as its own ICD file names it.
  static QString systemDriver();

  QString binDir() const { return root + "/software-vulkan/bin"; }
  QString driverPath() const { return binDir() + "/libvulkan_lvp.so"; }
  QString icdDir() const { return root + "/software-vulkan/share/vulkan/icd.d"; }
  QString icdPath() const { return icdDir() + "/lvp_icd.x86_64.json"; }
  QString manifestPath() const { return root + "/dependency-manifest.json"; }

  // A "files" element for a file below root: path, sha256 (sha256sum) and size.
  QJsonObject entryFor(const QString &relativePath) const;
  bool writeIcd() const;
  bool writeManifest() const;
};

// The hexadecimal digest sha256sum prints for path; empty when it fails.
QString sha256sumOf(const QString &path);
