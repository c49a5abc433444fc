// Test archives through libarchive's writer.
#include "archive_writer.h"

#include <QFile>
#include <archive.h>
#include <archive_entry.h>
#include <cstring>
#include <locale.h>
#include <sys/sysmacros.h>

namespace vtest {

bool WriteArchive(const QString &path, const QString &format, const QList<ArchiveEntry> &entries, bool encrypt) {
  // The writer needs a UTF-8 character type for non-ASCII names; only this thread switches.
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  locale_t previous = utf8 ? uselocale(utf8) : static_cast<locale_t>(0);
  struct archive *a = archive_write_new();
  bool ok = true;
  if (format == "zip") {
    ok = archive_write_set_format_zip(a) == ARCHIVE_OK && archive_write_set_options(a, "zip:hdrcharset=UTF-8") == ARCHIVE_OK;
    if (encrypt) {
      ok = ok && archive_write_set_options(a, "zip:encryption=zipcrypt") == ARCHIVE_OK &&
           archive_write_set_passphrase(a, "secret") == ARCHIVE_OK;
    }
  } else {
    ok = archive_write_set_format_pax_restricted(a) == ARCHIVE_OK;
    if (format == "tar.gz") ok = ok && archive_write_add_filter_gzip(a) == ARCHIVE_OK;
  }
  ok = ok && archive_write_open_filename(a, QFile::encodeName(path).constData()) == ARCHIVE_OK;
  for (const ArchiveEntry &item : entries) {
    if (!ok) break;
    struct archive_entry *e = archive_entry_new();
    archive_entry_set_pathname_utf8(e, item.path.constData());
    archive_entry_set_perm(e, item.mode);
    archive_entry_set_mtime(e, item.mtime, 0);
    switch (item.kind) {
      case ArchiveEntry::file: archive_entry_set_filetype(e, AE_IFREG); archive_entry_set_size(e, item.data.size()); break;
      case ArchiveEntry::directory: archive_entry_set_filetype(e, AE_IFDIR); break;
      case ArchiveEntry::symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink_utf8(e, item.target.constData());
        break;
      case ArchiveEntry::hardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink_utf8(e, item.target.constData());
        break;
      case ArchiveEntry::fifo: archive_entry_set_filetype(e, AE_IFIFO); break;
      case ArchiveEntry::chardev:
        archive_entry_set_filetype(e, AE_IFCHR);
        archive_entry_set_rdev(e, makedev(1, 3));
        break;
    }
    ok = archive_write_header(a, e) == ARCHIVE_OK;
    if (ok && item.kind == ArchiveEntry::file && !item.data.isEmpty()) {
      ok = archive_write_data(a, item.data.constData(), item.data.size()) == item.data.size();
    }
    archive_entry_free(e);
  }
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  if (utf8) {
    uselocale(previous);
    freelocale(utf8);
  }
  return ok;
}

bool WriteRawTar(const QString &path, const QByteArray &name, qint64 headerSize, const QByteArray &data) {
  QByteArray header(512, '\0');
  std::memcpy(header.data(), name.constData(), std::min<qsizetype>(name.size(), 99));
  std::memcpy(header.data() + 100, "0000644", 8);
  std::memcpy(header.data() + 108, "0000000", 8);
  std::memcpy(header.data() + 116, "0000000", 8);
  std::snprintf(header.data() + 124, 12, "%011llo", static_cast<unsigned long long>(headerSize));
  std::memcpy(header.data() + 136, "14000000000", 12);
  header[156] = '0';
  std::memcpy(header.data() + 257, "ustar", 6);
  std::memcpy(header.data() + 263, "00", 2);
  std::memset(header.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : header) sum += static_cast<unsigned char>(c);
  std::snprintf(header.data() + 148, 8, "%06o", sum);
  header[155] = ' ';
  QByteArray body = data;
  body.append(QByteArray((512 - body.size() % 512) % 512, '\0'));
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(header + body + QByteArray(1024, '\0')) > 0;
}

}  // namespace vtest
