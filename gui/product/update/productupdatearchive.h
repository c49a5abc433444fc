// Safe archive extraction: unpacks a verified update archive (zip, tar or gzip-compressed tar)
// into a new folder with libarchive's reader and our own writes, refusing anything that could
// leave that folder, link, overwrite, fill the disk or rely on Windows name quirks. Blocks its
// caller; the compiled reserved-name pattern is the only shared state.
#pragma once
#include <QString>

// The byte budget over all regular files: min(max(20 x declared, 64 MiB), 8 GiB).
qint64 ProductUpdateArchiveBudget(qint64 declaredSize);

// Extracts archive into destination (which must not exist yet). On failure the destination is
// gone and *message (when given) holds the one failure text.
bool ExtractProductUpdateArchive(const QString &archive, const QString &destination, qint64 declaredSize,
                                 QString *message = nullptr);
