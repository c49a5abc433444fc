// The start-up steps: recovery of an interrupted update and the automatic installation of a
// cached newer version. GUI thread; the automatic installation's checks and staging run on the
// global pool inside a nested event loop.
#include "productupdatestartup.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QLockFile>
#include <QProgressDialog>
#include <memory>

#include "platform/updatefiles.h"
#include "product/update/productupdatefiles.h"
#include "product/update/productupdatelaunch.h"
#include "product/update/productupdatelocations.h"
#include "product/update/ui/productupdateprogress.h"
#include "product/update/productupdater.h"
#include "product/update/productupdaterecovery.h"
#include "product/update/productupdatestaging.h"

namespace {

QString recordPath(const QString &root) { return root + QStringLiteral("/pending-windows-update.json"); }

// Locks the activation lock once without waiting and releases it at once.
bool activationLockFree(const QString &root) {
  QLockFile lock(root + QStringLiteral("/activation.lock"));
  lock.setStaleLockTime(0);
  if (!lock.tryLock(0)) return false;
  lock.unlock();
  return true;
}

QStringList helperArguments(const char *mode) {
  return {QLatin1String(mode), QString::number(QCoreApplication::applicationPid()), QStringLiteral("confirmed")};
}

// Starts the staged helper detached in the inherited working directory, from the bytes the
// staging compared with the installed helper.
bool startDetached(const QString &helper, const QString &sha256, const char *mode) {
  return StartVerifiedProductUpdateProgram(helper, sha256, helperArguments(mode));
}

}  // namespace

bool StartPendingProductUpdateRecovery(const ProductUpdateMessageSink &message) {
  const ProductUpdateTrust trust = ConfiguredProductUpdateTrust();
  const QString root = ProductUpdateCacheRoot(trust);
  const QString record = recordPath(root);
  // Any entry counts, a link included: a planted link is an unsafe record, not a missing one.
  if (platform::update_entry(QFile::encodeName(record).toStdString()).kind == platform::UpdateEntryKind::missing) {
    return false;
  }
  if (!ProductUpdatePathIsSafe(record)) {
    ShowProductUpdateMessage(message, QObject::tr("Registro de recuperacao inseguro."));
    return true;
  }
  // Held: a helper is running and has started this process for its health check.
  if (!activationLockFree(root)) return false;
  QString sha256;
  const QString helper = StageProductUpdateHelper(trust, nullptr, &sha256);
  if (!helper.isEmpty() && startDetached(helper, sha256, "--recover")) return true;
  ShowProductUpdateMessage(message, QObject::tr("A atualizacao anterior foi interrompida. Nao foi possivel iniciar a "
                                                "recuperacao assinada; nenhuma sessao foi aberta."));
  return true;
}

bool StartAutomaticProductUpdate(std::function<bool()> linkPending) {
  if (QCoreApplication::arguments().contains(QLatin1String(kProductUpdateHealthOption))) return false;
  if (!linkPending || linkPending()) return false;
  const ProductUpdateTrust trust = ConfiguredProductUpdateTrust();
  const QString root = ProductUpdateCacheRoot(trust);
  if (QFileInfo::exists(recordPath(root))) return false;
  const ProductUpdater updater(trust, root, linkPending);
  const ProductUpdateArtifact app = updater.artifact(QStringLiteral("app"));
  if (app.id.isEmpty() || CompareProductVersions(app.version, trust.appVersion) != 1) return false;
  const QString cached = updater.destination(app);
  if (!QFileInfo::exists(cached) || !activationLockFree(root)) return false;

  std::unique_ptr<QProgressDialog> dialog(CreateProductUpdateProgressDialog());
  dialog->setLabelText(QObject::tr("Preparando atualizacao..."));
  dialog->setWindowModality(Qt::ApplicationModal);
  dialog->setRange(0, 0);
  dialog->show();
  QEventLoop loop;
  bool canceled = false;
  bool started = false;
  // Written by the preparation, read by its completion once the preparation has ended.
  const auto sha256 = std::make_shared<QString>();
  QObject::connect(dialog.get(), &QProgressDialog::canceled, &loop, [&canceled, &dialog] {
    canceled = true;  // the preparation goes on; its end is awaited all the same
    dialog->hide();
  });
  PrepareProductUpdateAsync(
      &loop,
      [trust, root, app, cached, sha256] {
        const bool verified = VerifyProductUpdateFile(cached, app);
        ProductUpdateArtifact baseline;
        QString baselineFile;
        const bool hasBaseline = LoadProductRecovery(trust, root, trust.appVersion, &baseline, &baselineFile);
        return verified && hasBaseline ? StageProductUpdateHelper(trust, nullptr, sha256.get()) : QString();
      },
      [&](const QString &helper) {
        // A link forwarded meanwhile wins: the shell starts it with the installed version.
        if (!canceled && !linkPending() && !helper.isEmpty() && ProductUpdatePathIsSafe(helper) &&
            QFileInfo(helper).isExecutable()) {
          started = startDetached(helper, *sha256, "--install");
        }
        loop.quit();
      });
  loop.exec();
  dialog->hide();
  return started;
}
