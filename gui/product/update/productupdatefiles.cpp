// Versions, safe paths, exact-file opens and artifact file checks; any thread.
#include "productupdatefiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <unistd.h>

#include "platform/updatefiles.h"
#include "productupdatecatalog.h"

namespace {

// Decides whether a version text, a path or a file may be used by the update code. The path walk
// is the base: OpenProductUpdateFile runs it before opening, and VerifyProductUpdateFile runs it
// before looking at the entry, then opens and hashes through the same helpers. Failures come back
// as false, -2 or an empty digest, without a message. The compiled version pattern is the one
// object kept between calls.
constexpr int kReadBlock = 131072;
// The deepest walk a path of PATH_MAX bytes can need.
constexpr int kMaxWalkSteps = 4096;

// "$" also matches before a final line feed, so every pattern of the update system is anchored
// with \A and \z instead: "0.6.17\n" is not a version.
const QRegularExpression &versionPattern() {
  // Built once, on first use; C++ makes that initialisation thread-safe. Each part is 0 or up to
  // nine digits without a leading zero, so "1.02.3" is refused.
  static const QRegularExpression pattern(
      QRegularExpression::anchoredPattern(u"(0|[1-9][0-9]{0,8})\\.(0|[1-9][0-9]{0,8})\\.(0|[1-9][0-9]{0,8})"));
  return pattern;
}

std::string nativePath(const QString &path) { return QFile::encodeName(path).toStdString(); }

}  // namespace

bool IsProductVersion(const QString &text) { return versionPattern().match(text).hasMatch(); }

// Compares the parts as numbers from left to right, so 0.10.0 is newer than 0.9.3 (10 against 9 in
// the second part), where a text comparison would say the opposite. Test for -2 before reading the
// sign: it is negative too, but does not mean older.
int CompareProductVersions(const QString &first, const QString &second) {
  const QRegularExpressionMatch a = versionPattern().match(first);
  const QRegularExpressionMatch b = versionPattern().match(second);
  if (!a.hasMatch() || !b.hasMatch()) return -2;
  for (int i = 1; i <= 3; ++i) {
    // Nine digits at most fit easily in qint64, so the conversion cannot overflow.
    const qint64 x = a.captured(i).toLongLong();
    const qint64 y = b.captured(i).toLongLong();
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool ProductUpdatePathIsSafe(const QString &path) {
  if (path.isEmpty() || !QDir::isAbsolutePath(path)) return false;
  // A NUL would end the native path early, and the system would then look at a shorter path than
  // the one checked here.
  if (path.contains(u'\\') || path.contains(QChar(0))) return false;
  // Refuses "/a/../b", "/a//b" and "/a/". The walk below shortens the path as text, so it needs a
  // path without such parts.
  if (QDir::cleanPath(path) != path) return false;
  // Walks from the full path up to the root: "/a/b/c", "/a/b", "/a", "/". A regular file passes
  // only as the first of these, and a missing step does not end the walk, because a link may still
  // sit above it.
  QString step = path;
  for (int i = 0; i < kMaxWalkSteps; ++i) {
    const platform::UpdateEntry entry = platform::update_entry(nativePath(step));
    if (entry.kind == platform::UpdateEntryKind::symlink) return false;
    if (entry.kind != platform::UpdateEntryKind::missing &&
        entry.kind != platform::UpdateEntryKind::directory && step != path) {
      return false;
    }
    const QString parent = QFileInfo(step).absolutePath();
    // The root is its own parent, which ends the walk with every step accepted.
    if (parent.isEmpty() || parent == step) return true;
    step = parent;
  }
  return false;
}

bool OpenProductUpdateFile(QFile *file, QIODevice::OpenMode mode) {
  if (!file || file->isOpen()) return false;
  const QString name = file->fileName();
  if (!ProductUpdatePathIsSafe(name)) return false;
  unsigned flags = 0;
  if (mode & QIODevice::ReadOnly) flags |= platform::update_open_read;
  if (mode & QIODevice::WriteOnly) flags |= platform::update_open_write;
  if (mode & QIODevice::NewOnly) flags |= platform::update_open_new_only;
  // Follows Qt's rule that plain WriteOnly empties the file, while ReadWrite (which contains the
  // ReadOnly bit) and Append keep its content unless Truncate is given.
  if ((mode & QIODevice::Truncate) ||
      ((mode & QIODevice::WriteOnly) && !(mode & (QIODevice::ReadOnly | QIODevice::Append)))) {
    flags |= platform::update_open_truncate;
  }
  const int fd = platform::open_update_file(nativePath(name), flags);
  if (fd < 0) return false;
  // The descriptor already carries creation and truncation; the file object only reads and writes.
  const QIODevice::OpenMode fileMode = mode & ~(QIODevice::NewOnly | QIODevice::ExistingOnly | QIODevice::Truncate);
  // On success the QFile owns the descriptor and closes it; on failure it took nothing over, so it
  // is closed by hand below.
  if (!file->open(fd, fileMode, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    return false;
  }
  return true;
}

QByteArray ProductUpdateHashDevice(QIODevice *device) {
  QCryptographicHash hash(QCryptographicHash::Sha256);
  QByteArray block(kReadBlock, Qt::Uninitialized);
  for (;;) {
    const qint64 n = device->read(block.data(), block.size());
    // Drops the partial hash, so a read error cannot pass for the digest of a shorter file.
    if (n < 0) return {};
    if (n == 0) break;
    hash.addData(QByteArrayView(block.constData(), n));
  }
  return hash.result();
}

bool VerifyProductUpdateFile(const QString &path, const ProductUpdateArtifact &artifact) {
  if (!ProductUpdatePathIsSafe(path)) return false;
  const platform::UpdateEntry entry = platform::update_entry(nativePath(path));
  // A cheap refusal by name before any hashing. The size is compared again on the open file, since
  // the entry may have changed in between.
  if (entry.kind != platform::UpdateEntryKind::regular || entry.size != artifact.size) return false;
  QFile file(path);
  if (!OpenProductUpdateFile(&file, QIODevice::ReadOnly)) return false;
  if (file.size() != artifact.size) return false;
  const QByteArray digest = ProductUpdateHashDevice(&file);
  // Without this test a read failure would become an empty text and match an artifact whose sha256
  // was never set.
  if (digest.isEmpty()) return false;
  // toHex() gives lower case, so artifact.sha256 must be lower case to match.
  return QString::fromLatin1(digest.toHex()) == artifact.sha256;
}
