// A plain main window for the portal shell's tests: a raster window filled with one colour.
#pragma once

#include <QColor>
#include <QPainter>
#include <QRasterWindow>

namespace product_test {

class ColorWindow : public QRasterWindow {
 public:
  explicit ColorWindow(QColor color = QColor(200, 30, 30)) : color_(color) {}

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter painter(this);
    painter.fillRect(QRect(QPoint(0, 0), size()), color_);
  }

 private:
  QColor color_;
};

// True when the pixel is close to the colour.
inline bool near(QRgb pixel, QColor color, int tolerance = 40) {
  return std::abs(qRed(pixel) - color.red()) <= tolerance && std::abs(qGreen(pixel) - color.green()) <= tolerance &&
         std::abs(qBlue(pixel) - color.blue()) <= tolerance;
}

}  // namespace product_test
