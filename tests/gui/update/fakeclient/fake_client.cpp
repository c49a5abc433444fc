// A stand-in for the client in update tests: it answers the health handshake through the real
// AcknowledgeProductUpdateHealth with a chosen version, then behaves as scripted. Settings come
// from the environment (VANTRO_FAKE_CLIENT_<KEY>) and, overriding them, from KEY=VALUE lines
// in the file beside the program named after it plus ".script" (so an installed copy carries
// its own script):
//   VERSION     the version it reports (default 0.6.17)
//   MODE        ack (default) | early-exit | line (writes HEALTH_LINE itself) | flood (200 MB
//               to standard error, then ack) | stage (stages the helper, prints the result)
//   HEALTH_LINE percent-encoded bytes written as the health file in the line mode
//   STAY_MS     how long it stays after answering (default 0)
//   MARKER      a file that receives "<version> <pid>\n" at start (appended)
//   PROBE_LOCK  after answering, tries this lock file for up to 5 s and writes "free" or "held"
//               to PROBE_OUT
//   EXIT_STAMP  a file that receives the monotonic clock in nanoseconds just before it exits
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLockFile>
#include <chrono>
#include <QFile>
#include <QMap>
#include <QProcessEnvironment>
#include <QThread>
#include <cstdio>
#include <unistd.h>

#include "productupdatelocations.h"
#include "productupdaterecovery.h"
#include "productupdatestaging.h"

namespace {

QMap<QString, QString> settings() {
  QMap<QString, QString> s;
  const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const QString &key : env.keys()) {
    if (key.startsWith("VANTRO_FAKE_CLIENT_")) s[key.mid(19)] = env.value(key);
  }
  QFile script(QCoreApplication::applicationFilePath() + ".script");
  if (script.open(QIODevice::ReadOnly)) {
    for (const QByteArray &line : script.readAll().split('\n')) {
      const int eq = line.indexOf('=');
      if (eq > 0) s[QString::fromUtf8(line.left(eq))] = QString::fromUtf8(line.mid(eq + 1));
    }
  }
  return s;
}

QString nonceOf(const QStringList &args) {
  const qsizetype at = args.indexOf(QLatin1String(kProductUpdateHealthOption));
  return at >= 0 && at + 1 < args.size() ? args.at(at + 1) : QString();
}

}  // namespace

int main(int argc, char **argv) {
  QCoreApplication::setOrganizationName("Marlesk Games");
  QCoreApplication::setApplicationName("Vantro");
  QCoreApplication app(argc, argv);
  const QMap<QString, QString> s = settings();
  QCoreApplication::setApplicationVersion(s.value("VERSION", "0.6.17"));
  const QString mode = s.value("MODE", "ack");
  if (!s.value("MARKER").isEmpty()) {
    QFile marker(s.value("MARKER"));
    if (marker.open(QIODevice::Append)) {
      marker.write(QCoreApplication::applicationVersion().toUtf8() + ' ' + QByteArray::number(getpid()) + '\n');
    }
  }
  if (mode == "stage") {
    QString message = "untouched";
    const QString staged = StageProductUpdateHelper(ConfiguredProductUpdateTrust(), &message);
    std::printf("%s\n%s\n", qPrintable(staged), qPrintable(message));
    return staged.isEmpty() ? 1 : 0;
  }
  auto finish = [&](int code) {
    if (!s.value("EXIT_STAMP").isEmpty()) {
      QFile stamp(s.value("EXIT_STAMP"));
      const auto ns = std::chrono::steady_clock::now().time_since_epoch().count();
      if (stamp.open(QIODevice::WriteOnly)) stamp.write(QByteArray::number(static_cast<qlonglong>(ns)));
    }
    return code;
  };
  if (mode == "early-exit") return finish(0);
  int rc = 0;
  if (mode == "line") {
    QFile health(ProductUpdateInstallRoot() + "/health-" + nonceOf(app.arguments()));
    if (!health.open(QIODevice::WriteOnly) || health.write(QByteArray::fromPercentEncoding(s.value("HEALTH_LINE").toUtf8())) < 0) rc = 3;
  } else {
    if (mode == "flood") {
      const QByteArray block(1 << 20, 'e');
      for (int i = 0; i < 200; ++i) {
        if (::write(2, block.constData(), block.size()) < 0) break;
      }
    }
    rc = AcknowledgeProductUpdateHealth(app.arguments()) ? 0 : 2;
  }
  if (!s.value("PROBE_LOCK").isEmpty()) {
    QLockFile lock(s.value("PROBE_LOCK"));
    QElapsedTimer t;
    t.start();
    bool free = false;
    while (!(free = lock.tryLock(0)) && t.elapsed() < 5000) QThread::msleep(10);
    QFile out(s.value("PROBE_OUT"));
    if (out.open(QIODevice::WriteOnly)) out.write(free ? "free" : "held");
  }
  QThread::msleep(s.value("STAY_MS", "0").toULong());
  return finish(rc);
}
