// The real-engine portal tests' certificate trust.
#include "portal_engine_fixture.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

#include <cstdlib>

namespace product_test {
namespace {

bool run(const QString &program, const QStringList &args) {
  QProcess p;
  p.start(program, args);
  return p.waitForFinished(20000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

}  // namespace

// Trusts a certificate for the web engine of this process (its NSS database under HOME).
bool trustCertificate(const std::string &pem) {
  const QString db = QDir::homePath() + "/.pki/nssdb";
  if (!QFileInfo::exists(db + "/cert9.db")) {
    QDir().mkpath(db);
    if (!run("certutil", {"-d", "sql:" + db, "-N", "--empty-password"})) return false;
  }
  return run("certutil", {"-d", "sql:" + db, "-A", "-n", "vantro-test-" + QString::number(rand()), "-t", "C,,", "-i",
                          QString::fromStdString(pem)});
}

}  // namespace product_test
