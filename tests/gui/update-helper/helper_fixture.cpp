// The update helper run as a process.
#include "helper_fixture.h"

#include <QDir>
#include <QJsonDocument>
#include <QProcess>

namespace vtest {

HelperEnv::HelperEnv() : trust_(ConfiguredProductUpdateTrust()) {
  root_ = ProductUpdateCacheRoot(trust_);
  env = QProcessEnvironment::systemEnvironment();
  env.insert("ASAN_OPTIONS", "detect_leaks=0");
}

void HelperEnv::StoreState(const QByteArray &state) {
  QDir().mkpath(root_);
  WriteFile(root_ + "/catalog-state.json", state);
}

void HelperEnv::StoreCatalog(const QByteArray &envelope) {
  const QJsonObject e = QJsonDocument::fromJson(envelope).object();
  const QByteArray payload = QByteArray::fromBase64(e["payload"].toString().toLatin1());
  const qint64 sequence = QJsonDocument::fromJson(payload).object()["sequence"].toInteger();
  StoreState("{\"digest\":\"" + Sha256Hex(payload) + "\",\"sequence\":\"" + QByteArray::number(sequence) + "\"}");
  WriteFile(root_ + "/catalog.json", envelope);
}

void HelperEnv::StoreArtifact(const QJsonObject &artifact, const QByteArray &content) {
  QDir().mkpath(root_);
  WriteFile(root_ + "/" + artifact["sha256"].toString() + "." + artifact["format"].toString(), content);
}

HelperResult HelperEnv::Run(const QStringList &args, const QString &program, int timeoutMs) {
  QProcess p;
  p.setProcessEnvironment(env);
  p.start(program, args);
  HelperResult r;
  if (!p.waitForFinished(timeoutMs)) {
    p.kill();
    p.waitForFinished();
    return r;
  }
  r.out = p.readAllStandardOutput();
  r.err = p.readAllStandardError();
  r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  return r;
}

}  // namespace vtest
