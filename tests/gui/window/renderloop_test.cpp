// The render loop as a user sees it: the real window under Xvfb (lavapipe for Vulkan, llvmpipe
// for OpenGL) over a solid colour stream with a test QML root, screenshots taken with
// ImageMagick's import and compared at the points that must show video, interface or black.
#include "window_test_support.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcessEnvironment>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

namespace {

const QColor kVideo(200, 60, 40);
const QColor kAccent(0x00, 0xa7, 0xff);
const QColor kBlack(0, 0, 0);

struct Point {
  int x, y;
  QColor expected;
};

class RenderLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    QFile qml(dir_.filePath("root.qml"));
    ASSERT_TRUE(qml.open(QIODevice::WriteOnly));
    qml.write("import QtQuick\nItem {\n  Rectangle { x: 20; y: 20; width: 60; height: 40; color: \"#00a7ff\" }\n}\n");
  }

  QMap<QString, QString> run(bool opengl, const QStringList &args, QString *output = nullptr,
                             const QMap<QString, QString> &extra = {}) {
    QProcessEnvironment env = childEnvironment(dir_);
    env.insert("QT_QPA_PLATFORM", "xcb");
    // libplacebo 4.208 keeps a few 32-byte blocks of its renderer per second of video that no
    // call of ours gives back; the child's leak check would report them (see the closing note).
    env.insert("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1");
    for (const char *name : {"VEXLIN_FORCE_VULKAN_FALLBACK", "VK_ICD_FILENAMES", "VK_DRIVER_FILES", "VK_INSTANCE_LAYERS"})
      env.remove(name);
    if (opengl) env.insert("VEXLIN_FORCE_VULKAN_FALLBACK", "1");
    for (auto it = extra.begin(); it != extra.end(); ++it) env.insert(it.key(), it.value());
    int exitCode = -1;
    const QString text =
        runToEnd("xvfb-run", QStringList{"-a", "-s", "-screen 0 1280x1024x24", QStringLiteral(VANTRO_RENDER_CHILD),
                                         "--qml", dir_.filePath("root.qml")} + args,
                 env, &exitCode);
    EXPECT_EQ(exitCode, 0) << text.right(3000).toStdString();
    if (output) *output = text;
    return keyValues(text);
  }

  QTemporaryDir dir_;
};

bool near(const QColor &a, const QColor &b, int tolerance = 24) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

TEST_F(RenderLoop, ScreenshotsShowVideoInterfaceAndBands) {
  struct Row {
    const char *name;
    bool opengl;
    int mode;
    const char *zoom;
    std::vector<Point> points;
  };
  // 160x90 video in a 640x480 window: Normal is 640x360 between two 60-pixel bands, Zoom with
  // factor 1 is 320x180 in the centre, Stretch fills the window.
  const std::vector<Row> rows = {
      {"vulkan normal", false, 0, "-1",
       {{320, 240, kVideo}, {320, 30, kBlack}, {320, 450, kBlack}, {600, 70, kVideo}, {50, 40, kAccent}}},
      {"vulkan zoom", false, 2, "1",
       {{320, 240, kVideo}, {100, 240, kBlack}, {320, 120, kBlack}, {170, 160, kVideo}, {50, 40, kAccent}}},
      {"opengl normal", true, 0, "-1",
       {{320, 240, kVideo}, {320, 30, kBlack}, {320, 450, kBlack}, {600, 70, kVideo}, {50, 40, kAccent}}},
      {"opengl stretch", true, 1, "-1",
       {{320, 240, kVideo}, {320, 10, kVideo}, {630, 470, kVideo}, {50, 40, kAccent}}},
  };
  for (const Row &row : rows) {
    const QString shot = dir_.filePath(QString("%1.png").arg(row.name).replace(' ', '_'));
    const auto values = run(row.opengl, {"--mode", QString::number(row.mode), "--zoom", row.zoom, "--shot", shot});
    EXPECT_EQ(values.value("backend"), row.opengl ? "1" : "0") << row.name;
    ASSERT_EQ(values.value("shot"), "ok") << row.name;
    QImage image(shot);
    ASSERT_EQ(image.size(), QSize(640, 480)) << row.name;
    for (const Point &point : row.points) {
      const QColor got = image.pixelColor(point.x, point.y);
      EXPECT_TRUE(near(got, point.expected)) << row.name << " at " << point.x << "," << point.y << ": "
                                             << got.name().toStdString() << " instead of "
                                             << point.expected.name().toStdString();
    }
  }
}

