// The suite's own main: one QGuiApplication for every test, and a message handler installed
// before any backend, standing for the handler that the backend finds and chains to. Every test
// has the real main window, so it runs in a display of its own (ctest starts each one through
// xvfb-run; run by hand without a display, the suite starts itself again that way), where the
// window renders through Vulkan on Mesa's lavapipe.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QTemporaryDir>

#include <unistd.h>

#include <cstdio>
#include <vector>

#include "backend_doubles.h"
#include "remote/holepunch_web.h"

int main(int argc, char **argv) {
  if (qEnvironmentVariableIsEmpty("DISPLAY")) {
    // The program's own path (xvfb-run is a script: "/proc/self/exe" would name its shell).
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) return 1;
    std::vector<char *> args{const_cast<char *>("xvfb-run"), const_cast<char *>("-a"), self};
    for (int i = 1; i < argc; i++) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("xvfb-run", args.data());
    std::fprintf(stderr, "gui_backend_tests: no display, and xvfb-run does not start\n");
    return 1;
  }
  qputenv("QT_QPA_PLATFORM", "xcb");
  if (qEnvironmentVariableIsEmpty("VK_DRIVER_FILES") && qEnvironmentVariableIsEmpty("VK_ICD_FILENAMES"))
    qputenv("VK_DRIVER_FILES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json");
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
