// Safe archive extraction through libarchive's reader; calling thread.
//
// libarchive's secure-extraction flags act only when libarchive itself writes to disk, which it
// never does here: every check below is ours. Under a non-UTF-8 locale libarchive gives no
// UTF-8 path for non-ASCII names, so the extraction switches this thread's LC_CTYPE to C.UTF-8
// for its run when needed (uselocale: the rest of the process is left alone).
#include "productupdatearchive.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QStorageInfo>
#include <archive.h>
#include <archive_entry.h>
#include <clocale>
#include <cstring>
#include <langinfo.h>
#include <locale.h>

#include "productupdatefiles.h"

namespace {

// Unpacks one archive into a folder it creates itself, checking each name, type and size before
// anything is written for it. ExtractProductUpdateArchive checks the two paths, opens the reader
// and hands it to Extraction, whose run method passes each header to entry, which passes regular
// files on to file. The byte count, entry count and seen names add up over the whole archive, so
// one Extraction serves one archive. A refusal while reading travels up as false, and the outer
// function then removes the folder.
constexpr qint64 kMiB = 1024 * 1024;
constexpr qint64 kBudgetMin = 64 * kMiB;
constexpr qint64 kBudgetMax = 8192 * kMiB;
constexpr qint64 kFreeMargin = 67108863;  // more than size + this must stay free
constexpr int kMaxEntries = 50000;
constexpr int kMaxPathUnits = 1024;
constexpr size_t kBlock = 131072;

QString failureText() { return QStringLiteral("Pacote de atualizacao inseguro ou incompleto."); }

// Matches a device name alone or with an extension, in either case: nul and COM1.txt match,
// console does not.
const QRegularExpression &reservedName() {
  static const QRegularExpression pattern(
      QRegularExpression::anchoredPattern(u"(con|prn|aux|nul|com[1-9]|lpt[1-9])(?:\\..*)?"),
      QRegularExpression::CaseInsensitiveOption);
  return pattern;
}

// C.UTF-8 for this thread while it lives, when the current codeset is not UTF-8.
class Utf8Ctype {
 public:
  Utf8Ctype() {
    const char *codeset = nl_langinfo(CODESET);
    if (codeset && std::strcmp(codeset, "UTF-8") == 0) return;
    utf8_ = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8_) previous_ = uselocale(utf8_);
  }
  ~Utf8Ctype() {
    if (!utf8_) return;
    // The previous locale goes back in place before the free, since a locale still in use must not
    // be freed.
    uselocale(previous_);
    freelocale(utf8_);
  }
  Utf8Ctype(const Utf8Ctype &) = delete;
  Utf8Ctype &operator=(const Utf8Ctype &) = delete;

 private:
  locale_t utf8_ = static_cast<locale_t>(0);
  locale_t previous_ = static_cast<locale_t>(0);
};

bool pathAcceptable(const QString &path) {
  if (path.isEmpty() || path.size() > kMaxPathUnits) return false;
  // On Windows a backslash separates folders and a colon marks a drive or stream, although both
  // are plain characters elsewhere.
  if (path.contains(u'\\') || path.contains(u':') || path.contains(QChar(0))) return false;
  // Comparing with the cleaned path refuses a//b, ./a and a/../b. A leading .. survives cleaning
  // unchanged, so it has its own tests.
  if (!QDir::isRelativePath(path) || QDir::cleanPath(path) != path || path == QLatin1String("..") ||
      path.startsWith(QLatin1String("../"))) {
    return false;
  }
  for (const QString &part : path.split(u'/', Qt::KeepEmptyParts)) {
    // Windows drops trailing dots and spaces, so "a." and "a" could name the same file.
    if (part.isEmpty() || part.endsWith(u'.') || part.endsWith(u' ') || reservedName().match(part).hasMatch()) {
      return false;
    }
  }
  return true;
}

class Extraction {
 public:
  Extraction(const QString &destination, qint64 budget) : destination_(destination), budget_(budget) {}
  bool run(struct archive *a);

 private:
  bool entry(struct archive *a, struct archive_entry *e);
  bool file(struct archive *a, struct archive_entry *e, const QString &target);

  QString destination_;
  qint64 budget_;
  qint64 written_ = 0;
  int entries_ = 0;
  QSet<QString> seen_;
};

bool Extraction::run(struct archive *a) {
  for (;;) {
    struct archive_entry *e = nullptr;
    const int r = archive_read_next_header(a, &e);
    // An archive without entries is a failure, and so is a header that libarchive reads with a
    // mere warning.
    if (r == ARCHIVE_EOF) return entries_ > 0;
    if (r != ARCHIVE_OK || !entry(a, e)) return false;
  }
}

