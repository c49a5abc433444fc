// The start-up steps' driver and its surroundings.
#include "startup_fixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <cstdio>

#include "productupdatecatalog.h"
#include "productupdaterecovery.h"

namespace vtest {
namespace {

// Logs the file it was started from ($0 resolved: a script started from its open file is named
// by its descriptor).
const QByteArray kRecorder =
    "#!/bin/sh\nprintf '%s|%s|%s|%s\\n' \"$PPID\" \"$PWD\" \"$(readlink -f \"$0\")\" \"$*\" >> \"$VANTRO_RECORDER_LOG\"\n";

}  // namespace

StartupEnv::StartupEnv(const QString &driverProgram)
    : trust(ConfiguredProductUpdateTrust()), root(ProductUpdateCacheRoot(trust)),
      install(ProductUpdateWindowsInstallRoot()), work(xdg.path() + "/work"), driver(driverProgram) {
  QDir().mkpath(work);
  env = QProcessEnvironment::systemEnvironment();
  env.insert("ASAN_OPTIONS", "detect_leaks=0");
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("VANTRO_RECORDER_LOG", xdg.path() + "/recorder.log");
}

bool StartupEnv::Install(Helper helper) {
  const QString helperPath = install + "/vantro-update-helper.exe";
  if (!QDir().mkpath(install) || !QFile::copy(driver, install + "/Vantro.exe")) return false;
  switch (helper) {
    case Helper::recorder:
    case Helper::notExecutable:
      return WriteFile(helperPath, kRecorder) &&
             QFile::setPermissions(helperPath, helper == Helper::recorder
                                                   ? QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                   : QFile::ReadOwner | QFile::WriteOwner);
    case Helper::real:
      return QFile::copy(VANTRO_UPDATE_HELPER_TEST, helperPath);
    case Helper::realLogged: {
      const QString real = xdg.path() + "/real-helper";
      return QFile::copy(VANTRO_UPDATE_HELPER_TEST, real) &&
             WriteFile(helperPath, kRecorder + "exec '" + real.toUtf8() + "' \"$@\"\n") &&
             QFile::setPermissions(helperPath, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    case Helper::none:
      return true;
  }
  return false;
}

StepRun StartupEnv::Run(const QString &step, const QStringList &extra) const {
  const ProgramRun run = RunProgram(env, install + "/Vantro.exe", QStringList{step} + extra, work, 180000);
  StepRun r;
  r.code = run.code;
  r.out = run.out;
  r.err = run.err;
  if (qEnvironmentVariableIsSet("VANTRO_STARTUP_SHOW")) std::fprintf(stderr, "%s", r.out.constData());
  for (const QString &line : QString::fromUtf8(r.out).split('\n', Qt::SkipEmptyParts)) {
    const QString word = line.section(' ', 0, 0), rest = line.section(' ', 1);
    if (word == "pid") r.pid = rest.toLongLong();
    if (word == "box") r.boxes << rest;
    if (word == "shown") r.shown << rest;
    if (word == "value") r.values << rest;
    if (word == "probe") r.probe = rest;
    if (word == "result") r.result = rest == "1";
  }
  return r;
}

QStringList StartupEnv::RecorderLog(int count, int ms) const {
  QElapsedTimer t;
  t.start();
  for (;;) {
    const QStringList lines =
        QString::fromUtf8(ReadFile(env.value("VANTRO_RECORDER_LOG"))).split('\n', Qt::SkipEmptyParts);
    if (lines.size() >= count || t.elapsed() >= ms) return lines;
    QThread::msleep(20);
  }
}

QByteArray StartupEnv::Catalog(qint64 sequence, const QJsonArray &artifacts) const {
  return SignedEnvelope(PayloadJson(sequence, artifacts, QDateTime::currentDateTimeUtc()));
}

void StartupEnv::StoreCatalog(const QByteArray &envelope) { StoreAcceptedCatalog(root, envelope); }

void StartupEnv::StoreArtifact(const QJsonObject &artifact, const QByteArray &content) {
  StoreCachedArtifact(root, artifact, content);
}

bool StartupEnv::Retain(const QString &version) {
  const QByteArray content = "installer " + version.toUtf8();
  const QByteArray envelope = Catalog(1, {ArtifactJson("app", version, content)});
  ProductUpdateTrust recovery = trust;
  recovery.recoveryMode = true;
  ProductUpdateCatalog c;
  const QString installer = xdg.path() + "/baseline-installer";
  return VerifyProductUpdateCatalog(envelope, recovery, 0, {}, QDateTime::currentDateTimeUtc(), &c) &&
         WriteFile(installer, content) && RetainProductRecovery(root, envelope, c.artifacts.value(0), installer);
}

}  // namespace vtest
