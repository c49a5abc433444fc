// The "svg" image provider of the QML engine: console and controller-button pictures composed on
// request from elements of the SVG resources, at the size the QML item asks for. Called by the
// QML engine on its image loading thread; it keeps no state.
#pragma once

#include <QQuickImageProvider>

class QmlSvgProvider : public QQuickImageProvider {
 public:
  QmlSvgProvider();

  // id is a kind ("console-gen4", "console-gen5", "button-pad", "button-deck"), "#" and an element id.
  QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;

  // The light element, then the console body over it.
  static QImage drawConsoleImage(const QString &svgPath, const QString &elementId, QSize *size,
                                 const QSize &requestedSize);
  // The white circle with the glyph element cut out of it.
  static QImage drawButtonImage(const QString &svgPath, const QString &elementId, QSize *size,
                                const QSize &requestedSize);
};
