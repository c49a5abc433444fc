// The product window's size on a screen: 90 % of the available area, 640..1280 by 360..720,
// centred (integer division).
#pragma once

#include <QRect>

inline QRect productWindowGeometry(const QRect &available) {
  const int w = qBound(640, int(0.9 * available.width()), 1280);
  const int h = qBound(360, int(0.9 * available.height()), 720);
  return {available.left() + (available.width() - w) / 2, available.top() + (available.height() - h) / 2, w, h};
}
