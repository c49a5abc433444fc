// The helper's catalog and artifact loading, its process wait and its atomic writes.
#include <QJsonDocument>
#include <QJsonObject>

#include "helper.h"
#include "platform/processwait.h"
#include "productupdatecopy.h"
#include "productupdatefiles.h"

#ifndef VANTRO_HELPER_CLIENT_WAIT_MS
#define VANTRO_HELPER_CLIENT_WAIT_MS 300000
#endif

namespace helper {
namespace {
constexpr qint64 kStateMax = 1024;
}

bool waitForExit(qint64 pid) { return platform::wait_for_process_exit(pid, VANTRO_HELPER_CLIENT_WAIT_MS); }

bool writeAtomic(const QString &path, const QByteArray &content) { return ProductUpdateWriteAtomic(path, content); }

int loadCatalog(Run *run) {
  QByteArray state;
  if (!ProductUpdateReadSmallFile(run->root + QStringLiteral("/catalog-state.json"), kStateMax, &state) ||
      !ProductUpdateReadSmallFile(run->root + QStringLiteral("/catalog.json"), kProductUpdateEnvelopeMax,
                                  &run->envelope)) {
    return kInvalidInput;
  }
  const QJsonObject object = QJsonDocument::fromJson(state).object();
  bool ok = false;
  const qint64 sequence = object.value(QStringLiteral("sequence")).toString().toLongLong(&ok, 10);
  const QByteArray digest = object.value(QStringLiteral("digest")).toString().toLatin1();
  if (!ok || sequence < 1 || digest.size() != 64) return kInvalidInput;
  if (!VerifyProductUpdateCatalog(run->envelope, run->trust, sequence, digest, QDateTime::currentDateTimeUtc(),
                                  &run->catalog)) {
    if (run->mode != Mode::component ||
        !VerifyProductUpdateCatalog(run->envelope, run->trust, sequence, digest,
                                    ProductUpdateEnvelopeIssuedAt(run->envelope), &run->catalog)) {
      return kInvalidInput;
    }
    run->verifiedAtIssue = true;
  }
  const QString id = run->mode == Mode::component ? QStringLiteral("lavapipe") : QStringLiteral("app");
  for (const ProductUpdateArtifact &a : run->catalog.artifacts) {
    if (a.id == id) {
      run->artifact = a;
      break;
    }
  }
  if (run->artifact.id.isEmpty()) return kInvalidInput;
  run->artifactFile = run->root + u'/' + run->artifact.sha256 + u'.' + run->artifact.format;
  return VerifyProductUpdateFile(run->artifactFile, run->artifact) ? kSucceeded : kVerificationFailed;
}

}  // namespace helper
