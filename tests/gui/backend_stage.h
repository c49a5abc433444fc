// What the QML suites that run the real backend set up: a temporary home for the stores, the
// program's names, a settings profile of the suite's own, the window double and the backend.
#pragma once

#include <QCoreApplication>
#include <QTemporaryDir>

#include <memory>

#include "qmlbackend.h"
#include "settings.h"
#include "window_double.h"

class BackendStage {
 public:
  BackendStage() {
    qputenv("XDG_CONFIG_HOME", home_.filePath("config").toUtf8());
    qputenv("HOME", home_.path().toUtf8());
  }
  ~BackendStage() {
    backend.reset();
    delete window;
    settings.reset();
  }

  // Once the application exists: its names and the profile's settings.
  void openProfile(const char *application, const QString &profile) {
    QCoreApplication::setOrganizationName("vantro-tests");
    QCoreApplication::setApplicationName(application);
    QCoreApplication::setApplicationVersion("1.2.3");
    settings = std::make_unique<Settings>(profile);
  }
  void startBackend() {
    window = new WindowDouble();
    backend.reset(new QmlBackend(settings.get(), window));
  }

  std::unique_ptr<Settings> settings;
  WindowDouble *window = nullptr;
  std::unique_ptr<QmlBackend> backend;

 private:
  QTemporaryDir home_;
};
