// Graphics preparation with the software Vulkan component. GUI thread.
#include "productupdategraphics.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QProgressDialog>
#include <QTimer>
#include <algorithm>
#include <memory>

#include "product/update/productupdatefiles.h"
#include "product/update/productupdatelocations.h"
#include "product/update/productupdater.h"
#include "product/update/productupdatestaging.h"
#include "videosetup/softwarevulkan.h"

namespace {

// Makes sure the program has a usable Vulkan driver, fetching a software one if the machine has
// none. PrepareProductGraphics() probes first, then tries the cached component, and only then gets
// the catalog and downloads. extractComponent() runs the installed helper and registers the
// result, after which a new probe decides. The updater and the helper process report by signals,
// and nested event loops turn these into one blocking call that returns true only after a suitable
// probe.
const QString kComponentId = QStringLiteral("lavapipe");

// A nested wait that may already be over before it begins.
struct Wait {
  QEventLoop loop;
  bool over = false;
  void end() {
    // quit() does nothing to a loop that is not running yet, so the flag records an end that comes
    // first, such as check() failing before run() is reached; without it run() would wait forever.
    over = true;
    loop.quit();
  }
  void run() {
    if (!over) loop.exec();
  }
};

// The installed helper beside the program (never a staged copy).
QString helperPath() { return QCoreApplication::applicationDirPath() + u'/' + QLatin1String(kProductUpdateHelperName); }

// A modal progress dialog without cancel button that shows at once.
QProgressDialog *modalProgress(const QString &label, int maximum) {
  auto *dialog = new QProgressDialog;
  dialog->setLabelText(label);
  dialog->setCancelButton(nullptr);
  // With a maximum of 0 Qt shows a busy bar instead of a percentage. The dialog has no parent, so
  // the caller owns it.
  dialog->setRange(0, maximum);
  dialog->setMinimumDuration(0);
  dialog->setWindowModality(Qt::ApplicationModal);
  dialog->setValue(0);
  dialog->show();
  return dialog;
}

// Activates the cached component through the installed helper and registers its driver.
bool extractComponent(ProductUpdater &updater) {
  const ProductUpdateArtifact component = updater.artifact(kComponentId);
  const QString helper = helperPath();
  // The cached file is checked again right before use, even if it has just been downloaded.
  if (component.id.isEmpty() || updater.verifiedCache(kComponentId).isEmpty() || !ProductUpdatePathIsSafe(helper)) {
    return false;
  }
  std::unique_ptr<QProgressDialog> dialog(modalProgress(QObject::tr("Preparando modo de compatibilidade..."), 0));
  QProcess process;
  // Declared after process and so destroyed before it: the handlers, bound to this loop, are gone
  // by the time the process is destroyed and cannot touch dead locals.
  Wait wait;
  bool finished = false;  // a helper that never started reports a normal exit with code 0 too
  QObject::connect(&process, &QProcess::finished, &wait.loop, [&] {
    finished = true;
    wait.end();
  });
  // A program that fails to start emits no finished(), so without this handler the wait would not
  // end. After a crash both signals may call end(), which does no harm.
  QObject::connect(&process, &QProcess::errorOccurred, &wait.loop, [&wait] { wait.end(); });
  process.start(helper, {QStringLiteral("--component"), QString::number(QCoreApplication::applicationPid()),
                         QStringLiteral("confirmed")});
  wait.run();
  dialog->close();
  if (!finished || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) return false;
  return ConfigureVerifiedSoftwareVulkan(ProductUpdateComponentRoot(updater.trust(), component.sha256));
}

}  // namespace

