// Helper staging: a complete copy of the installation folder in the update cache, from which
// the update helper can run while the installation is replaced. Blocks its caller; the
// client runs it on a worker thread of the global pool.
#pragma once
#include <QString>

#include "productupdatetrust.h"

// The staged helper program's path, or "" on any failure (no staging folder is then left).
// Only a client running from the per-user installation folder stages. message is never set:
// callers supply their own texts. helperSha256, when given, receives the SHA-256 (lower-case
// hexadecimal) that the staged helper was compared with: the bytes a start of it must find.
QString StageProductUpdateHelper(const ProductUpdateTrust &trust, QString *message, QString *helperSha256 = nullptr);

// The file name of the helper program in an installation.
inline constexpr const char kProductUpdateHelperName[] = "vantro-update-helper.exe";
// The file name of the client program in an installation.
inline constexpr const char kProductUpdateClientName[] = "Vantro.exe";
