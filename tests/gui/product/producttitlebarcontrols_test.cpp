// The title-bar controls on a real window of the test display: the geometry rules as a table,
// the buttons clicked, the card's timing on the manual time source, the fullscreen hint, and
// screenshots of the card and of the strip over a window manager's title bar.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <memory>

#include "productprofilecard.h"
#include "producttitlebarcontrols.h"
#include "producttitlebarlayout.h"
#include "session_fixture.h"

using namespace product_test;
using namespace product_titlebar;

namespace {

TEST(TitlebarLayout, CardHintAndStripGeometry) {
  struct Card {
    int scale, x, y;
    QSize window;
    QRect expected;
  };
  const Card cards[] = {
      {70, 50, 0, {1280, 720}, {434, 0, 412, 64}},
      {100, 50, 0, {1280, 720}, {347, 0, 586, 90}},
      {141, 50, 0, {1280, 720}, {231, 0, 818, 125}},
      {999, 0, 100, {1280, 720}, {0, 595, 818, 125}},
      {49, 100, 100, {1280, 720}, {984, 674, 296, 46}},  // clamped to 50
      {100, 50, 50, {300, 200}, {0, 77, 300, 47}},        // limited by a narrow window
  };
  for (const Card &c : cards) EXPECT_EQ(cardRect(c.scale, c.x, c.y, c.window), c.expected) << c.scale;
  // At scale 100 every tile is exactly 116 x 88.
  const QRect full = cardRect(100, 0, 0, {1280, 720});
  EXPECT_EQ((full.width() - 6) / 5, 116);
  EXPECT_EQ(full.height() - 2, 88);

  EXPECT_EQ(hintMaxWidth(1280), 1232);
  EXPECT_EQ(hintMaxWidth(200), 240);
  // Centred 24 below the client top, or 12 below an overlapping card.
  EXPECT_EQ(hintPosition({1280, 720}, {50, 30}, {300, 50}, QRect()), QPoint(540, 54));
  EXPECT_EQ(hintPosition({1280, 720}, {50, 30}, {300, 50}, QRect(434, 0, 412, 64)), QPoint(540, 106));
  EXPECT_EQ(hintPosition({1280, 720}, {50, 30}, {300, 50}, QRect(0, 0, 100, 64)), QPoint(540, 54));

  struct StripCase {
    bool shown, fullscreen;
    int width, clientTop, frameTop;
    bool visible;
    QPoint at;
  };
  const StripCase strips[] = {
      {true, false, 1280, 130, 100, true, {136, 103}},
      {true, false, 430, 130, 100, true, {136, 103}},
      {true, false, 429, 130, 100, false, {}},
      {true, true, 1280, 130, 100, false, {}},
      {false, false, 1280, 130, 100, false, {}},
      {true, false, 1280, 123, 100, false, {}},  // a title bar of 23 pixels
      {true, false, 1280, 124, 100, true, {136, 100}},
      {true, false, 1280, 100, 100, false, {}},  // no window manager: no title bar
  };
  for (const StripCase &s : strips) {
    const Strip got = stripPlacement(s.shown, s.fullscreen, {s.width, 720}, {50, s.clientTop}, s.frameTop);
    EXPECT_EQ(got.visible, s.visible) << s.width << " " << s.clientTop;
    if (s.visible) {
      EXPECT_EQ(got.position, s.at);
    }
  }
}

TEST(ProfileCard, NamesAndTheirSizes) {
  sessionApp();
  EXPECT_EQ(ProfileCard::profileName(1), QString::fromUtf8("Veículos"));
  EXPECT_EQ(ProfileCard::profileName(4), "Paraquedas");
  for (int other : {-1, 5, 7}) EXPECT_EQ(ProfileCard::profileName(other), QString::fromUtf8("A pé"));
  const QString font = QStringLiteral("DejaVu Sans");
  EXPECT_EQ(ProfileCard::namePixelSize(QString::fromUtf8("A pé"), font), 23);
  const int paraquedas = ProfileCard::namePixelSize("Paraquedas", font);
  EXPECT_GE(paraquedas, 15);
  EXPECT_LT(paraquedas, 23);
  EXPECT_EQ(ProfileCard::namePixelSize("Paraquedas e asas-delta", font), 14);
}

class TitlebarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sessionApp();
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    window = std::make_unique<QQuickWindow>();
    window->setColor(Qt::black);
    window->setGeometry(0, 0, 1280, 720);
    controls = std::make_unique<ProductTitlebarControls>(window.get(), window->contentItem(), &time);
    controls->setParent(nullptr);  // the test owns it; it goes before the window
    window->show();
    ASSERT_TRUE(spinUntil([&] { return window->isExposed(); }, 5000));
    card = window->contentItem()->findChild<ProfileCard *>("vantroProfileCard");
    ASSERT_NE(card, nullptr);
  }
  void TearDown() override {
    controls.reset();
    window.reset();
  }

  QLabel *hint() {
    for (QWidget *w : QApplication::topLevelWidgets())
      if (w->objectName() == "vantroFullscreenHint") return qobject_cast<QLabel *>(w);
    return nullptr;
  }
  QWidget *strip() {
    for (QWidget *w : QApplication::topLevelWidgets())
      if (w->objectName() == "vantroTitlebarControls") return w;
    return nullptr;
  }
  bool fadedOut() {
    return spinUntil([&] { return !card->isVisible(); }, 2000);
  }
  ProductIndicatorPreferences prefs(bool alwaysVisible, int scale = 70) {
    ProductIndicatorPreferences p;
    p.alwaysVisible = alwaysVisible;
    p.scale = scale;
    return p;
  }

  ManualTimeSource time;
  std::unique_ptr<QQuickWindow> window;
  std::unique_ptr<ProductTitlebarControls> controls;
  ProfileCard *card = nullptr;
};

