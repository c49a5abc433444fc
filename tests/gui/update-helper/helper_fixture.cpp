// The update helper run as a process.
#include "helper_fixture.h"

#include <QDir>

namespace vtest {

HelperEnv::HelperEnv() : trust_(ConfiguredProductUpdateTrust()) {
  root_ = ProductUpdateCacheRoot(trust_);
  env = QProcessEnvironment::systemEnvironment();
  env.insert("ASAN_OPTIONS", "detect_leaks=0");
  // The recover mode's message waits for the user where a display is reachable.
  env.remove("DISPLAY");
  env.remove("WAYLAND_DISPLAY");
}

void HelperEnv::StoreState(const QByteArray &state) {
  QDir().mkpath(root_);
  WriteFile(root_ + "/catalog-state.json", state);
}

void HelperEnv::StoreCatalog(const QByteArray &envelope) { StoreAcceptedCatalog(root_, envelope); }

void HelperEnv::StoreArtifact(const QJsonObject &artifact, const QByteArray &content) {
  StoreCachedArtifact(root_, artifact, content);
}

HelperResult HelperEnv::Run(const QStringList &args, const QString &program, int timeoutMs) {
  return RunProgram(env, program, args, QString(), timeoutMs);
}

}  // namespace vtest
