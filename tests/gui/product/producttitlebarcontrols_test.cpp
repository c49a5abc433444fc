#include "producttitlebarcontrols.h"
#include "profilecard.h"

#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QLabel>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QToolButton>

#include <memory>

#include "gui/product/session_fixture.h"
#include "gui/product/test_app.h"
#include "gui/product/test_windows.h"

namespace {

using product_test::spinFor;
using product_test::spinUntil;

TEST(TitlebarGeometry, Table) {
  struct Row {
    QSize window;
    int scale, x, y;
    QRect card;
  };
  const std::vector<Row> rows = {
      {{1280, 720}, 70, 50, 0, {434, 0, 412, 64}},
      {{1280, 720}, 100, 50, 0, {347, 0, 586, 90}},
      {{1280, 720}, 200, 50, 0, {231, 0, 818, 125}},
      {{1280, 720}, 10, 0, 100, {0, 720 - 47, 296, 47}},  // clamped to 50: 290 + 6, height 44 + 2... see below
      {{400, 300}, 100, 50, 50, {0, 0, 400, 0}},            // narrower than the card: width 400, height follows
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row &r = rows[i];
    ProductTitlebarGeometryInput in;
    in.window = r.window;
    in.cardShown = true;
    in.scale = r.scale;
    in.x = r.x;
    in.y = r.y;
    const ProductTitlebarGeometry g = productTitlebarGeometry(in);
    if (i == 3) {
      EXPECT_EQ(g.card.size(), QSize(296, 46)) << "scale 50";
      EXPECT_EQ(g.card.topLeft(), QPoint(0, 720 - 46));
      continue;
    }
    if (i == 4) {
      EXPECT_EQ(g.card.width(), 400);
      EXPECT_EQ(g.card.height(), qRound((400 - 6) * 88.0 / 580) + 2);
      continue;
    }
    EXPECT_EQ(g.card, r.card) << "row " << i;
  }
  // Tiles of exactly 116 x 88 at scale 100.
  EXPECT_EQ((586 - 6) / 5, 116);
}

TEST(TitlebarGeometry, StripAndHint) {
  ProductTitlebarGeometryInput in;
  in.window = QSize(1000, 600);
  in.client = QPoint(50, 130);
  in.frameTop = 100;
  in.shown = true;
  in.hint = QSize(300, 46);
  ProductTitlebarGeometry g = productTitlebarGeometry(in);
  EXPECT_TRUE(g.stripVisible);
  EXPECT_EQ(g.strip, QPoint(50 + 86, 100 + (30 - 24) / 2));
  EXPECT_EQ(g.hint, QPoint(50 + 350, 130 + 24));
  for (auto change : std::vector<std::function<void(ProductTitlebarGeometryInput &)>>{
           [](auto &i) { i.window.setWidth(429); }, [](auto &i) { i.fullscreen = true; },
           [](auto &i) { i.shown = false; }, [](auto &i) { i.client.setY(123); }}) {
    ProductTitlebarGeometryInput other = in;
    change(other);
    EXPECT_FALSE(productTitlebarGeometry(other).stripVisible);
  }
  // The hint moves below a card it would overlap.
  in.cardShown = true;
  in.scale = 70;
  in.x = 50;
  in.y = 0;
  g = productTitlebarGeometry(in);
  EXPECT_EQ(g.hint.y(), 130 + 64 + 12);
  in.y = 100;
  EXPECT_EQ(productTitlebarGeometry(in).hint.y(), 130 + 24);
}

TEST(ProfileCardNames, NamesAndFitting) {
  product_test::app();
  EXPECT_EQ(ProfileCard::profileName(1), "Veículos");
  EXPECT_EQ(ProfileCard::profileName(7), "A pé");
  EXPECT_EQ(ProfileCard::profileName(-1), "A pé");
  QFont dejavu(QStringLiteral("DejaVu Sans"));
  dejavu.setWeight(QFont::DemiBold);
  ASSERT_TRUE(QFontInfo(dejavu).family().contains("DejaVu"));
  const QString wide = QStringLiteral("Paraquedas Noturnos");
  QFont at15 = dejavu;
  at15.setPixelSize(15);
  ASSERT_GT(QFontMetricsF(at15).horizontalAdvance(wide), 108);
  EXPECT_EQ(ProfileCard::namePixelSize(wide, dejavu), 14);
  const int fitted = ProfileCard::namePixelSize("Veículos", dejavu);
  QFont atFitted = dejavu;
  atFitted.setPixelSize(fitted);
  EXPECT_LE(QFontMetricsF(atFitted).horizontalAdvance("Veículos"), 108);
  EXPECT_GE(fitted, 15);
}

class TitlebarTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qputenv("QT_QUICK_BACKEND", "software");
    product_test::sessionApp();
  }
  void SetUp() override {
    window = std::make_unique<QQuickWindow>();
    window->setGeometry(100, 100, 1280, 720);
    window->show();
    ASSERT_TRUE(spinUntil([&] { return window->isExposed(); }, 5000));
    controls = std::make_unique<ProductTitlebarControls>(window.get(), window->contentItem(), &time);
  }
  void TearDown() override {
    controls.reset();
    window.reset();
  }
  ProfileCard *card() { return controls->card(); }
  // The fade runs on Qt's animation clock (280 ms).
  void letFadeRun() { spinFor(450); }

  product_test::ManualTimeSource time;
  std::unique_ptr<QQuickWindow> window;
  std::unique_ptr<ProductTitlebarControls> controls;
};

