// The input-profile card inside the main window's QML scene: five tiles, one per input
// profile, the selected one highlighted, each with a line pictogram and the profile's name.
// GUI thread (painted by the scene graph's painted-item path).
#pragma once

#include <QQuickPaintedItem>
#include <QString>

class QFont;

class ProfileCard : public QQuickPaintedItem {
  Q_OBJECT

 public:
  explicit ProfileCard(QQuickItem *parent = nullptr);
  void paint(QPainter *painter) override;

  // The name of an input profile; any number outside 0..4 is the first profile's.
  static QString profileName(int profile);
  // The pixel size of a name in the card's font: the largest from 23 down to 15 whose advance
  // is at most 108 units, else 14.
  static int namePixelSize(const QString &name, const QFont &base);

  int selectedTile = 0;
};
