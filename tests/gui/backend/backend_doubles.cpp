#include "backend_doubles.h"

namespace backendtest {

PreviousHandler &previous_handler() {
  static PreviousHandler handler;
  return handler;
}

void install_previous_handler() {
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &msg) {
    auto &h = previous_handler();
    std::lock_guard<std::mutex> lock(h.m);
    h.messages.emplace_back(type, msg);
  });
}

}  // namespace backendtest
