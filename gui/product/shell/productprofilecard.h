// The input-profile card: five tiles, one per input profile, the selected one highlighted, each
// with a line pictogram and the profile's name. An item of the main window's QML scene, painted
// on the GUI thread (the scene's texture upload happens on the render thread).
#pragma once

#include <QQuickPaintedItem>
#include <QString>

class ProfileCard : public QQuickPaintedItem {
  Q_OBJECT

 public:
  explicit ProfileCard(QQuickItem *parent = nullptr);

  void paint(QPainter *painter) override;

  void setSelectedTile(int tile) { selectedTile = tile; }
  // The name of an input profile; any number outside 0..4 is the first one's.
  static QString profileName(int profile);
  // The pixel size the name is drawn at: the largest from 23 down to 15 at which it advances
  // at most 108 units, else 14.
  static int namePixelSize(const QString &name, const QString &family = QStringLiteral("Segoe UI"));

 private:
  int selectedTile = 0;
};
