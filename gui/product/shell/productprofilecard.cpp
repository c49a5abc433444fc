// Painting of the input-profile card; see productprofilecard.h.
#include "productprofilecard.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace {

constexpr int kTiles = 5;
constexpr qreal kTileUnitsWide = 116;
constexpr qreal kTileUnitsHigh = 88;
constexpr qreal kNameUnits = 108;

QFont nameFont(const QString &family, int pixelSize) {
  QFont font(family);
  font.setWeight(QFont::DemiBold);
  font.setPixelSize(pixelSize);
  return font;
}

// The five pictograms, drawn with the current pen in a 24-unit box.
void drawPictogram(QPainter *p, int profile) {
  QPainterPath path;
  switch (profile) {
    case 0:  // on foot
      p->drawEllipse(QPointF(12, 4), 2, 2);
      path.moveTo(12, 6.5);
      path.lineTo(12, 14);
      path.moveTo(7, 11);
      path.quadTo(9, 8.5, 12, 9);
      path.quadTo(15, 9.5, 17, 12);
      path.moveTo(8, 21);
      path.lineTo(12, 14);
      path.lineTo(16, 21);
      break;
    case 1:  // vehicles
      path.moveTo(3, 16);
      path.lineTo(3, 12.5);
      path.quadTo(3.5, 10.5, 6, 10.5);
      path.lineTo(8.5, 6.5);
      path.lineTo(15.5, 6.5);
      path.lineTo(18, 10.5);
      path.quadTo(21, 10.5, 21, 12.5);
      path.lineTo(21, 16);
      path.closeSubpath();
      path.moveTo(5, 16);
      path.cubicTo(5, 19.5, 9, 19.5, 9, 16);
      path.moveTo(15, 16);
      path.cubicTo(15, 19.5, 19, 19.5, 19, 16);
      break;
    case 2:  // aircraft
      path.moveTo(12, 21);
      path.lineTo(12, 5);
      path.quadTo(12, 2, 13.5, 4);
      path.moveTo(3, 14);
      path.lineTo(12, 9.5);
      path.lineTo(21, 14);
      path.moveTo(8.5, 21.5);
      path.lineTo(12, 19);
      path.lineTo(15.5, 21.5);
      break;
    case 3:  // swimming
      p->drawEllipse(QPointF(17.5, 7), 2, 2);
      path.moveTo(4, 13);
      path.lineTo(10, 9.5);
      path.quadTo(13, 11, 15.5, 12.5);
      path.moveTo(2, 17);
      path.quadTo(5, 14.5, 8, 17);
      path.quadTo(11, 19.5, 14, 17);
      path.quadTo(17, 14.5, 20, 17);
      path.moveTo(4, 21);
      path.quadTo(7, 18.5, 10, 21);
      path.quadTo(13, 23.5, 16, 21);
      path.quadTo(19, 18.5, 22, 21);
      break;
    default:  // parachute
      path.moveTo(3, 10);
      path.cubicTo(3, 1.5, 21, 1.5, 21, 10);
      path.quadTo(16.5, 8, 12, 10);
      path.quadTo(7.5, 8, 3, 10);
      path.moveTo(3, 10);
      path.lineTo(11, 18);
      path.moveTo(21, 10);
      path.lineTo(13, 18);
      path.moveTo(12, 10);
      path.lineTo(12, 18);
      path.moveTo(10.5, 18);
      path.lineTo(13.5, 18);
      path.lineTo(13.5, 22);
      path.lineTo(10.5, 22);
      path.closeSubpath();
      break;
  }
  p->drawPath(path);
}

void drawTile(QPainter *p, int profile, bool selected) {
  QLinearGradient background(QPointF(2, 2), QPointF(2, 86));
  if (selected) {
    background.setColorAt(0, QColor(28, 113, 155, 195));
    background.setColorAt(1, QColor(16, 66, 101, 180));
    p->setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    p->setBrush(background);
    p->drawRoundedRect(QRectF(2, 2, 112, 84), 16, 16);
  } else {
    background.setColorAt(0, QColor(50, 80, 104, 115));
    background.setColorAt(1, QColor(26, 47, 68, 80));
    p->setPen(Qt::NoPen);
    p->setBrush(background);
    p->drawRoundedRect(QRectF(0, 0, kTileUnitsWide, kTileUnitsHigh), 16, 16);
  }
  const QColor foreground = selected ? QColor(Qt::white) : QColor(232, 244, 255, 228);

  p->save();
  p->translate(41, 8);
  p->scale(17.0 / 12.0, 17.0 / 12.0);
  p->setPen(QPen(foreground, 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p->setBrush(Qt::NoBrush);
  drawPictogram(p, profile);
  p->restore();

  const QString name = ProfileCard::profileName(profile);
  p->setFont(nameFont(QStringLiteral("Segoe UI"), ProfileCard::namePixelSize(name)));
  p->setPen(foreground);
  p->drawText(QRectF(3, 44, 110, 37), Qt::AlignCenter, name);
}

}  // namespace

ProfileCard::ProfileCard(QQuickItem *parent) : QQuickPaintedItem(parent) {
  setObjectName(QStringLiteral("vantroProfileCard"));
  setZ(-1);
  setVisible(false);
  setAcceptedMouseButtons(Qt::NoButton);
  setFillColor(Qt::transparent);
}

QString ProfileCard::profileName(int profile) {
  switch (profile) {
    case 1: return QStringLiteral("Veículos");
    case 2: return QStringLiteral("Aeronaves");
    case 3: return QStringLiteral("Natação");
    case 4: return QStringLiteral("Paraquedas");
    default: return QStringLiteral("A pé");
  }
}

int ProfileCard::namePixelSize(const QString &name, const QString &family) {
  for (int size = 23; size >= 15; --size)
    if (QFontMetricsF(nameFont(family, size)).horizontalAdvance(name) <= kNameUnits) return size;
  return 14;
}

void ProfileCard::paint(QPainter *painter) {
  painter->setRenderHint(QPainter::Antialiasing);
  const qreal t = (width() - 6) / kTiles;
  const qreal h = height() - 2;
  if (t <= 0 || h <= 0) return;
  for (int i = 0; i < kTiles; ++i) {
    painter->save();
    painter->translate(i * (t + 1) + 1, 1);
    painter->scale(t / kTileUnitsWide, h / kTileUnitsHigh);
    drawTile(painter, i, i == selectedTile);
    painter->restore();
  }
}
