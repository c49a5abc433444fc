// The interface's pages in the real shell ("qrc:/Main.qml" in the shown main window under Xvfb
// with openbox), each opened as a user opens it, with keys and clicks from xdotool; what the user
// then sees is read back from the items, the window's grab count and the store file on disk.
// Prints "key=value" lines. The first argument names the page:
//   menu      the stream menu over a stream of the in-process tunnel (Ctrl+O), outside product mode
//   panel     the product settings panel over the home view (F10)
//   settings  the settings dialog from the console list (Menu key), outside product mode
#include "announced_session.h"
#include "input_driver.h"
#include "qmlbackend.h"
#include "qmlmainwindow.h"
#include "settings.h"
#include "stream_fixture.h"
#include "streamsession.h"

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QTemporaryDir>

#include <memory>

using namespace streamtest;
using inputdriver::findNamed;
using inputdriver::print;

namespace {

struct Shell {
  inputdriver::Activity &activity;
  Settings &settings;
  QmlMainWindow &window;
  QQuickItem *root;

  void keys(const QString &keys) { inputdriver::xdotool(activity, {"key", keys}); }
  void click(QQuickItem *item, QWindow *on = nullptr) { inputdriver::click(activity, on ? on : &window, item); }
  QQuickItem *top() const {
    QQuickItem *stack = findNamed(root, "stack");
    return stack ? stack->property("currentItem").value<QQuickItem *>() : nullptr;
  }
  // A stored value as a fresh reader of the profile's store file sees it.
  QString stored(const QString &key) {
    settings.GetProfileStore()->sync();
    QSettings file(settings.GetProfileStore()->fileName(), QSettings::IniFormat);
    return file.contains(key) ? file.value(key).toString() : QStringLiteral("<missing>");
  }
  QString focusName() const {
    QQuickItem *focus = root->window() ? root->window()->activeFocusItem() : nullptr;
    return focus ? focus->objectName() : QString();
  }
};

// Ctrl+O over a stream opens the menu; a click on "Custom" shows "Placebo" and stores the preset;
// Escape closes the menu and gives back its grab.
void streamMenu(Shell &shell, QmlBackend *backend) {
  Tunnel tunnel;
  if (!inputdriver::tunnelReady(tunnel)) return;
  QTemporaryDir dir;
  StreamSession session(MakeInfo(dir));
  inputdriver::AnnouncedSession announced(backend, &session);
  PumpUntil([&] { return shell.top() && shell.top()->objectName() == "streamView"; }, 3000);
  Pump(500);
  QQuickItem *view = shell.top();
  print("view", view ? view->objectName() : "none");
  if (!view || view->objectName() != "streamView") return;
  const int grabs = shell.window.grabInputCount();

  shell.keys("ctrl+o");
  QObject *menu = view->property("menuController").value<QObject *>();
  PumpUntil([&] { return menu->property("open").toBool(); }, 3000);
  Pump(500);
  print("menuOpen", menu->property("open").toBool() ? "true" : "false");
  const bool separate = view->property("useSeparateMenuWindow").toBool();
  QQuickWindow *menuWindow = separate ? view->property("menuWindow").value<QQuickWindow *>() : nullptr;
  QQuickItem *area = separate ? menuWindow->contentItem() : view->property("menuArea").value<QQuickItem *>();
  print("menuForm", separate ? "window" : "inline");
  print("menuGrabs", QString::number(shell.window.grabInputCount() - grabs));

  QQuickItem *custom = findNamed(area, "presetCustom");
  print("placeboBefore", findNamed(area, "placeboButton") ? "shown" : "hidden");
  if (!custom) return;
  // In a window narrower than the row the row scrolls: Tab walks to the button (past the
  // microphone, disabled before the stream connects), which brings it into view, and Return
  // presses it.
  for (int i = 0; i < 20 && !custom->hasActiveFocus(); ++i) {
    shell.keys("Tab");
    PumpUntil([&] { return custom->hasActiveFocus(); }, 300);
  }
  print("customInView", custom->mapToScene(QPointF(custom->width(), 0)).x() <= area->width() ? "true" : "false");
  shell.keys("Return");
  PumpUntil([&] { return findNamed(area, "placeboButton"); }, 3000);
  print("placeboAfterCustom", findNamed(area, "placeboButton") ? "shown" : "hidden");
  print("storedPreset", shell.stored("settings/placebo_preset"));

  shell.keys("Escape");
  PumpUntil([&] { return !menu->property("open").toBool() && !menu->property("closing").toBool(); }, 3000);
  Pump(300);
  print("menuAfterEscape", menu->property("open").toBool() ? "open" : "closed");
  print("grabsAfterEscape", QString::number(shell.window.grabInputCount() - grabs));
}

// F10 on the home view opens the panel with one grab; Escape with "Áudio" open closes only the
// section, a second Escape the panel, and the grab goes with it.
void productPanel(Shell &shell) {
  PumpUntil([&] { return shell.top() && shell.top()->property("settingsPanel").value<QQuickItem *>(); }, 5000);
  QQuickItem *home = shell.top();
  QQuickItem *panel = home ? home->property("settingsPanel").value<QQuickItem *>() : nullptr;
  print("home", panel ? "shown" : "missing");
  if (!panel) return;
  const int grabs = shell.window.grabInputCount();
  shell.keys("F10");
  PumpUntil([&] { return panel->isVisible(); }, 3000);
  Pump(300);
  print("panelOpen", panel->isVisible() ? "true" : "false");
  print("panelGrabs", QString::number(shell.window.grabInputCount() - grabs));
  print("panelFocus", shell.focusName());

  QQuickItem *audio = findNamed(panel, "productAudioButton");
  if (!audio) return;
  shell.click(audio);
  PumpUntil([&] { return panel->property("activeSection").toString() == "audio"; }, 3000);
  print("section", panel->property("activeSection").toString());
  shell.keys("Escape");
  Pump(300);
  print("sectionAfterEscape", panel->property("activeSection").toString());
  print("panelAfterEscape", panel->isVisible() ? "open" : "closed");
  print("focusAfterEscape", shell.focusName());
  shell.keys("Escape");
  PumpUntil([&] { return !panel->isVisible(); }, 3000);
  print("panelAfterSecondEscape", panel->isVisible() ? "open" : "closed");
  print("grabsAfterClose", QString::number(shell.window.grabInputCount() - grabs));
}

// The console list comes up with its account-network question; once it is declined, the list's
// Menu key opens the dialog; Page Down and Page Up move between the tabs and focus each one's first
// control; a choice in "Action On Disconnect" is in the store file at once; the profile page
// creates a profile and switches to it; Escape returns to the list.
void settingsDialog(Shell &shell) {
  PumpUntil([&] { return findNamed(shell.root, "settingsButton"); }, 5000);
  QQuickItem *button = findNamed(shell.root, "settingsButton");
  print("settingsButton", button ? "found" : "missing");
  if (!button) return;
  // A first start asks about the account network; Escape declines, then the list's Menu key is
  // its settings button.
  QQuickItem *focus = shell.root->window()->activeFocusItem();
  print("question", focus ? focus->property("text").toString() : QString());
  shell.keys("Escape");
  Pump(300);
  shell.keys("Menu");
  PumpUntil([&] { return shell.top() && shell.top()->property("title").toString() == "Settings"; }, 3000);
  Pump(800);
  QQuickItem *dialog = shell.top();
  print("dialog", dialog ? dialog->property("title").toString() : "none");
  if (!dialog || dialog->property("title").toString() != "Settings") return;
  const auto focusTab = [&] {
    QQuickItem *focus = shell.root->window()->activeFocusItem();
    QQuickItem *page = dialog->property("currentPage").value<QQuickItem *>();
    QQuickItem *first = page ? page->property("firstControl").value<QQuickItem *>() : nullptr;
    const bool onFirst = focus && first && (focus == first || first->isAncestorOf(focus));
    return QString("%1:%2").arg(dialog->property("currentTab").toInt()).arg(onFirst ? "first" : "other");
  };
  shell.keys("Next");
  print("afterPageDown", focusTab());
  shell.keys("Prior");
  print("afterPageUp", focusTab());
  print("disconnectBefore", shell.stored("settings/disconnect_action"));
  // Return opens the choice, Up and Return take the entry above "Ask".
  shell.keys("Return");
  Pump(300);
  shell.keys("Up");
  shell.keys("Return");
  Pump(300);
  print("disconnectAfterChoice", shell.stored("settings/disconnect_action"));

  // Config's "Manage Profiles" opens the profile page over the dialog; a new profile may not take
  // the list's own name "default", and a usable name is created and switched to by the Menu key.
  for (int i = 0; i < 8; ++i) shell.keys("Next");
  print("configFocus", shell.focusName());
  const auto openProfiles = [&] {
    shell.keys("Return");
    PumpUntil([&] { return shell.top() && findNamed(shell.top(), "profileChoice"); }, 3000);
    Pump(500);
  };
  // Escape leaves the page without a change and gives the focus back to the button.
  openProfiles();
  shell.keys("Escape");
  PumpUntil([&] { return shell.top() == dialog; }, 3000);
  Pump(500);
  print("focusAfterProfilesEscape", shell.focusName());
  openProfiles();
  QQuickItem *profiles = shell.top();
  print("profilePage", profiles && findNamed(profiles, "profileChoice") ? "shown" : "missing");
  if (!profiles || !findNamed(profiles, "profileChoice")) return;
  shell.keys("Return");  // the list opens on the current profile; the entry below it creates one
  Pump(300);
  shell.keys("Down");
  shell.keys("Return");
  Pump(300);
  shell.keys("Down");
  print("nameFocus", shell.focusName());
  QQuickItem *accept = findNamed(profiles, "acceptButton");
  const auto typeName = [&](const QString &name) {
    shell.keys("Return");
    shell.keys("ctrl+a");
    shell.keys("BackSpace");
    inputdriver::xdotool(shell.activity, {"type", name});
    shell.keys("Return");
    return QString("%1 %2").arg(accept ? accept->property("text").toString() : "-",
                                accept && accept->isEnabled() ? "enabled" : "disabled");
  };
  print("acceptForDefault", typeName(" default "));
  print("acceptForRace", typeName("race"));
  shell.keys("Menu");
  PumpUntil([&] { return shell.top() != profiles; }, 5000);
  Pump(500);
  print("afterCreate", shell.top() == dialog ? "settings" : "other");
  print("title", shell.window.title());
  print("focusAfterCreate", shell.focusName());
  shell.keys("Escape");
  PumpUntil([&] { return shell.top() != dialog; }, 3000);
  print("afterEscape", shell.top() ? shell.top()->objectName() : "none");
}

}  // namespace

int main(int argc, char **argv) {
  inputdriver::ChildApp child(argc, argv);
  const QString which = argc > 1 ? QString::fromLatin1(argv[1]) : QString();
  const bool product = which == "panel";

  Settings settings;
  QmlMainWindow window(&settings, false);
  QmlBackend *backend = window.getBackend();
  if (product) backend->prepareProductShell();
  window.show();
  window.showProductWindow();
  window.requestActivate();
  PumpUntil([&] { return window.isActive() && window.qmlRoot(); }, 5000);
  Pump(500);
  if (!window.qmlRoot()) return 2;
  Shell shell{child.activity, settings, window, window.qmlRoot()};
  print("interface", QString("%1x%2").arg(shell.root->width()).arg(shell.root->height()));

  if (which == "menu")
    streamMenu(shell, backend);
  else if (which == "panel")
    productPanel(shell);
  else if (which == "settings")
    settingsDialog(shell);
  else
    return 3;
  return 0;
}
