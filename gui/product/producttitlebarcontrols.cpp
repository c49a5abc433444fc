// The title-bar controls, the fullscreen hint and the input-profile card; GUI thread only.
#include "producttitlebarcontrols.h"

#include "productportaltimer.h"
#include "producttimesource.h"
#include "profilecard.h"

#include <QEasingCurve>
#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QQuickItem>
#include <QTimer>
#include <QToolButton>
#include <QVariantAnimation>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace {

constexpr qint64 kHintMs = 4000;
constexpr qint64 kCardMs = 3000;
constexpr int kFadeMs = 280;

const char kStripStyle[] =
    "QWidget#vantroTitlebarControls { background:#202020; }QToolButton { color:#e8eef7; background:transparent; "
    "border:0; border-radius:4px;font:16px 'Segoe UI Symbol'; padding:0px; }QToolButton:hover { "
    "background:#354252; color:#42c5ff; }QToolButton:pressed { background:#175572; }";
const char kHintStyle[] =
    "QLabel { color:#edf5ff; background:#142235;border:1px solid #34516e; border-radius:10px; padding:12px 20px; "
    "font-size:15px; }";

int roundHalfAway(double v) { return static_cast<int>(std::lround(v)); }

QIcon tintedSupportIcon() {
  QPixmap picture(QStringLiteral(":/icons/vantro-support.png"));
  if (picture.isNull()) return {};
  QPainter painter(&picture);
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(picture.rect(), QColor(0xe8, 0xee, 0xf7));
  painter.end();
  return QIcon(picture);
}

void giveTransientParent(QWidget *widget, QWindow *parent) {
  widget->winId();
  if (widget->windowHandle()) widget->windowHandle()->setTransientParent(parent);
}

}  // namespace

ProductTitlebarGeometry productTitlebarGeometry(const ProductTitlebarGeometryInput &in) {
  ProductTitlebarGeometry out;
  const int W = in.window.width();
  const int H = in.window.height();
  if (in.cardShown) {
    const int scale = std::clamp(in.scale, 50, 140);
    const int width = std::min(roundHalfAway(scale * 580.0 / 100) + 6, W);
    const int height = roundHalfAway(std::max(width - 6, 0) * 88.0 / 580) + 2;
    out.card = QRect(roundHalfAway(std::max(W - width, 0) * in.x / 100.0),
                     roundHalfAway(std::max(H - height, 0) * in.y / 100.0), width, height);
  }
  out.hint = QPoint(in.client.x() + (W - in.hint.width()) / 2, in.client.y() + 24);
  if (in.cardShown) {
    const QRect cardOnScreen = out.card.translated(in.client);
    if (cardOnScreen.intersects(QRect(out.hint, in.hint))) {
      out.hint.setY(roundHalfAway(cardOnScreen.top() + cardOnScreen.height()) + 12);
    }
  }
  const int title = in.client.y() - in.frameTop;
  out.stripVisible = in.shown && !in.fullscreen && W >= 430 && title > 23;
  if (out.stripVisible) out.strip = QPoint(in.client.x() + 86, in.frameTop + (title - in.strip.height()) / 2);
  return out;
}

ProductTitlebarControls::ProductTitlebarControls(QWindow *window, QQuickItem *contentItem, ProductTimeSource *time)
    : QObject(window),
      window(window),
      hintTimer(time ? time : ProductTimeSource::system(), this, kHintMs, [this] { fullscreenHint->hide(); }),
      cardTimer(time ? time : ProductTimeSource::system(), this, kCardMs, [this] { fadeProfileCard(); }) {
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
  connect(fadeAnimation, &QVariantAnimation::finished, this, [this] {
    cardShown = false;
    profileCard->setVisible(false);
  });
  if (window) window->installEventFilter(this);
  updatePosition();
}

ProductTitlebarControls::~ProductTitlebarControls() {
  fadeAnimation->stop();
  delete profileCard;
  delete fullscreenHint;
  delete controlsStrip;
}

void ProductTitlebarControls::buildStrip() {
  controlsStrip = new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
  controlsStrip->setObjectName(QStringLiteral("vantroTitlebarControls"));
  controlsStrip->setWindowTitle(QStringLiteral("Vantro · Atalhos"));
  controlsStrip->setAccessibleName(QStringLiteral("Ajustes do Vantro"));
  controlsStrip->setAttribute(Qt::WA_ShowWithoutActivating);
  controlsStrip->setAttribute(Qt::WA_StyledBackground);
  controlsStrip->setStyleSheet(QString::fromUtf8(kStripStyle));
  auto *layout = new QHBoxLayout(controlsStrip);
  layout->setContentsMargins(2, 0, 2, 0);
  layout->setSpacing(3);
  struct Button {
    const char *face;
    const char *label;
    void (ProductTitlebarControls::*signal)();
  };
  const Button buttons[] = {
      {"\u2699", "Configurações (F10)", &ProductTitlebarControls::settingsRequested},
      {"\u2328", "Mouse e teclado (F9)", &ProductTitlebarControls::keyboardMappingRequested},
      {"\u26F6", "Tela cheia (F11)", &ProductTitlebarControls::fullscreenRequested},
      {nullptr, "Suporte (F12)", &ProductTitlebarControls::chatRequested},
      {"?", "Dicas e atalhos", &ProductTitlebarControls::shortcutsRequested},
  };
  for (const Button &b : buttons) {
    auto *button = new QToolButton(controlsStrip);
    button->setFixedSize(34, 24);
    button->setFocusPolicy(Qt::NoFocus);
    const QString label = QString::fromUtf8(b.label);
    button->setToolTip(label);
    button->setAccessibleName(label);
    if (b.face) {
      button->setText(QString::fromUtf8(b.face));
    } else {
      button->setIcon(tintedSupportIcon());
      button->setIconSize(QSize(16, 16));
    }
    const auto signal = b.signal;
    connect(button, &QToolButton::clicked, this, [this, signal] { (this->*signal)(); });
    layout->addWidget(button);
  }
  controlsStrip->setFixedSize(186, 24);
  giveTransientParent(controlsStrip, window);
}