bool Extraction::entry(struct archive *a, struct archive_entry *e) {
  if (++entries_ > kMaxEntries) return false;
  if (archive_entry_is_encrypted(e) > 0) return false;
  // Both getters: the UTF-8 one can be empty while the plain one holds a target.
  if (archive_entry_symlink(e) || archive_entry_symlink_utf8(e) || archive_entry_hardlink(e) ||
      archive_entry_hardlink_utf8(e)) {
    return false;
  }
  const char *utf8 = archive_entry_pathname_utf8(e);
  if (!utf8) return false;
  QString path = QString::fromUtf8(utf8);
  // Folder names usually end in a slash, which the comparison with the cleaned path would refuse.
  if (path.endsWith(u'/')) path.chop(1);
  if (!pathAcceptable(path)) return false;
  // Names that differ only in case, such as Readme and README, would be one file on a
  // case-insensitive file system, so the second is refused.
  const QString folded = path.toCaseFolded();
  if (seen_.contains(folded)) return false;
  seen_.insert(folded);
  const QString target = destination_ + u'/' + path;
  if (!ProductUpdatePathIsSafe(target)) return false;
  switch (archive_entry_filetype(e)) {
    case AE_IFDIR:
      // Also succeeds on a folder that an earlier file's parents already created, so files may
      // come before their folder.
      return QDir().mkpath(target);
    case AE_IFREG:
      return file(a, e, target);
    default:
      return false;
  }
}

bool Extraction::file(struct archive *a, struct archive_entry *e, const QString &target) {
  // The checks below need a declared size, so an entry without one is refused.
  if (!archive_entry_size_is_set(e)) return false;
  const qint64 size = archive_entry_size(e);
  // Subtracting from the budget avoids the overflow that adding a huge size to written_ could
  // cause; written_ never exceeds budget_.
  if (size < 0 || size > budget_ - written_) return false;
  if (!QDir().mkpath(QFileInfo(target).absolutePath())) return false;
  // Asked again for each file, because the earlier ones have used up space.
  QStorageInfo volume(destination_);
  volume.refresh();
  if (!volume.isValid() || volume.isReadOnly() || volume.bytesAvailable() <= size + kFreeMargin) return false;
  QFile out(target);
  if (!OpenProductUpdateFile(&out, QIODevice::WriteOnly | QIODevice::NewOnly)) return false;
  QByteArray block(static_cast<qsizetype>(kBlock), Qt::Uninitialized);
  qint64 count = 0;
  for (;;) {
    const la_ssize_t n = archive_read_data(a, block.data(), kBlock);
    if (n < 0) return false;
    if (n == 0) break;
    if (n > budget_ - written_) return false;
    count += n;
    // Data beyond the declared size is refused before it is written; data that ends short of it is
    // caught after the loop.
    if (count > size) return false;
    if (out.write(block.constData(), n) != n) return false;
    written_ += n;
  }
  if (count != size || !out.flush()) return false;
  // Owner read and write, whatever the archive said; its modes and times are never applied.
  return out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

}  // namespace

qint64 ProductUpdateArchiveBudget(qint64 declaredSize) {
  // Dividing first avoids overflow in the product. 1 MiB gives 20 and is raised to 64 MiB, 10 MiB
  // gives 200 MiB, 1 GiB stops at 8 GiB.
  const qint64 twenty = declaredSize > kBudgetMax / 20 ? kBudgetMax : declaredSize * 20;
  return std::min(std::max(twenty, kBudgetMin), kBudgetMax);
}

bool ExtractProductUpdateArchive(const QString &archivePath, const QString &destination, qint64 declaredSize,
                                 QString *message) {
  auto refuse = [message] {
    if (message) *message = failureText();
    return false;
  };
  if (!ProductUpdatePathIsSafe(archivePath) || !ProductUpdatePathIsSafe(destination)) return refuse();
  // exists() follows links and is false for a dangling one, so links are tested separately.
  if (QFileInfo::exists(destination) || QFileInfo(destination).isSymLink()) return refuse();
  const qint64 budget = ProductUpdateArchiveBudget(declaredSize);
  if (!QDir().mkpath(destination) ||
      !QFile::setPermissions(destination, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
    return refuse();
  }
  // Must live until the last header is read, as the entry names are converted under this locale.
  Utf8Ctype ctype;
  struct archive *a = archive_read_new();
  // Only gzip, tar and zip are enabled, so libarchive does not recognise other formats. The chain
  // stops at the first failure, and a is freed below either way.
  bool ok = a && archive_read_support_filter_gzip(a) == ARCHIVE_OK && archive_read_support_format_tar(a) == ARCHIVE_OK &&
            archive_read_support_format_zip(a) == ARCHIVE_OK &&
            archive_read_open_filename(a, QFile::encodeName(archivePath).constData(), kBlock) == ARCHIVE_OK;
  if (ok) {
    Extraction extraction(destination, budget);
    ok = extraction.run(a) && archive_read_close(a) == ARCHIVE_OK;
  }
  if (a) archive_read_free(a);
  if (!ok) {
    QDir(destination).removeRecursively();
    return refuse();
  }
  return true;
}
