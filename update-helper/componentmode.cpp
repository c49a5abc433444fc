// The helper's baseline mode (the running version's installer becomes the recovery baseline)
// and component mode (the software Vulkan component unpacked and put in place in one rename).
#include <QDir>
#include <QFileInfo>

#include "helper.h"
#include "platform/module_loader.h"
#include "platform/updatefiles.h"
#include "productupdatearchive.h"
#include "productupdatecopy.h"
#include "productupdatefiles.h"
#include "productupdatelocations.h"
#include "productupdaterecovery.h"

namespace helper {
namespace {

// The driver under this platform's name (the client's driver set-up loads exactly this file)
// and its ICD file.
const QString kRequiredFiles[] = {QStringLiteral("software-vulkan/bin/") + QLatin1String(platform::kSoftwareVulkanDriverFile),
                                  QStringLiteral("software-vulkan/share/vulkan/icd.d/lvp_icd.x86_64.json")};

bool isRegularFile(const QString &path) {
  return platform::update_entry(QFile::encodeName(path).toStdString()).kind == platform::UpdateEntryKind::regular;
}

bool exists(const QString &path) {
  return platform::update_entry(QFile::encodeName(path).toStdString()).kind != platform::UpdateEntryKind::missing;
}

bool renameSafely(const QString &from, const QString &to) {
  return ProductUpdatePathIsSafe(from) && ProductUpdatePathIsSafe(to) && QDir().rename(from, to);
}

}  // namespace

int runBaselineMode(Run *run) {
  if (run->artifact.version != run->trust.appVersion) return kRefused;
  return RetainProductRecovery(run->root, run->envelope, run->artifact, run->artifactFile) ? kSucceeded : kRefused;
}

int runComponentMode(Run *run) {
  const QString component = ProductUpdateComponentRoot(run->trust, run->artifact.sha256);
  if (component.isEmpty() || !ProductUpdatePathIsSafe(component)) return kVerificationFailed;
  const QString accepted = component + QStringLiteral(".accepted-catalog.json");
  if (run->verifiedAtIssue) {
    QByteArray stored;
    if (!ProductUpdateReadSmallFile(accepted, run->envelope.size(), &stored) || stored != run->envelope) {
      return kInvalidInput;
    }
  }
  const QString staging = ProductUpdateComponentStagingPath(component);
  if (!ExtractProductUpdateArchive(run->artifactFile, staging, run->artifact.size)) return kActivationFailed;
  bool complete = true;
  for (const QString &required : kRequiredFiles) complete = complete && isRegularFile(staging + u'/' + required);
  if (!complete || !writeAtomic(staging + QStringLiteral("/.vantro-catalog.json"), run->envelope)) {
    QDir(staging).removeRecursively();
    return kActivationFailed;
  }
  const QString previous = component + QStringLiteral(".previous-") + ProductUpdateNonce();
  const bool hadComponent = exists(component);
  if (hadComponent && !renameSafely(component, previous)) {
    QDir(staging).removeRecursively();
    return kActivationFailed;
  }
  if (!renameSafely(staging, component)) {
    if (hadComponent) renameSafely(previous, component);
    QDir(staging).removeRecursively();
    return kActivationFailed;
  }
  if (!writeAtomic(accepted, run->envelope)) return kActivationFailed;
  if (hadComponent) QDir(previous).removeRecursively();
  return kSucceeded;
}

}  // namespace helper
