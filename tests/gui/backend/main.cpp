// The suite's own main: one QGuiApplication for every test, and a message handler installed
// before any backend, standing for the handler that the backend finds and chains to. ctest runs
// every test in a display of its own (xvfb-run), where the main window renders through Vulkan on
// Mesa's lavapipe; run by hand without a display, the tests that need the window skip.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QTemporaryDir>

#include "backend_doubles.h"
#include "remote/holepunch_web.h"

int main(int argc, char **argv) {
  if (qEnvironmentVariableIsEmpty("DISPLAY")) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  } else {
    qputenv("QT_QPA_PLATFORM", "xcb");
    if (qEnvironmentVariableIsEmpty("VK_DRIVER_FILES") && qEnvironmentVariableIsEmpty("VK_ICD_FILENAMES"))
      qputenv("VK_DRIVER_FILES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json");
  }
  // No session bus: with a display, libdbus would start one of its own for Qt's D-Bus thread.
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
  // Every store of the suite in a folder of its own.
  QTemporaryDir home;
  qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
  qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
  qputenv("HOME", home.path().toUtf8());
  // The account console list goes nowhere but loopback unless a test points it at its fake.
  vexlin_holepunch_web_config_t web = vexlin_holepunch_get_web_config();
  web.web_api_base_url = "https://127.0.0.1:1";
  vexlin_holepunch_set_web_config(&web);
  backendtest::install_previous_handler();
  QGuiApplication app(argc, argv);
  QCoreApplication::setOrganizationName("vantro-tests");
  QCoreApplication::setApplicationName("gui_backend_tests");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
