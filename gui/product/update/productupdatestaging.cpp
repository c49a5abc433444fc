// Helper staging; calling thread (a worker of the global pool in the client).
#include "productupdatestaging.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include "platform/updatefiles.h"
#include "productupdatecopy.h"
#include "productupdatefiles.h"
#include "productupdatelocations.h"

namespace {

// Copies the running installation into a new folder of the update cache, so that the helper can
// run from there. StageProductUpdateHelper() checks where the program runs from, copyTree() walks
// the folder, and stageFile() copies each file and compares digests. The helper's digest is picked
// up on the way and handed to the caller. One refused or failed entry gives up the whole copy, and
// the staging folder is then removed.
constexpr int kMaxEntries = 50000;
constexpr qint64 kMaxBytes = 8589934592LL;       // 8 GiB
constexpr qint64 kFreeMargin = 67108863LL;        // more than size + this must be free

std::string nativePath(const QString &path) { return QFile::encodeName(path).toStdString(); }

// Copies one file and compares the copy with its source; *digest is the copy's SHA-256.
bool stageFile(const QString &source, const QString &target, const QString &staging, qint64 *total,
               QByteArray *digest) {
  const platform::UpdateEntry entry = platform::update_entry(nativePath(source));
  if (entry.kind != platform::UpdateEntryKind::regular) return false;
  *total += entry.size;
  if (*total > kMaxBytes) return false;
  int64_t available = 0;
  // Asked anew for each file, so earlier copies are already counted. A file of 100 MiB needs at
  // least 164 MiB free, as the margin is one byte short of 64 MiB and equality fails.
  if (platform::available_bytes(nativePath(staging), &available) != 0 || available <= entry.size + kFreeMargin) {
    return false;
  }
  if (!QDir().mkpath(QFileInfo(target).absolutePath())) return false;
  if (!ProductUpdateCopyAtomic(source, target)) return false;
  *digest = ProductUpdateFileHash(target);
  // An empty digest is a failure, so two hashes that could not be computed do not pass as equal.
  return !digest->isEmpty() && *digest == ProductUpdateFileHash(source);
}

// The walk of step 3: every directory and regular file, hidden and system ones included,
// links listed but never followed.
bool copyTree(const QString &programDir, const QString &staging, QByteArray *helperDigest) {
  QDirIterator it(programDir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  const QDir base(programDir);
  const QString helper = staging + u'/' + QLatin1String(kProductUpdateHelperName);
  int entries = 0;
  qint64 total = 0;
  while (it.hasNext()) {
    const QString source = it.next();
    // Directories count as well; the 50001st entry ends the walk.
    if (++entries > kMaxEntries) return false;
    const QString target = staging + u'/' + base.relativeFilePath(source);
    if (!ProductUpdatePathIsSafe(source) || !ProductUpdatePathIsSafe(target)) return false;
    const platform::UpdateEntry entry = platform::update_entry(nativePath(source));
    // Everything but a directory goes to stageFile(), which refuses what is not a regular file; a
    // single such entry therefore fails the staging.
    if (entry.kind == platform::UpdateEntryKind::directory) {
      if (!QDir().mkpath(target)) return false;
    } else {
      QByteArray digest;
      if (!stageFile(source, target, staging, &total, &digest)) return false;
      // Full paths are compared, so a file of the same name in a subfolder does not supply the
      // digest.
      if (target == helper) *helperDigest = digest;
    }
  }
  // An installation without the helper at its top level fails here, even if all else was copied.
  return platform::update_entry(nativePath(helper)).kind == platform::UpdateEntryKind::regular &&
         !helperDigest->isEmpty();
}

}  // namespace

QString StageProductUpdateHelper(const ProductUpdateTrust &trust, QString *message, QString *helperSha256) {
  Q_UNUSED(message);
  const QString staging = ProductUpdateCacheRoot(trust) + QStringLiteral("/runtime-") + ProductUpdateNonce();
  const QString programDir = QDir::cleanPath(QCoreApplication::applicationDirPath());
  // Both paths are cleaned first, because the comparison is by exact text, including case.
  if (programDir.isEmpty() || programDir != QDir::cleanPath(ProductUpdateWindowsInstallRoot())) return {};
  if (!ProductUpdatePathIsSafe(programDir) || !ProductUpdatePathIsSafe(staging) || !QDir().mkpath(staging)) return {};
  QByteArray digest;
  if (!copyTree(programDir, staging, &digest)) {
    // Removes the partial copy; after success the folder stays, and nothing here deletes it later.
    QDir(staging).removeRecursively();
    return {};
  }
  if (helperSha256) *helperSha256 = QString::fromLatin1(digest.toHex());
  return staging + u'/' + QLatin1String(kProductUpdateHelperName);
}
