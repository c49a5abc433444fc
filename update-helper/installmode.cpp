// The helper's install mode (setup of a newer version, health check of the new client,
// retention or rollback) and recover mode (reinstalling the baseline after an interrupted
// installation). Children run not detached with their output on the null device, so nothing
// they write piles up here while the helper waits for them.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <cstdio>

#include "helper.h"
#include "platform/messagebox.h"
#include "platform/updatefiles.h"
#include "productupdatecopy.h"
#include "productupdatefiles.h"
#include "productupdatelaunch.h"
#include "productupdatelocations.h"
#include "productupdaterecovery.h"
#include "productupdatestaging.h"

namespace helper {
namespace {

constexpr int kStartTimeoutMs = 10000;
constexpr int kHealthPollMs = 100;
constexpr qint64 kRecordMax = 4096;

QString recordPath(const Run &run) { return run.root + QStringLiteral("/pending-windows-update.json"); }
QString rejectedPath(const Run &run) { return run.root + QStringLiteral("/pending-windows-update.rejected.json"); }
QString installedClient() { return ProductUpdateWindowsInstallRoot() + u'/' + QLatin1String(kProductUpdateClientName); }

void quiet(QProcess *p) {
  p->setStandardInputFile(QProcess::nullDevice());
  p->setStandardOutputFile(QProcess::nullDevice());
  p->setStandardErrorFile(QProcess::nullDevice());
}

void removeIfSafe(const QString &path) {
  if (ProductUpdatePathIsSafe(path)) QFile::remove(path);
}

// The setup program with its three arguments, started from the file it was checked as (the
// artifact's bytes run, or nothing does); true only for a normal exit with 0.
bool runInstaller(const QString &installer, const ProductUpdateArtifact &artifact) {
  return RunVerifiedProductUpdateFile(installer, artifact,
                                      {QStringLiteral("/CURRENTUSER"), QStringLiteral("/NORESTART"),
                                       QStringLiteral("/SILENT")});
}

struct Baseline {
  ProductUpdateArtifact artifact;
  QString installer;
};

// Reinstalls the baseline; on success the record goes and the reinstalled client gets its own
// health check (its result does not change the outcome).
void reinstallBaseline(Run *run, const Baseline &baseline) {
  if (!VerifyProductUpdateFile(baseline.installer, baseline.artifact) ||
      !runInstaller(baseline.installer, baseline.artifact)) {
    return;
  }
  removeIfSafe(recordPath(*run));
  RunProductRecoveredApplication(installedClient(), baseline.artifact.version, ProductUpdateInstallRoot(), run->lock);
}

bool healthAcknowledged(const QString &path, const QString &version) {
  QByteArray content;
  return ProductUpdateReadSmallFile(path, kProductUpdateHealthMax, &content) &&
         content == "healthy:" + version.toUtf8() + '\n';
}

int rollBack(Run *run, const Baseline &baseline, const QString &health) {
  removeIfSafe(health);
  reinstallBaseline(run, baseline);
  return kRolledBack;
}

// The one message of the helper: the baseline's own setup failed to reinstall it.
void showRecoverFailure() {
  platform::show_error_message(
      "Recuperacao Vantro",
      "Nao foi possivel recuperar o Vantro. A base assinada foi preservada para uma nova tentativa manual.");
}

// An installation that stopped after its last real step: the candidate runs and is itself the
// retained baseline, so only the record's removal was missing.
bool installationFinished(const Run &run, const QString &candidate) {
  Baseline retained;
  return run.trust.appVersion == candidate &&
         LoadProductRecovery(run.trust, run.root, candidate, &retained.artifact, &retained.installer);
}

// Sets the record of a finished installation aside (renamed, content unchanged), so the next
// client start runs normally. When the rename fails the record stays and the next start
// comes to the same decision.
void setAside(Run *run) {
  const QString from = recordPath(*run), to = rejectedPath(*run);
  if (!ProductUpdatePathIsSafe(from) || !ProductUpdatePathIsSafe(to)) return;
  std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData());
}

}  // namespace