void ProductTitlebarControls::buildHint() {
  fullscreenHint = new QLabel(QStringLiteral("Aperte F11 para sair da tela cheia"), nullptr,
                              Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus |
                                  Qt::WindowTransparentForInput);
  fullscreenHint->setObjectName(QStringLiteral("vantroFullscreenHint"));
  fullscreenHint->setAttribute(Qt::WA_ShowWithoutActivating);
  fullscreenHint->setAlignment(Qt::AlignCenter);
  fullscreenHint->setWordWrap(true);
  fullscreenHint->setStyleSheet(QString::fromUtf8(kHintStyle));
  giveTransientParent(fullscreenHint, window);
}

void ProductTitlebarControls::updatePosition() {
  if (!window) return;
  const bool shown = window->isVisible() && window->visibility() != QWindow::Minimized &&
                     !(window->windowStates() & Qt::WindowMinimized);
  // Exactly fullscreen: not also minimized or maximized (being the active window does not count).
  const bool fullscreen =
      window->isVisible() && (window->windowStates() & ~Qt::WindowStates(Qt::WindowActive)) == Qt::WindowFullScreen;
  if (shown && alwaysVisibleNow() && !cardShown) {
    cardShown = true;
    profileCard->setOpacity(1);
    profileCard->setVisible(true);
  }
  ProductTitlebarGeometryInput in;
  in.window = window->size();
  in.client = window->geometry().topLeft();
  in.frameTop = window->frameGeometry().top();
  in.shown = shown;
  in.fullscreen = fullscreen;
  in.cardShown = cardShown;
  in.scale = preferences.scale;
  in.x = preferences.x;
  in.y = preferences.y;
  fullscreenHint->setMaximumWidth(std::max(in.window.width() - 48, 240));
  fullscreenHint->adjustSize();
  in.hint = fullscreenHint->size();
  const ProductTitlebarGeometry g = productTitlebarGeometry(in);
  if (cardShown) {
    profileCard->setPosition(g.card.topLeft());
    profileCard->setSize(g.card.size());
  }
  if (!fullscreen && !cardShown) {
    hintTimer.stop();
    fullscreenHint->hide();
    profileCard->setVisible(false);
  } else {
    // Every placement keeps the hint below a card it would overlap, not only the first one:
    // the repeat on the next loop turn would otherwise put it back over the card.
    const QPoint centred(g.hint.x(), in.client.y() + 24);
    fullscreenHint->move(profileCard->isVisible() ? g.hint : centred);
    if (fullscreen && !wasFullscreen) {
      fullscreenHint->setText(QStringLiteral("Aperte F11 para sair da tela cheia"));
      fullscreenHint->adjustSize();
      fullscreenHint->move(profileCard->isVisible() ? g.hint : centred);
      fullscreenHint->show();
      fullscreenHint->raise();
      hintTimer.start();
    } else if (fullscreenHint->isVisible()) {
      fullscreenHint->raise();
    }
  }
  wasFullscreen = fullscreen;
  if (!shown) {
    fadeAnimation->stop();
    cardTimer.stop();
    hintTimer.stop();
    fullscreenHint->hide();
    profileCard->setVisible(false);
    cardShown = false;
    cardHeld = false;
  }
  if (g.stripVisible) {
    controlsStrip->move(g.strip);
    controlsStrip->show();
    // A window manager can stack the strip under the main window's frame when that window is
    // mapped again after it; the strip is only useful on top.
    controlsStrip->raise();
  } else {
    controlsStrip->hide();
  }
}

void ProductTitlebarControls::showInputProfile(int profile, bool held) {
  cardHeld = held;
  currentProfile = profile;
  cardShown = true;
  fadeAnimation->stop();
  cardTimer.stop();
  hintTimer.stop();
  fullscreenHint->hide();
  profileCard->setOpacity(1);
  profileCard->selectedTile = profile;
  profileCard->setProperty("selectedProfile", profile);
  profileCard->setProperty("profileName", ProfileCard::profileName(profile));
  profileCard->update();
  profileCard->setVisible(true);
  updatePosition();
  if (!held && !alwaysVisibleNow()) cardTimer.start();
}

void ProductTitlebarControls::releaseInputProfile() {
  if (!cardShown || !cardHeld) return;
  cardHeld = false;
  if (!alwaysVisibleNow()) cardTimer.start();
}

void ProductTitlebarControls::fadeProfileCard() {
  if (cardHeld || alwaysVisibleNow()) return;
  fadeAnimation->start();
}

void ProductTitlebarControls::applyIndicatorPreferences(const ProductIndicatorPreferences &next, bool force) {
  const bool wasAlwaysVisible = preferences.alwaysVisible;
  preferences = next;
  if (force || (sessionActive && preferences.alwaysVisible)) {
    showInputProfile(currentProfile, false);
    return;
  }
  if (wasAlwaysVisible && cardShown && !cardHeld) cardTimer.start();
  updatePosition();
}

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
      case QEvent::ScreenChangeInternal:
        updatePosition();
        QTimer::singleShot(0, this, [this] { updatePosition(); });
        break;
      default:
        break;
    }
  }
  return QObject::eventFilter(watched, event);
}
