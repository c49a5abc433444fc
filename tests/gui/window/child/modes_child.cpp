// The main window's modes under Xvfb: product size, fullscreen and geometry saving (the one-second
// timer through the window's seam, fired by this program), screens and the profile's title.
// Prints "key=value" lines.
#include "qmlmainwindow.h"
#include "settings.h"

#include <QElapsedTimer>
#include <QQmlAbstractUrlInterceptor>
#include <QQmlEngine>
#include <QTimer>
#include <QGuiApplication>
#include <QProcess>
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

// Serves "qrc:/Main.qml" from a file of the test.
class MainRoot : public QQmlAbstractUrlInterceptor {
 public:
  explicit MainRoot(const QString &file) : file_(file) {}
  QUrl intercept(const QUrl &url, DataType) override {
    return url == QUrl(QStringLiteral("qrc:/Main.qml")) ? QUrl::fromLocalFile(file_) : url;
  }

 private:
  QString file_;
};

QString state(const QWindow &window) {
  if (window.windowStates() & Qt::WindowFullScreen) return QStringLiteral("fullscreen");
  if (window.windowStates() & Qt::WindowMaximized) return QStringLiteral("maximized");
  return QStringLiteral("normal");
}

// show() with the root the test wrote: --show FILE [--stored-invalid | --stored X,Y,W,H].
int showRoot(const QStringList &args) {
  Settings settings;
  const int stored = args.indexOf("--stored");
  if (stored >= 0) {
    const QStringList r = args.at(stored + 1).split(',');
    settings.SetGeometry(QRect(r[0].toInt(), r[1].toInt(), r[2].toInt(), r[3].toInt()));
  }
  if (args.contains("--stored-invalid")) settings.SetGeometry(QRect(QPoint(500, 100), QPoint(100, 400)));
  QmlMainWindow window(&settings, false);
  MainRoot root(args.at(args.indexOf("--show") + 1));
  window.qmlEngine()->addUrlInterceptor(&root);
  bool quitQueued = true;
  QTimer::singleShot(1500, [&] {
    quitQueued = false;
    QCoreApplication::quit();
  });
  window.show();
  QCoreApplication::exec();
  print("quit", quitQueued ? "queued" : "no");
  print("root", window.qmlRoot() ? "yes" : "no");
  print("state", state(window));
  print("geometry", rect(window.geometry()));
  window.sessionChanged(nullptr);
  spin(300);
  print("stateAfterSessionEnd", state(window));
  print("geometryAfterSessionEnd", rect(window.geometry()));
  window.qmlEngine()->removeUrlInterceptor(&root);
  return 0;
}

// Two monitors of one X screen (set by the test before this program connects): the names, a move
// to the second and the product window on it, then a third monitor added while the window runs.
int screens() {
  Settings settings;
  QmlMainWindow window(&settings, false);
  QSignalSpy changes(&window, &QmlMainWindow::screensChanged);
  print("screenNames", window.screenNames().join('|'));
  print("currentScreenAtStart", QString::number(window.currentScreenIndex()));
  window.moveToScreen(-1);
  window.moveToScreen(int(QGuiApplication::screens().size()));
  print("badMoveSignals", QString::number(changes.count()));
  window.moveToScreen(1);
  spin(300);
  print("moveSignals", changes.isEmpty() ? "none" : "some");
  print("currentScreen", QString::number(window.currentScreenIndex()));
  print("product", rect(window.geometry()));
  changes.clear();
  QProcess::execute("xrandr", {"--setmonitor", "S2", "640/169x360/95+0+360", "none"});
  for (int i = 0; i < 100 && changes.isEmpty(); i++) spin(20);
  print("addedSignals", changes.isEmpty() ? "none" : "some");
  print("screenNamesAfterAdd", window.screenNames().join('|'));
  print("currentScreenAfterAdd", QString::number(window.currentScreenIndex()));
  return 0;
}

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
  if (args.contains("--show")) return showRoot(args);
  if (args.contains("--screens")) return screens();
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

    // A profile switch reaches the window through the backend: its title, and the geometry is
    // stored in the new profile's file.
    settings.SetCurrentProfile(QStringLiteral("b"));
    print("title", window.title());
    window.setPosition(240, 150);
    spin(300);
    settings.SetCurrentProfile(QString());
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
