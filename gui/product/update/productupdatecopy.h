// The two file helpers of the baseline and the staging: a file's SHA-256 and an atomic copy.
// Shared by those two only. Any thread.
#pragma once
#include <QByteArray>
#include <QString>

// Raw 32-byte SHA-256 of the file's content; empty when the path is unsafe, the exact-file
// open refuses it or a read fails.
QByteArray ProductUpdateFileHash(const QString &path);

// Copies source to target through a save file (no direct-write fallback): target is complete
// or left as it was. The copy gets the source's permission bits before the commit, since a
// new file would otherwise be 0666 less the umask and a copied program could not start.
bool ProductUpdateCopyAtomic(const QString &source, const QString &target);

// Writes bytes to path through a save file without direct-write fallback; path must be safe.
bool ProductUpdateWriteAtomic(const QString &path, const QByteArray &bytes);

// Reads a whole file of at most limit bytes through the exact-file open; false otherwise.
bool ProductUpdateReadSmallFile(const QString &path, qint64 limit, QByteArray *out);
