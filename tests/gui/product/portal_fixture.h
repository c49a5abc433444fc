// The portal controller's test bench: a real main window on the test display, the backend
// double, the scripted web view fake (or the real engine), the manual time source, and the
// controller's log lines.
#pragma once

#include <QStringList>

#include <memory>

#include "backenddouble.h"
#include "fakewebview.h"
#include "productportalbackend.h"
#include "productportalcontroller.h"
#include "session_fixture.h"
#include "test_app.h"
#include "test_windows.h"

namespace product_test {

// Collects the "[VantroPortal]" lines while it lives.
class PortalLog {
 public:
  PortalLog();
  ~PortalLog();
  QStringList lines() const;
  int count(const QString &text) const;
};

struct PortalBench {
  explicit PortalBench(platform::WebRuntime *engine = nullptr);
  ~PortalBench();
  // initialize with the main window and the backend double.
  void initialize();

  struct AppReady {
    AppReady() { sessionApp(); }
  } ready;  // before any window
  ColorWindow window;
  BackendDouble backend;
  ProductPortalBackendFor<BackendDouble> adapter{&backend};
  ManualTimeSource time;
  FakeWebRuntime fake;
  std::unique_ptr<ProductPortalController> controller;
  QStringList failures;  // initializationFailed messages
};

}  // namespace product_test
