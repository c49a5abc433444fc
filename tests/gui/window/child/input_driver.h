// What the input children share: key=value output, the window manager started on the test's
// display, and xdotool steps that wait until their events have reached the program.
#pragma once

#include "stream_fixture.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QWindow>

#include <cstdio>
#include <functional>

namespace inputdriver {

inline void print(const char *key, const QString &value) {
  std::printf("%s=%s\n", key, value.toUtf8().constData());
  std::fflush(stdout);
}

// Counts the input events the window system delivers to the program.
class Activity : public QObject {
 public:
  Activity() { QCoreApplication::instance()->installEventFilter(this); }
  bool eventFilter(QObject *, QEvent *event) override {
    switch (event->type()) {
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
      case QEvent::MouseMove:
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::Wheel:
        if (event->spontaneous()) count++;
        break;
      default:
        break;
    }
    return false;
  }
  int count = 0;
};

// Runs xdotool, then waits (boundedly) until its events have arrived and the program has been
// quiet for 150 ms, so that a loaded machine gives the same results as an idle one.
inline void xdotool(Activity &activity, const QStringList &args) {
  const int before = activity.count;
  QProcess::execute("xdotool", args);
  streamtest::PumpUntil([&] { return activity.count > before; }, 3000);
  for (int quiet = 0, last = -1; quiet < 3000 && last != activity.count; quiet += 150) {
    last = activity.count;
    streamtest::Pump(150);
  }
}

// The first visible item of the visual tree under root that the predicate picks (delegates of
// repeaters are no QObject children of the items they sit in).
inline QQuickItem *findItem(QQuickItem *root, const std::function<bool(QQuickItem *)> &pick) {
  if (!root) return nullptr;
  for (QQuickItem *item : root->childItems()) {
    if (!item->isVisible()) continue;
    if (pick(item)) return item;
    if (QQuickItem *found = findItem(item, pick)) return found;
  }
  return nullptr;
}
inline QQuickItem *findNamed(QQuickItem *root, const QString &name) {
  return findItem(root, [&](QQuickItem *item) { return item->objectName() == name; });
}

// A left click at the item's centre, on the window that shows its scene.
inline void click(Activity &activity, QWindow *window, QQuickItem *item) {
  const QPoint at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
  xdotool(activity, {"mousemove", "--window", QString::number(window->winId()), QString::number(at.x()),
                     QString::number(at.y())});
  xdotool(activity, {"click", "1"});
}

// The window manager, started on this display and ended with the program.
class Openbox {
 public:
  Openbox() {
    const QString ready = dir_.filePath("ready");
    process_.start("openbox", {"--sm-disable", "--startup", "touch " + ready});
    streamtest::PumpUntil([&] { return QFile::exists(ready); }, 10000);
    streamtest::Pump(200);
  }
  ~Openbox() {
    process_.terminate();
    process_.waitForFinished(5000);
  }

 private:
  QTemporaryDir dir_;
  QProcess process_;
};

// A child's application with the program's store names, its input counter and the window manager.
struct ChildApp {
  ChildApp(int &argc, char **argv) : app((named(), argc), argv) {}
  static void named() {
    QCoreApplication::setOrganizationName(QStringLiteral("Marlesk Games"));
    QCoreApplication::setApplicationName(QStringLiteral("Vantro"));
  }
  QGuiApplication app;
  Activity activity;
  Openbox openbox;
};

// False, after the skip line, when this machine has no in-process tunnel.
inline bool tunnelReady(streamtest::Tunnel &tunnel) {
  if (tunnel.handle() != 0) return true;
  print("skip", QString::fromStdString("no in-process tunnel: " + tunnel.reply()));
  return false;
}

}  // namespace inputdriver
