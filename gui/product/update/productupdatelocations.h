// Every place the self-update reads or writes, and the name of the install guard. Only
// computes strings: nothing is created, opened or checked on disk. Needs the organisation and
// application names set first (both programs set them at start). Any thread.
#pragma once
#include <QChar>
#include <QString>

#include "productupdatetrust.h"

QString ProductUpdateCacheRoot(const ProductUpdateTrust &trust);
// The folder of the health files.
QString ProductUpdateInstallRoot();
// The per-user installation folder of the setup program.
QString ProductUpdateWindowsInstallRoot();
// Empty unless digest is 64 lower-case hexadecimal digits.
QString ProductUpdateComponentRoot(const ProductUpdateTrust &trust, const QString &digest);
// A fresh ".staging-" sibling of directory; every call gives a new name.
QString ProductUpdateComponentStagingPath(const QString &directory);
QString ProductUpdateInstallMutexName();
// The install-guard name of path written with separator: cleaned, "/" replaced by separator,
// A-Z lowered, SHA-256 of the UTF-16LE units. Windows uses "\"; so do the tests.
QString ProductUpdateInstallGuardName(const QString &path, QChar separator);

// A fresh UUID as 32 lower-case hexadecimal digits.
QString ProductUpdateNonce();
