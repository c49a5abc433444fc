// The recovery baseline (a signed copy of the running version's installer with the catalog
// that vouches for it) and the health handshake between a freshly installed client and the
// helper that started it. Results only, nothing shown. Calling thread; no shared state.
#pragma once
#include <QByteArray>
#include <QLockFile>
#include <QString>
#include <QStringList>

#include "productupdatecatalog.h"
#include "productupdatetrust.h"

// The handshake option; the nonce follows it as the next argument.
inline constexpr const char kProductUpdateHealthOption[] = "--vantro-update-health";
// A health file longer than this is not read.
inline constexpr qint64 kProductUpdateHealthMax = 128;

// Keeps installer (which must be artifact) and envelope as the baseline under cacheRoot +
// "/recovery"; the installer is in place before the envelope that names it.
bool RetainProductRecovery(const QString &cacheRoot, const QByteArray &envelope, const ProductUpdateArtifact &artifact,
                           const QString &installerPath);

// Finds the baseline installer of version: the stored envelope verified in recovery mode as
// of its own "issuedAt", then its first "app" of that version, its file verified.
bool LoadProductRecovery(const ProductUpdateTrust &trust, const QString &cacheRoot, const QString &version,
                         ProductUpdateArtifact *artifact, QString *installerPath);

// The client's side: with the option and a valid nonce writes "healthy:" + version + "\n" into
// the install root's health file. True when the option is absent.
bool AcknowledgeProductUpdateHealth(const QStringList &arguments);

// The helper's side: starts program with the option and a fresh nonce (its output to the null
// device), waits for a health file naming version in healthDirectory, then releases
// activationLock and waits for the program to end. False when it ends without acknowledging.
bool RunProductRecoveredApplication(const QString &program, const QString &version, const QString &healthDirectory,
                                    QLockFile *activationLock);
