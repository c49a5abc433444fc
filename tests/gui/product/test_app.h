// The one application object of a test process, made on first use and kept for the process,
// and a bounded wait on the event loop.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>

namespace product_test {

QCoreApplication &app();

// Runs the event loop until done() holds or timeout_ms pass; returns done().
template <typename Pred>
bool spinUntil(Pred done, int timeout_ms = 3000) {
  app();
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeout_ms) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

// Runs the event loop for ms milliseconds.
inline void spinFor(int ms) {
  spinUntil([] { return false; }, ms);
}

}  // namespace product_test
