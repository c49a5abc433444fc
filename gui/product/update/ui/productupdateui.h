// The interactive update behaviour of the client's updater: periodic checks, the availability
// value for the shell, the download dialog, the baseline retention through the helper's
// "--baseline" mode and, on the user's request, the hand-over to its "--install" mode.
// GUI thread; the baseline check and the install preparation run on the global pool.
#pragma once
#include <QString>
#include <QStringList>
#include <functional>

#include "productupdatemessage.h"
#include "product/update/productupdatetrust.h"

class ProductUpdater;
class ProductTimeSource;

// What tests replace; every member may stay empty for the real behaviour.
struct ProductUpdateUiSeams {
  ProductTimeSource *time = nullptr;              // the three timers (default: Qt's)
  ProductUpdateMessageSink message;               // default: the warning box
  // default: StageProductUpdateHelper; sets the staged helper's SHA-256 (lower-case hexadecimal)
  std::function<QString(const ProductUpdateTrust &, QString *sha256)> stage;
  QString baselineHelper;                         // default: application folder + helper name
  std::function<void()> quit;                     // default: QCoreApplication::quit
};

// Returns the update-now action; an unconfigured updater gets an action that does nothing.
std::function<void()> InstallProductUpdateUi(ProductUpdater *updater, std::function<void(bool)> onAvailable,
                                             ProductUpdateUiSeams seams = {});
