// The update interface: timers, the evaluation and decision steps, and the ready, failure,
// cancel and dialog handlers with the install and baseline flows. GUI thread.
#include "productupdateui.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLockFile>
#include <QPointer>
#include <QProcess>
#include <memory>

#include "product/update/productupdatefiles.h"
#include "product/update/productupdatelaunch.h"
#include "productupdatemessage.h"
#include "productupdateprogress.h"
#include "product/update/productupdater.h"
#include "product/update/productupdaterecovery.h"
#include "product/update/productupdatestaging.h"
#include "product/service/producttimesource.h"

namespace {

constexpr qint64 kTickMs = 1000;
constexpr qint64 kFirstCheckMs = 10000;
constexpr qint64 kCheckEveryMs = 14400000;  // 4 hours

struct State {
  bool evaluatePending = false;
  bool preparing = false;
  bool progressVisible = false;
  bool userCanceled = false;
  bool userRequested = false;
};

// One set-up's objects and handlers.
class UpdateUi : public std::enable_shared_from_this<UpdateUi> {
 public:
  UpdateUi(ProductUpdater *updater, std::function<void(bool)> onAvailable, ProductUpdateUiSeams seams)
      : updater_(updater), onAvailable_(std::move(onAvailable)), seams_(std::move(seams)) {}

  void start();
  void updateNow();

 private:
  ProductTimeSource *time() const { return seams_.time ? seams_.time : ProductTimeSource::system(); }
  void every(qint64 ms, std::function<void()> step);
  void publish() {
    if (onAvailable_) onAvailable_(updater_->newerAppAvailable());
  }
  void show(const QString &text);
  void checkStep();
  void tick();
  void decide(const QString &result, const QString &sha256);
  void onReady(const QString &id);
  void installFlow();
  void installPrepared(const QString &helper, const QString &helperSha256, const QString &sha256);
  void baselineFlow();
  void onFailed(const QString &message);
  void onDialogClosed();