// Our own shaders load under the names the renderer asks for; a 160x90 stream in a 640x480
// window (scale 4) takes the doubling upscaler under HighQualitySpatial and stays one colour.
TEST_F(RenderLoop, SpatialPresetLoadsOurShadersAndUpscales) {
  for (bool opengl : {false, true}) {
    QString output;
    const QString shot = dir_.filePath(opengl ? "spatial_gl.png" : "spatial_vk.png");
    const auto values = run(opengl, {"--preset", "3", "--shot", shot}, &output);
    EXPECT_FALSE(output.contains("Failed to open shader resource")) << opengl;
    EXPECT_FALSE(output.contains("Failed to parse shader resource")) << opengl;
    EXPECT_TRUE(output.contains("Activating spatial upscaler: FSRCNNX x2 8-0-4-1")) << opengl;
    QImage image(shot);
    ASSERT_FALSE(image.isNull());
    EXPECT_TRUE(near(image.pixelColor(320, 240), kVideo)) << image.pixelColor(320, 240).name().toStdString();
    EXPECT_TRUE(near(image.pixelColor(320, 30), kBlack));
  }
}

// The Custom preset over a render store holding the dialogs' own choices, among them no frame
// mixer: the window keeps drawing the stream, and only options 4.208 has no field for are refused.
TEST_F(RenderLoop, CustomPresetDrawsTheDialogsChoices) {
  {
    QSettings store(dir_.filePath("config/Marlesk Games/pl_render_params.conf"), QSettings::NativeFormat);
    store.setValue("placebo_settings/version", "0");
    store.setValue("placebo_settings/frame_mixer", "none");
    store.setValue("placebo_settings/upscaler", "ewa_lanczossharp");
    store.setValue("placebo_settings/downscaler", "hermite");
    store.setValue("placebo_settings/tone_mapping", "spline");
    store.setValue("placebo_settings/tone_lut_size", 256);
    store.sync();
  }
  const QString shot = dir_.filePath("custom_vk.png");
  QString output;
  const auto values = run(false, {"--preset", "5", "--shot", shot}, &output);
  EXPECT_GE(values.value("presented").toInt(), 8) << output.right(3000).toStdString();
  EXPECT_TRUE(output.contains("Updated custom render parameters successfully.")) << output.right(3000).toStdString();
  EXPECT_FALSE(output.contains("Failed to load custom render param")) << output.right(3000).toStdString();
  QImage image(shot);
  ASSERT_FALSE(image.isNull());
  EXPECT_TRUE(near(image.pixelColor(320, 240), kVideo)) << image.pixelColor(320, 240).name().toStdString();
}

TEST_F(RenderLoop, ValidationLayerReportsNothingDuringTenSecondsOfStream) {
  QString output;
  const auto values = run(false, {"--stream-seconds", "10"}, &output,
                          {{"VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation"},
                           {"VK_LOADER_DEBUG", "layer"},
                           {"VK_KHRONOS_VALIDATION_REPORT_FLAGS", "error,warn"},
                           {"VK_KHRONOS_VALIDATION_DEBUG_ACTION", "VK_DBG_LAYER_ACTION_LOG_MSG"}});
  ASSERT_TRUE(output.contains("Insert instance layer \"VK_LAYER_KHRONOS_validation\""));
  EXPECT_EQ(values.value("backend").toStdString(), "0");
  EXPECT_GT(values.value("streamPresented").toInt(), 10);
  EXPECT_FALSE(output.contains("Validation Error")) << output.right(4000).toStdString();
  EXPECT_FALSE(output.contains("VUID-")) << output.right(4000).toStdString();
}

TEST_F(RenderLoop, TargetFollowsResizeExposureAndVsync) {
  for (bool opengl : {false, true}) {
    const auto values = run(opengl, {"--lifecycle"});
    const char *name = opengl ? "opengl" : "vulkan";
    EXPECT_EQ(values.value("sameSizeTextures"), "0") << name;
    EXPECT_EQ(values.value("sameSizeDestroyed"), "0") << name;
    EXPECT_EQ(values.value("resizeTextures"), "1") << name;
    EXPECT_EQ(values.value("width"), "500") << name;
    EXPECT_EQ(values.value("hiddenDestroyed"), "1") << name;
    EXPECT_GT(values.value("shownPresented").toInt(), 0) << name;
    EXPECT_EQ(values.value("shownTextures"), "2") << name;
    EXPECT_EQ(values.value("vsyncDestroyed"), opengl ? "0" : "1") << name;
    EXPECT_EQ(values.value("vsyncActive"), "true") << name;
  }
}

// The render thread takes the profile's settings as the GUI thread hands them over: a profile
// switch during the stream (under ThreadSanitizer: no race on the GUI thread's Settings).
TEST_F(RenderLoop, ProfileSwitchDuringTheStream) {
  const auto values = run(false, {"--switch-profile"});
  EXPECT_GE(values.value("switchDestroyed").toInt(), 2);
  EXPECT_GT(values.value("switchPresented").toInt(), 0);
}

}  // namespace
