// Qt Quick Test runner for the shell's QML tests: the real backend in product mode over a
// temporary settings store, with a main-window double that counts the interface's input grabs.
#include <QtQuickTest>

#include <QDir>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTemporaryDir>

#include <memory>

#include "qmlbackend.h"
#include "image_check.h"
#include "qmlsvgprovider.h"
#include "vantro_transport.h"
#include "settings.h"
#include "shell_harness.h"

// The core reaches the tunnel through its exported functions, which the static tunnel library
// offers before the core is scanned; one reference pulls them into the link.
[[gnu::used]] static auto *const kTunnelExports = &VantroLinuxFree;

class ShellSetup : public QObject {
  Q_OBJECT
 public:
  ShellSetup() {
    qputenv("XDG_CONFIG_HOME", home_.filePath("config").toUtf8());
    qputenv("HOME", home_.path().toUtf8());
  }
  ~ShellSetup() override {
    delete harness_;
    backend_.reset();
    delete window_;
    settings_.reset();
  }

 public slots:
  void applicationAvailable() {
    QCoreApplication::setOrganizationName("vantro-tests");
    QCoreApplication::setApplicationName("gui_shell_tests");
    QCoreApplication::setApplicationVersion("1.2.3");
    settings_ = std::make_unique<Settings>(QStringLiteral("shell"));
    window_ = new WindowDouble();
    backend_.reset(new QmlBackend(settings_.get(), window_));
    backend_->setProductMode(true);
    harness_ = new ShellHarness(backend_.get(), window_);
  }
  void qmlEngineAvailable(QQmlEngine *engine) {
    images_ = new ImageCheck(QStringLiteral(VANTRO_EXPECTED_IMAGES), qEnvironmentVariable("VANTRO_SHELL_SCREENSHOTS"));
    images_->setParent(engine);
    engine->rootContext()->setContextProperty(QStringLiteral("images"), images_);
    engine->addImageProvider(QStringLiteral("svg"), new QmlSvgProvider());
    engine->rootContext()->setContextProperty(QStringLiteral("harness"), harness_);
  }
  void cleanupTestCase() {}

 private:
  QTemporaryDir home_;
  ImageCheck *images_ = nullptr;  // owned by the engine
  std::unique_ptr<Settings> settings_;
  WindowDouble *window_ = nullptr;  // owned by the backend's Qt parent chain below
  std::unique_ptr<QmlBackend> backend_;
  ShellHarness *harness_ = nullptr;
};

QUICK_TEST_MAIN_WITH_SETUP(vantro_shell, ShellSetup)

#include "shell_main.moc"
