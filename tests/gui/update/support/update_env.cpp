// Test helpers of the self-update suites.
#include "update_env.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QProcess>
#include <cstdlib>

namespace {
// Both programs set these names before any update location is asked for.
const bool kNamesSet = [] {
  QCoreApplication::setOrganizationName(QStringLiteral("Marlesk Games"));
  QCoreApplication::setApplicationName(QStringLiteral("Vantro"));
  QCoreApplication::setApplicationVersion(QStringLiteral("0.6.17"));
  return true;
}();
}  // namespace

namespace vtest {

TempXdg::TempXdg() {
  const char *names[] = {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "HOME"};
  const char *subs[] = {"/cache", "/data", "/config", "/home"};
  for (int i = 0; i < 4; ++i) {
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

StopOnExit::~StopOnExit() {
  p_.terminate();
  if (!p_.waitForFinished(5000)) p_.kill();
  p_.waitForFinished(5000);
}

bool WriteFile(const QString &path, const QByteArray &bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

QByteArray ReadFile(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray Sha256Hex(const QByteArray &bytes) {
  return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

int Run(const QString &program, const QStringList &args, QByteArray *out) {
  QProcess p;
  p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  p.start(program, args);
  if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit) return -1;
  if (out) *out = p.readAllStandardOutput();
  return p.exitCode();
}

}  // namespace vtest

// Allocations that system libraries keep for the process's life (fontconfig under the
// offscreen widgets, D-Bus, xkbcommon) are not ours to free.
extern "C" const char *__lsan_default_suppressions() {
  return "leak:libdbus-1.so\nleak:libfontconfig.so\nleak:libxkbcommon.so\n";
}
