// The main window as a window under Xvfb: product size, fullscreen and geometry saving read back
// from the settings file, the profile's title; screen names under the offscreen platform, and
// moves between the monitors of one X screen.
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
  QProcessEnvironment env() const { return childEnvironment(dir_); }
  // The command under its own Xvfb (server options `server`) on the xcb platform; its key=value
  // lines, and a failure when it does not end with 0.
  QMap<QString, QString> runOnXvfb(const QString &server, const QStringList &command) {
    QProcessEnvironment e = env();
    e.insert("QT_QPA_PLATFORM", "xcb");
    int code = -1;
    const QString out = runToEnd("xvfb-run", QStringList{"-a", "-s", server} + command, e, &code);
    EXPECT_EQ(code, 0) << out.right(3000).toStdString();
    return keyValues(out);
  }
  QTemporaryDir dir_;
};

TEST_F(WindowModesShown, ProductSizeFullscreenAndGeometrySaving) {
  const auto v = runOnXvfb("-screen 0 1920x1040x24", {VANTRO_MODES_CHILD});
  ASSERT_FALSE(v.isEmpty());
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
  EXPECT_EQ(v.value("closed"), "true");
  // Read back from the profiles' files on disk.
  QSettings stored(dir_.filePath("config/Marlesk Games/Vantro.conf"), QSettings::IniFormat);
  EXPECT_EQ(stored.value("settings/geometry").toRect(), QRect(200, 130, 1280, 720));
  QSettings profileB(dir_.filePath("config/Marlesk Games/Vantro-b.conf"), QSettings::IniFormat);
  EXPECT_EQ(profileB.value("settings/geometry").toRect(), QRect(240, 150, 1280, 720));
}

// show() with the root served in place of qrc:/Main.qml: the stored geometry or maximised, the
// fullscreen start under gamescope that a session's end leaves alone, and the failing roots.
TEST_F(WindowModesShown, ShowTheRootWithTheStoredGeometry) {
  struct Row {
    const char *name;
    const char *qml;
    QStringList args;
    const char *desktop;
    const char *quit, *root, *state, *geometry, *stateAfter, *log;
  };
  const char *item = "import QtQuick\nItem { }\n";
  const Row rows[] = {
      {"stored", item, {"--stored", "100,80,800,600"}, nullptr, "no", "yes", "normal", "100,80 800x600", "normal", nullptr},
      {"left beyond right", item, {"--stored-invalid"}, nullptr, "no", "yes", "maximized", nullptr, "maximized", nullptr},
      {"gamescope", item, {"--stored", "100,80,800,600"}, "gamescope", "no", "yes", "fullscreen", nullptr, "fullscreen",
       nullptr},
      {"Gamescope is another desktop", item, {"--stored", "100,80,800,600"}, "Gamescope", "no", "yes", "normal",
       "100,80 800x600", "normal", nullptr},
      {"broken root", "import QtQuick\nItem { nonsense: }\n", {}, nullptr, "queued", "no", nullptr, nullptr, nullptr,
       "Component not ready"},
      {"root not an item", "import QtQml\nQtObject { }\n", {}, nullptr, "queued", "no", nullptr, nullptr, nullptr,
       "Failed to create root item"},
  };
  for (const Row &row : rows) {
    QFile qml(dir_.filePath("Main.qml"));
    ASSERT_TRUE(qml.open(QIODevice::WriteOnly | QIODevice::Truncate));
    qml.write(row.qml);
    qml.close();
    QFile::remove(dir_.filePath("config/Marlesk Games/Vantro.conf"));
    QProcessEnvironment e = env();
    e.insert("QT_QPA_PLATFORM", "xcb");
    if (row.desktop) e.insert("XDG_CURRENT_DESKTOP", row.desktop);
    // libplacebo 4.208 keeps a few blocks of its renderer that no call of ours gives back.
    e.insert("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1");
    int code = -1;
    const QString out = runToEnd(
        "xvfb-run", QStringList{"-a", "-s", "-screen 0 1920x1040x24", VANTRO_MODES_CHILD, "--show", qml.fileName()} + row.args,
        e, &code);
    ASSERT_EQ(code, 0) << row.name << out.right(3000).toStdString();
    const auto v = keyValues(out);
    EXPECT_EQ(v.value("quit").toStdString(), row.quit) << row.name;
    EXPECT_EQ(v.value("root").toStdString(), row.root) << row.name;
    if (row.state) {
      EXPECT_EQ(v.value("state").toStdString(), row.state) << row.name;
    }
    if (row.geometry) {
      EXPECT_EQ(v.value("geometry").toStdString(), row.geometry) << row.name;
    }
    if (row.stateAfter) {
      EXPECT_EQ(v.value("stateAfterSessionEnd").toStdString(), row.stateAfter) << row.name;
      if (row.desktop && QByteArray(row.desktop) == "gamescope") {
        EXPECT_EQ(v.value("geometryAfterSessionEnd"), v.value("geometry")) << row.name;
      }
    }
    if (row.log) {
      EXPECT_TRUE(out.contains(row.log)) << row.name << out.right(2000).toStdString();
    }
  }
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

// One X screen split into two monitors: Qt makes a screen of each. The monitors are set before
// the window's program connects; the server keeps them because it does not reset in between.
TEST_F(WindowModesShown, MoveToTheSecondMonitorAndOneAddedWhileRunning) {
  const QString script = QStringLiteral(
                             "xrandr --setmonitor '*S0' 1280/339x720/191+0+0 screen && "
                             "xrandr --setmonitor S1 1280/339x720/191+1280+0 none && exec '%1' --screens")
                             .arg(VANTRO_MODES_CHILD);
  const auto v = runOnXvfb("-noreset -screen 0 2560x720x24", {"sh", "-c", script});
  ASSERT_FALSE(v.isEmpty());
  EXPECT_EQ(v.value("screenNames"), "S0|S1");
  EXPECT_EQ(v.value("currentScreenAtStart"), "0");
  EXPECT_EQ(v.value("badMoveSignals"), "0");
  EXPECT_EQ(v.value("moveSignals"), "some");
  EXPECT_EQ(v.value("currentScreen"), "1");
  // The product rule on the second monitor's 1280x720: 1152x648, centred in it.
  EXPECT_EQ(v.value("product"), "1344,36 1152x648");
  EXPECT_EQ(v.value("addedSignals"), "some");
  EXPECT_EQ(v.value("screenNamesAfterAdd"), "S0|S1|S2");
  EXPECT_EQ(v.value("currentScreenAfterAdd"), "1");
}

}  // namespace
