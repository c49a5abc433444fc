// File hashing, atomic copies and small atomic writes of the update system; any thread.
#include "productupdatecopy.h"

#include <QFile>
#include <QSaveFile>

#include "platform/updatefiles.h"
#include "productupdatefiles.h"

namespace {
// Hashes, copies, writes and reads whole files, refusing an unsafe path before anything is opened.
// Reads go through OpenProductUpdateFile, and writes go to a QSaveFile whose commit() puts the new
// content in place in one step. Until that commit the target keeps its old content, so an early
// return needs no repair. The functions share no state beyond this block size, which bounds the
// memory a copy uses.
constexpr qint64 kCopyBlock = 131072;
}

// An empty file still hashes to 32 bytes, so an empty result can only mean failure and callers can
// test isEmpty().
QByteArray ProductUpdateFileHash(const QString &path) {
  if (!ProductUpdatePathIsSafe(path)) return {};
  QFile file(path);
  if (!OpenProductUpdateFile(&file, QIODevice::ReadOnly)) return {};
  return ProductUpdateHashDevice(&file);
}

bool ProductUpdateCopyAtomic(const QString &source, const QString &target) {
  if (!ProductUpdatePathIsSafe(source) || !ProductUpdatePathIsSafe(target)) return false;
  QFile in(source);
  if (!OpenProductUpdateFile(&in, QIODevice::ReadOnly)) return false;
  QSaveFile out(target);
  // Without this, QSaveFile could write straight over the target when it cannot create its
  // temporary file; now open() fails instead.
  out.setDirectWriteFallback(false);
  if (!out.open(QIODevice::WriteOnly)) return false;
  QByteArray block(kCopyBlock, Qt::Uninitialized);
  while (!in.atEnd()) {
    const qint64 n = in.read(block.data(), block.size());
    if (n < 0 || (n == 0 && in.error() != QFileDevice::NoError)) {
      out.cancelWriting();
      return false;
    }
    // Zero bytes without an error is the end of the data; leaving here keeps the loop from
    // spinning should atEnd() still be false.
    if (n == 0) break;
    if (out.write(block.constData(), n) != n) {
      out.cancelWriting();
      return false;
    }
  }
  // Works on the two open descriptors, so neither name is resolved again and in must still be open
  // here.
  if (platform::copy_mode_bits(in.handle(), out.handle()) != 0) {
    out.cancelWriting();
    return false;
  }
  return out.commit();
}

// QSaveFile creates no folders, so the parent of path must already exist.
bool ProductUpdateWriteAtomic(const QString &path, const QByteArray &bytes) {
  if (!ProductUpdatePathIsSafe(path)) return false;
  QSaveFile out(path);
  out.setDirectWriteFallback(false);
  if (!out.open(QIODevice::WriteOnly)) return false;
  if (out.write(bytes) != bytes.size()) {
    out.cancelWriting();
    return false;
  }
  return out.commit();
}

bool ProductUpdateReadSmallFile(const QString &path, qint64 limit, QByteArray *out) {
  if (!ProductUpdatePathIsSafe(path)) return false;
  const platform::UpdateEntry entry = platform::update_entry(QFile::encodeName(path).toStdString());
  if (entry.kind != platform::UpdateEntryKind::regular || entry.size > limit) return false;
  QFile file(path);
  if (!OpenProductUpdateFile(&file, QIODevice::ReadOnly)) return false;
  // Asks for one byte more than allowed, to notice a file that grew after the size check: with
  // limit 1024, a result of 1025 bytes is refused. *out is assigned only after this test, so a
  // failure leaves it alone.
  const QByteArray bytes = file.read(limit + 1);
  if (bytes.size() > limit || file.error() != QFileDevice::NoError) return false;
  *out = bytes;
  return true;
}
