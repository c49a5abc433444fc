// The program's main window as the backend's parent: made for a test's settings on the suite's
// display, where its init creates the backend as its child, as the program's start does.
// Destroying the window takes the backend along.
#pragma once

#include <gtest/gtest.h>

#include <QtGlobal>

#include "qmlbackend.h"
#include "qmlmainwindow.h"
#include "settings.h"

// Skips (fails under CI) when the process has no display to make the window on.
#define BACKENDTEST_REQUIRE_DISPLAY()                                                 \
  do {                                                                                \
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {                                     \
      if (qgetenv("CI") == "true") FAIL() << "no display for the main window";        \
      GTEST_SKIP() << "no display for the main window (ctest runs it under xvfb-run)"; \
    }                                                                                 \
  } while (0)

namespace backendtest {

// Replaces the window (and so its backend) with a new one for these settings.
inline QmlBackend *window_backend(QmlMainWindow *&window, Settings &settings) {
  delete window;
  window = new QmlMainWindow(&settings, false);
  return window->getBackend();
}

}  // namespace backendtest
