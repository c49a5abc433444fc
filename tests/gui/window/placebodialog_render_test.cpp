// The renderer settings dialogs in the real window under Xvfb (lavapipe) with the Custom preset:
// a slider moved in a dialog reaches the next frame's render parameters, which the render loop
// reports for an option libplacebo 4.208 has and refuses for one it does not.
#include "window_test_support.h"

#include <QDir>
#include <QProcessEnvironment>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

TEST(PlaceboDialogRender, DialogChangesReachTheNextCustomFrame) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // A render store with only options 4.208 knows, so that the first Custom frame loads cleanly.
  {
    QSettings store(dir.filePath("config/Marlesk Games/pl_render_params.conf"), QSettings::NativeFormat);
    store.setValue("placebo_settings/version", "0");
    store.setValue("placebo_settings/upscaler", "bilinear");
    store.setValue("placebo_settings/deband", "yes");
    store.sync();
  }
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", dir.path());
  env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
  env.insert("XDG_DATA_HOME", dir.filePath("data"));
  env.insert("XDG_RUNTIME_DIR", dir.path());
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.insert("DBUS_SESSION_BUS_ADDRESS", "disabled:");
  env.insert("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1");
  env.insert("EXTRA_SPIN", "9000");
  for (const char *name : {"VEXLIN_FORCE_VULKAN_FALLBACK", "VK_ICD_FILENAMES", "VK_DRIVER_FILES", "VK_INSTANCE_LAYERS"})
    env.remove(name);
  const QString root = qEnvironmentVariable("VANTRO_SOURCE_DIR") + "/tests/gui/window/qml/placebo_root.qml";
  int exitCode = -1;
  const QString out =
      runToEnd("xvfb-run", {"-a", "-s", "-screen 0 1280x1024x24", QStringLiteral(VANTRO_RENDER_CHILD), "--qml", root,
                            "--preset", "5"},
               env, &exitCode);
  ASSERT_EQ(exitCode, 0) << out.right(3000).toStdString();
  const QString success = "Updated custom render parameters successfully.";
  const QString refused = "Updated custom render parameters with one or more invalid parameters.";
  const int known = out.indexOf("dialog-change-known found");
  const int unknown = out.indexOf("dialog-change-unknown found");
  ASSERT_GE(known, 0) << out.right(3000).toStdString();
  ASSERT_GT(unknown, known) << out.right(3000).toStdString();
  // The first Custom frame, then the frame after the known option changed.
  EXPECT_GE(out.lastIndexOf(success, known), 0) << out.right(3000).toStdString();
  const int after_known = out.indexOf(success, known);
  EXPECT_GT(after_known, known);
  EXPECT_LT(after_known, unknown);
  // The option 4.208 lacks is refused by name, and the window keeps drawing.
  EXPECT_GT(out.indexOf("Failed to load custom render param: perceptual_deadzone", unknown), unknown);
  EXPECT_GT(out.indexOf(refused, unknown), unknown);
  EXPECT_EQ(out.indexOf(refused), out.indexOf(refused, unknown));
  QSettings store(dir.filePath("config/Marlesk Games/pl_render_params.conf"), QSettings::NativeFormat);
  EXPECT_NEAR(store.value("placebo_settings/deband_threshold").toDouble(), 3.1, 1e-6);
  EXPECT_NEAR(store.value("placebo_settings/perceptual_deadzone").toDouble(), 0.31, 1e-6);
}

}  // namespace
