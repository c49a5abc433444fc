// What the update helper's modes share: the exit codes, one run's state, the catalog and
// artifact loading, and the small routines waitForExit and writeAtomic. One thread, no event
// loop: every wait blocks.
#pragma once
#include <QByteArray>
#include <QLockFile>
#include <QString>

#include "productupdatecatalog.h"
#include "productupdatetrust.h"

namespace helper {

enum Exit : int {
  kSucceeded = 0,
  kBadCommandLine = 2,
  kLocked = 3,  // also an unsafe cache root
  kInvalidInput = 4,
  kVerificationFailed = 5,
  kActivationFailed = 6,
  kClientStillRunning = 7,
  kRefused = 8,
  kRolledBack = 12,
};

enum class Mode { install, component, baseline, recover };

struct Run {
  Mode mode = Mode::install;
  ProductUpdateTrust trust;
  QString root;  // the update cache root
  qint64 clientPid = 0;
  bool manual = false;  // "--recover manual": no client to wait for
  QLockFile *lock = nullptr;
  // Filled by loadCatalog:
  QByteArray envelope;
  ProductUpdateCatalog catalog;
  bool verifiedAtIssue = false;  // only as of its "issuedAt" (component mode)
  ProductUpdateArtifact artifact;
  QString artifactFile;
};

// The cached state, catalog and artifact of the install, baseline and component modes;
// 0 or the exit code of the first failure.
int loadCatalog(Run *run);

// True when process pid has ended (within the helper's wait limit).
bool waitForExit(qint64 pid);
bool writeAtomic(const QString &path, const QByteArray &content);

int runBaselineMode(Run *run);
int runComponentMode(Run *run);
int runInstallMode(Run *run);
int runRecoverMode(Run *run);

}  // namespace helper
