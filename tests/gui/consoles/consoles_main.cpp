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
#include "window_double.h"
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
  ConsolesSetup() {
    qputenv("XDG_CONFIG_HOME", home_.filePath("config").toUtf8());
    qputenv("HOME", home_.path().toUtf8());
    previous_handler = qInstallMessageHandler(collect);
  }
  ~ConsolesSetup() override {
    delete harness_;
    backend_.reset();
    delete window_;
    settings_.reset();
  }

 public slots:
  void applicationAvailable() {
    QCoreApplication::setOrganizationName("vantro-tests");
    QCoreApplication::setApplicationName("gui_consoles_tests");
    QCoreApplication::setApplicationVersion("1.2.3");
    settings_ = std::make_unique<Settings>(QStringLiteral("consoles"));
    settings_->GetProfileStore()->setValue("settings/remote_stream_ask", false);
    window_ = new WindowDouble();
    backend_.reset(new QmlBackend(settings_.get(), window_));
    backend_->setDiscoveryEnabled(false);
    harness_ = new ConsolesHarness(backend_.get(), settings_.get());
  }
  void qmlEngineAvailable(QQmlEngine *engine) {
    engine->addImageProvider(QStringLiteral("svg"), new QmlSvgProvider());
    engine->rootContext()->setContextProperty(QStringLiteral("harness"), harness_);
  }

 private:
  QTemporaryDir home_;
  std::unique_ptr<Settings> settings_;
  WindowDouble *window_ = nullptr;
  std::unique_ptr<QmlBackend> backend_;
  ConsolesHarness *harness_ = nullptr;
};

QUICK_TEST_MAIN_WITH_SETUP(vantro_consoles, ConsolesSetup)

#include "consoles_main.moc"
