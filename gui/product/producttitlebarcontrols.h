// The main window's title-bar controls: a strip of five buttons over the native title bar
// (settings, keyboard mapping, fullscreen, support, tips), the fullscreen hint, and the
// input-profile card in the QML scene, shown on a profile change and faded 3 s later, or kept
// during a stream when the preferences ask for it. Only emits signals; the shell wires them.
// GUI thread only.
#pragma once

#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>

#include "productindicatorpreferences.h"
#include "productportaltimer.h"

class QLabel;
class QQuickItem;
class QVariantAnimation;
class QWidget;
class QWindow;
class ProfileCard;
class ProductTimeSource;

// What updatePosition places, in one pure function.
struct ProductTitlebarGeometryInput {
  QSize window;           // main window width and height
  QPoint client;          // top-left of the client area on the screen (L, T)
  int frameTop = 0;       // top of the frame on the screen
  bool shown = false;     // visible and not minimized
  bool fullscreen = false;
  bool cardShown = false;
  int scale = 70, x = 50, y = 0;  // the indicator preferences, percent
  QSize hint;             // the hint's size after fitting its text
  QSize strip{186, 24};
};

struct ProductTitlebarGeometry {
  QRect card;          // in the scene
  QPoint hint;         // on the screen
  bool stripVisible = false;
  QPoint strip;        // on the screen
};

ProductTitlebarGeometry productTitlebarGeometry(const ProductTitlebarGeometryInput &in);

class ProductTitlebarControls : public QObject {
  Q_OBJECT

 public:
  // Null time source: the system's timers.
  ProductTitlebarControls(QWindow *window, QQuickItem *contentItem, ProductTimeSource *time = nullptr);
  ~ProductTitlebarControls() override;

  void showInputProfile(int profile, bool held);
  void releaseInputProfile();
  void applyIndicatorPreferences(const ProductIndicatorPreferences &preferences, bool force);
  void setSessionActive(bool active);
  void fadeProfileCard();
  void updatePosition();
  bool eventFilter(QObject *watched, QEvent *event) override;

  // For the shell's tests: the parts this object owns.
  QWidget *strip() const { return controlsStrip; }
  QLabel *hint() const { return fullscreenHint; }
  ProfileCard *card() const { return profileCard; }
  bool isCardShown() const { return cardShown; }
  bool isCardHeld() const { return cardHeld; }

 signals:
  void settingsRequested();
  void keyboardMappingRequested();
  void fullscreenRequested();
  void shortcutsRequested();
  void chatRequested();

 private:
  bool alwaysVisibleNow() const { return preferences.alwaysVisible && sessionActive; }
  void buildStrip();
  void buildHint();

  QWindow *window;
  QWidget *controlsStrip = nullptr;
  QLabel *fullscreenHint = nullptr;
  ProfileCard *profileCard = nullptr;
  ProductPortalTimer hintTimer;
  ProductPortalTimer cardTimer;
  QVariantAnimation *fadeAnimation = nullptr;
  ProductIndicatorPreferences preferences;
  bool sessionActive = false;
  int currentProfile = 0;
  bool wasFullscreen = false;
  bool cardShown = false;
  bool cardHeld = false;
};
