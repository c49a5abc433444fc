// The portal controller's test bench.
#include "portal_fixture.h"

#include <QMutex>

namespace product_test {
namespace {

// Guards g_lines, since Qt calls a message handler on whichever thread logs.
QMutex g_mutex;
QStringList g_lines;
QtMessageHandler g_previous = nullptr;

// Keeps the portal's lines and passes each message on to the handler that was there before, so
// normal test output goes on. The lock is released before that call.
void capture(QtMsgType type, const QMessageLogContext &context, const QString &message) {
  if (message.startsWith(QLatin1String("[VantroPortal]"))) {
    QMutexLocker lock(&g_mutex);
    g_lines << message;
  }
  if (g_previous) g_previous(type, context, message);
}

}  // namespace

PortalLog::PortalLog() {
  QMutexLocker lock(&g_mutex);
  g_lines.clear();
  g_previous = qInstallMessageHandler(capture);
}

PortalLog::~PortalLog() { qInstallMessageHandler(g_previous); }

QStringList PortalLog::lines() const {
  QMutexLocker lock(&g_mutex);
  return g_lines;
}

int PortalLog::count(const QString &text) const {
  QMutexLocker lock(&g_mutex);
  int n = 0;
  for (const QString &line : g_lines) n += line == text;
  // Counts lines equal to the whole text, prefix included; a part of a line does not match.
  return n;
}

PortalBench::PortalBench(platform::WebRuntime *engine) {
  sessionApp();
  backend.portalUrl = QUrl(QStringLiteral("https://portal.vantro.invalid/vantro"));
  window.setGeometry(100, 80, 1000, 600);
  window.show();
  spinUntil([&] { return window.isExposed(); }, 5000);
  controller = std::make_unique<ProductPortalController>(nullptr, engine ? engine : &fake, &time);
  QObject::connect(controller.get(), &ProductPortalController::initializationFailed,
                   [this](const QString &message) { failures << message; });
}

// The controller goes first, while the failures list its signal handler appends to, and the
// window, adapter, clock and fake it was given, still exist.
PortalBench::~PortalBench() { controller.reset(); }

void PortalBench::initialize() { controller->initialize(&window, &adapter); }

}  // namespace product_test
