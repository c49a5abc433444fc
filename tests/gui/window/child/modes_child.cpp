// The main window's modes under Xvfb: product size, fullscreen and geometry saving (the one-second
// timer through the window's seam, fired by this program), screens and the profile's title.
// Prints "key=value" lines.
#include "qmlmainwindow.h"
#include "settings.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QThread>

#include <cstdio>
#include <functional>
#include <vector>

namespace {

void print(const char *key, const QString &value) {
  std::printf("%s=%s\n", key, value.toUtf8().constData());
  std::fflush(stdout);
}

void spin(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
}

QString rect(const QRect &r) { return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()); }

std::vector<std::function<void()>> timers;

}  // namespace

int main(int argc, char **argv) {
  QCoreApplication::setOrganizationName(QStringLiteral("Marlesk Games"));
  QCoreApplication::setApplicationName(QStringLiteral("Vantro"));
  QGuiApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.contains("--names-only")) {
    print("screenNames", QmlMainWindow::namesOfScreens(QGuiApplication::screens()).join('|'));
    QStringList raw;
    for (QScreen *screen : QGuiApplication::screens()) raw << screen->name();
    print("rawNames", raw.join('|'));
    return 0;
  }
  QmlMainWindow::Seams seams;
  seams.singleShot = [](int ms, QObject *, std::function<void()> fire) {
    print("timer", QString::number(ms));
    timers.push_back(std::move(fire));
  };
  QmlMainWindow::setSeams(seams);

  Settings settings;
  {
    QmlMainWindow window(&settings, false);
    QSignalSpy screens(&window, &QmlMainWindow::screensChanged);
    print("screenNames", window.screenNames().join('|'));
    window.moveToScreen(-1);
    window.moveToScreen(int(QGuiApplication::screens().size()));
    print("badMoveSignals", QString::number(screens.count()));
    if (args.contains("--second-screen")) {
      window.moveToScreen(1);
      spin(200);
      print("currentScreen", QString::number(window.currentScreenIndex()));
      print("moveSignals", QString::number(screens.count()));
    }

    window.showProductWindow();
    spin(500);
    print("product", rect(window.geometry()));
    print("minimum", QStringLiteral("%1x%2").arg(window.minimumWidth()).arg(window.minimumHeight()));
    const auto stored = [&] { return rect(settings.GetGeometry()); };
    window.setPosition(100, 100);
    spin(300);
    print("storedAfterMove", stored());

    window.fullscreenTime();
    spin(500);
    print("fullscreen", window.windowStates() & Qt::WindowFullScreen ? "true" : "false");
    print("storedInFullscreen", stored());
    window.normalTime();
    spin(500);
    print("fullscreenAfterNormal", window.windowStates() & Qt::WindowFullScreen ? "true" : "false");
    window.setPosition(150, 120);
    spin(300);
    print("storedBeforeTimer", stored());
    for (auto &fire : timers) fire();
    timers.clear();
    window.setPosition(200, 130);
    spin(300);
    print("storedAfterTimer", stored());

    Settings other(QStringLiteral("b"));
    window.setSettings(&other);
    print("title", window.title());
    window.setSettings(&settings);
    print("titleDefault", window.title());

    window.grabInput();
    window.grabInput();
    window.releaseInput();
    print("grabs", QString::number(window.grabInputCount()));
    window.releaseInput();
    window.releaseInput();
    print("grabsAfterRelease", QString::number(window.grabInputCount()));
    window.grabInput();
    window.sessionChanged(nullptr);
    print("grabsAfterSession", QString::number(window.grabInputCount()));
    QSignalSpy modes(&window, &QmlMainWindow::videoModeChanged);
    window.updateWindowType(9);
    window.updateWindowType(5);
    spin(300);
    print("windowType5", QStringLiteral("%1 %2 %3").arg(window.videoMode()).arg(modes.count())
                             .arg(window.windowStates() & Qt::WindowFullScreen ? "fullscreen" : "normal"));
    // A refused close keeps the window, an allowed one closes it.
    print("closed", window.close() ? "true" : "false");
  }
  return 0;
}
