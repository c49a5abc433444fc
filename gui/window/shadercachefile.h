// The renderer's shader cache on disk. libplacebo reads its own cache bytes without a length and
// treats crafted bytes as undefined behaviour, while the file is the user's to write; so the bytes
// are kept in an envelope of ours that only this user's client can make: magic and format
// version, then libplacebo's API version, the GPU identity, the length and the cache sealed
// together with platform::protect (the per-user key; a digest anybody could recompute would let
// rewrapped bytes in). Only a file whose envelope opens and whose inner length matches what it
// holds is handed back; anything else reads as no cache. Any thread; no state.
#pragma once

#include <QByteArray>
#include <QString>

namespace ShaderCacheFile {

// The most cache bytes kept (10 MiB); a larger cache is not written.
inline constexpr qint64 kMaxCacheBytes = 10485760;

// The cache bytes of path when its envelope is intact and was written for gpuIdentity and this
// libplacebo; empty otherwise (missing, unreadable, truncated, oversized, foreign or altered).
QByteArray read(const QString &path, const QString &gpuIdentity);

// Writes cache in its envelope through a QSaveFile (all or nothing); false when cache is empty or
// larger than kMaxCacheBytes, or when the file cannot be written. The folder is not created.
bool write(const QString &path, const QString &gpuIdentity, const QByteArray &cache);

// The envelope alone, for write and for tests.
QByteArray wrap(const QString &gpuIdentity, const QByteArray &cache);
QByteArray unwrap(const QByteArray &file, const QString &gpuIdentity);

}  // namespace ShaderCacheFile
