// Background preparation and the update progress dialog; GUI thread (the work on the pool).
#include "productupdateprogress.h"

#include <QFutureWatcher>
#include <QtConcurrent>
#include <climits>

void PrepareProductUpdateAsync(QObject *context, std::function<QString()> work, std::function<void(QString)> done) {
  auto *watcher = new QFutureWatcher<QString>(context);
  QObject::connect(watcher, &QFutureWatcher<QString>::finished, context, [watcher, done] {
    const QString result = watcher->result();
    watcher->deleteLater();
    done(result);
  });
  watcher->setFuture(QtConcurrent::run([work]() -> QString {
    try {
      return work();
    } catch (...) {
      return QString();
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
