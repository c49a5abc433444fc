// The title-bar controls' life cycle and rules; see producttitlebarcontrols.h.
#include "producttitlebarcontrols.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QQuickItem>
#include <QToolButton>
#include <QVariantAnimation>
#include <QWindow>

#include <cmath>

#include "productprofilecard.h"
#include "product/service/producttimesource.h"
#include "producttitlebarlayout.h"

namespace {

// Keeps three pieces of interface in step with one main window: the button strip and the
// fullscreen hint, which are top-level tool windows, and the profile card inside the QML scene.
// Window events reach eventFilter, which calls updatePosition; that method rereads the window's
// state, gets the geometry from product_titlebar and shows, moves or hides each piece. Card
// requests enter through showInputProfile, which also goes through updatePosition and may start
// the timer that leads to the fade. The flags cardShown, cardHeld and wasFullscreen carry the
// state from one call to the next.
constexpr int kHintMs = 4000;
constexpr int kCardMs = 3000;
constexpr int kFadeMs = 280;

const char kStripStyle[] =
    "QWidget#vantroTitlebarControls { background:#202020; }QToolButton { color:#e8eef7; background:transparent; "
    "border:0; border-radius:4px;font:16px 'Segoe UI Symbol'; padding:0px; }QToolButton:hover { background:#354252; "
    "color:#42c5ff; }QToolButton:pressed { background:#175572; }";
const char kHintStyle[] =
    "QLabel { color:#edf5ff; background:#142235;border:1px solid #34516e; border-radius:10px; padding:12px 20px; "
    "font-size:15px; }";

// The support picture in the buttons' text colour.
QIcon supportIcon() {
  QPixmap picture(QStringLiteral(":/icons/vantro-support.png"));
  if (picture.isNull()) return {};
  QPainter painter(&picture);
  // SourceIn keeps the picture's alpha and replaces its colour, so the fill recolours the shape
  // and leaves the transparent part transparent.
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(picture.rect(), QColor(0xe8, 0xee, 0xf7));
  // The painter must release the pixmap before the icon copies it.
  painter.end();
  return QIcon(picture);
}

// A top-level tool window above the main window that never takes the focus.
void makeToolWindow(QWidget *widget, QWindow *owner, Qt::WindowFlags extra) {
  widget->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus | extra);
  widget->setAttribute(Qt::WA_ShowWithoutActivating);
  // Asking for the id creates the native window; before that windowHandle() is null and the owner
  // could not be set. The flags come first because changing them later can recreate the window.
  widget->winId();
  if (QWindow *native = widget->windowHandle()) native->setTransientParent(owner);
}

}  // namespace

// timeSource is declared before the two timers, so it is already set when they take it; a null
// source falls back to the system one.
ProductTitlebarControls::ProductTitlebarControls(QWindow *mainWindow, QQuickItem *contentItem, ProductTimeSource *source)
    : QObject(mainWindow),
      window(mainWindow),
      timeSource(source ? source : ProductTimeSource::system()),
      hintTimer(timeSource, this),
      cardTimer(timeSource, this) {
  buildStrip();
  buildHint();
  profileCard = new ProfileCard(contentItem);
  fadeAnimation = new QVariantAnimation(this);
  fadeAnimation->setDuration(kFadeMs);
  fadeAnimation->setStartValue(1.0);
  fadeAnimation->setEndValue(0.0);
  fadeAnimation->setEasingCurve(QEasingCurve::OutCubic);
  connect(fadeAnimation, &QVariantAnimation::valueChanged, this,
          [this](const QVariant &value) { profileCard->setOpacity(value.toReal()); });
  // A fade cut short by stop() does not emit finished, so showInputProfile can interrupt one
  // without this handler hiding the new card.
  connect(fadeAnimation, &QVariantAnimation::finished, this, [this] {
    cardShown = false;
    profileCard->setVisible(false);
  });
  connect(window, &QWindow::screenChanged, this, [this] {
    updatePosition();
    QMetaObject::invokeMethod(this, &ProductTitlebarControls::updatePosition, Qt::QueuedConnection);
  });
  // Installed only after the strip, hint and card exist, because the handled events lead to
  // updatePosition, which dereferences them.
  window->installEventFilter(this);
  updatePosition();
}

ProductTitlebarControls::~ProductTitlebarControls() {
  // The animation is a child object and outlives this body, and its handlers use profileCard, so
  // it stops before the card goes. The strip and the hint have no parent widget and are deleted by
  // hand.
  fadeAnimation->stop();
  delete profileCard;
  delete fullscreenHint;
  delete controlsStrip;
}

