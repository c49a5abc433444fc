// The shell's end on a termination request; see the header. GUI thread.
#include "productterminationwatch.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QTimer>

#include "platform/termination.h"
#include "backend/qmlbackend.h"
#include "streaming/streamsession.h"

namespace {

Q_LOGGING_CATEGORY(terminationLog, "vexlin.gui")

// How long a stopping stream may take to end before the loop ends without it.
constexpr int kStreamEndWaitMs = 5000;

}  // namespace

ProductTerminationWatch::ProductTerminationWatch(QmlBackend *backend, QObject *parent)
    : QObject(parent), backend(backend), fd(platform::termination_requests_fd()) {
  if (fd < 0) {
    qCWarning(terminationLog, "[VantroShell] termination requests cannot be watched");
    return;
  }
  notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
  connect(notifier, &QSocketNotifier::activated, this, &ProductTerminationWatch::requested);
}

void ProductTerminationWatch::requested() {
  int sig = 0;
  while (const int next = platform::termination_request_take(fd)) sig = next;
  if (sig == 0) return;
  qCInfo(terminationLog, "[VantroShell] termination signal %d", sig);
  if (ending || !backend || !backend->qmlSession()) {
    endLoop();
    return;
  }
  ending = true;
  connect(backend, &QmlBackend::sessionChanged, this, [this](StreamSession *session) {
    if (!session) endLoop();
  });
  QTimer::singleShot(kStreamEndWaitMs, this, &ProductTerminationWatch::endLoop);
  // What the window's close asks for while a stream runs: the stream stops, the service hears.
  backend->closeRequested();
}

void ProductTerminationWatch::endLoop() {
  ending = true;
  QCoreApplication::quit();
}
