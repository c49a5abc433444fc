// Qt Quick Test runner for the console views: the real backend outside product mode over a
// temporary settings store, with the shell's main-window double and the console harness. QML
// warnings are collected for the tests to check.
#include <QtQuickTest>

#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTemporaryDir>

#include <memory>

#include "consoles_harness.h"
#include "qmlbackend.h"
#include "qmlsvgprovider.h"
#include "settings.h"
#include "backend_stage.h"
#include "testclock/qml_test_clock.h"
#include "vantro_transport.h"

[[gnu::used]] static auto *const kTunnelExports = &VantroLinuxFree;

namespace {

QtMessageHandler previous_handler = nullptr;

void collect(QtMsgType type, const QMessageLogContext &context, const QString &message) {
  const QString category = QString::fromLatin1(context.category ? context.category : "");
  if (type >= QtWarningMsg && (category == "qml" || category == "js" || category.startsWith("qt.qml") ||
                               message.contains(".qml:") || message.contains("qrc:/")))
    QmlWarnings::instance().add(message);
  if (previous_handler) previous_handler(type, context, message);
}

}  // namespace

class ConsolesSetup : public QObject {
  Q_OBJECT
 public:
  ConsolesSetup() { previous_handler = qInstallMessageHandler(collect); }
  ~ConsolesSetup() override { delete harness_; }

 public slots:
  void applicationAvailable() {
    stage_.openProfile("gui_consoles_tests", QStringLiteral("consoles"));
    stage_.settings->GetProfileStore()->setValue("settings/remote_stream_ask", false);
    stage_.startBackend();
    stage_.backend->setDiscoveryEnabled(false);
    harness_ = new ConsolesHarness(stage_.backend.get(), stage_.settings.get());
  }
  void qmlEngineAvailable(QQmlEngine *engine) {
    engine->addImageProvider(QStringLiteral("svg"), new QmlSvgProvider());
    engine->rootContext()->setContextProperty(QStringLiteral("harness"), harness_);
    engine->rootContext()->setContextProperty(QStringLiteral("testClock"), new QmlTestClock(engine));
  }

 private:
  BackendStage stage_;
  ConsolesHarness *harness_ = nullptr;
};

QUICK_TEST_MAIN_WITH_SETUP(vantro_consoles, ConsolesSetup)

#include "consoles_main.moc"
