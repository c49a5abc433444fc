// The suite's own main: one QGuiApplication for every test, and a message handler installed
// before any backend, standing for the handler that the backend finds and chains to.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QTemporaryDir>

#include "backend_doubles.h"

int main(int argc, char **argv) {
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  // Every store of the suite in a folder of its own.
  QTemporaryDir home;
  qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
  qputenv("HOME", home.path().toUtf8());
  backendtest::install_previous_handler();
  QGuiApplication app(argc, argv);
  QCoreApplication::setOrganizationName("vantro-tests");
  QCoreApplication::setApplicationName("gui_backend_tests");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
