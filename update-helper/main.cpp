// The update helper's entry: identity, command line, cache root and mode lock, then one mode
// from start to end. Shows nothing and prints nothing (Qt's own messages included); the
// outcome is the exit code. One thread, no event loop.
#include <QCoreApplication>
#include <QStringList>

#include "helper.h"
#include "productupdatefiles.h"
#include "productupdatelocations.h"

namespace {

void silent(QtMsgType, const QMessageLogContext &, const QString &) {}

bool parseMode(const QString &text, helper::Mode *mode) {
  if (text == QLatin1String("--install")) {
    *mode = helper::Mode::install;
  } else if (text == QLatin1String("--component")) {
    *mode = helper::Mode::component;
  } else if (text == QLatin1String("--baseline")) {
    *mode = helper::Mode::baseline;
  } else if (text == QLatin1String("--recover")) {
    *mode = helper::Mode::recover;
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  qInstallMessageHandler(silent);
  QCoreApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("Marlesk Games"));
  QCoreApplication::setApplicationName(QStringLiteral("Vantro"));
  const QStringList args = QCoreApplication::arguments();
  helper::Run run;
  if (args.size() != 4 || !parseMode(args.at(1), &run.mode)) return helper::kBadCommandLine;
  bool numeric = false;
  run.clientPid = args.at(2).toLongLong(&numeric, 10);
  if (!numeric) {
    if (args.at(2) != QLatin1String("manual") || run.mode != helper::Mode::recover) return helper::kBadCommandLine;
    run.manual = true;
  }
  if (args.at(3) != QLatin1String("confirmed")) return helper::kBadCommandLine;

  run.trust = ConfiguredProductUpdateTrust();
  QCoreApplication::setApplicationVersion(run.trust.appVersion);
  run.root = ProductUpdateCacheRoot(run.trust);
  if (!ProductUpdatePathIsSafe(run.root)) return helper::kLocked;
  const bool component = run.mode == helper::Mode::component;
  QLockFile lock(run.root + (component ? QStringLiteral("/component-activation.lock") : QStringLiteral("/activation.lock")));
  lock.setStaleLockTime(0);
  if (!lock.tryLock(0)) return helper::kLocked;
  run.lock = &lock;

  if (run.mode == helper::Mode::recover) return helper::runRecoverMode(&run);
  if (const int rc = helper::loadCatalog(&run)) return rc;
  switch (run.mode) {
    case helper::Mode::baseline: return helper::runBaselineMode(&run);
    case helper::Mode::component: return helper::runComponentMode(&run);
    default: return helper::runInstallMode(&run);
  }
}