  QPointer<ProductUpdater> updater_;
  std::function<void(bool)> onAvailable_;
  ProductUpdateUiSeams seams_;
  QPointer<QProgressDialog> dialog_;
  State s_;
};

void UpdateUi::every(qint64 ms, std::function<void()> step) {
  std::weak_ptr<UpdateUi> self = weak_from_this();
  time()->singleShot(ms, updater_, [self, ms, step] {
    if (auto ui = self.lock()) {
      step();
      ui->every(ms, step);
    }
  });
}

void UpdateUi::start() {
  dialog_ = CreateProductUpdateProgressDialog();
  publish();
  QProgressDialog *dialog = dialog_;
  QObject::connect(updater_, &QObject::destroyed, dialog, &QObject::deleteLater);
  auto self = shared_from_this();  // the connections below keep the behaviour alive with the updater
  QObject::connect(dialog, &QProgressDialog::canceled, updater_, [self] { self->onDialogClosed(); });
  QObject::connect(updater_, &ProductUpdater::progress, dialog, [dialog](qlonglong received, qlonglong total) {
    if (total > 0) dialog->setValue(static_cast<int>(received * 1000 / total));
  });
  QObject::connect(updater_, &ProductUpdater::canceled, updater_, [self] {
    self->s_.progressVisible = false;
    if (self->dialog_) self->dialog_->hide();
  });
  QObject::connect(updater_, &ProductUpdater::failed, updater_, [self](const QString &m) { self->onFailed(m); });
  QObject::connect(updater_, &ProductUpdater::catalogReady, updater_, [self] {
    self->s_.evaluatePending = true;
    self->publish();
  });
  QObject::connect(updater_, &ProductUpdater::ready, updater_, [self](const QString &id, const QString &) { self->onReady(id); });
  every(kTickMs, [this] { tick(); });
  every(kCheckEveryMs, [this] { checkStep(); });
  std::weak_ptr<UpdateUi> weak = self;
  time()->singleShot(kFirstCheckMs, updater_, [weak] {
    if (auto ui = weak.lock()) ui->checkStep();
  });
}

void UpdateUi::updateNow() {
  if (!updater_ || updater_->sessionBusy() || !updater_->newerAppAvailable() || s_.userRequested) return;
  s_.evaluatePending = true;
  s_.userRequested = true;
  s_.userCanceled = false;
}

void UpdateUi::show(const QString &text) { ShowProductUpdateMessage(seams_.message, text); }

// Called when the first-check single-shot or the 4-hour timer fires.
void UpdateUi::checkStep() {
  if (!s_.userCanceled && !s_.preparing) updater_->check();
}

// Called every second.
void UpdateUi::tick() {
  publish();
  if (updater_->sessionBusy()) {
    dialog_->hide();
  } else if (s_.progressVisible && !dialog_->wasCanceled()) {
    dialog_->show();
  }
  if (!s_.evaluatePending || s_.userCanceled || s_.preparing || updater_->busy() || updater_->sessionBusy()) return;
  const ProductUpdateArtifact app = updater_->artifact(QStringLiteral("app"));
  s_.evaluatePending = false;
  if (app.id.isEmpty()) {
    s_.userRequested = false;
    return;
  }
  if (s_.userRequested && !updater_->newerAppAvailable()) {
    s_.userRequested = false;
    return;
  }
  s_.preparing = true;
  const ProductUpdateTrust trust = updater_->trust();
  const QString root = updater_->root();
  std::weak_ptr<UpdateUi> self = weak_from_this();
  PrepareProductUpdateAsync(
      updater_,
      [trust, root, app] {
        ProductUpdateArtifact baseline;
        QString path;
        const bool exists = LoadProductRecovery(trust, root, trust.appVersion, &baseline, &path);
        return exists != (app.version == trust.appVersion) ? QStringLiteral("download") : QString();
      },
      [self, sha = app.sha256](QString result) {
        if (auto ui = self.lock()) ui->decide(result, sha);
      });
}

// Called when the baseline check has answered.
void UpdateUi::decide(const QString &result, const QString &sha256) {
  s_.preparing = false;
  if (s_.userCanceled) return;
  if (result.isEmpty()) {
    const bool requested = s_.userRequested;
    s_.userRequested = false;
    if (requested && !updater_->sessionBusy()) {
      show(QObject::tr("A base de recuperação assinada ainda não está disponível."));
    }
    return;
  }
  if (updater_->sessionBusy() || updater_->busy() || updater_->artifact(QStringLiteral("app")).sha256 != sha256) {
    s_.evaluatePending = true;
    return;
  }
  s_.progressVisible = true;
  dialog_->setLabelText(QObject::tr("Baixando atualização..."));
  dialog_->reset();
  dialog_->setRange(0, 1000);
  dialog_->setValue(0);
  dialog_->show();
  updater_->download(QStringLiteral("app"));
}

void UpdateUi::onReady(const QString &id) {
  s_.progressVisible = false;
  dialog_->hide();
  if (id != QLatin1String("app") || s_.userCanceled) return;
  if (updater_->sessionBusy()) {
    s_.evaluatePending = true;
    return;
  }
  if (s_.userRequested && updater_->newerAppAvailable()) {
    installFlow();
    return;
  }
  s_.userRequested = false;
  if (updater_->artifact(QStringLiteral("app")).version == updater_->trust().appVersion) baselineFlow();
}

void UpdateUi::installFlow() {
  s_.preparing = true;
  dialog_->setLabelText(QObject::tr("Preparando atualização..."));
  dialog_->setRange(0, 0);
  dialog_->show();
  const ProductUpdateTrust trust = updater_->trust();
  const QString root = updater_->root();
  auto stage = seams_.stage ? seams_.stage : [](const ProductUpdateTrust &t, QString *helperSha256) {
    return StageProductUpdateHelper(t, nullptr, helperSha256);
  };
  // Written by the preparation, read by its completion once the preparation has ended.
  const auto helperSha256 = std::make_shared<QString>();
  std::weak_ptr<UpdateUi> self = weak_from_this();
  PrepareProductUpdateAsync(
      updater_,
      [trust, root, stage, helperSha256] {
        if (QFileInfo::exists(root + QStringLiteral("/pending-windows-update.json"))) return QString();
        QLockFile lock(root + QStringLiteral("/activation.lock"));
        lock.setStaleLockTime(0);
        if (!lock.tryLock(0)) return QString();
        return stage(trust, helperSha256.get());
      },
      [self, helperSha256, sha = updater_->artifact(QStringLiteral("app")).sha256](QString helper) {
        if (auto ui = self.lock()) ui->installPrepared(helper, *helperSha256, sha);
      });
}

// Called when the install preparation has answered with the staged helper (or "").
void UpdateUi::installPrepared(const QString &helper, const QString &helperSha256, const QString &sha256) {
  s_.preparing = false;
  dialog_->hide();
  if (!s_.userRequested || s_.userCanceled) return;
  if (updater_->sessionBusy() || updater_->artifact(QStringLiteral("app")).sha256 != sha256) {
    s_.evaluatePending = true;
    return;
  }
  s_.userRequested = false;
  const QStringList args = {QStringLiteral("--install"), QString::number(QCoreApplication::applicationPid()),
                            QStringLiteral("confirmed")};
  if (updater_->newerAppAvailable() && ProductUpdatePathIsSafe(helper) && QFileInfo(helper).isExecutable() &&
      StartVerifiedProductUpdateProgram(helper, helperSha256, args)) {
    if (seams_.quit) {
      seams_.quit();
    } else {
      QCoreApplication::quit();
    }
    return;
  }
  show(QObject::tr("Não foi possível iniciar a atualização. Tente novamente."));
}

void UpdateUi::baselineFlow() {
  s_.preparing = true;
  auto *process = new QProcess(updater_);
  const QString program = seams_.baselineHelper.isEmpty()
                              ? QCoreApplication::applicationDirPath() + u'/' + QLatin1String(kProductUpdateHelperName)
                              : seams_.baselineHelper;
  std::weak_ptr<UpdateUi> self = weak_from_this();
  auto finish = [self, process] {
    if (auto ui = self.lock()) ui->s_.preparing = false;
    process->deleteLater();
  };
  QObject::connect(process, &QProcess::finished, updater_, finish);
  QObject::connect(process, &QProcess::errorOccurred, updater_, [finish](QProcess::ProcessError e) {
    if (e == QProcess::FailedToStart) finish();
  });
  process->start(program, {QStringLiteral("--baseline"), QString::number(QCoreApplication::applicationPid()),
                           QStringLiteral("confirmed")});
}

void UpdateUi::onFailed(const QString &message) {
  s_.progressVisible = false;
  s_.evaluatePending = false;
  dialog_->hide();
  qWarning("Vantro update deferred: %s", message.toLocal8Bit().constData());
  const bool requested = s_.userRequested;
  s_.userRequested = false;
  if (requested && !updater_->sessionBusy()) show(message);
}

void UpdateUi::onDialogClosed() {
  s_.evaluatePending = false;
  s_.progressVisible = false;
  s_.userRequested = false;
  s_.userCanceled = true;
  updater_->cancel();
  dialog_->hide();
}

}  // namespace

std::function<void()> InstallProductUpdateUi(ProductUpdater *updater, std::function<void(bool)> onAvailable,
                                             ProductUpdateUiSeams seams) {
  if (!updater || !updater->configured()) return [] {};
  auto ui = std::make_shared<UpdateUi>(updater, std::move(onAvailable), std::move(seams));
  ui->start();
  std::weak_ptr<UpdateUi> weak = ui;
  return [weak] {
    if (auto live = weak.lock()) live->updateNow();
  };
}