int runInstallMode(Run *run) {
  const ProductUpdateArtifact &app = run->artifact;
  if (CompareProductVersions(app.version, run->trust.appVersion) != 1) return kRefused;
  Baseline baseline;
  if (!LoadProductRecovery(run->trust, run->root, run->trust.appVersion, &baseline.artifact, &baseline.installer)) {
    return kRefused;
  }
  if (!waitForExit(run->clientPid)) return kClientStillRunning;
  if (!VerifyProductUpdateFile(run->artifactFile, app)) return kVerificationFailed;
  if (app.format != QLatin1String("exe")) return kRefused;
  if (QDir::cleanPath(QCoreApplication::applicationDirPath()) == QDir::cleanPath(ProductUpdateWindowsInstallRoot())) {
    return kRefused;
  }
  if (!LoadProductRecovery(run->trust, run->root, run->trust.appVersion, &baseline.artifact, &baseline.installer)) {
    return kRefused;
  }
  const QString nonce = ProductUpdateNonce();
  const QString health = ProductUpdateInstallRoot() + QStringLiteral("/health-") + nonce;
  const QString record = recordPath(*run);
  if (platform::update_entry(QFile::encodeName(record).toStdString()).kind != platform::UpdateEntryKind::missing) {
    return kRefused;
  }
  QJsonObject pending;
  pending[QStringLiteral("candidate")] = app.version;
  pending[QStringLiteral("health")] = nonce;
  pending[QStringLiteral("previous")] = run->trust.appVersion;
  if (!writeAtomic(record, QJsonDocument(pending).toJson(QJsonDocument::Compact))) return kRefused;

  if (!runInstaller(run->artifactFile, app)) {
    reinstallBaseline(run, baseline);
    return kRefused;
  }
  QProcess client;
  quiet(&client);
  client.start(installedClient(), {QString::fromLatin1(kProductUpdateHealthOption), nonce});
  if (!client.waitForStarted(kStartTimeoutMs)) return rollBack(run, baseline, health);
  for (;;) {
    if (ProductUpdatePathIsSafe(health) && healthAcknowledged(health, app.version)) {
      removeIfSafe(health);
      if (RetainProductRecovery(run->root, run->envelope, app, run->artifactFile)) removeIfSafe(record);
      run->lock->unlock();
      client.waitForFinished(-1);
      return kSucceeded;
    }
    if (client.state() == QProcess::NotRunning) return rollBack(run, baseline, health);
    client.waitForFinished(kHealthPollMs);
  }
}

int runRecoverMode(Run *run) {
  const QString record = recordPath(*run);
  if (!ProductUpdatePathIsSafe(record)) return kInvalidInput;
  if (platform::update_entry(QFile::encodeName(record).toStdString()).kind == platform::UpdateEntryKind::missing) {
    return kInvalidInput;
  }
  // Every refusal keeps the record: no session may open on an installation that never
  // finished, so the next client start comes back here.
  QByteArray bytes;
  if (!ProductUpdateReadSmallFile(record, kRecordMax, &bytes)) return kInvalidInput;
  const QJsonObject pending = QJsonDocument::fromJson(bytes).object();
  const QString previous = pending.value(QStringLiteral("previous")).toString();
  const QString candidate = pending.value(QStringLiteral("candidate")).toString();
  if (CompareProductVersions(candidate, previous) != 1) return kInvalidInput;
  if (run->trust.appVersion != previous && run->trust.appVersion != candidate) return kInvalidInput;
  Baseline baseline;
  if (!LoadProductRecovery(run->trust, run->root, previous, &baseline.artifact, &baseline.installer)) {
    if (installationFinished(*run, candidate)) setAside(run);
    return kVerificationFailed;
  }
  if (!run->manual && !waitForExit(run->clientPid)) return kVerificationFailed;
  if (!VerifyProductUpdateFile(baseline.installer, baseline.artifact)) return kVerificationFailed;
  if (!runInstaller(baseline.installer, baseline.artifact)) {
    showRecoverFailure();
    return kRefused;
  }
  removeIfSafe(record);
  return RunProductRecoveredApplication(installedClient(), baseline.artifact.version, ProductUpdateInstallRoot(),
                                        run->lock)
             ? kSucceeded
             : kRefused;
}

}  // namespace helper
