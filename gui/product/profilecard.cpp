// The input-profile card's painting; GUI thread.
#include "profilecard.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace {

// The count sizes the name table and drives the paint loop, while paint() writes the matching 5
// and 6 of its width formula as literals, so a new profile needs those changed along with a name
// here and a case in drawPictogram().
constexpr int kProfiles = 5;
// The index is the profile number, shared with the cases of drawPictogram() and with selectedTile;
// reordering one alone would put a name under the wrong picture.
const char *const kNames[kProfiles] = {"A pé", "Veículos", "Aeronaves", "Natação", "Paraquedas"};

QFont nameFont() {
  QFont font(QStringLiteral("Segoe UI"));
  font.setWeight(QFont::DemiBold);
  return font;
}

// Line pictograms in a 24-unit box.
void drawPictogram(QPainter *p, int profile) {
  QPainterPath path;
  switch (profile) {
    case 0:  // on foot
      p->drawEllipse(QPointF(13, 3.5), 2.2, 2.2);
      path.moveTo(12.5, 6.5);
      path.lineTo(11, 13);
      path.lineTo(14, 17);
      path.lineTo(13, 22);
      path.moveTo(11, 13);
      path.lineTo(8, 17);
      path.lineTo(6, 22);
      path.moveTo(12, 8.5);
      path.quadTo(8, 9, 7, 12);
      path.moveTo(12, 8.5);
      path.quadTo(15, 10, 17, 12);
      break;
    case 1:  // vehicles
      path.moveTo(3, 15);
      path.lineTo(3, 11.5);
      path.quadTo(4, 10, 6, 9.5);
      path.lineTo(8.5, 6.5);
      path.lineTo(15.5, 6.5);
      path.lineTo(18.5, 9.5);
      path.quadTo(21, 10, 21, 12);
      path.lineTo(21, 15);
      path.lineTo(3, 15);
      p->drawEllipse(QPointF(7.5, 16.5), 2, 2);
      p->drawEllipse(QPointF(16.5, 16.5), 2, 2);
      break;
    case 2:  // aircraft
      path.moveTo(12, 2);
      path.cubicTo(13.2, 3, 13.2, 6, 13, 9);
      path.lineTo(21, 13);
      path.lineTo(21, 15);
      path.lineTo(13, 13);
      path.lineTo(12.8, 18);
      path.lineTo(15.5, 20.5);
      path.lineTo(15.5, 22);
      path.lineTo(12, 21);
      path.lineTo(8.5, 22);
      path.lineTo(8.5, 20.5);
      path.lineTo(11.2, 18);
      path.lineTo(11, 13);
      path.lineTo(3, 15);
      path.lineTo(3, 13);
      path.lineTo(11, 9);
      path.cubicTo(10.8, 6, 10.8, 3, 12, 2);
      break;
    // Each wave is four arcs of 5 units whose control points alternate 2 units above and below the
    // line, from x = 2 through 7, 12 and 17 to 22.
    case 3:  // swimming
      p->drawEllipse(QPointF(17, 7), 2.2, 2.2);
      path.moveTo(4, 12);
      path.lineTo(10, 9);
      path.lineTo(14, 12);
      path.moveTo(2, 17);
      path.quadTo(4.5, 15, 7, 17);
      path.quadTo(9.5, 19, 12, 17);
      path.quadTo(14.5, 15, 17, 17);
      path.quadTo(19.5, 19, 22, 17);
      path.moveTo(2, 21);
      path.quadTo(4.5, 19, 7, 21);
      path.quadTo(9.5, 23, 12, 21);
      path.quadTo(14.5, 19, 17, 21);
      path.quadTo(19.5, 23, 22, 21);
      break;
    default:  // parachute
      path.moveTo(3, 10);
      path.cubicTo(3, 3, 21, 3, 21, 10);
      path.quadTo(18, 8, 15, 10);
      path.quadTo(12, 8, 9, 10);
      path.quadTo(6, 8, 3, 10);
      path.moveTo(3, 10);
      path.lineTo(11, 18);
      path.moveTo(21, 10);
      path.lineTo(13, 18);
      path.moveTo(9, 10);
      path.lineTo(11.5, 18);
      path.moveTo(15, 10);
      path.lineTo(12.5, 18);
      path.addRect(10.5, 18, 3, 4);
      break;
  }
  p->drawPath(path);
}

}  // namespace

