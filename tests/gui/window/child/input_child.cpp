// The main window's input under Xvfb with openbox: real key and pointer events from xdotool on
// the shown window, with a stream session connected through the tunnel to the console simulator
// behind wireguard-go in the namespace harness (the in-process tunnel where the harness cannot
// run, outside CI), and the results read from the session's merged controller state, the
// window's signals and a test QML root that records the keys it gets. Prints "key=value" lines.
//   --product   product mode (function keys, profile cycle); otherwise the Ctrl shortcuts
#include "backend_access.h"
#include "qmlbackend.h"
#include "qmlmainwindow.h"
#include "settings.h"
#include "stream_fixture.h"
#include "streamsession.h"
#include "input_driver.h"
#include "console_path.h"
#include "gui/grey_picture.h"

#include <QFile>
#include <QPointingDevice>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>
#include <QSpontaneKeyEvent>

#include <cstdio>

extern "C" {
#include <libavutil/frame.h>
}

using namespace streamtest;
using inputdriver::print;

namespace {

constexpr uint32_t kCross = 0x1;

inputdriver::Activity *activity = nullptr;

void xdotool(const QStringList &args) { inputdriver::xdotool(*activity, args); }

QString pointer() {
  QProcess p;
  p.start("xdotool", {"getmouselocation", "--shell"});
  p.waitForFinished(5000);
  QString x, y;
  for (const QString &line : QString::fromUtf8(p.readAll()).split('\n')) {
    if (line.startsWith("X=")) x = line.mid(2);
    if (line.startsWith("Y=")) y = line.mid(2);
  }
  return x + "," + y;
}

uint32_t buttons(StreamSession &session) {
  return vexlin_session_controller_state(session.GetCoreSession()).buttons;
}

// The root's focused item records the keys it gets.
const char *kRoot = R"(import QtQuick
Item {
  anchors.fill: parent
  property alias pressed: field.pressed
  Item { id: field; focus: true; property string pressed: ""
         Keys.onPressed: (event) => { pressed += event.key.toString(16) + " " } }
}
)";

// The keys that reach the off-screen Qt Quick window of the scene, in hexadecimal.
class SceneKeys : public QObject {
 public:
  bool eventFilter(QObject *, QEvent *event) override {
    if (event->type() == QEvent::KeyPress)
      pressed += QString::number(static_cast<QKeyEvent *>(event)->key(), 16) + " ";
    if (event->type() == QEvent::Wheel) wheels++;
    if (event->type() == QEvent::KeyRelease && !static_cast<QKeyEvent *>(event)->isAutoRepeat())
      released += QString::number(static_cast<QKeyEvent *>(event)->key(), 16) + " ";
    return false;
  }
  QString pressed, released;
  int wheels = 0;
};

}  // namespace