TEST_F(TitlebarTest, EachButtonEmitsItsSignalAndTakesNoFocus) {
  QWidget *bar = strip();
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->size(), QSize(186, 24));
  const auto buttons = bar->findChildren<QToolButton *>();
  ASSERT_EQ(buttons.size(), 5);
  struct Expect {
    const char *label;
    void (ProductTitlebarControls::*signal)();
  };
  const Expect expected[] = {
      {"Configurações (F10)", &ProductTitlebarControls::settingsRequested},
      {"Mouse e teclado (F9)", &ProductTitlebarControls::keyboardMappingRequested},
      {"Tela cheia (F11)", &ProductTitlebarControls::fullscreenRequested},
      {"Suporte (F12)", &ProductTitlebarControls::chatRequested},
      {"Dicas e atalhos", &ProductTitlebarControls::shortcutsRequested},
  };
  std::vector<std::unique_ptr<QSignalSpy>> spies;
  for (const Expect &e : expected) spies.push_back(std::make_unique<QSignalSpy>(controls.get(), e.signal));
  for (int i = 0; i < 5; ++i) {
    QToolButton *button = buttons[i];
    EXPECT_EQ(button->toolTip(), QString::fromUtf8(expected[i].label));
    EXPECT_EQ(button->accessibleName(), QString::fromUtf8(expected[i].label));
    EXPECT_EQ(button->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(button->size(), QSize(34, 24));
    button->click();
    for (int j = 0; j < 5; ++j) EXPECT_EQ(spies[j]->count(), j <= i ? 1 : 0) << i << " " << j;
  }
  EXPECT_FALSE(buttons[3]->icon().isNull());
  controls->showInputProfile(7, false);
  EXPECT_EQ(card->property("selectedProfile").toInt(), 7);
  EXPECT_EQ(card->property("profileName").toString(), QString::fromUtf8("A pé"));
}

TEST_F(TitlebarTest, HeldCardFadesOnlyAfterItsRelease) {
  controls->showInputProfile(2, true);
  EXPECT_TRUE(card->isVisible());
  EXPECT_EQ(card->size(), QSizeF(412, 64));
  EXPECT_EQ(card->position(), QPointF(434, 0));
  time.advance(10000);
  spinFor(50);
  EXPECT_TRUE(card->isVisible());
  controls->releaseInputProfile();
  time.advance(2999);
  spinFor(50);
  EXPECT_EQ(card->opacity(), 1.0);
  time.advance(1);
  EXPECT_TRUE(fadedOut());

  // A new request during the fade starts again at full opacity.
  controls->showInputProfile(1, false);
  time.advance(3000);
  ASSERT_TRUE(spinUntil([&] { return card->opacity() < 1.0; }, 1000));
  controls->showInputProfile(3, false);
  EXPECT_EQ(card->opacity(), 1.0);
  spinFor(400);
  EXPECT_TRUE(card->isVisible());
  EXPECT_EQ(card->opacity(), 1.0);
}

