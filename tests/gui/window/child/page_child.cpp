// The keyboard-mapping page of the real interface ("qrc:/Main.qml") in the shown main window
// under Xvfb with openbox, over a product stream of the in-process tunnel: F9, clicks and F12 from
// xdotool, an SDL virtual pad, the window's grab count and chat requests as the page drives them.
// Prints "key=value" lines.
#include "announced_session.h"
#include "controllermanager.h"
#include "input_driver.h"
#include "qmlbackend.h"
#include "qmlmainwindow.h"
#include "settings.h"
#include "stream_fixture.h"
#include "streamsession.h"
#include "virtual_pad.h"

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>

using namespace streamtest;
using inputdriver::findItem;
using inputdriver::print;

namespace {

QQuickItem *mappingPage(QQuickItem *root) { return inputdriver::findNamed(root, "productKeyboardMapping"); }

}  // namespace

int main(int argc, char **argv) {
  inputdriver::ChildApp child(argc, argv);
  inputdriver::Activity &activity = child.activity;
  const auto xdotool = [&](const QStringList &args) { inputdriver::xdotool(activity, args); };

  Tunnel tunnel;
  if (!inputdriver::tunnelReady(tunnel)) return 0;
  QTemporaryDir dir;
  StreamSessionConnectInfo info = MakeInfo(dir);

  Settings settings;
  QmlMainWindow window(&settings, false);
  QmlBackend *backend = window.getBackend();
  backend->prepareProductShell();
  window.show();
  window.showProductWindow();
  window.requestActivate();
  PumpUntil([&] { return window.isActive() && window.qmlRoot(); }, 5000);
  Pump(300);
  if (!window.qmlRoot()) return 2;
  QQuickItem *root = window.qmlRoot();
  // The interface fills the window.
  print("interface", QString("%1x%2").arg(root->width()).arg(root->height()));

  StreamSession session(info);
  inputdriver::AnnouncedSession announced(backend, &session);
  Pump(500);
  QSignalSpy chat(&window, &QmlMainWindow::chatRequested);
  const int grabsOverStream = window.grabInputCount();
  print("grabsOverStream", QString::number(grabsOverStream));

  // F9 opens the page, which holds one grab while it is shown over the stream.
  xdotool({"key", "F9"});
  PumpUntil([&] { return mappingPage(root); }, 3000);
  QQuickItem *page = mappingPage(root);
  // The stack's push transition moves it in.
  Pump(800);
  print("page", page ? "shown" : "missing");
  if (!page) return 0;
  print("pageGrabs", QString::number(window.grabInputCount() - grabsOverStream));

  // "Mapear controle" shows only while a controller is connected: an SDL virtual pad brings it.
  const auto mappingButton = [&] { return inputdriver::findNamed(page, "controllerMapping") ? "shown" : "hidden"; };
  print("mappingButtonWithoutPad", mappingButton());
  {
    padtest::VirtualPad pad(0x054C, 0x0CE6);
    ControllerManager *manager = ControllerManager::GetInstance();
    for (int i = 0; i < 3; ++i) manager->HandleEvents();
    PumpUntil([&] { return inputdriver::findNamed(page, "controllerMapping"); }, 3000);
    print("mappingButtonWithPad", pad.index >= 0 ? mappingButton() : "no virtual pad");
  }
  for (int i = 0; i < 3; ++i) ControllerManager::GetInstance()->HandleEvents();
  PumpUntil([&] { return !inputdriver::findNamed(page, "controllerMapping"); }, 3000);
  print("mappingButtonAfterPad", mappingButton());

  // A binding's add button starts the capture; F12 is then a key for it, not the chat.
  QObject *panel = page->property("panel").value<QObject *>();
  QQuickItem *add = findItem(page, [](QQuickItem *item) { return item->objectName().startsWith("binding-"); });
  print("panel", panel ? "found" : "missing");
  print("addButton", add ? add->objectName() : "missing");
  if (!panel || !add) return 0;
  inputdriver::click(activity, &window, add);
  PumpUntil([&] { return panel->property("captureButton").toInt() != 0; }, 3000);
  print("capturing", panel->property("captureButton").toInt() != 0 ? "true" : "false");
  xdotool({"key", "F12"});
  PumpUntil([&] { return panel->property("captureButton").toInt() == 0; }, 3000);
  print("captureChat", QString::number(chat.count()));
  print("captureEnded", panel->property("captureButton").toInt() == 0 ? "true" : "false");

  // Its back button closes it: the grab and the capture go with it, and F12 opens the chat.
  QQuickItem *back = findItem(page, [](QQuickItem *item) { return item->property("text").toString() == "‹ Voltar"; });
  print("backButton", back ? "found" : "missing");
  if (!back) return 0;
  inputdriver::click(activity, &window, back);
  PumpUntil([&] { return !mappingPage(root); }, 3000);
  Pump(300);
  print("pageAfterBack", mappingPage(root) ? "shown" : "gone");
  print("grabsAfterBack", QString::number(window.grabInputCount() - grabsOverStream));
  xdotool({"key", "F12"});
  print("chatAfterBack", QString::number(chat.count()));
  return 0;
}