int main(int argc, char **argv) {
  inputdriver::ChildApp child(argc, argv);
  activity = &child.activity;
  const bool product = child.app.arguments().contains("--product");
  QProcess::execute("xset", {"r", "rate", "200", "30"});

  QTemporaryDir dir;
  StreamSessionConnectInfo info = MakeInfo(dir);
  info.key_map = {{Qt::Key_W, kCross}};
  inputdriver::ConsolePath console;
  if (!console.BringUp(info)) return console.failed() ? 3 : 0;

  Settings settings;
  QmlMainWindow window(&settings, false);
  window.getBackend()->setProductMode(product);
  QFile qml(dir.filePath("Root.qml"));
  qml.open(QIODevice::WriteOnly);
  qml.write(kRoot);
  qml.close();
  if (!window.loadQmlRoot(QUrl::fromLocalFile(qml.fileName()))) return 2;
  SceneKeys keys;
  window.qmlRoot()->window()->installEventFilter(&keys);
  window.showProductWindow();
  window.requestActivate();
  PumpUntil([&] { return window.isActive(); }, 5000);
  Pump(300);
  const auto scene = [&](const char *which) {
    QString &list = QByteArray(which) == "pressed" ? keys.pressed : keys.released;
    const QString text = list.trimmed();
    list.clear();
    return text;
  };
  print("active", window.isActive() ? "true" : "false");

  StreamSession session(info);
  session.SetKeyboardMapping(info.key_map, 0, kCross, 0);
  if (!console.Connect(session)) return 3;
  window.sessionChanged(&session);
  const QString id = QString::number(window.winId());

  QSignalSpy cards(&window, &QmlMainWindow::inputProfileCardRequested);
  QSignalSpy released(&window, &QmlMainWindow::inputProfileCardReleased);
  QSignalSpy chat(&window, &QmlMainWindow::chatRequested);
  QSignalSpy menu(&window, &QmlMainWindow::menuRequested);
  QSignalSpy modes(&window, &QmlMainWindow::videoModeChanged);
  const auto cardList = [&] {
    QStringList out;
    for (const auto &args : cards) out << QString("%1:%2").arg(args[0].toInt()).arg(args[1].toBool());
    cards.clear();
    return out.join(' ');
  };

  // A mapped key reaches the console only without a grab.
  xdotool({"keydown", "w"});
  print("wDown", QString::number(buttons(session)));
  xdotool({"keyup", "w"});
  print("wUp", QString::number(buttons(session)));
  print("wScene", scene("pressed"));

  if (product) {
    xdotool({"keydown", "F5"});
    Pump(800);
    xdotool({"keyup", "F5"});
    print("f5Cards", cardList());
    print("f5Profile", QString::number(settings.GetProductInputProfile()));

    settings.SetProductInputProfile(4);
    xdotool({"keydown", "shift", "keydown", "g"});
    print("cycleCards", cardList());
    print("cycleHeld", window.inputProfileCardHeld() ? "true" : "false");
    xdotool({"keydown", "super", "keyup", "super"});
    print("heldAfterMeta", window.inputProfileCardHeld() ? "true" : "false");
    print("releasedAfterMeta", QString::number(released.count()));
    xdotool({"keyup", "shift"});
    print("releasedAfterShift", QString::number(released.count()));
    xdotool({"keyup", "g"});
    print("gReleaseScene", scene("released"));
    released.clear();
    scene("pressed");

    // The mapping panel holds a grab while it captures a key.
    window.grabInput();
    window.setProductMappingCapture(true);
    xdotool({"key", "F12"});
    window.setProductMappingCapture(false);
    window.releaseInput();
    print("captureF12Scene", scene("pressed"));
    print("captureChat", QString::number(chat.count()));
    xdotool({"key", "F12"});
    print("chat", QString::number(chat.count()));

    window.grabInput();
    xdotool({"keydown", "F10"});
    Pump(800);
    xdotool({"keyup", "F10"});
    print("grabMenus", QString::number(menu.count()));
    xdotool({"keydown", "w"});
    print("grabW", QString::number(buttons(session)));
    print("grabWScene", scene("pressed"));
    print("grabWQml", window.qmlRoot()->property("pressed").toString().trimmed());
    xdotool({"keyup", "w"});
    window.selectInputProfile(2, false);
    print("grabSelect", cardList());
    window.releaseInput();
    window.selectInputProfile(5, false);
    window.selectInputProfile(3, false);
    print("select", cardList());

    // The wheel: the session's wheel binding without a grab, the scene under one.
    QProcess::execute("xdotool", {"click", "4"});
    print("wheelToSession", PumpUntil([&] { return session.GetWheelPushActive(); }, 3000) ? "true" : "false");
    print("wheelScene", QString::number(keys.wheels));
    Pump(500);
    window.grabInput();
    QProcess::execute("xdotool", {"click", "4"});
    PumpUntil([&] { return keys.wheels > 0; }, 3000);
    print("grabWheelToSession", session.GetWheelPushActive() ? "true" : "false");
    print("grabWheelScene", QString::number(keys.wheels));
    window.releaseInput();

    // Raw motion while the pointer is over the video.
    const QPointF before = window.rawMotionSum();
    for (int i = 0; i < 4; i++) xdotool({"mousemove_relative", "--", "10", "-3"});
    PumpUntil([&] { return window.rawMotionSum() - before == QPointF(40, -12); }, 3000);
    const QPointF moved = window.rawMotionSum() - before;
    print("rawMotion", QString("%1,%2").arg(moved.x()).arg(moved.y()));
    print("mouseInside", window.mouseInside() ? "true" : "false");

    // Confined to the client area, to the frame under a grab, free once deactivated.
    print("confined", window.holdsPointerConfinement() ? "true" : "false");
    xdotool({"mousemove_relative", "--", "-3000", "-3000"});
    print("pointerConfined", pointer());
    window.grabInput();
    window.grabInput();
    window.releaseInput();
    xdotool({"mousemove_relative", "--", "-3000", "-3000"});
    print("pointerGrabbed", pointer());
    print("grabsHeld", QString::number(window.grabInputCount()));
    xdotool({"keydown", "w"});
    print("grabsHeldW", QString::number(buttons(session)));
    xdotool({"keyup", "w"});
    window.releaseInput();

    // Deactivation with the card held and a key down.
    xdotool({"keydown", "shift", "keydown", "g", "keyup", "g"});
    xdotool({"keydown", "w"});
    print("beforeDeactivate", QString::number(buttons(session)));
    released.clear();
    QWindow other;
    other.setGeometry(0, 0, 200, 200);
    other.show();
    other.requestActivate();
    PumpUntil([&] { return !window.isActive(); }, 5000);
    Pump(300);
    print("deactivatedReleased", QString::number(released.count()));
    print("deactivatedState", QString::number(buttons(session)));
    print("confinedAfterDeactivate", window.holdsPointerConfinement() ? "true" : "false");
    xdotool({"mousemove_relative", "--", "-3000", "-3000"});
    print("pointerFree", pointer());
    xdotool({"keyup", "w", "keyup", "shift"});

    // Closing during a product stream: the backend returns to the portal, the window stays.
    QmlBackend *backend = window.getBackend();
    QmlBackendTestAccess::announceSession(*backend, &session);
    const bool closed = window.close();
    print("closeDuringStream", QString("%1 %2 %3")
                                   .arg(closed ? "closed" : "open", window.isVisible() ? "visible" : "hidden",
                                        backend->productSessionEnding() ? "ending" : "running"));
    QmlBackendTestAccess::announceSession(*backend, nullptr);
  } else {
    xdotool({"key", "ctrl+s"});
    print("ctrlSNoVideo", QString("%1 %2").arg(window.videoMode()).arg(modes.count()));
    print("ctrlSScene", scene("pressed"));
    VexlinFfmpegFrame frame{};
    frame.frame = guitest::grey_picture();
    window.presentFrame(frame, 0);
    PumpUntil([&] { return window.hasVideo(); }, 5000);
    xdotool({"key", "ctrl+z"});
    print("ctrlZ1", QString("%1 %2").arg(window.videoMode()).arg(modes.count()));
    xdotool({"key", "ctrl+z"});
    print("ctrlZ2", QString("%1 %2").arg(window.videoMode()).arg(modes.count()));
    xdotool({"key", "ctrl+o"});
    print("ctrlOMenus", QString::number(menu.count()));
    xdotool({"key", "F11"});
    Pump(300);
    print("f11", window.windowStates() & Qt::WindowFullScreen ? "fullscreen" : "normal");
    xdotool({"key", "F11"});
    Pump(300);
    print("f11Again", window.windowStates() & Qt::WindowFullScreen ? "fullscreen" : "normal");
    scene("pressed");

    // A spontaneous key without a time stamp is dropped; a synthesized one goes to the scene.
    QKeyEvent zero(QEvent::KeyPress, Qt::Key_W, Qt::NoModifier);
    zero.setTimestamp(0);
    QSpontaneKeyEvent::setSpontaneous(&zero);
    // Straight to the handler: sending it would clear the spontaneous flag.
    static_cast<QObject &>(window).event(&zero);
    print("zeroTimestamp", QString("%1 %2").arg(buttons(session)).arg(scene("pressed")));
    QKeyEvent synthesized(QEvent::KeyPress, Qt::Key_W, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &synthesized);
    print("synthesized", QString("%1 %2").arg(buttons(session)).arg(scene("pressed")));
    // A mouse press that a touch screen synthesized goes nowhere.
    QPointingDevice touch("touch", 99, QInputDevice::DeviceType::TouchScreen, QPointingDevice::PointerType::Finger,
                          QInputDevice::Capability::Position, 1, 0);
    QMouseEvent fromTouch(QEvent::MouseButtonPress, QPointF(10, 10), QPointF(10, 10), QPointF(10, 10),
                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier, &touch);
    QCoreApplication::sendEvent(&window, &fromTouch);
    print("touchMouse", QString::number(buttons(session)));
  }
  window.sessionChanged(nullptr);
  print("grabsAtEnd", QString::number(window.grabInputCount()));
  print("closeWithoutStream", window.close() ? "closed" : "open");
  return 0;
}
