// Test archives written with libarchive's writer (zip, tar, tar.gz), and a hand-built ustar
// file whose data length disagrees with its header.
#pragma once
#include <QByteArray>
#include <QList>
#include <QString>
#include <ctime>

namespace vtest {

struct ArchiveEntry {
  QByteArray path;  // UTF-8
  enum Kind { file, directory, symlink, hardlink, fifo, chardev } kind = file;
  QByteArray data;
  QByteArray target;  // link target
  int mode = 0644;
  time_t mtime = 0;
};

// format: "zip", "tar" or "tar.gz"; encrypt applies zipcrypt to zip entries.
bool WriteArchive(const QString &path, const QString &format, const QList<ArchiveEntry> &entries, bool encrypt = false);
// A ustar archive of one file whose header says headerSize but carries data.
bool WriteRawTar(const QString &path, const QByteArray &name, qint64 headerSize, const QByteArray &data);

}  // namespace vtest