void ProductTitlebarControls::buildStrip() {
  controlsStrip = new QWidget;
  controlsStrip->setObjectName(QStringLiteral("vantroTitlebarControls"));
  controlsStrip->setWindowTitle(QStringLiteral("Vantro · Atalhos"));
  controlsStrip->setAccessibleName(QStringLiteral("Ajustes do Vantro"));
  controlsStrip->setAttribute(Qt::WA_StyledBackground);
  controlsStrip->setStyleSheet(QString::fromLatin1(kStripStyle));
  auto *layout = new QHBoxLayout(controlsStrip);
  layout->setContentsMargins(2, 0, 2, 0);
  layout->setSpacing(3);
  // The width is the sum of the row: five buttons of 34, four gaps of 3 and two margins of 2 give
  // 170 + 12 + 4 = 186. Another button or spacing needs a new kStripWidth.
  controlsStrip->setFixedSize(product_titlebar::kStripWidth, product_titlebar::kStripHeight);

  // The pointer to a signal lets one connect call in the loop serve all the rows; an empty face
  // selects the support picture instead of a glyph.
  struct Button {
    QString face;
    QString label;
    void (ProductTitlebarControls::*signal)();
  };
  const Button buttons[] = {
      {QStringLiteral("\u2699"), QStringLiteral("Configurações (F10)"), &ProductTitlebarControls::settingsRequested},
      {QStringLiteral("\u2328"), QStringLiteral("Mouse e teclado (F9)"),
       &ProductTitlebarControls::keyboardMappingRequested},
      {QStringLiteral("\u26f6"), QStringLiteral("Tela cheia (F11)"), &ProductTitlebarControls::fullscreenRequested},
      {QString(), QStringLiteral("Suporte (F12)"), &ProductTitlebarControls::chatRequested},
      {QStringLiteral("?"), QStringLiteral("Dicas e atalhos"), &ProductTitlebarControls::shortcutsRequested},
  };
  for (const Button &b : buttons) {
    auto *button = new QToolButton(controlsStrip);
    button->setFixedSize(34, 24);
    button->setFocusPolicy(Qt::NoFocus);
    button->setToolTip(b.label);
    button->setAccessibleName(b.label);
    if (b.face.isEmpty()) {
      button->setIcon(supportIcon());
      button->setIconSize(QSize(16, 16));
    } else {
      button->setText(b.face);
    }
    connect(button, &QToolButton::clicked, this, b.signal);
    layout->addWidget(button);
  }
  makeToolWindow(controlsStrip, window, {});
}

void ProductTitlebarControls::buildHint() {
  fullscreenHint = new QLabel(QStringLiteral("Aperte F11 para sair da tela cheia"));
  fullscreenHint->setObjectName(QStringLiteral("vantroFullscreenHint"));
  fullscreenHint->setAlignment(Qt::AlignCenter);
  fullscreenHint->setWordWrap(true);
  fullscreenHint->setStyleSheet(QString::fromLatin1(kHintStyle));
  // Clicks pass through the hint to whatever lies under it.
  makeToolWindow(fullscreenHint, window, Qt::WindowTransparentForInput);
}

// A minimized window can still report itself visible, hence the second test.
bool ProductTitlebarControls::windowShown() const {
  return window->isVisible() && !(window->windowStates() & Qt::WindowMinimized);
}

// Stops the pending timeout too, so that it cannot cut short a hint shown later.
void ProductTitlebarControls::hideHint() {
  hintTimer.stop();
  fullscreenHint->hide();
}

// Sizes the hint to its text and centres it near the top, below the card where they meet (also
// when it is only moved with the window, so that it never slides back over the card).
void ProductTitlebarControls::placeHint(bool enteredFullscreen) {
  const QSize size = window->size();
  const QPoint client = window->geometry().topLeft();
  if (enteredFullscreen) fullscreenHint->setText(QStringLiteral("Aperte F11 para sair da tela cheia"));
  // The limit comes before adjustSize, which wraps the text within it: a window 800 wide allows
  // 752.
  fullscreenHint->setMaximumWidth(product_titlebar::hintMaxWidth(size.width()));
  fullscreenHint->adjustSize();
  // A hidden card becomes a null rectangle, which hintPosition reads as no card. Fractional sizes
  // round up so that a partly covered pixel counts as covered.
  const QRect card = profileCard->isVisible()
                         ? QRect(QPoint(int(profileCard->x()), int(profileCard->y())),
                                 QSize(int(std::ceil(profileCard->width())), int(std::ceil(profileCard->height()))))
                         : QRect();
  fullscreenHint->move(product_titlebar::hintPosition(size, client, fullscreenHint->size(), card));
}

