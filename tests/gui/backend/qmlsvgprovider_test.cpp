// The console and button pictures, read back pixel by pixel from the images the provider returns.
#include <gtest/gtest.h>

#include <QColor>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include "qmlsvgprovider.h"

namespace {

// Builds a new provider for each picture, so no test depends on an earlier request. The size
// pointer is optional and comes last here, whereas requestImage takes it second.
QImage request(const QString &id, QSize requested, QSize *size = nullptr) {
  QmlSvgProvider provider;
  return provider.requestImage(id, size, requested);
}

bool transparentRow(const QImage &image, int y) {
  for (int x = 0; x < image.width(); ++x)
    if (qAlpha(image.pixel(x, y)) != 0) return false;
  return true;
}

// How many pixels of the image are close to the colour.
int pixelsNear(const QImage &image, QColor colour) {
  // Only fully opaque pixels within 7 of the colour in each channel count, so the blended edges of
  // a shape are left out. Tests therefore ask for more than 20 pixels and not for an exact number.
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = QColor::fromRgba(image.pixel(x, y));
      if (c.alpha() == 255 && std::abs(c.red() - colour.red()) < 8 && std::abs(c.green() - colour.green()) < 8 &&
          std::abs(c.blue() - colour.blue()) < 8)
        ++n;
    }
  return n;
}

TEST(QmlSvgProvider, ConsoleIsCentredWithTheLightBesideTheBody) {
  QSize size;
  const QImage image = request("console-gen5#light_on", QSize(200, 100), &size);
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.size(), QSize(200, 100));
  EXPECT_EQ(size, QSize(200, 100));
  EXPECT_EQ(image.format(), QImage::Format_ARGB32_Premultiplied);
  // 512x136 fitted into 200x100: about 53 rows high, centred, so bands of about 23 rows.
  EXPECT_TRUE(transparentRow(image, 0));
  // The drawing covers roughly rows 23 to 77, so rows 20 and 79 lie just outside it and would
  // catch a picture that is a few rows off centre.
  EXPECT_TRUE(transparentRow(image, 20));
  EXPECT_TRUE(transparentRow(image, 79));
  EXPECT_TRUE(transparentRow(image, 99));
  // Alpha is checked as well because a fully transparent pixel also has lightness 0 and would pass
  // for the black body.
  EXPECT_EQ(qAlpha(image.pixel(100, 50)), 255);
  EXPECT_EQ(QColor::fromRgba(image.pixel(100, 50)).lightness(), 0);  // the black body
  EXPECT_GT(pixelsNear(image, QColor("#00a7ff")), 20);
  // The standby colour must be absent: only the light named after the # is drawn along with the
  // body.
  EXPECT_EQ(pixelsNear(image, QColor("#ffae2f")), 0);
}

TEST(QmlSvgProvider, StandbyLightIsOrange) {
  const QImage standby = request("console-gen4#light_standby", QSize(200, 100));
  ASSERT_FALSE(standby.isNull());
  EXPECT_GT(pixelsNear(standby, QColor("#ffae2f")), 20);
  EXPECT_EQ(pixelsNear(standby, QColor("#00a7ff")), 0);
}

// The requested size counts only if both sides are positive. With 200x0 the width is not used to
// work out a height; the picture falls back to the full 512x136.
TEST(QmlSvgProvider, WithoutARequestedSizeTheSvgSizeIsUsed) {
  struct Case {
    const char *id;
    QSize requested;
    QSize expected;
  };
  const Case cases[] = {
      {"console-gen4#light_on", QSize(0, 0), QSize(512, 136)},
      {"console-gen5#light_on", QSize(200, 0), QSize(512, 136)},
      {"button-pad#cross", QSize(0, 0), QSize(512, 512)},
      {"button-deck#box", QSize(-1, -1), QSize(512, 512)},
  };
  for (const Case &c : cases) {
    QSize size;
    const QImage image = request(c.id, c.requested, &size);
    EXPECT_EQ(image.size(), c.expected) << c.id;
    EXPECT_EQ(size, c.expected) << c.id;
  }
}

TEST(QmlSvgProvider, ButtonIsAWhiteDiscWithTheGlyphCutOut) {
  const QImage pad = request("button-pad#cross", QSize(128, 128));
  ASSERT_FALSE(pad.isNull());
  for (QPoint corner : {QPoint(0, 0), QPoint(127, 0), QPoint(0, 127), QPoint(127, 127)})
    EXPECT_EQ(qAlpha(pad.pixel(corner)), 0);
  EXPECT_EQ(qAlpha(pad.pixel(64, 64)), 0);            // the middle of the cross
  EXPECT_EQ(pad.pixel(64, 20), qRgba(255, 255, 255, 255));  // disc above the cross
  // An unknown glyph is no error: nothing is cut out, and the centre that was transparent for the
  // cross is now opaque white.
  const QImage full = request("button-pad#nope", QSize(128, 128));
  EXPECT_EQ(full.pixel(64, 64), qRgba(255, 255, 255, 255));  // no glyph: the whole disc
  // The same glyph name gives another picture in the deck set, so the part before the # chooses
  // the artwork.
  const QImage deck = request("button-deck#cross", QSize(128, 128));
  ASSERT_FALSE(deck.isNull());
  EXPECT_NE(deck, pad);  // the letter A
  EXPECT_EQ(deck.pixel(64, 64), qRgba(255, 255, 255, 255));  // the counter of the A
}

// Only the part before the # must be known. An unknown element after it still gives a picture,
// without either light colour.
TEST(QmlSvgProvider, UnknownElementLeavesOnlyTheBody) {
  const QImage image = request("console-gen4#nope", QSize(200, 100));
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(pixelsNear(image, QColor("#00a7ff")) + pixelsNear(image, QColor("#ffae2f")), 0);
  EXPECT_EQ(qAlpha(image.pixel(100, 50)), 255);
}

// Covers a missing #, an empty id, an empty name before the #, wrong letter case in either name,
// and an unknown name. Names are thus matched case-sensitively.
TEST(QmlSvgProvider, BadRequestsGiveANullImage) {
  for (const char *id : {"console-gen5", "", "#light_on", "Console-Gen5#light_on", "button-PAD#cross",
                         "foo#light_on"})
    EXPECT_TRUE(request(id, QSize(64, 64)).isNull()) << id;
}

TEST(QmlSvgProvider, ZeroViewBoxGivesANullImage) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath("flat.svg");
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  // The viewBox has a height of 0, which leaves no aspect ratio to fit. Both elements asked for
  // below do exist in the file, so a null image cannot be put down to a missing element.
  file.write(R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10" viewBox="0 0 10 0">)"
             R"(<rect id="console" width="10" height="10"/><rect id="circle" width="10" height="10"/></svg>)");
  // Closing writes out the buffered text, so the drawing functions read the whole file from the
  // path.
  file.close();
  EXPECT_TRUE(QmlSvgProvider::drawConsoleImage(path, "console", nullptr, QSize(64, 64)).isNull());
  EXPECT_TRUE(QmlSvgProvider::drawButtonImage(path, "circle", nullptr, QSize(64, 64)).isNull());
}

}  // namespace
