// The title-bar controls of the main window: a strip of five buttons over the native title bar
// (settings, keyboard mapping, fullscreen, support, tips), the hint shown for 4 s on each entry
// into fullscreen, and the input-profile card in the QML scene, shown when the profile changes
// and faded after 3 s, or kept during a stream when the indicator preferences ask for it. The
// buttons only emit signals; the product shell connects them. GUI thread only.
#pragma once

#include <QObject>

#include <memory>

#include "settings/productindicatorpreferences.h"
#include "product/service/producttimer.h"

class ProfileCard;
class ProductTimeSource;
class QEvent;
class QLabel;
class QQuickItem;
class QVariantAnimation;
class QWidget;
class QWindow;

class ProductTitlebarControls : public QObject {
  Q_OBJECT

 public:
  ProductTitlebarControls(QWindow *window, QQuickItem *contentItem, ProductTimeSource *timeSource = nullptr);
  ~ProductTitlebarControls() override;

  // Shows the card for a profile; a held card stays until releaseInputProfile.
  void showInputProfile(int profile, bool held);
  void releaseInputProfile();
  void applyIndicatorPreferences(const ProductIndicatorPreferences &preferences, bool force);
  // Whether a stream is showing video.
  void setSessionActive(bool active);
  void fadeProfileCard();
  void updatePosition();

  bool eventFilter(QObject *watched, QEvent *event) override;

 signals:
  void settingsRequested();
  void keyboardMappingRequested();
  void fullscreenRequested();
  void shortcutsRequested();
  void chatRequested();

 private:
  void buildStrip();
  void buildHint();
  bool cardAlwaysVisible() const { return preferences.alwaysVisible && sessionActive; }
  bool windowShown() const;
  void hideHint();
  void placeHint(bool enteredFullscreen);

  QWindow *window;
  QWidget *controlsStrip = nullptr;
  QLabel *fullscreenHint = nullptr;
  ProfileCard *profileCard = nullptr;
  ProductTimeSource *timeSource;
  ProductTimer hintTimer;
  ProductTimer cardTimer;
  QVariantAnimation *fadeAnimation = nullptr;
  ProductIndicatorPreferences preferences;
  bool sessionActive = false;
  int currentProfile = 0;
  bool wasFullscreen = false;
  bool cardShown = false;
  bool cardHeld = false;
};