// Derives everything from the window's present state, so repeated calls are harmless. The card is
// placed before the hint because placeHint reads the card's rectangle.
void ProductTitlebarControls::updatePosition() {
  const bool shown = windowShown();
  // Exactly fullscreen: not also maximized or minimized (an active window carries the active flag too).
  const bool fullscreen =
      window->isVisible() && (window->windowStates() & ~Qt::WindowStates(Qt::WindowActive)) == Qt::WindowFullScreen;
  const QSize size = window->size();

  // Brings an always-visible card back after the window was minimized or hidden, which cleared
  // cardShown below. The opacity is reset because a stopped fade leaves it partway.
  if (shown && cardAlwaysVisible() && !cardShown) {
    cardShown = true;
    profileCard->setOpacity(1);
    profileCard->setVisible(true);
  }
  if (cardShown) {
    const QRect card = product_titlebar::cardRect(preferences.scale, preferences.x, preferences.y, size);
    profileCard->setPosition(card.topLeft());
    profileCard->setSize(card.size());
  }
  if (!fullscreen && !cardShown) {
    hideHint();
    profileCard->setVisible(false);
  } else {
    // True only on the change into fullscreen, so later moves reposition the hint without
    // restarting its 4 s. Minimizing clears wasFullscreen, so restoring a fullscreen window counts
    // as a new entry.
    const bool entered = fullscreen && !wasFullscreen;
    placeHint(entered);
    if (entered) {
      fullscreenHint->show();
      fullscreenHint->raise();
      hintTimer.start(kHintMs, [this] { fullscreenHint->hide(); });
    } else if (fullscreenHint->isVisible()) {
      fullscreenHint->raise();
    }
  }
  wasFullscreen = fullscreen;

  // Drops even a held card; a later releaseInputProfile then finds cardShown false and does
  // nothing.
  if (!shown) {
    fadeAnimation->stop();
    cardTimer.stop();
    hideHint();
    profileCard->setVisible(false);
    cardShown = false;
    cardHeld = false;
  }

  const auto strip = product_titlebar::stripPlacement(shown, fullscreen, size, window->geometry().topLeft(),
                                                      window->frameGeometry().top());
  if (strip.visible) {
    controlsStrip->move(strip.position);
    controlsStrip->show();
    controlsStrip->raise();
  } else {
    controlsStrip->hide();
  }
}

// Stops the old fade and timer first, so that an earlier showing cannot fade this one, and sets
// cardShown before updatePosition, which places the card only when it is set. The profile is
// remembered for later showings by the preferences and the session.
void ProductTitlebarControls::showInputProfile(int profile, bool held) {
  cardHeld = held;
  currentProfile = profile;
  cardShown = true;
  fadeAnimation->stop();
  cardTimer.stop();
  hideHint();
  profileCard->setOpacity(1);
  profileCard->setSelectedTile(profile);
  profileCard->setProperty("selectedProfile", profile);
  profileCard->setProperty("profileName", ProfileCard::profileName(profile));
  profileCard->update();
  profileCard->setVisible(true);
  updatePosition();
  // A held card gets its 3 s from releaseInputProfile instead.
  if (!held && !cardAlwaysVisible()) cardTimer.start(kCardMs, [this] { fadeProfileCard(); });
}

void ProductTitlebarControls::releaseInputProfile() {
  if (!cardShown || !cardHeld) return;
  cardHeld = false;
  if (!cardAlwaysVisible()) cardTimer.start(kCardMs, [this] { fadeProfileCard(); });
}

void ProductTitlebarControls::fadeProfileCard() {
  // Tested again here because the method is public and can be called without the timer.
  if (cardHeld || cardAlwaysVisible()) return;
  fadeAnimation->start();
}

void ProductTitlebarControls::applyIndicatorPreferences(const ProductIndicatorPreferences &next, bool force) {
  const bool wasAlwaysVisible = preferences.alwaysVisible;
  preferences = next;
  // With force the card appears even outside a session, and then fades after 3 s like any other.
  if (force || (sessionActive && preferences.alwaysVisible)) {
    showInputProfile(currentProfile, false);
    return;
  }
  // A card that was permanent has no timeout running, so switching the preference off must start
  // one or it would stay up.
  if (wasAlwaysVisible && cardShown && !cardHeld) cardTimer.start(kCardMs, [this] { fadeProfileCard(); });
  updatePosition();
}

// Ending a session removes the card at once, held or not, without a fade. On a start,
// sessionActive must be set before showInputProfile, or cardAlwaysVisible would be false and the
// card would time out.
void ProductTitlebarControls::setSessionActive(bool active) {
  sessionActive = active;
  if (!active) {
    fadeAnimation->stop();
    cardTimer.stop();
    cardShown = false;
    cardHeld = false;
    profileCard->setVisible(false);
    return;
  }
  if (preferences.alwaysVisible) showInputProfile(currentProfile, false);
}

bool ProductTitlebarControls::eventFilter(QObject *watched, QEvent *event) {
  if (watched == window) {
    switch (event->type()) {
      case QEvent::Move:
      case QEvent::Resize:
      case QEvent::Show:
      case QEvent::Hide:
      case QEvent::WindowStateChange:
        updatePosition();
        // The filter runs before the window handles the event itself, so a queued second pass
        // picks up state and frame sizes that settle afterwards.
        QMetaObject::invokeMethod(this, &ProductTitlebarControls::updatePosition, Qt::QueuedConnection);
        break;
      default:
        break;
    }
  }
  return QObject::eventFilter(watched, event);
}
