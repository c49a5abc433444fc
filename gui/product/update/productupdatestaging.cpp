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

constexpr int kMaxEntries = 50000;
constexpr qint64 kMaxBytes = 8589934592LL;       // 8 GiB
constexpr qint64 kFreeMargin = 67108863LL;        // more than size + this must be free

std::string nativePath(const QString &path) { return QFile::encodeName(path).toStdString(); }

bool stageFile(const QString &source, const QString &target, const QString &staging, qint64 *total) {
  const platform::UpdateEntry entry = platform::update_entry(nativePath(source));
  if (entry.kind != platform::UpdateEntryKind::regular) return false;
  *total += entry.size;
  if (*total > kMaxBytes) return false;
  int64_t available = 0;
  if (platform::available_bytes(nativePath(staging), &available) != 0 || available <= entry.size + kFreeMargin) {
    return false;
  }
  if (!QDir().mkpath(QFileInfo(target).absolutePath())) return false;
  if (!ProductUpdateCopyAtomic(source, target)) return false;
  const QByteArray copied = ProductUpdateFileHash(target);
  return !copied.isEmpty() && copied == ProductUpdateFileHash(source);
}

// The walk of step 3: every directory and regular file, hidden and system ones included,
// links listed but never followed.
bool copyTree(const QString &programDir, const QString &staging) {
  QDirIterator it(programDir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  const QDir base(programDir);
  int entries = 0;
  qint64 total = 0;
  while (it.hasNext()) {
    const QString source = it.next();
    if (++entries > kMaxEntries) return false;
    const QString target = staging + u'/' + base.relativeFilePath(source);
    if (!ProductUpdatePathIsSafe(source) || !ProductUpdatePathIsSafe(target)) return false;
    const platform::UpdateEntry entry = platform::update_entry(nativePath(source));
    if (entry.kind == platform::UpdateEntryKind::directory) {
      if (!QDir().mkpath(target)) return false;
    } else if (!stageFile(source, target, staging, &total)) {
      return false;
    }
  }
  const QString helper = staging + u'/' + QLatin1String(kProductUpdateHelperName);
  return platform::update_entry(nativePath(helper)).kind == platform::UpdateEntryKind::regular;
}

}  // namespace

QString StageProductUpdateHelper(const ProductUpdateTrust &trust, QString *message) {
  Q_UNUSED(message);
  const QString staging = ProductUpdateCacheRoot(trust) + QStringLiteral("/runtime-") + ProductUpdateNonce();
  const QString programDir = QDir::cleanPath(QCoreApplication::applicationDirPath());
  if (programDir.isEmpty() || programDir != QDir::cleanPath(ProductUpdateWindowsInstallRoot())) return {};
  if (!ProductUpdatePathIsSafe(programDir) || !ProductUpdatePathIsSafe(staging) || !QDir().mkpath(staging)) return {};
  if (!copyTree(programDir, staging)) {
    QDir(staging).removeRecursively();
    return {};
  }
  return staging + u'/' + QLatin1String(kProductUpdateHelperName);
}
