#include "productportalwindowhost.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include "gui/product/test_app.h"
#include "gui/product/test_windows.h"

namespace {

using product_test::ColorWindow;
using product_test::near;
using product_test::spinFor;
using product_test::spinUntil;
using Placement = ProductPortalHostPlacement;

TEST(PortalHostPlacement, Table) {
  struct Row {
    bool visible;
    QSize size;
    qreal dpr;
    QRect client;
    QRect desktop;
    bool ownerShown;
    Placement::Action action;
    QRect rect;
  };
  const QRect desktop(0, 0, 1920, 1080);
  const std::vector<Row> rows = {
      {true, {300, 68}, 1.5, {0, 0, 1000, 600}, desktop, true, Placement::Show, {275, 99, 450, 102}},
      {true, {300, 68}, 1.5, {40, 30, 1000, 600}, desktop, true, Placement::Show, {315, 129, 450, 102}},
      {true, {2000, 900}, 1.0, {100, 50, 1000, 600}, desktop, true, Placement::Show, {100, 50, 1000, 600}},
      {true, {}, 2.0, {100, 50, 1000, 600}, desktop, true, Placement::Show, {100, 50, 1000, 600}},
      {true, {0, 68}, 1.0, {100, 50, 1000, 600}, desktop, true, Placement::Show, {100, 50, 1000, 600}},
      // Half a pixel rounds away from zero: 301 * 1.5 = 451.5.
      {true, {301, 67}, 1.5, {0, 0, 1000, 600}, desktop, true, Placement::Show, {274, 99, 452, 101}},
      {false, {300, 68}, 1.5, {0, 0, 1000, 600}, {-1920, -200, 3840, 1280}, true, Placement::Park,
       {-2434, -200, 450, 102}},
      {false, {}, 1.0, {0, 0, 800, 500}, desktop, true, Placement::Park, {-864, 0, 800, 500}},
      {true, {300, 68}, 1.0, {0, 0, 1000, 600}, desktop, false, Placement::Hide, {}},
      {false, {}, 1.0, {0, 0, 1000, 600}, desktop, false, Placement::Hide, {}},
      {true, {}, 1.0, {5, 5, 0, 0}, desktop, true, Placement::Show, {5, 5, 1, 1}},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row &r = rows[i];
    const Placement got = productPortalHostPlacement(r.visible, r.size, r.dpr, r.client, r.desktop, r.ownerShown);
    EXPECT_EQ(got.action, r.action) << "row " << i;
    if (r.action != Placement::Hide) {
      EXPECT_EQ(got.rect, r.rect) << "row " << i;
    }
  }
}

// A real main window on the test display and a host over it.
class PortalHostWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { product_test::app(); }
  void SetUp() override {
    owner_.setGeometry(200, 150, 800, 500);
    owner_.show();
    ASSERT_TRUE(spinUntil([&] { return owner_.isExposed(); }, 5000));
  }
  QWidget *hostWidget() { return host_.nativeHandle(); }
  bool ownerHasFocus() { return QGuiApplication::focusWindow() == &owner_; }
  bool hostHasFocus() {
    return hostWidget() && QGuiApplication::focusWindow() == hostWidget()->windowHandle();
  }
  // Gives the keyboard focus to the host window.
  bool focusHost() {
    hostWidget()->activateWindow();
    hostWidget()->windowHandle()->requestActivate();
    return spinUntil([&] { return hostHasFocus(); }, 3000);
  }
  bool offEveryScreen(const QRect &r) {
    for (QScreen *screen : QGuiApplication::screens()) {
      if (screen->geometry().intersects(r)) return false;
    }
    return true;
  }

  ColorWindow owner_;
  ProductPortalWindowHost host_;
};

TEST_F(PortalHostWindowTest, NullOwnerFailsAndUpdateWithoutWindowDoesNothing) {
  EXPECT_FALSE(host_.initialize(nullptr));
  EXPECT_EQ(host_.nativeHandle(), nullptr);
  host_.update(true, QSize(), nullptr);
  EXPECT_EQ(host_.nativeHandle(), nullptr);
}

