// The checks every part of the self-update relies on: version texts and their order, the
// safe-path predicate, the exact-file open and the artifact file check. Free functions, no
// state but one compiled pattern; any thread.
//
// On Linux the open cannot keep other writers out (Windows shares these files "read" only):
// another process of the same user can still write a file while it is open here.
#pragma once
#include <QFile>
#include <QString>

struct ProductUpdateArtifact;

// -2 when either text is not a version; else -1, 0 or 1 as first is older, equal or newer.
int CompareProductVersions(const QString &first, const QString &second);
bool IsProductVersion(const QString &text);

// True when path may be used by the update system: absolute, in cleaned form with "/" only
// (a backslash is refused, though Linux allows it in names), and no step from the path up to
// the root is a symbolic link or a non-directory above the last component. Missing components
// are allowed.
bool ProductUpdatePathIsSafe(const QString &path);

// Opens file (its name already set) on exactly the file named: a safe path, no link followed,
// one hard link, a regular file; QIODevice::NewOnly requires a new file. False leaves the file
// closed.
bool OpenProductUpdateFile(QFile *file, QIODevice::OpenMode mode);

// True when the file at path is artifact byte for byte (size, then SHA-256 over the open file).
bool VerifyProductUpdateFile(const QString &path, const ProductUpdateArtifact &artifact);

// SHA-256 of an open device from its current position to its end; empty on a read failure.
QByteArray ProductUpdateHashDevice(QIODevice *device);