TEST_F(TitlebarTest, ButtonsEmitTheirSignalsAndTakeNoFocus) {
  QWidget *strip = controls->strip();
  EXPECT_EQ(strip->objectName(), "vantroTitlebarControls");
  EXPECT_EQ(strip->size(), QSize(186, 24));
  const QList<QToolButton *> buttons = strip->findChildren<QToolButton *>();
  ASSERT_EQ(buttons.size(), 5);
  const QStringList labels = {"Configurações (F10)", "Mouse e teclado (F9)", "Tela cheia (F11)", "Suporte (F12)",
                              "Dicas e atalhos"};
  std::vector<std::unique_ptr<QSignalSpy>> spies;
  spies.push_back(std::make_unique<QSignalSpy>(controls.get(), &ProductTitlebarControls::settingsRequested));
  spies.push_back(std::make_unique<QSignalSpy>(controls.get(), &ProductTitlebarControls::keyboardMappingRequested));
  spies.push_back(std::make_unique<QSignalSpy>(controls.get(), &ProductTitlebarControls::fullscreenRequested));
  spies.push_back(std::make_unique<QSignalSpy>(controls.get(), &ProductTitlebarControls::chatRequested));
  spies.push_back(std::make_unique<QSignalSpy>(controls.get(), &ProductTitlebarControls::shortcutsRequested));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(buttons[i]->size(), QSize(34, 24));
    EXPECT_EQ(buttons[i]->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(buttons[i]->toolTip(), labels[i]);
    EXPECT_EQ(buttons[i]->accessibleName(), labels[i]);
    buttons[i]->click();
    for (int j = 0; j < 5; ++j) EXPECT_EQ(spies[j]->size(), j <= i ? 1 : 0) << i << " " << j;
  }
  EXPECT_FALSE(buttons[3]->icon().isNull()) << "the support picture";
  EXPECT_FALSE(strip->isVisible()) << "no window manager: no title bar, no strip";
}

TEST_F(TitlebarTest, ProfileOutsideTheRangeIsNamedAPe) {
  controls->showInputProfile(7, false);
  EXPECT_EQ(card()->property("selectedProfile").toInt(), 7);
  EXPECT_EQ(card()->property("profileName").toString(), "A pé");
  EXPECT_TRUE(card()->isVisible());
  EXPECT_EQ(card()->size(), QSizeF(412, 64));
  EXPECT_EQ(card()->position(), QPointF(434, 0));
}

