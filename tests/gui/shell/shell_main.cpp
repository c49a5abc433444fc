// Qt Quick Test runner for the shell's QML tests: the real backend in product mode over a
// temporary settings store, with a main-window double that counts the interface's input grabs.
// The mapping harness's calls on the settings are defined here, where Settings is seen whole.
#include <QtQuickTest>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QSettings>
#include <QTemporaryDir>

#include <memory>

#include "qmlbackend.h"
#include "image_check.h"
#include "qmlsvgprovider.h"
#include "vantro_transport.h"
#include "settings.h"
#include "backend_stage.h"
#include "mapping_harness.h"
#include "shell_harness.h"
#include "testclock/qml_test_clock.h"

// The core reaches the tunnel through its exported functions, which the static tunnel library
// offers before the core is scanned; one reference pulls them into the link.
[[gnu::used]] static auto *const kTunnelExports = &VantroLinuxFree;

// ---- the mapping harness's calls on the settings: the pad's stored mapping read back, forgotten

QString MappingHarness::storedMapping() {
  QSettings *profile = settings_->GetProfileStore();
  profile->sync();
  const QString copy = dir_.filePath(QStringLiteral("copy.conf"));
  QFile::remove(copy);
  if (!QFile::copy(profile->fileName(), copy)) return QString();
  QSettings reader(copy, QSettings::IniFormat);
  QString found;
  const int n = reader.beginReadArray(QStringLiteral("controller_mappings"));
  for (int i = 0; i < n; ++i) {
    reader.setArrayIndex(i);
    if (reader.value(QStringLiteral("vidpid")).toString() == QLatin1String("0x054c:0x0ce6"))
      found = reader.value(QStringLiteral("controller_mapping")).toString();
  }
  reader.endArray();
  return found;
}

void MappingHarness::forgetStoredMapping() { settings_->RemoveControllerMapping(QStringLiteral("0x054c:0x0ce6")); }

class ShellSetup : public QObject {
  Q_OBJECT
 public:
  ~ShellSetup() override { delete harness_; }

 public slots:
  void applicationAvailable() {
    stage_.openProfile("gui_shell_tests", QStringLiteral("shell"));
    stage_.startBackend();
    stage_.backend->setProductMode(true);
    harness_ = new ShellHarness(stage_.backend.get(), stage_.window);
    mapping_ = new MappingHarness(stage_.backend.get(), stage_.settings.get(), harness_);
  }
  void qmlEngineAvailable(QQmlEngine *engine) {
    images_ = new ImageCheck(QStringLiteral(VANTRO_EXPECTED_IMAGES), qEnvironmentVariable("VANTRO_SHELL_SCREENSHOTS"));
    images_->setParent(engine);
    engine->rootContext()->setContextProperty(QStringLiteral("images"), images_);
    engine->addImageProvider(QStringLiteral("svg"), new QmlSvgProvider());
    engine->rootContext()->setContextProperty(QStringLiteral("harness"), harness_);
    engine->rootContext()->setContextProperty(QStringLiteral("mapping"), mapping_);
    engine->rootContext()->setContextProperty(QStringLiteral("testClock"), new QmlTestClock(engine));
  }
  void cleanupTestCase() {}

 private:
  BackendStage stage_;
  ImageCheck *images_ = nullptr;  // owned by the engine
  ShellHarness *harness_ = nullptr;
  MappingHarness *mapping_ = nullptr;  // a child of harness_
};

QUICK_TEST_MAIN_WITH_SETUP(vantro_shell, ShellSetup)

#include "shell_main.moc"
