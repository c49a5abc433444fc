// Where the title-bar controls go: the input-profile card in the scene, the fullscreen hint and
// the button strip on the screen, from the main window's geometry and the indicator
// preferences. Pure functions; the controls apply their results.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

namespace product_titlebar {

constexpr int kStripWidth = 186;
constexpr int kStripHeight = 24;
constexpr int kMinStripWindowWidth = 430;
constexpr int kMinTitleHeight = 24;  // a title bar of 23 pixels or less carries no strip

// The card's rectangle in the scene for a window of size W x H; scale clamped to 50..140.
QRect cardRect(int scale, int xPercent, int yPercent, QSize window);

// The hint's maximum width in a window W wide.
int hintMaxWidth(int windowWidth);

// The hint's top-left on the screen: centred 24 pixels below the client area's top, or 12 below
// the card when they would overlap. `card` is the card's rectangle in the scene, or null.
QPoint hintPosition(QSize window, QPoint clientTopLeft, QSize hint, const QRect &card);

struct Strip {
  bool visible = false;
  QPoint position;
};
// The strip over the native title bar: at L + 86, centred in the title bar's height.
Strip stripPlacement(bool shown, bool fullscreen, QSize window, QPoint clientTopLeft, int frameTop);

}  // namespace product_titlebar
