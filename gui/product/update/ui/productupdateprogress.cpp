// Background preparation and the update progress dialog; GUI thread (the work on the pool).
#include "productupdateprogress.h"

#include <QFutureWatcher>
#include <QThreadPool>
#include <climits>
#include <memory>

#include "pool/poolhandover.h"

void PrepareProductUpdateAsync(QObject *context, std::function<QString()> work, std::function<void(QString)> done) {
  // The result, and what the work wrote besides it, reach done through this.
  const auto prepared = std::make_shared<PoolResult<QString>>();
  auto *watcher = new QFutureWatcher<void>(context);
  QObject::connect(watcher, &QFutureWatcher<void>::finished, context, [watcher, prepared, done] {
    const QString result = prepared->take();
    watcher->deleteLater();
    done(result);
  });
  watcher->setFuture(RunOnPool(QThreadPool::globalInstance(), [work = std::move(work), prepared] {
    try {
      prepared->put(work());
    } catch (...) {
      prepared->put(QString());
    }
  }));
}

QProgressDialog *CreateProductUpdateProgressDialog() {
  auto *dialog = new QProgressDialog;
  dialog->setLabelText(QStringLiteral("Baixando atualizacao..."));
  dialog->setCancelButton(nullptr);
  dialog->setRange(0, 1000);
  dialog->setAttribute(Qt::WA_DeleteOnClose, false);
  dialog->setAutoClose(false);
  dialog->setAutoReset(false);
  dialog->setMinimumDuration(INT_MAX);
  dialog->reset();
  dialog->hide();
  return dialog;
}
