// Drives Qt's own file dialogs while a facade call holds them open: a zero-delay timer looks
// for the dialog among the top-level widgets, records what it shows, then cancels it or picks a
// path.
#pragma once

#include <QApplication>
#include <QFileDialog>
#include <QTimer>

struct SeenDialog {
  bool found = false;
  bool qt_own = false;
  QString title;
  QString directory;
  QStringList name_filters;
  QStringList selected;
  QFileDialog::FileMode file_mode = QFileDialog::AnyFile;
  QFileDialog::AcceptMode accept_mode = QFileDialog::AcceptOpen;
  bool confirm_overwrite = true;
  bool dirs_only = false;
  bool resolve_symlinks = true;
};

// Arms the driver before the call that opens a dialog; `pick` empty cancels.
inline void DriveNextDialog(SeenDialog *seen, const QString &pick = QString()) {
  auto *timer = new QTimer;
  timer->setInterval(0);
  QObject::connect(timer, &QTimer::timeout, [timer, seen, pick] {
    for (QWidget *w : QApplication::topLevelWidgets()) {
      auto *d = qobject_cast<QFileDialog *>(w);
      if (!d || !d->isVisible()) continue;
      seen->found = true;
      seen->qt_own = d->testOption(QFileDialog::DontUseNativeDialog);
      seen->title = d->windowTitle();
      seen->directory = d->directory().absolutePath();
      seen->name_filters = d->nameFilters();
      seen->selected = d->selectedFiles();
      seen->file_mode = d->fileMode();
      seen->accept_mode = d->acceptMode();
      seen->confirm_overwrite = !d->testOption(QFileDialog::DontConfirmOverwrite);
      seen->dirs_only = d->testOption(QFileDialog::ShowDirsOnly);
      seen->resolve_symlinks = !d->testOption(QFileDialog::DontResolveSymlinks);
      if (pick.isEmpty()) {
        d->reject();
      } else {
        d->selectFile(pick);
        QMetaObject::invokeMethod(d, "accept");
      }
      timer->stop();
      timer->deleteLater();
      return;
    }
  });
  timer->start();
}
