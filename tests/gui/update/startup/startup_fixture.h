// The start-up steps run by the driver program from the per-user installation folder under
// private XDG folders: the cache filled as the client and the helper leave it, the installed
// helper a recorder of its arguments or the test build's real helper, and the driver's report.
#pragma once
#include <QJsonArray>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QStringList>

#include "catalog_signer.h"
#include "productupdatelocations.h"
#include "update_env.h"

namespace vtest {

struct StepRun {
  int code = -1;  // the driver's exit code (-1: it did not end normally)
  bool result = false;
  qint64 pid = 0;
  QStringList boxes, shown, values;  // the report's lines without their first word
  QString probe;
  QByteArray out, err;
};

class StartupEnv {
 public:
  // realLogged: the real helper behind a recorder that logs and then runs it.
  enum class Helper { recorder, notExecutable, real, realLogged, none };

  explicit StartupEnv(const QString &driver);
  // The driver as the client program, and the helper beside it.
  bool Install(Helper helper);
  StepRun Run(const QString &step, const QStringList &extra = {}) const;
  // The recorder's lines "ppid|working directory|program|arguments", once count are there or
  // ms have passed.
  QStringList RecorderLog(int count = 1, int ms = 5000) const;

  QByteArray Catalog(qint64 sequence, const QJsonArray &artifacts) const;
  // The accepted catalog with its high water, as the updater stores it.
  void StoreCatalog(const QByteArray &envelope);
  void StoreArtifact(const QJsonObject &artifact, const QByteArray &content);
  // A recovery baseline of version (its installer's bytes "installer <version>").
  bool Retain(const QString &version);

  TempXdg xdg;  // first: everything below is computed under it
  ProductUpdateTrust trust;
  QString root, install, work, driver;
  QProcessEnvironment env;
};

}  // namespace vtest
