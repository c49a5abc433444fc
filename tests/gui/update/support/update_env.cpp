// Test helpers of the self-update suites.
#include "update_env.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <cstdlib>

namespace {
// Both programs set these names before any update location is asked for.
const bool kNamesSet = [] {
  // These setters are static and need no application object, so they can run during static
  // initialisation.
  QCoreApplication::setOrganizationName(QStringLiteral("Marlesk Games"));
  QCoreApplication::setApplicationName(QStringLiteral("Vantro"));
  QCoreApplication::setApplicationVersion(QStringLiteral("0.6.17"));
  return true;
}();
}  // namespace

namespace vtest {

// The environment belongs to the whole process, so nested objects must end in reverse order for
// the first values to come back.
TempXdg::TempXdg() {
  const char *names[] = {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "HOME"};
  const char *subs[] = {"/cache", "/data", "/config", "/home"};
  for (int i = 0; i < 4; ++i) {
    // A null value records that the variable was not set. The destructor then removes it instead
    // of leaving it set but empty.
    saved_.append({names[i], qEnvironmentVariableIsSet(names[i]) ? qgetenv(names[i]) : QByteArray()});
    const QString p = dir_.path() + subs[i];
    QDir().mkpath(p);
    qputenv(names[i], QFile::encodeName(p));
  }
}

TempXdg::~TempXdg() {
  for (const auto &[name, value] : saved_) {
    if (value.isNull()) {
      qunsetenv(name.constData());
    } else {
      qputenv(name.constData(), value);
    }
  }
}

// Blocks for up to 5 seconds after each request. The last wait collects a killed process and
// returns at once if it has already ended.
StopOnExit::~StopOnExit() {
  p_.terminate();
  if (!p_.waitForFinished(5000)) p_.kill();
  p_.waitForFinished(5000);
}

PrivateDisplay::PrivateDisplay() : xvfb_(new QProcess) {
  // With sockets X90 and X91 present, this settles on 92 and the name becomes ":92".
  int display = 90;
  while (display < 200 && QFileInfo::exists(QString("/tmp/.X11-unix/X%1").arg(display))) ++display;
  name_ = QString(":%1").arg(display);
  xvfb_->start("Xvfb", {name_, "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
  if (!xvfb_->waitForStarted(10000)) return;
  const QString socket = QString("/tmp/.X11-unix/X%1").arg(display);
  // At most 200 waits of 50 ms, about 10 seconds. waitForFinished() serves as the sleep because it
  // returns early if Xvfb exits and keeps state() current without an event loop.
  for (int i = 0; i < 200 && !QFileInfo::exists(socket) && xvfb_->state() == QProcess::Running; ++i)
    xvfb_->waitForFinished(50);
  ready_ = QFileInfo::exists(socket) && xvfb_->state() == QProcess::Running;
}

// The local object does the stopping as it leaves the body, before xvfb_ is destroyed.
PrivateDisplay::~PrivateDisplay() { StopOnExit stop(*xvfb_); }

bool WriteFile(const QString &path, const QByteArray &bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// A file that cannot be opened gives the same empty result as an empty one.
QByteArray ReadFile(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray Sha256Hex(const QByteArray &bytes) {
  return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

int Run(const QString &program, const QStringList &args, QByteArray *out) {
  QProcess p;
  // The program's error output goes to the test's own, so out receives standard output only.
  p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  p.start(program, args);
  // Also true for a program that could not start. On -1, out is left untouched, and a program
  // still running after 120 seconds is killed when p is destroyed.
  if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit) return -1;
  if (out) *out = p.readAllStandardOutput();
  return p.exitCode();
}

ProgramRun RunProgram(const QProcessEnvironment &env, const QString &program, const QStringList &args,
                      const QString &workingDirectory, int timeoutMs) {
  QProcess p;
  p.setProcessEnvironment(env);
  if (!workingDirectory.isEmpty()) p.setWorkingDirectory(workingDirectory);
  p.start(program, args);
  ProgramRun r;
  if (!p.waitForFinished(timeoutMs)) {
    p.kill();
    p.waitForFinished();
    // A timeout or a failed start returns the defaults: code -1 and no output. A crash, handled
    // below, also gives -1 but keeps what was printed.
    return r;
  }
  r.out = p.readAllStandardOutput();
  r.err = p.readAllStandardError();
  r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  return r;
}

// The digest covers the decoded payload bytes, not the envelope around them. The sequence is
// stored as a JSON string, so 7 becomes "7". No signature is checked, so any envelope can be
// planted.
void StoreAcceptedCatalog(const QString &root, const QByteArray &envelope) {
  const QJsonObject e = QJsonDocument::fromJson(envelope).object();
  const QByteArray payload = QByteArray::fromBase64(e["payload"].toString().toLatin1());
  const qint64 sequence = QJsonDocument::fromJson(payload).object()["sequence"].toInteger();
  QDir().mkpath(root);
  WriteFile(root + "/catalog-state.json",
            "{\"digest\":\"" + Sha256Hex(payload) + "\",\"sequence\":\"" + QByteArray::number(sequence) + "\"}");
  WriteFile(root + "/catalog.json", envelope);
}

// The name comes from the artifact's members, not from content: sha256 "ab12" and format "zip"
// give ab12.zip. Content that does not match its digest can therefore be stored.
void StoreCachedArtifact(const QString &root, const QJsonObject &artifact, const QByteArray &content) {
  QDir().mkpath(root);
  WriteFile(root + "/" + artifact["sha256"].toString() + "." + artifact["format"].toString(), content);
}

}  // namespace vtest

// Allocations that system libraries keep for the process's life (fontconfig under the
// offscreen widgets, D-Bus, xkbcommon) are not ours to free.
extern "C" const char *__lsan_default_suppressions() {
  // LeakSanitizer calls this hook by its exact C name, hence extern "C". Each line is one pattern,
  // matched against the modules and functions in a leak's stack.
  return "leak:libdbus-1.so\nleak:libfontconfig.so\nleak:libxkbcommon.so\n";
}