TEST_F(TitlebarTest, HeldCardFadesOnlyAfterRelease) {
  controls->showInputProfile(1, true);
  time.advance(10000);
  letFadeRun();
  EXPECT_TRUE(card()->isVisible());
  controls->releaseInputProfile();
  time.advance(2999);
  letFadeRun();
  EXPECT_TRUE(card()->isVisible());
  time.advance(1);
  letFadeRun();
  EXPECT_FALSE(card()->isVisible());
  EXPECT_FALSE(controls->isCardShown());
}

TEST_F(TitlebarTest, AlwaysVisibleDuringAStream) {
  ProductIndicatorPreferences prefs;
  prefs.alwaysVisible = true;
  controls->applyIndicatorPreferences(prefs, false);
  controls->setSessionActive(true);
  EXPECT_TRUE(card()->isVisible());
  time.advance(10000);
  letFadeRun();
  EXPECT_TRUE(card()->isVisible());
  EXPECT_DOUBLE_EQ(card()->opacity(), 1.0);
  prefs.alwaysVisible = false;
  controls->applyIndicatorPreferences(prefs, false);
  time.advance(2999);
  letFadeRun();
  EXPECT_TRUE(card()->isVisible());
  time.advance(1);
  letFadeRun();
  EXPECT_FALSE(card()->isVisible());

  prefs.alwaysVisible = true;
  controls->applyIndicatorPreferences(prefs, false);
  EXPECT_TRUE(card()->isVisible());
  controls->setSessionActive(false);
  EXPECT_FALSE(card()->isVisible()) << "the stream's end hides it at once";
}

TEST_F(TitlebarTest, NewRequestDuringTheFadeRestartsAtFullOpacity) {
  controls->showInputProfile(2, false);
  time.advance(3000);
  spinFor(120);  // part of the fade
  EXPECT_LT(card()->opacity(), 1.0);
  controls->showInputProfile(3, false);
  EXPECT_DOUBLE_EQ(card()->opacity(), 1.0);
  letFadeRun();
  EXPECT_TRUE(card()->isVisible());
  EXPECT_EQ(card()->selectedTile, 3);
}

TEST_F(TitlebarTest, ForcedPreferencesShowTheCurrentProfile) {
  controls->showInputProfile(4, false);
  time.advance(3000);
  letFadeRun();
  ASSERT_FALSE(card()->isVisible());
  controls->applyIndicatorPreferences(ProductIndicatorPreferences{}, true);
  EXPECT_TRUE(card()->isVisible());
  EXPECT_EQ(card()->property("selectedProfile").toInt(), 4);
  time.advance(3000);
  letFadeRun();
  EXPECT_FALSE(card()->isVisible());
}

TEST_F(TitlebarTest, HidingTheWindowHidesCardAndHint) {
  controls->showInputProfile(1, true);
  window->hide();
  spinFor(50);
  EXPECT_FALSE(card()->isVisible());
  EXPECT_FALSE(controls->hint()->isVisible());
  EXPECT_FALSE(controls->isCardHeld());
}

TEST_F(TitlebarTest, FullscreenHintForFourSeconds) {
  // Fullscreen is the window manager's to grant.
  product_test::WindowManager wm;
  if (!wm.running()) {
    if (product_test::inCi()) FAIL() << "openbox did not start";
    GTEST_SKIP() << "openbox did not start";
  }
  window->showFullScreen();
  ASSERT_TRUE(spinUntil([&] { return controls->hint()->isVisible(); }, 8000));
  EXPECT_EQ(controls->hint()->text(), "Aperte F11 para sair da tela cheia");
  time.advance(3999);
  EXPECT_TRUE(controls->hint()->isVisible());
  time.advance(1);
  EXPECT_FALSE(controls->hint()->isVisible());

  window->showNormal();
  spinFor(100);
  controls->showInputProfile(0, false);  // a card, then fullscreen: the hint goes below it
  window->showFullScreen();
  ASSERT_TRUE(spinUntil([&] { return controls->hint()->isVisible(); }, 8000));
  const QPoint client = window->geometry().topLeft();
  EXPECT_GE(controls->hint()->y(), client.y() + qRound(card()->y() + card()->height()) + 12);
  controls->showInputProfile(1, false);
  EXPECT_FALSE(controls->hint()->isVisible()) << "changing the profile hides the hint";
  window->showNormal();
  spinFor(100);
}