TEST_F(PortalHostWindowTest, ShownBlackOverTheClientAreaAndParkedOffScreen) {
  ASSERT_TRUE(host_.initialize(&owner_));
  ASSERT_NE(hostWidget(), nullptr);
  EXPECT_TRUE(offEveryScreen(hostWidget()->geometry())) << "initialize parks the host";
  host_.update(true, QSize(), nullptr);
  ASSERT_TRUE(spinUntil([&] { return hostWidget()->isVisible() && hostWidget()->geometry() == owner_.geometry(); }));
  spinFor(300);
  QImage shot = product_test::screenshot();
  ASSERT_FALSE(shot.isNull());
  const QRect client = owner_.geometry();
  for (QPoint p : {client.center(), client.topLeft() + QPoint(3, 3), client.bottomRight() - QPoint(3, 3)}) {
    EXPECT_TRUE(near(shot.pixel(p), Qt::black)) << p.x() << "," << p.y();
  }
  EXPECT_TRUE(near(shot.pixel(client.topLeft() - QPoint(10, 10)), Qt::white));

  host_.update(true, QSize(300, 68), nullptr);
  spinFor(300);
  shot = product_test::screenshot();
  const QPoint small = client.topLeft() + QPoint(250, 86);  // (800-300)/2, (500-68)/5
  EXPECT_EQ(hostWidget()->geometry(), QRect(small, QSize(300, 68)));
  EXPECT_TRUE(near(shot.pixel(small + QPoint(150, 34)), Qt::black));
  EXPECT_TRUE(near(shot.pixel(client.center() + QPoint(0, 100)), QColor(200, 30, 30)));

  host_.update(false, QSize(300, 68), nullptr);
  spinFor(300);
  EXPECT_TRUE(offEveryScreen(hostWidget()->geometry()));
  EXPECT_TRUE(hostWidget()->isVisible()) << "parked, not hidden";
  shot = product_test::screenshot();
  EXPECT_TRUE(near(shot.pixel(small + QPoint(150, 34)), QColor(200, 30, 30)));
}

TEST_F(PortalHostWindowTest, ParkingGivesTheFocusBackToTheOwner) {
  ASSERT_TRUE(host_.initialize(&owner_));
  host_.update(true, QSize(), nullptr);
  ASSERT_TRUE(focusHost());
  host_.update(false, QSize(), nullptr);
  EXPECT_TRUE(spinUntil([&] { return ownerHasFocus(); })) << "focus stayed in the parked host";
}

TEST_F(PortalHostWindowTest, SecondInitializeReplacesTheWindowAndReturnsTheFocus) {
  ASSERT_TRUE(host_.initialize(&owner_));
  host_.update(true, QSize(), nullptr);
  ASSERT_TRUE(focusHost());
  QPointer<QWidget> first = hostWidget();
  ColorWindow other(QColor(30, 30, 200));
  other.setGeometry(100, 100, 400, 300);
  other.show();
  ASSERT_TRUE(spinUntil([&] { return other.isExposed(); }, 5000));
  ASSERT_TRUE(host_.initialize(&other));
  EXPECT_TRUE(first.isNull()) << "the first window is destroyed";
  EXPECT_NE(hostWidget(), nullptr);
  EXPECT_TRUE(spinUntil([&] { return ownerHasFocus(); })) << "the old owner gets the focus back";
  host_.destroy();
  EXPECT_EQ(hostWidget(), nullptr);
}

TEST_F(PortalHostWindowTest, MinimisedOwnerHidesTheHostAndRestoringShowsIt) {
  product_test::WindowManager wm;
  if (!wm.running()) {
    if (product_test::inCi()) FAIL() << "openbox did not start";
    GTEST_SKIP() << "openbox did not start";
  }
  owner_.hide();
  owner_.showNormal();
  ASSERT_TRUE(spinUntil([&] { return owner_.isExposed(); }, 5000));
  spinFor(300);
  ASSERT_TRUE(host_.initialize(&owner_));
  host_.update(true, QSize(), nullptr);
  spinFor(300);
  const QRect placed = hostWidget()->geometry();
  EXPECT_EQ(placed, owner_.geometry());

  owner_.showMinimized();
  ASSERT_TRUE(spinUntil([&] { return owner_.windowState() & Qt::WindowMinimized; }, 5000));
  host_.update(true, QSize(), nullptr);
  EXPECT_TRUE(spinUntil([&] { return !hostWidget()->isVisible(); }));
  spinFor(300);
  QImage shot = product_test::screenshot();
  EXPECT_FALSE(near(shot.pixel(placed.center()), Qt::black)) << "the host stays on screen";

  owner_.showNormal();
  ASSERT_TRUE(spinUntil([&] { return !(owner_.windowState() & Qt::WindowMinimized) && owner_.isExposed(); }, 5000));
  host_.update(true, QSize(), nullptr);
  ASSERT_TRUE(spinUntil([&] { return hostWidget()->isVisible(); }));
  EXPECT_EQ(hostWidget()->geometry(), owner_.geometry());
  // The portal controller repositions on every show and expose of the owner; do the same while
  // the window manager finishes restoring.
  bool black = false;
  for (int attempt = 0; attempt < 12 && !black; ++attempt) {
    spinFor(300);
    host_.update(true, QSize(), nullptr);
    spinFor(100);
    shot = product_test::screenshot();
    const QRgb centre = shot.pixel(owner_.geometry().center());
    black = near(centre, Qt::black);
    // Under load the window manager can drop the restore request: neither window on screen.
    if (near(centre, Qt::white)) owner_.showNormal();
  }
  if (!black) shot.save("/tmp/portal-host-restore-failure.png");
  EXPECT_TRUE(black) << "the host is not shown over the restored window (/tmp/portal-host-restore-failure.png)";
}

}  // namespace
