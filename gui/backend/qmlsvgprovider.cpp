// Composes console and button pictures from SVG elements; see qmlsvgprovider.h.
#include "qmlsvgprovider.h"

#include <QPainter>
#include <QSvgRenderer>

#include <functional>

namespace {

constexpr qreal kMinViewBoxSide = 0.00001;

// The fitted view box: where the SVG's view box lands in the image, keeping its aspect ratio.
struct Fit {
  QRectF viewBox;
  qreal x = 0, y = 0, width = 0, height = 0;

  QRectF place(const QRectF &bounds) const {
    const qreal sx = width / viewBox.width();
    const qreal sy = height / viewBox.height();
    return QRectF((bounds.x() - viewBox.x()) * sx + x, (bounds.y() - viewBox.y()) * sy + y, bounds.width() * sx,
                  bounds.height() * sy);
  }
};

using Compose = std::function<void(QSvgRenderer &, QPainter &, const Fit &)>;

void drawElement(QSvgRenderer &svg, QPainter &painter, const Fit &fit, const QString &id) {
  if (!svg.elementExists(id)) return;
  svg.render(&painter, id, fit.place(svg.boundsOnElement(id)));
}

// The frame both pictures share: load, size, fit, then the composition, then the size out.
QImage drawImage(const QString &svgPath, QSize *size, const QSize &requestedSize, const Compose &compose) {
  QSvgRenderer svg(svgPath);
  const QRectF viewBox = svg.viewBoxF();
  if (!svg.isValid() || viewBox.width() < kMinViewBoxSide || viewBox.height() < kMinViewBoxSide) return {};

  const QSize imageSize =
      (requestedSize.width() >= 1 && requestedSize.height() >= 1) ? requestedSize : svg.defaultSize();
  if (imageSize.isEmpty()) return {};
  QImage image(imageSize, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);

  Fit fit;
  fit.viewBox = viewBox;
  const qreal aspect = viewBox.width() / viewBox.height();
  const qreal w = image.width(), h = image.height();
  if (w / h > aspect) {
    fit.height = h;
    fit.width = h * aspect;
    fit.x = (w - fit.width) / 2;
  } else {
    fit.width = w;
    fit.height = w / aspect;
    fit.y = (h - fit.height) / 2;
  }
  {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    compose(svg, painter, fit);
  }
  if (size) *size = image.size();
  return image;
}

}  // namespace

QmlSvgProvider::QmlSvgProvider() : QQuickImageProvider(QQmlImageProviderBase::Image) {}

QImage QmlSvgProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize) {
  const qsizetype hash = id.indexOf(QLatin1Char('#'));
  if (hash < 0) return {};
  const QString kind = id.left(hash);
  const QString element = id.mid(hash + 1);
  if (kind == QLatin1String("console-gen4"))
    return drawConsoleImage(QStringLiteral(":/icons/console-gen4.svg"), element, size, requestedSize);
  if (kind == QLatin1String("console-gen5"))
    return drawConsoleImage(QStringLiteral(":/icons/console-gen5.svg"), element, size, requestedSize);
  if (kind == QLatin1String("button-pad"))
    return drawButtonImage(QStringLiteral(":/icons/buttons-pad.svg"), element, size, requestedSize);
  if (kind == QLatin1String("button-deck"))
    return drawButtonImage(QStringLiteral(":/icons/buttons-deck.svg"), element, size, requestedSize);
  return {};
}

QImage QmlSvgProvider::drawConsoleImage(const QString &svgPath, const QString &elementId, QSize *size,
                                        const QSize &requestedSize) {
  return drawImage(svgPath, size, requestedSize, [&](QSvgRenderer &svg, QPainter &painter, const Fit &fit) {
    drawElement(svg, painter, fit, elementId);
    drawElement(svg, painter, fit, QStringLiteral("console"));
  });
}

QImage QmlSvgProvider::drawButtonImage(const QString &svgPath, const QString &elementId, QSize *size,
                                       const QSize &requestedSize) {
  return drawImage(svgPath, size, requestedSize, [&](QSvgRenderer &svg, QPainter &painter, const Fit &fit) {
    drawElement(svg, painter, fit, QStringLiteral("circle"));
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    drawElement(svg, painter, fit, elementId);
  });
}
