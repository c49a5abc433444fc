// The one application object of a test process (a QApplication on a private Xvfb display that
// the first call starts), bounded waits on the event loop, a window manager on that display,
// and screenshots of it.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QString>
#include <QThread>

namespace product_test {

QCoreApplication &app();
// The X display of app(), e.g. ":12".
QString display();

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

// openbox on the test display while the object lives.
class WindowManager {
 public:
  WindowManager();
  ~WindowManager();
  bool running() const { return pid_ > 0; }

 private:
  long pid_ = -1;
};

// The whole test display, taken by ImageMagick's import.
QImage screenshot();

// Tests that need root or namespaces skip outside CI and fail in CI (CI=true).
bool inCi();

}  // namespace product_test
