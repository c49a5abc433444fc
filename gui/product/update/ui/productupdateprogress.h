// Two building blocks of the update interface: work on the global thread pool whose text result
// comes back on a context object's thread, and the hidden progress dialog. GUI thread.
#pragma once
#include <QProgressDialog>
#include <QString>
#include <functional>

// Runs work on the global pool and calls done with its result (empty when work throws) on
// context's thread; done never runs when context is destroyed first.
void PrepareProductUpdateAsync(QObject *context, std::function<QString()> work, std::function<void(QString)> done);

// A new hidden dialog without parent (the caller owns it): label "Baixando atualizacao...", no
// cancel button, range 0..1000, never shown, closed or reset on its own.
QProgressDialog *CreateProductUpdateProgressDialog();
