// The foreground check on Qt's application state; see platform/foreground.h.
#include "platform/foreground.h"

#include <QGuiApplication>

namespace platform {
namespace {
std::optional<bool> g_pinned;
}

bool foreground_window_is_ours() {
  if (g_pinned) return *g_pinned;
  return qobject_cast<QGuiApplication *>(QCoreApplication::instance()) &&
         QGuiApplication::applicationState() == Qt::ApplicationActive;
}

void set_foreground_for_tests(std::optional<bool> ours) { g_pinned = ours; }

}  // namespace platform