bool PrepareProductGraphics(VulkanProbeResult &probe, const ProductUpdateMessageSink &message) {
  probe = ProbeVulkanSupport();
  if (probe.status == kVulkanProbeSuitable) return true;
  // Only a clear "unsuitable" leads to a download. Any other result stops here, and so does a
  // driver the user has chosen explicitly, which must not be overridden.
  if (probe.status != kVulkanProbeUnsuitable || HasExplicitVulkanDriverOverride()) {
    ShowProductUpdateMessage(message, probe.message + QObject::tr(" Nenhum componente foi baixado. Revise o driver "
                                                                  "ou a configuracao Vulkan explicita."));
    return false;
  }
  const ProductUpdateTrust trust = ConfiguredProductUpdateTrust();
  ProductUpdater updater(trust, ProductUpdateCacheRoot(trust), [] { return false; });
  // Needs no network when the restored catalog and the cached file are good. If activation fails,
  // the code goes on to the catalog; if it succeeds but the probe does not, it stops, as the same
  // component would come again.
  if (!updater.verifiedCache(kComponentId).isEmpty() && extractComponent(updater)) {
    probe = ProbeVulkanSupport();
    if (probe.status == kVulkanProbeSuitable) return true;
    ShowProductUpdateMessage(
        message, QObject::tr("O modo de compatibilidade em cache nao iniciou. Nenhuma repeticao automatica sera feita."));
    return false;
  }
  if (!updater.configured()) {
    ShowProductUpdateMessage(message, QObject::tr("Vulkan compativel nao encontrado. Este pacote ainda nao possui um "
                                                  "catalogo de componentes assinado configurado."));
    return false;
  }

  // The catalog; the failure handler stays connected for the download.
  Wait catalog;
  bool catalogOk = false;
  QObject::connect(&updater, &ProductUpdater::catalogReady, &catalog.loop, [&] {
    catalogOk = true;
    catalog.end();
  });
  Wait download;
  // Ends both waits, since failed() can come from the catalog or the download. It also shows the
  // text, which is why the early returns after either wait add no message.
  QObject::connect(&updater, &ProductUpdater::failed, &download.loop, [&](const QString &text) {
    ShowProductUpdateMessage(message,
                             text + QObject::tr(" Conecte-se para obter o componente; a instalacao atual foi preservada."));
    catalog.end();
    download.end();
  });
  updater.check();
  catalog.run();
  if (!catalogOk) return false;
  const ProductUpdateArtifact component = updater.artifact(kComponentId);
  if (component.id.isEmpty()) {
    ShowProductUpdateMessage(message, QObject::tr("Nenhum componente compativel foi publicado para esta versao."));
    return false;
  }

  std::unique_ptr<QProgressDialog> dialog(modalProgress(QObject::tr("Baixando modo de compatibilidade..."), 1000));
  bool downloaded = false;
  // At least 1, as it is a divisor below.
  const qint64 total = std::max<qint64>(component.size, 1);
  QProgressDialog *bar = dialog.get();
  // There is no cancel button, but closing the window also emits canceled().
  QObject::connect(bar, &QProgressDialog::canceled, &updater, &ProductUpdater::cancel);
  QObject::connect(&updater, &ProductUpdater::canceled, &download.loop, [&download] { download.end(); });
  QObject::connect(&updater, &ProductUpdater::progress, bar, [bar, total](qlonglong received, qlonglong) {
    // Scaled to thousandths: 50 MiB of 200 MiB gives 250. The clamp keeps the value within the
    // bar's range.
    bar->setValue(static_cast<int>(std::clamp<qint64>(received * 1000 / total, 0, 1000)));
  });
  QObject::connect(&updater, &ProductUpdater::ready, &download.loop, [&] {
    downloaded = true;
    download.end();
  });
  // Runs once download.run() spins its loop, with all handlers connected. The updater must be idle
  // by then, because a refused download() sends no signal to end the wait.
  QTimer::singleShot(0, &updater, [&updater] { updater.download(kComponentId); });
  download.run();
  QObject::disconnect(bar, &QProgressDialog::canceled, &updater, &ProductUpdater::cancel);  // closing is not canceling
  dialog->close();
  // Reached after a failure, already reported by the handler above, or after a cancel, which needs
  // no message.
  if (!downloaded) return false;

  if (!extractComponent(updater)) {
    ShowProductUpdateMessage(message, QObject::tr("O componente foi verificado, mas nao pode ser ativado: as dependencias "
                                                  "sao incompativeis ou a preparacao falhou. A instalacao atual foi "
                                                  "preservada; nenhuma repeticao automatica sera feita."));
    return false;
  }
  // Probed again because activation alone does not prove that the driver works; the caller
  // receives this last result in probe.
  probe = ProbeVulkanSupport();
  if (probe.status == kVulkanProbeSuitable) return true;
  ShowProductUpdateMessage(message,
                           QObject::tr("O modo de compatibilidade nao iniciou. Nao sera feita outra tentativa automatica."));
  return false;
}
