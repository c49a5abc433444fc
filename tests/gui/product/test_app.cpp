// The test process's application object.
#include "test_app.h"

namespace product_test {

QCoreApplication &app() {
  if (QCoreApplication *existing = QCoreApplication::instance()) return *existing;
  static int argc = 1;
  static char name[] = "gui_product_tests";
  static char *argv[] = {name, nullptr};
  static QCoreApplication *made = new QCoreApplication(argc, argv);
  return *made;
}

}  // namespace product_test
