// The suite's own main: one QGuiApplication for every test, and a message handler installed
// before any backend, standing for the handler that the backend finds and chains to.
#include <gtest/gtest.h>

#include <QGuiApplication>

#include "backend_doubles.h"

int main(int argc, char **argv) {
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  backendtest::install_previous_handler();
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
