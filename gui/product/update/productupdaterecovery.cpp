// Recovery baseline and health handshake; calling thread.
#include "productupdaterecovery.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include "productupdatecopy.h"
#include "productupdatefiles.h"
#include "productupdatelocations.h"

namespace {

// Keeps an installer to fall back on and proves that a started client really works.
// RetainProductRecovery() stores the installer and its signed catalog under the cache root, and
// LoadProductRecovery() gives the installer back only after checking both again. For the
// handshake, RunProductRecoveredApplication() starts the client with a nonce and polls for a file
// bearing that nonce, which AcknowledgeProductUpdateHealth() writes inside the client. The two
// sides meet only if the polled directory is the client's install root.
constexpr int kStartTimeoutMs = 10000;
constexpr int kPollMs = 25;

QString recoveryDir(const QString &cacheRoot) { return cacheRoot + QStringLiteral("/recovery"); }

QString artifactFileName(const ProductUpdateArtifact &a) { return a.sha256 + u'.' + a.format; }

// The nonce becomes part of a file name, so the whole text must be exactly 32 lower-case
// hexadecimal digits; separators and dots cannot get in.
bool isNonce(const QString &text) {
  static const QRegularExpression pattern(QRegularExpression::anchoredPattern(u"[0-9a-f]{32}"));
  return pattern.match(text).hasMatch();
}

// Writer and reader both build the line here, since it is compared byte for byte. The closing
// newline keeps "healthy:0.6.1" from matching as the beginning of "healthy:0.6.17".
QByteArray healthLine(const QString &version) { return "healthy:" + version.toUtf8() + '\n'; }

// True when the health file holds exactly the line for version.
bool healthAcknowledged(const QString &path, const QString &version) {
  QByteArray content;
  return ProductUpdateReadSmallFile(path, kProductUpdateHealthMax, &content) && content == healthLine(version);
}

void removeIfSafe(const QString &path) {
  if (ProductUpdatePathIsSafe(path)) QFile::remove(path);
}

}  // namespace

bool RetainProductRecovery(const QString &cacheRoot, const QByteArray &envelope, const ProductUpdateArtifact &artifact,
                           const QString &installerPath) {
  const QString dir = recoveryDir(cacheRoot);
  if (!ProductUpdatePathIsSafe(dir)) return false;
  if (!VerifyProductUpdateFile(installerPath, artifact)) return false;
  if (!QDir().mkpath(dir)) return false;
  const QString copy = dir + u'/' + artifactFileName(artifact);
  // The copy is checked too, not just its source. Its name contains the digest, so an installer
  // with another digest stays untouched, and if a step fails here the previous envelope still
  // names its own file.
  if (!ProductUpdateCopyAtomic(installerPath, copy) || !VerifyProductUpdateFile(copy, artifact)) return false;
  return ProductUpdateWriteAtomic(dir + QStringLiteral("/catalog.json"), envelope);
}

bool LoadProductRecovery(const ProductUpdateTrust &trust, const QString &cacheRoot, const QString &version,
                         ProductUpdateArtifact *artifact, QString *installerPath) {
  if (!artifact || !installerPath) return false;
  QByteArray envelope;
  if (!ProductUpdateReadSmallFile(recoveryDir(cacheRoot) + QStringLiteral("/catalog.json"), kProductUpdateEnvelopeMax,
                                  &envelope)) {
    return false;
  }
  // The envelope's own issue time serves as the clock below, so a baseline still loads after its
  // catalog has expired.
  const QDateTime issuedAt = ProductUpdateEnvelopeIssuedAt(envelope);
  ProductUpdateTrust recovery = trust;
  recovery.recoveryMode = true;
  ProductUpdateCatalog catalog;
  if (!VerifyProductUpdateCatalog(envelope, recovery, 0, {}, issuedAt, &catalog)) return false;
  for (const ProductUpdateArtifact &a : catalog.artifacts) {
    if (a.id != QLatin1String("app") || a.version != version) continue;
    const QString path = recoveryDir(cacheRoot) + u'/' + artifactFileName(a);
    // The first match decides: if its file fails the check, later entries are not tried. The
    // output parameters are written only on success.
    if (!VerifyProductUpdateFile(path, a)) return false;
    *artifact = a;
    *installerPath = path;
    return true;
  }
  return false;
}

bool AcknowledgeProductUpdateHealth(const QStringList &arguments) {
  const qsizetype at = arguments.indexOf(QLatin1String(kProductUpdateHealthOption));
  if (at < 0) return true;
  if (at + 1 >= arguments.size() || !isNonce(arguments.at(at + 1))) return false;
  const QString root = ProductUpdateInstallRoot();
  if (!ProductUpdatePathIsSafe(root) || !QDir().mkpath(root)) return false;
  const QString path = root + QStringLiteral("/health-") + arguments.at(at + 1);
  // The application version must be set before this call and equal the one the helper expects, or
  // the helper does not accept the line.
  return ProductUpdateWriteAtomic(path, healthLine(QCoreApplication::applicationVersion()));
}

bool RunProductRecoveredApplication(const QString &program, const QString &version, const QString &healthDirectory,
                                    QLockFile *activationLock) {
  if (!ProductUpdatePathIsSafe(program) || !ProductUpdatePathIsSafe(healthDirectory) ||
      !QDir().mkpath(healthDirectory)) {
    return false;
  }
  // A fresh nonce for each run means a health file left by an earlier one cannot be taken for this
  // client's answer.
  const QString nonce = ProductUpdateNonce();
  const QString health = healthDirectory + QStringLiteral("/health-") + nonce;
  QProcess client;
  // Not detached, as the client must stay our child; its output goes nowhere so that nothing
  // it writes piles up in this process while we wait for it.
  client.setStandardInputFile(QProcess::nullDevice());
  client.setStandardOutputFile(QProcess::nullDevice());
  client.setStandardErrorFile(QProcess::nullDevice());
  client.start(program, {QString::fromLatin1(kProductUpdateHealthOption), nonce});
  if (!client.waitForStarted(kStartTimeoutMs)) return false;
  for (;;) {
    // Looked at before the process state, so a client that acknowledged and ended within one 25 ms
    // wait still counts as healthy. There is no deadline: the loop goes on while the client runs.
    if (healthAcknowledged(health, version)) {
      removeIfSafe(health);
      // Released before the long wait, or the lock would be held for as long as the client is
      // open. On failure it stays locked for the caller.
      if (activationLock) activationLock->unlock();
      // Destroying a QProcess kills its running child, so returning earlier would end the client.
      client.waitForFinished(-1);
      return true;
    }
    if (client.state() == QProcess::NotRunning) {
      removeIfSafe(health);
      return false;
    }
    client.waitForFinished(kPollMs);
  }
}
