// The update helper run as a process under private XDG folders: the cache root filled with a
// signed catalog, its state and artifact files as the client leaves them, and the helper's
// exit code and output.
#pragma once
#include <QJsonArray>
#include <QJsonObject>
#include <QProcessEnvironment>

#include "catalog_signer.h"
#include "productupdatelocations.h"
#include "update_env.h"

namespace vtest {

using HelperResult = ProgramRun;

class HelperEnv {
 public:
  HelperEnv();
  QString root() const { return root_; }
  const TempXdg &xdg() const { return xdg_; }
  ProductUpdateTrust trust() const { return trust_; }

  // Stores envelope as the accepted catalog with its own high water; writes the files.
  void StoreCatalog(const QByteArray &envelope);
  void StoreState(const QByteArray &state);
  void StoreArtifact(const QJsonObject &artifact, const QByteArray &content);
  QJsonObject Artifact(const QString &id, const QString &version, const QByteArray &content) const {
    return ArtifactJson(id, version, content);
  }
  QByteArray Catalog(qint64 sequence, const QJsonArray &artifacts, const QDateTime &now = QDateTime::currentDateTimeUtc()) const {
    return SignedEnvelope(PayloadJson(sequence, artifacts, now));
  }

  HelperResult Run(const QStringList &args, const QString &program = VANTRO_UPDATE_HELPER_TEST, int timeoutMs = 120000);

 private:
  TempXdg xdg_;  // first: the environment below is read after it is set
  ProductUpdateTrust trust_;
  QString root_;

 public:
  QProcessEnvironment env;
};

}  // namespace vtest