TEST_F(TitlebarTest, LeavingFullscreenWithoutCardHidesTheHint) {
  // Fullscreen is the window manager's to grant.
  product_test::WindowManager wm;
  if (!wm.running()) {
    if (product_test::inCi()) FAIL() << "openbox did not start";
    GTEST_SKIP() << "openbox did not start";
  }
  window->showFullScreen();
  ASSERT_TRUE(spinUntil([&] { return controls->hint()->isVisible(); }, 8000));
  window->showNormal();
  EXPECT_TRUE(spinUntil([&] { return !controls->hint()->isVisible(); }, 8000));
}

}  // namespace

namespace {

bool xdotool(const QStringList &args) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", product_test::display());
  p.setProcessEnvironment(env);
  p.start("xdotool", args);
  return p.waitForFinished(10000) && p.exitCode() == 0;
}

// Pixels of the glyph colour #e8eef7 inside a rectangle of the screenshot.
int glyphPixels(const QImage &shot, const QRect &r) {
  int n = 0;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) n += product_test::near(shot.pixel(x, y), QColor(0xe8, 0xee, 0xf7), 50);
  return n;
}

TEST_F(TitlebarTest, CardOnScreenHighlightsTheSelectedProfile) {
  window->setColor(Qt::black);
  controls->showInputProfile(1, true);
  spinFor(500);
  const QImage shot = product_test::screenshot();
  ASSERT_FALSE(shot.isNull());
  const QPoint origin = window->geometry().topLeft() + card()->position().toPoint();
  const qreal tile = (card()->width() - 6) / 5;
  auto tileCentre = [&](int i) { return origin + QPoint(int(i * (tile + 1) + 1 + tile / 2), int(card()->height() * 0.2)); };
  const QColor selected(shot.pixel(tileCentre(1)));
  const QColor other(shot.pixel(tileCentre(3)));
  EXPECT_GT(selected.blue(), other.blue() + 30) << "the selected tile is the brighter blue";
  EXPECT_GT(glyphPixels(shot, QRect(origin + QPoint(int(tile + 2), int(card()->height() * 0.5)),
                                    QSize(int(tile) - 2, int(card()->height() * 0.4)))),
            20)
      << "the name is drawn";
}

TEST_F(TitlebarTest, StripOverTheTitleBarWithAWindowManager) {
  product_test::WindowManager wm;
  if (!wm.running()) {
    if (product_test::inCi()) FAIL() << "openbox did not start";
    GTEST_SKIP() << "openbox did not start";
  }
  window->hide();
  window->show();
  ASSERT_TRUE(spinUntil([&] { return window->isExposed() && window->geometry().top() > window->frameGeometry().top() + 23; }, 8000));
  QWidget *strip = controls->strip();
  ASSERT_TRUE(spinUntil([&] { return strip->isVisible(); }, 5000));
  const int title = window->geometry().top() - window->frameGeometry().top();
  EXPECT_EQ(strip->pos(), QPoint(window->geometry().left() + 86, window->frameGeometry().top() + (title - 24) / 2));
  spinFor(500);
  const QImage shot = product_test::screenshot();
  const QRect fullscreenButton(strip->pos() + QPoint(2 + 2 * 37, 0), QSize(34, 24));
  EXPECT_GT(glyphPixels(shot, fullscreenButton), 10) << "the fullscreen glyph is drawn";
  QSignalSpy chat(controls.get(), &ProductTitlebarControls::chatRequested);
  const QPoint support = strip->pos() + QPoint(2 + 3 * 37 + 17, 12);
  ASSERT_TRUE(xdotool({"mousemove", QString::number(support.x()), QString::number(support.y())}));
  ASSERT_TRUE(xdotool({"click", "1"}));
  const bool clicked = spinUntil([&] { return chat.size() == 1; }, 5000);
  EXPECT_TRUE(clicked);
  // Fullscreen has no strip.
  window->showFullScreen();
  EXPECT_TRUE(spinUntil([&] { return !strip->isVisible(); }, 8000));
  window->showNormal();
  spinFor(200);
}

}  // namespace
