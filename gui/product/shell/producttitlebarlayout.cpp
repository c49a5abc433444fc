// The title-bar controls' geometry; see producttitlebarlayout.h.
#include "producttitlebarlayout.h"

#include <algorithm>
#include <cmath>

namespace product_titlebar {
namespace {
// Computes where the card, the hint and the strip go, in whole pixels and without keeping state;
// the card's rectangle is in scene coordinates, the other two positions are on the screen.
constexpr int kCardUnitsWide = 580;  // five tiles of 116 units
constexpr int kCardUnitsHigh = 88;
constexpr int kCardBorder = 6;
constexpr int kStripOffset = 86;
constexpr int kHintTop = 24;
constexpr int kHintBelowCard = 12;

int roundAway(double v) { return static_cast<int>(std::lround(v)); }
}  // namespace

QRect cardRect(int scale, int xPercent, int yPercent, QSize window) {
  const int clamped = std::clamp(scale, 50, 140);
  // Scale 100 in a window 1280 wide gives 580 + 6 = 586. The height follows the width after the
  // limit, so a narrow window shrinks both: here 88 + 2 = 90.
  const int width = std::min(roundAway(clamped * double(kCardUnitsWide) / 100.0) + kCardBorder, window.width());
  const int height = roundAway(std::max(width - kCardBorder, 0) * double(kCardUnitsHigh) / kCardUnitsWide) + 2;
  // The percentage applies to the free space: 50 gives (1280 - 586) / 2 = 347.
  const int x = roundAway(std::max(window.width() - width, 0) * double(xPercent) / 100.0);
  const int y = roundAway(std::max(window.height() - height, 0) * double(yPercent) / 100.0);
  return QRect(x, y, width, height);
}

int hintMaxWidth(int windowWidth) { return std::max(windowWidth - 48, 240); }

QPoint hintPosition(QSize window, QPoint clientTopLeft, QSize hint, const QRect &card) {
  QPoint at(clientTopLeft.x() + (window.width() - hint.width()) / 2, clientTopLeft.y() + kHintTop);
  if (!card.isNull()) {
    // Moves the card to screen coordinates, where the hint already is.
    const QRect onScreen = card.translated(clientTopLeft);
    if (onScreen.intersects(QRect(at, hint))) at.setY(onScreen.top() + onScreen.height() + kHintBelowCard);
  }
  return at;
}

Strip stripPlacement(bool shown, bool fullscreen, QSize window, QPoint clientTopLeft, int frameTop) {
  Strip strip;
  if (!shown || fullscreen || window.width() < kMinStripWindowWidth) return strip;
  const int titleHeight = clientTopLeft.y() - frameTop;
  if (titleHeight < kMinTitleHeight) return strip;
  strip.visible = true;
  // A title bar 32 high puts the strip 4 below the frame's top.
  strip.position = QPoint(clientTopLeft.x() + kStripOffset, frameTop + (titleHeight - kStripHeight) / 2);
  return strip;
}

}  // namespace product_titlebar
