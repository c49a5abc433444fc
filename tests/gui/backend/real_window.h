// The program's main window as the backend's parent: made for a test's settings on the suite's
// display, where its init creates the backend as its child, as the program's start does.
// Destroying the window takes the backend along.
#pragma once

#include "qmlbackend.h"
#include "qmlmainwindow.h"

class Settings;

namespace backendtest {

// Replaces the window (and so its backend) with a new one for these settings.
inline QmlBackend *window_backend(QmlMainWindow *&window, Settings &settings) {
  delete window;
  window = new QmlMainWindow(&settings, false);
  return window->getBackend();
}

}  // namespace backendtest
