// The main window as a window under Xvfb: product size, fullscreen and geometry saving read back
// from the settings file, the profile's title; screen names under the offscreen platform.
#include "windowgeometry.h"
#include "window_test_support.h"

#include <QFile>
#include <QProcessEnvironment>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

TEST(WindowModes, ProductWindowSize) {
  struct Row {
    QRect available, expected;
  };
  const Row rows[] = {{{0, 0, 1920, 1040}, {320, 160, 1280, 720}},
                      {{0, 0, 1000, 500}, {50, 25, 900, 450}},
                      {{0, 0, 640, 300}, {0, -30, 640, 360}},
                      {{100, 40, 1001, 501}, {150, 65, 900, 450}}};
  for (const Row &row : rows) EXPECT_EQ(productWindowGeometry(row.available), row.expected) << row.available.width();
}

class WindowModesShown : public ::testing::Test {
 protected:
  QProcessEnvironment env() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", dir_.path());
    env.insert("XDG_CONFIG_HOME", dir_.filePath("config"));
    env.insert("XDG_DATA_HOME", dir_.filePath("data"));
    env.insert("XDG_RUNTIME_DIR", dir_.path());
    env.insert("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    env.remove("XDG_CURRENT_DESKTOP");
    return env;
  }
  QTemporaryDir dir_;
};

TEST_F(WindowModesShown, ProductSizeFullscreenAndGeometrySaving) {
  QProcessEnvironment e = env();
  e.insert("QT_QPA_PLATFORM", "xcb");
  int code = -1;
  const QString out = runToEnd("xvfb-run", {"-a", "-s", "-screen 0 1920x1040x24", VANTRO_MODES_CHILD}, e, &code);
  ASSERT_EQ(code, 0) << out.right(3000).toStdString();
  const auto v = keyValues(out);
  EXPECT_EQ(v.value("badMoveSignals"), "0");
  EXPECT_EQ(v.value("product"), "320,160 1280x720");
  EXPECT_EQ(v.value("minimum"), "640x360");
  EXPECT_EQ(v.value("storedAfterMove"), "100,100 1280x720");
  EXPECT_EQ(v.value("fullscreen"), "true");
  EXPECT_EQ(v.value("storedInFullscreen"), "100,100 1280x720");
  EXPECT_EQ(v.value("timer"), "1000");
  EXPECT_EQ(v.value("fullscreenAfterNormal"), "false");
  EXPECT_EQ(v.value("storedBeforeTimer"), "100,100 1280x720");
  EXPECT_EQ(v.value("storedAfterTimer"), "200,130 1280x720");
  EXPECT_EQ(v.value("title"), "Vantro: b");
  EXPECT_EQ(v.value("titleDefault"), "Vantro");
  EXPECT_EQ(v.value("grabs"), "1");
  EXPECT_EQ(v.value("grabsAfterRelease"), "0");
  EXPECT_EQ(v.value("grabsAfterSession"), "0");
  EXPECT_EQ(v.value("windowType5"), "1 1 fullscreen");
  // Read back from the profile's file on disk.
  QSettings stored(dir_.filePath("config/Marlesk Games/Vantro.conf"), QSettings::IniFormat);
  EXPECT_EQ(stored.value("settings/geometry").toRect(), QRect(200, 130, 1280, 720));
}

TEST_F(WindowModesShown, UnnamedScreenIsCalledByItsPosition) {
  QFile config(dir_.filePath("screens.json"));
  ASSERT_TRUE(config.open(QIODevice::WriteOnly));
  config.write(R"({ "screens": [
    { "name": "first", "x": 0, "y": 0, "width": 1920, "height": 1040, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1 },
    { "name": "", "x": 1920, "y": 0, "width": 1280, "height": 720, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1 } ] })");
  config.close();
  QProcessEnvironment e = env();
  e.insert("QT_QPA_PLATFORM", "offscreen:configfile=" + config.fileName());
  int code = -1;
  const QString out = runToEnd(VANTRO_MODES_CHILD, {"--names-only"}, e, &code);
  ASSERT_EQ(code, 0) << out.toStdString();
  const auto v = keyValues(out);
  const QStringList raw = v.value("rawNames").split('|');
  ASSERT_EQ(raw.size(), 2);
  QStringList expected;
  for (int i = 0; i < raw.size(); i++) expected << (raw[i].isEmpty() ? QString("Tela %1").arg(i + 1) : raw[i]);
  EXPECT_TRUE(raw.contains("first"));
  EXPECT_EQ(v.value("screenNames"), expected.join('|'));
}

}  // namespace