// The card starts hidden, so its owner has to show it. The negative z puts it beneath its parent's
// own content, and accepting no mouse buttons lets presses through to the items below.
ProfileCard::ProfileCard(QQuickItem *parent) : QQuickPaintedItem(parent) {
  setObjectName(QStringLiteral("vantroProfileCard"));
  setZ(-1);
  setVisible(false);
  setAcceptedMouseButtons(Qt::NoButton);
  setFillColor(Qt::transparent);
}

QString ProfileCard::profileName(int profile) {
  return QString::fromUtf8(kNames[(profile >= 0 && profile < kProfiles) ? profile : 0]);
}

int ProfileCard::namePixelSize(const QString &name, const QFont &base) {
  // Sizes are tried downwards, so the first that fits is the largest. If 23 gives an advance of
  // 120 and 20 is the first to give 108 or less, the result is 20. The fallback of 14 is not
  // measured and may still be wider than 108.
  for (int size = 23; size >= 15; --size) {
    QFont font = base;
    font.setPixelSize(size);
    if (QFontMetricsF(font).horizontalAdvance(name) <= 108) return size;
  }
  return 14;
}

void ProfileCard::paint(QPainter *painter) {
  painter->setRenderHint(QPainter::Antialiasing);
  // Five tiles share the width left after a margin of 1 at both ends and four gaps of 1. A width
  // of 586 gives tiles of 116, the last one starting at 4 * 117 + 1 = 469 and ending at 585.
  const qreal tile = (width() - 6) / 5;
  const qreal height = this->height() - 2;
  // An item without a usable size yet would lead to a zero or negative scale below.
  if (tile <= 0 || height <= 0) return;
  const QFont base = nameFont();
  for (int i = 0; i < kProfiles; ++i) {
    painter->save();
    painter->translate(i * (tile + 1) + 1, 1);
    // From here on all coordinates are in a 116 by 88 tile, whatever the item's size. The two axes
    // scale separately, so an item of other proportions stretches the picture and the text with
    // it.
    painter->scale(tile / 116, height / 88);
    // A selectedTile outside 0..4 matches no tile, and none is highlighted.
    const bool selected = i == selectedTile;
    QLinearGradient gradient(QPointF(2, 2), QPointF(2, 86));
    if (selected) {
      gradient.setColorAt(0, QColor(28, 113, 155, 195));
      gradient.setColorAt(1, QColor(16, 66, 101, 180));
      painter->setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
      painter->setBrush(gradient);
      // The 4-unit pen is centred on the outline, so the rectangle is inset by 2 and the border's
      // outer edge lands on the 116 by 88 bounds of an unselected tile.
      painter->drawRoundedRect(QRectF(2, 2, 112, 84), 16, 16);
    } else {
      gradient.setColorAt(0, QColor(50, 80, 104, 115));
      gradient.setColorAt(1, QColor(26, 47, 68, 80));
      painter->setPen(Qt::NoPen);
      painter->setBrush(gradient);
      painter->drawRoundedRect(QRectF(0, 0, 116, 88), 16, 16);
    }
    const QColor foreground = selected ? QColor(Qt::white) : QColor(232, 244, 255, 228);
    painter->save();
    painter->translate(41, 8);
    // The 24-unit box becomes 34 units wide, from 41 to 75, centred on the tile's middle at 58; it
    // ends at y = 42, just above the name's box at 44. The inner save and restore keep this scale
    // away from the text.
    painter->scale(17.0 / 12, 17.0 / 12);
    painter->setPen(QPen(foreground, 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter->setBrush(Qt::NoBrush);
    drawPictogram(painter, i);
    painter->restore();
    const QString name = profileName(i);
    QFont font = base;
    font.setPixelSize(namePixelSize(name, base));
    painter->setFont(font);
    painter->setPen(foreground);
    painter->drawText(QRectF(3, 44, 110, 37), Qt::AlignCenter, name);
    painter->restore();
  }
}