TEST_F(TitlebarTest, AlwaysVisibleDuringAStream) {
  controls->applyIndicatorPreferences(prefs(true), false);
  controls->setSessionActive(true);
  EXPECT_TRUE(card->isVisible());
  time.advance(20000);
  spinFor(400);
  EXPECT_TRUE(card->isVisible());
  EXPECT_EQ(card->opacity(), 1.0);

  controls->applyIndicatorPreferences(prefs(false), false);  // switched off: fades 3 s later
  time.advance(2999);
  spinFor(50);
  EXPECT_EQ(card->opacity(), 1.0);
  time.advance(1);
  EXPECT_TRUE(fadedOut());

  controls->applyIndicatorPreferences(prefs(true), false);
  EXPECT_TRUE(card->isVisible());
  controls->setSessionActive(false);  // the stream's end hides it at once
  EXPECT_FALSE(card->isVisible());

  controls->applyIndicatorPreferences(prefs(false, 100), true);  // forced: shown, then faded
  EXPECT_TRUE(card->isVisible());
  EXPECT_EQ(card->size(), QSizeF(586, 90));
  time.advance(3000);
  EXPECT_TRUE(fadedOut());
}

TEST_F(TitlebarTest, HidingTheWindowHidesCardAndHint) {
  WindowManager wm;  // it carries out and reports the window's state changes
  ASSERT_TRUE(wm.running());
  controls->showInputProfile(1, true);
  window->showFullScreen();
  ASSERT_TRUE(spinUntil([&] { return hint() && hint()->isVisible(); }, 3000));
  window->hide();
  spinFor(50);
  EXPECT_FALSE(card->isVisible());
  EXPECT_FALSE(hint()->isVisible());
  window->showNormal();
  spinFor(50);
  controls->releaseInputProfile();  // no longer held: nothing to release
  EXPECT_FALSE(card->isVisible());
}

TEST_F(TitlebarTest, FullscreenHintLastsFourSecondsBelowTheCard) {
  WindowManager wm;
  ASSERT_TRUE(wm.running());
  window->showFullScreen();
  ASSERT_TRUE(spinUntil([&] { return hint() && hint()->isVisible(); }, 3000));
  EXPECT_EQ(hint()->text(), "Aperte F11 para sair da tela cheia");
  const QPoint client = window->geometry().topLeft();
  EXPECT_EQ(hint()->y(), client.y() + 24);
  time.advance(3999);
  EXPECT_TRUE(hint()->isVisible());
  time.advance(1);
  EXPECT_FALSE(hint()->isVisible());

  // Again, with a card at the top: the hint goes below it, and a profile change hides it.
  window->showNormal();
  spinFor(50);
  controls->showInputProfile(1, true);
  window->showFullScreen();
  ASSERT_TRUE(spinUntil([&] { return hint()->isVisible(); }, 3000));
  spinFor(50);  // the queued second placement keeps it there
  EXPECT_EQ(hint()->y(), window->geometry().top() + int(card->y() + card->height()) + 12);
  controls->showInputProfile(2, true);
  EXPECT_FALSE(hint()->isVisible());

  // Leaving fullscreen with no card hides the hint.
  controls->releaseInputProfile();
  time.advance(3000);
  ASSERT_TRUE(fadedOut());
  window->showNormal();
  spinFor(50);
  window->showFullScreen();
  ASSERT_TRUE(spinUntil([&] { return hint()->isVisible(); }, 3000));
  window->showNormal();
  ASSERT_TRUE(spinUntil([&] { return !hint()->isVisible(); }, 3000));
}

// Mean colour of a rectangle of the image.
QColor mean(const QImage &image, const QRect &r) {
  qint64 red = 0, green = 0, blue = 0, n = 0;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) {
      const QRgb p = image.pixel(x, y);
      red += qRed(p), green += qGreen(p), blue += qBlue(p), ++n;
    }
  return n ? QColor(int(red / n), int(green / n), int(blue / n)) : QColor();
}

