// Shows the update interface's dialog mid-download on the display it is given, for the
// screenshot test: the real InstallProductUpdateUi against the fake service, whose artifact
// answer is held back. Prints the dialog's screen geometry and writes the dialog's own
// rendering to the file named by its argument, then stays until its standard input closes.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProgressDialog>
#include <QSocketNotifier>
#include <cstdio>
#include <unistd.h>

#include "productupdatelocations.h"
#include "productupdaterecovery.h"
#include "productupdateui.h"
#include "updater_fixture.h"

namespace {
void spin(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}
}  // namespace

int main(int argc, char **argv) {
  QApplication app(argc, argv);
  if (argc < 2) return 2;
  vtest::TempXdg xdg;
  vtest::UpdateService service;
  if (!service.started()) return 3;
  const ProductUpdateTrust trust = service.trust();
  const QString root = ProductUpdateCacheRoot(trust);
  // A baseline of the running version and a newer installer whose answer is held back.
  const QJsonObject base = service.artifactJson("app", "0.6.17", "base installer");
  const QByteArray baseEnvelope = service.catalog(1, {base});
  ProductUpdateTrust recovery = trust;
  recovery.recoveryMode = true;
  ProductUpdateCatalog c;
  VerifyProductUpdateCatalog(baseEnvelope, recovery, 0, {}, QDateTime::currentDateTimeUtc(), &c);
  vtest::WriteFile(xdg.path() + "/base", "base installer");
  if (!RetainProductRecovery(root, baseEnvelope, c.artifacts.value(0), xdg.path() + "/base")) return 4;
  const QJsonObject app06 = service.artifactJson("app", "0.6.18", "newer installer");
  fakewebapi::Response held;
  held.body = "newer installer";
  held.delay_ms = 60000;
  service.set(QUrl(app06["url"].toString()).path(), held);
  service.setCatalog(service.catalog(7, {app06}));

  vtest::ManualTime time;
  ProductUpdateUiSeams seams;
  seams.time = &time;
  seams.message = [](const QString &) {};
  ProductUpdater updater(trust, root, [] { return false; });
  auto action = InstallProductUpdateUi(&updater, nullptr, seams);
  time.advance(10000);
  spin(800);
  QProgressDialog *dialog = nullptr;
  for (int i = 0; i < 10 && !(dialog && dialog->isVisible()); ++i) {
    time.advance(1000);
    spin(300);
    for (QWidget *w : QApplication::topLevelWidgets()) {
      if (auto *d = qobject_cast<QProgressDialog *>(w)) dialog = d;
    }
  }
  if (!dialog || !dialog->isVisible()) return 5;
  spin(700);  // mapped and painted
  dialog->grab().save(QString::fromLocal8Bit(argv[1]));
  const QRect g = dialog->frameGeometry();
  const QPoint inner = dialog->mapToGlobal(QPoint(0, 0));
  std::printf("%d %d %d %d %s\n", inner.x(), inner.y(), dialog->width(), dialog->height(),
              qPrintable(dialog->labelText()));
  (void)g;
  std::fflush(stdout);
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
  return app.exec() == 0 ? 0 : 6;
}
