// The update component's warning box. GUI thread.
#include "productupdatemessage.h"

#include <QMessageBox>
#include <QObject>

void ShowProductUpdateMessage(const ProductUpdateMessageSink &sink, const QString &text) {
  if (sink) {
    sink(text);
    return;
  }
  QMessageBox box(QMessageBox::Warning, QObject::tr("Atualizacao Vantro"), text, QMessageBox::Ok);
  box.exec();
}