TEST_F(TitlebarTest, ScreenshotShowsTheSelectedTile) {
  controls->showInputProfile(1, false);
  spinFor(300);
  const QImage screen = screenshot();
  ASSERT_FALSE(screen.isNull());
  const QPoint at = window->geometry().topLeft() + QPoint(434, 0);
  // Tile width (412 - 6) / 5; the middle band of each tile, between its outline and its text.
  const qreal t = (412 - 6) / 5.0;
  auto tileBand = [&](int i) { return QRect(at + QPoint(int(i * (t + 1) + 1 + 10), 5), QSize(int(t) - 20, 4)); };
  const QColor selected = mean(screen, tileBand(1));
  const QColor other = mean(screen, tileBand(3));
  EXPECT_GT(selected.blue(), other.blue() + 30) << selected.name().toStdString() << " " << other.name().toStdString();
  EXPECT_GT(selected.blue(), selected.red() + 40);
  // The white outline of the selected tile: its left edge column is bright.
  const QColor edge = mean(screen, QRect(at + QPoint(int(1 * (t + 1) + 1 + 1), 20), QSize(1, 20)));
  EXPECT_GT(edge.lightness(), 180);
  // The name is drawn: bright text pixels in the lower half of the selected tile.
  int bright = 0;
  const QRect name(at + QPoint(int(t + 2), 34), QSize(int(t), 28));
  for (int y = name.top(); y <= name.bottom(); ++y)
    for (int x = name.left(); x <= name.right(); ++x) bright += qGray(screen.pixel(x, y)) > 200;
  EXPECT_GT(bright, 20);
}

// The window manager's own configuration (it reads $XDG_CONFIG_HOME/openbox/rc.xml, the test's
// folder) with a larger title font, so that its title bar is high enough for the strip.
void writeTallTitleTheme() {
  QFile system("/etc/xdg/openbox/rc.xml");
  ASSERT_TRUE(system.open(QIODevice::ReadOnly));
  QString rc = QString::fromUtf8(system.readAll());
  for (const char *place : {"ActiveWindow", "InactiveWindow"}) {
    const int at = rc.indexOf(QString("<font place=\"%1\">").arg(place));
    ASSERT_GE(at, 0);
    const int size = rc.indexOf("<size>", at);
    const int end = rc.indexOf("</size>", size);
    rc.replace(size, end - size, "<size>16");
  }
  QDir().mkpath(configHome() + "/openbox");
  QFile mine(configHome() + "/openbox/rc.xml");
  ASSERT_TRUE(mine.open(QIODevice::WriteOnly | QIODevice::Truncate));
  mine.write(rc.toUtf8());
}

TEST_F(TitlebarTest, StripSitsOverTheWindowManagersTitleBar) {
  EXPECT_FALSE(strip()->isVisible()) << "no window manager: no title bar, no strip";
  writeTallTitleTheme();
  WindowManager wm;
  ASSERT_TRUE(wm.running());
  // The window manager frames the shown window; moved down, its title bar is on the screen.
  ASSERT_TRUE(spinUntil([&] { return window->frameGeometry().top() < window->geometry().top(); }, 5000));
  window->setPosition(60, 80);
  ASSERT_TRUE(spinUntil([&] { return window->frameGeometry().top() >= 0; }, 5000));
  ASSERT_GE(window->frameGeometry().top(), 0);
  const int title = window->geometry().top() - window->frameGeometry().top();
  ASSERT_GT(title, 23) << "the window manager's title bar is too low for the strip";
  ASSERT_TRUE(spinUntil([&] { return strip()->isVisible() && strip()->x() == window->geometry().left() + 86; }, 3000))
      << strip()->x();
  spinFor(300);
  const QImage screen = screenshot();
  ASSERT_FALSE(screen.isNull());
  // The fullscreen button's glyph (third button): light pixels on the strip's dark ground.
  const QRect button(strip()->mapToGlobal(QPoint(2 + 2 * 37, 0)), QSize(34, 24));
  int lit = 0;
  for (int y = button.top(); y <= button.bottom(); ++y)
    for (int x = button.left(); x <= button.right(); ++x) lit += qGray(screen.pixel(x, y)) > 150;
  EXPECT_GT(lit, 10);
  EXPECT_LT(mean(screen, QRect(strip()->mapToGlobal(QPoint(180, 2)), QSize(4, 20))).lightness(), 60);

  QSignalSpy chat(controls.get(), &ProductTitlebarControls::chatRequested);
  QToolButton *support = strip()->findChildren<QToolButton *>()[3];
  QTest::mouseClick(support, Qt::LeftButton);
  EXPECT_EQ(chat.count(), 1);
}

}  // namespace
